/*
 * Checks the heap by the exact guest addresses it returns: page blocks go to the lowest gap that
 * fits, and small requests get cells from 64 KiB slabs placed the same way. The fixture gives each
 * test a new Memory and Heap, so a first allocation lands at 0x20000000 and later addresses follow
 * from the order of calls. Scripts of steps drive the placement tests; other tests call the heap
 * directly and read back contents, page permissions and the records of slabs and page blocks.
 */
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using test::fault_of;

class HeapTest : public ::testing::TestWithParam<uint64_t> {
  protected:
    // Declared before heap so that it is built first and destroyed last; the heap gives its
    // reservations back to it on destruction.
    Memory memory{GetParam()};
    Heap heap{memory};

    bool all_zero(uint32_t address, uint32_t length) {
        // Starts as 0xFF so that a read that copied nothing would not pass for zeros.
        std::vector<uint8_t> bytes(length, 0xFF);
        memory.read(address, bytes.data(), length);
        for (uint8_t byte : bytes)
            if (byte != 0) return false;
        return true;
    }
    void fill(uint32_t address, uint32_t length) {
        std::vector<uint8_t> bytes(length, 0xA5);
        memory.write(address, bytes.data(), length);
    }
};

DRAVEL_AT_BOTH_HOST_PAGE_SIZES(HeapTest);

// One step of an allocation script: the call and the address it must return.
struct Step {
    const char* label;
    std::function<uint32_t(Heap&)> call;
    uint32_t expected;
};

// Steps depend on the blocks left by earlier ones, so their order matters; a wrong address is
// reported and the script goes on.
void run_script(Heap& heap, const std::vector<Step>& steps) {
    for (const Step& step : steps)
        EXPECT_EQ(step.call(heap), step.expected) << step.label;
}

// The argument is a size in bytes, despite the name: pages(1) asks for one byte and takes a whole
// page.
auto pages(uint32_t size) {
    return [size](Heap& heap) { return heap.allocate(size); };
}
auto small(uint32_t size) {
    return [size](Heap& heap) { return heap.allocate_small(size); };
}
auto release(uint32_t address) {
    return [address](Heap& heap) {
        heap.free(address);
        return address;
    };
}

TEST_P(HeapTest, PageBlocksAreFirstFitByAddress) {
    // 0x1001 bytes round up to two pages, 0x20002000 to 0x20003FFF. Once 0x20001000 is freed the
    // gap is one page, so 0x2000 bytes go after the last block and the later 0x800 bytes take the
    // gap.
    run_script(heap, {
                         {"first block", pages(1), 0x20000000},
                         {"second block", pages(1), 0x20001000},
                         {"two pages", pages(0x1001), 0x20002000},
                         {"free the first", release(0x20000000), 0x20000000},
                         {"the freed gap is reused", pages(4096), 0x20000000},
                         {"too large for the gap", release(0x20001000), 0x20001000},
                         {"two pages skip the one-page gap", pages(0x2000), 0x20004000},
                         {"one page fills the gap", pages(0x800), 0x20001000},
                     });
    EXPECT_TRUE(all_zero(0x20000000, 4096));
    EXPECT_EQ(memory.permissions(0x20004000), page_read | page_write);
    // Entry 0x20005 is the second page of the block at 0x20004000; 0x83 is committed, write and
    // read.
    EXPECT_EQ(memory.page_table()[0x20005], 0x83);
}

TEST_P(HeapTest, ReusedPageBlockReadsZeros) {
    uint32_t first = heap.allocate(4096);
    fill(first, 4096);
    heap.free(first);
    EXPECT_EQ(memory.permissions(first), 0u);
    EXPECT_EQ(heap.allocate(4096), first);
    EXPECT_TRUE(all_zero(first, 4096));
}

TEST_P(HeapTest, SmallCellsComeFromSlabsInAscendingOrder) {
    run_script(heap, {
                         {"16-byte slab opens the first range", small(1), 0x20000000},
                         {"next 16-byte cell", small(16), 0x20000010},
                         {"17 bytes open a 32-byte slab", small(17), 0x20010000},
                         {"then a 48-byte slab", small(40), 0x20020000},
                         {"next 48-byte cell", small(48), 0x20020030},
                         {"a page block after the slabs", pages(1), 0x20030000},
                         {"2048 is still a cell", small(2048), 0x20031000},
                         {"2049 is a page block", small(2049), 0x20041000},
                     });
    // 48 does not divide 65536: 1365 cells take 65520 bytes and 16 are left over.
    const auto& slab = heap.slabs().at(0x20020000);
    EXPECT_EQ(slab.bytes, 65536u);
    EXPECT_EQ(slab.cell_size, 48u);
    EXPECT_EQ(slab.in_use.size(), 1365u);
    EXPECT_TRUE(slab.in_use[0] && slab.in_use[1] && !slab.in_use[2]);
    EXPECT_EQ(heap.page_blocks().at(0x20041000), 0x1000u);
}

TEST_P(HeapTest, FreedCellIsNextOutAndZeroed) {
    uint32_t a = heap.allocate_small(48);
    uint32_t b = heap.allocate_small(48);
    fill(a, 48);
    fill(b, 48);
    heap.free(a);
    EXPECT_EQ(heap.allocate_small(40), a) << "last in, first out";
    // The request was for 40 bytes, yet the whole 48-byte cell is cleared.
    EXPECT_TRUE(all_zero(a, 48));
    EXPECT_FALSE(all_zero(b, 48)) << "a neighbour keeps its bytes";
    heap.free(a);
    heap.free(b);
    EXPECT_EQ(heap.allocate_small(33), b);
    EXPECT_EQ(heap.allocate_small(33), a);
}

TEST_P(HeapTest, EveryClassCutsItsCellsFromItsOwnSlab) {
    const uint32_t cells_per_slab[heap_class_count] = {4096, 2048, 1365, 1024, 819, 682, 512, 409, 341,
                                                       256,  204,  170,  128,  85,  64,  42,  32};
    for (size_t index = 0; index < heap_class_count; ++index) {
        uint32_t size = heap_size_classes[index];
        uint32_t first = heap.allocate_small(size);
        EXPECT_EQ(first, 0x20000000u + uint32_t(index) * 0x10000) << size;
        // One byte above the previous class is the smallest size for this one, for example 33 for
        // 48-byte cells; it must give the second cell of the same slab.
        uint32_t smallest = index ? heap_size_classes[index - 1] + 1 : 1;
        EXPECT_EQ(heap.allocate_small(smallest), first + size) << size;
        EXPECT_EQ(heap.slabs().at(first).in_use.size(), cells_per_slab[index]) << size;
    }
}

TEST_P(HeapTest, FullSlabOpensAnother) {
    // The 42 cells of a 1536-byte slab, then the 43rd from a new slab; the tail of 1024 bytes
    // is never handed out.
    for (uint32_t cell = 0; cell < 42; ++cell)
        EXPECT_EQ(heap.allocate_small(1536), 0x20000000 + cell * 1536);
    EXPECT_EQ(heap.allocate_small(1100), 0x20010000u);
    EXPECT_EQ(heap.slabs().size(), 2u);
}

TEST_P(HeapTest, InvalidFrees) {
    uint32_t cell = heap.allocate_small(16);
    uint32_t block = heap.allocate(0x3000);
    uint32_t wide = heap.allocate_small(1536);
    uint32_t freed = heap.allocate(1);
    heap.free(freed);
    struct Case {
        const char* label;
        uint32_t address;
    };
    const std::vector<Case> cases = {
        {"inside a 16-byte cell", cell + 8},
        {"free cell of a slab", cell + 16},
        {"inside a page block", block + 0x1000},
        {"freed before", freed},
        {"slab tail that holds no cell", wide + 42 * 1536},
        {"never allocated", 0x50000000},
        {"below the heap", 0x00400000},
    };
    auto blocks = heap.page_blocks();
    for (const Case& c : cases)
        EXPECT_EQ(fault_of([&] { heap.free(c.address); }), "Invalid guest heap allocation") << c.label;
    EXPECT_EQ(heap.page_blocks(), blocks);
    heap.free(cell);
    EXPECT_EQ(fault_of([&] { heap.free(cell); }), "Invalid guest heap allocation") << "double free of a cell";
    EXPECT_EQ(heap.allocate_small(16), cell);
}

TEST_P(HeapTest, ZeroSizeRequests) {
    EXPECT_EQ(fault_of([&] { heap.allocate(0); }), "Zero-size guest heap request");
    EXPECT_EQ(fault_of([&] { heap.allocate_small(0); }), "Zero-size guest heap request");
    EXPECT_TRUE(heap.page_blocks().empty());
}

TEST_P(HeapTest, ExhaustionReportsTheRequestAndWhatIsHeld) {
    // 0x20000001 is one byte more than the 512 MiB of the first range and rounds up to 0x20001000,
    // which is 536875008.
    EXPECT_EQ(fault_of([&] { heap.allocate_pages(0x20000001); }),
              "Guest heap exhausted (requested 536875008 bytes, 0 in 0 blocks)");
    heap.allocate(1);
    heap.allocate_small(100);
    // 0xFFFFFFFF rounds up to 4 GiB, a size that no longer fits in 32 bits. The 69632 bytes held
    // are one page plus the 64 KiB slab that the 100-byte request opened.
    EXPECT_EQ(fault_of([&] { heap.allocate(0xFFFFFFFF); }),
              "Guest heap exhausted (requested 4294967296 bytes, 69632 in 2 blocks)");
    EXPECT_EQ(heap.page_blocks().size(), 2u);
}

TEST_P(HeapTest, SpillsIntoTheSecondRange) {
    // The first two blocks end at 0x3FFFE000, leaving two pages below 0x40000000. Three pages
    // therefore go to 0x48000000, but the next request is tried in the first range again, so
    // single pages still land there until it is full.
    run_script(heap, {
                         {"half the first range", pages(0x10000000), 0x20000000},
                         {"all but two pages", pages(0x0FFFE000), 0x30000000},
                         {"three pages do not fit", pages(0x3000), 0x48000000},
                         {"one page still fits", pages(0x1000), 0x3FFFE000},
                         {"the last page", pages(0x1000), 0x3FFFF000},
                         {"then the second range", pages(0x1000), 0x48003000},
                         {"a slab too", small(16), 0x48004000},
                     });
}

TEST_P(HeapTest, DestructionReleasesEverything) {
    {
        Heap other(memory);
        // The fixture's own heap stays empty here, so both reservations belong to this one: a slab
        // and a page block.
        other.allocate_small(16);
        other.allocate(0x5000);
        EXPECT_EQ(memory.reservations().size(), 2u);
    }
    EXPECT_TRUE(memory.reservations().empty());
    EXPECT_EQ(memory.permissions(0x20000000), 0u);
}

} // namespace
} // namespace dravel
