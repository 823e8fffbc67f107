/*
 * Checks the emulated VirtualAlloc, VirtualFree, VirtualProtect, VirtualQuery and HeapDestroy
 * against both the guest's view and the bookkeeping behind it. The fixture wraps the common calls,
 * and the tests compare their results with the page table of the guest memory and with the startup
 * maps of regions, protections, heaps and heap blocks. Two kinds of refusal are kept apart: bad
 * arguments return 0 with a last error, while request forms that are not served raise a fault with
 * a message.
 */
#include "kernel/core/startup.h"

#include "fixtures/fixture_areas.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/images/loader.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

// MEM_COMMIT (0x1000) and MEM_RESERVE (0x2000) together; the two are requested in one call.
constexpr uint32_t commit_reserve = 0x3000;
constexpr uint32_t mem_release = 0x8000;
constexpr uint32_t readonly = 0x02, readwrite = 0x04, execute_read = 0x20, execute_readwrite = 0x40;
// A modifier bit that is combined with one of the protections above, not a protection by itself.
constexpr uint32_t nocache = 0x200;

constexpr uint32_t error_bad_length = 24;
constexpr uint32_t error_invalid_address = 487;

class StartupVirtualTest : public ::testing::Test {
  protected:
    // Address 0 leaves the choice of place to the allocator. A test below expects a fault when a
    // fixed address is given.
    uint32_t alloc(uint32_t size) {
        return machine.kernel32("VirtualAlloc", {0, size, commit_reserve, readwrite});
    }
    uint32_t release(uint32_t address) { return machine.kernel32("VirtualFree", {address, 0, mem_release}); }
    // The old protection, or the failure and its last error.
    std::pair<uint32_t, uint32_t> protect(uint32_t address, uint32_t size, uint32_t protection) {
        // Clearing the last error first makes sure that the code returned with a failure was set
        // by this very call.
        machine.set_last_error(0);
        const uint32_t result = machine.kernel32("VirtualProtect", {address, size, protection, old});
        // Success gives {old protection, 0} and failure gives {result, last error}. The word at
        // old is read only after a success, because otherwise it could still hold the value of an
        // earlier call.
        return result == 1 ? std::pair(machine.memory.load32(old), 0u)
                           : std::pair(result, machine.last_error());
    }
    bool writable(uint32_t address) {
        // The probe really writes, so a success leaves 0x5A5A5A5A in the four bytes at the
        // address.
        return test::fault_of([&] { machine.memory.store32(address, 0x5A5A5A5A); }) == "no fault";
    }

    KernelMachine machine;
    // Has to stay below machine: members are initialised in declaration order, and this one calls
    // into it.
    const uint32_t old = machine.scratch(4);
};

TEST_F(StartupVirtualTest, BlocksArePageAlignedZeroedAndWritable) {
    const uint32_t block = alloc(100);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(block % 4096, 0u);
    // The whole page is checked and not just the 100 bytes asked for, since the guest can reach
    // all of it.
    for (uint32_t i = 0; i < 4096; ++i)
        ASSERT_EQ(machine.memory.host(block)[i], 0) << i;
    EXPECT_TRUE(writable(block + 4092));
    // The region keeps 100 although a full page backs it, so the recorded size must not be taken
    // for the extent of the mapping.
    EXPECT_EQ(machine.startup.regions.at(block), 100u) << "the size as requested";

    machine.set_last_error(0);
    // Only the address that VirtualAlloc returned identifies a block. An address 16 bytes into it
    // fails and leaves the block in place for the release that follows.
    EXPECT_EQ(release(block + 16), 0u) << "inside the block";
    EXPECT_EQ(machine.last_error(), error_invalid_address);
    EXPECT_EQ(release(block), 1u);
    EXPECT_EQ(machine.startup.regions.count(block), 0u);
    EXPECT_FALSE(writable(block)) << "the pages went back to the heap";
    EXPECT_EQ(release(block), 0u) << "freed twice";
    EXPECT_EQ(machine.last_error(), error_invalid_address);

    // A heap block of the Win32 heap functions is not a region.
    const uint32_t heap = machine.kernel32("HeapCreate", {0, 0, 0});
    const uint32_t cell = machine.kernel32("HeapAlloc", {heap, 0, 8192});
    EXPECT_EQ(release(cell), 0u);

    machine.set_last_error(0);
    // One byte above 1 GiB is an ordinary failure with a last error, not a fault, so a guest can
    // handle it.
    EXPECT_EQ(alloc(0x40000001), 0u) << "more than 1 GiB";
    EXPECT_EQ(machine.last_error(), error_not_enough_memory);
}

TEST_F(StartupVirtualTest, OnlyTheGamesRequestFormsAreServed) {
    struct Case {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        const char* fault;
    };
    // A real block is needed so that the VirtualFree and VirtualProtect cases fail for the form of
    // the request and not for a bad address.
    const uint32_t block = alloc(4096);
    // Protections appear in decimal in the messages: 0x104 is the guard bit 0x100 plus read-write
    // 4, shown as 260. The image page fails for another reason, since its pages are not owned by
    // the heap.
    const std::vector<Case> cases = {
        {"commit alone", "VirtualAlloc", {0, 4096, 0x1000, readwrite}, "unqualified VirtualAlloc request"},
        {"an address",
         "VirtualAlloc",
         {0x30000000, 4096, commit_reserve, readwrite},
         "unqualified VirtualAlloc request"},
        {"another protection",
         "VirtualAlloc",
         {0, 4096, commit_reserve, execute_readwrite},
         "unqualified VirtualAlloc request"},
        {"no size", "VirtualAlloc", {0, 0, commit_reserve, readwrite}, "unqualified VirtualAlloc request"},
        {"decommit", "VirtualFree", {block, 4096, 0x4000}, "unqualified VirtualFree request"},
        {"release with a size", "VirtualFree", {block, 4096, mem_release}, "unqualified VirtualFree request"},
        {"a protection outside the table",
         "VirtualProtect",
         {block, 4096, 0x08, old},
         "unqualified VirtualProtect protection 8"},
        {"a guard page",
         "VirtualProtect",
         {block, 4096, 0x104, old},
         "unqualified VirtualProtect protection 260"},
        {"an image page",
         "VirtualProtect",
         {game::executable_base + 0x1000, 4096, readwrite, old},
         "Guest allocation ownership mismatch: heap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(call_fault([&] { machine.kernel32(c.function, c.arguments); }), c.fault);
    }
    // The one region is the block allocated at the start; the faulting calls must leave no entry
    // behind.
    EXPECT_EQ(machine.startup.regions.size(), 1u);
    EXPECT_TRUE(machine.startup.protections.empty());
}

TEST_F(StartupVirtualTest, ProtectionsReachThePageTableAndComeBackAsTheOldProtection) {
    const uint32_t block = alloc(3 * 4096);
    const uint32_t middle = block + 4096;
    // One byte at offset 10 changes the protection of its entire page. Nothing is recorded for the
    // page yet, so the old value has to be worked out from its permissions.
    EXPECT_EQ(protect(middle + 10, 1, readonly), std::pair(readwrite, 0u)) << "derived from the page";
    EXPECT_EQ(protect(middle, 4096, readonly), std::pair(readonly, 0u)) << "as recorded";
    // The page table has one entry per 4096 bytes, hence the shift by 12, and an entry combines
    // the committed flag with the access flags.
    EXPECT_EQ(machine.memory.page_table()[middle >> 12], page_committed | page_read);
    EXPECT_FALSE(writable(middle)) << "a write to a read-only page faults";
    // The last word of the page before and the first word of the page after must still accept
    // writes, which shows that the change did not spread.
    EXPECT_TRUE(writable(block + 4092));
    EXPECT_TRUE(writable(middle + 4096));

    // A range over two pages changes both; the old protection is that of the first.
    EXPECT_EQ(protect(middle + 4000, 200, execute_read | nocache), std::pair(readonly, 0u));
    EXPECT_EQ(machine.memory.permissions(middle), uint32_t(page_read | page_execute));
    EXPECT_EQ(machine.memory.permissions(middle + 4096), uint32_t(page_read | page_execute));
    // The page permissions hold just read and execute, so the no-cache bit can only come back from
    // the recorded protections.
    EXPECT_EQ(protect(middle + 4096, 1, readwrite), std::pair(execute_read | nocache, 0u))
        << "the no-cache bit is kept in the table";
    // 0x01 is PAGE_NOACCESS. The page loses every permission but can still be given new ones, as
    // the next call does.
    EXPECT_EQ(protect(block, 1, 0x01), std::pair(readwrite, 0u));
    EXPECT_EQ(machine.memory.permissions(block), 0u) << "no access";
    EXPECT_EQ(protect(block, 1, execute_readwrite), std::pair(0x01u, 0u));
    EXPECT_EQ(machine.memory.permissions(block), uint32_t(page_read | page_write | page_execute));
}

TEST_F(StartupVirtualTest, RefusedProtectionCallsChangeNothing) {
    const uint32_t block = alloc(4096);
    struct Case {
        const char* label;
        uint32_t address, size, old_pointer;
    };
    // 0xFFFFF000 plus 0x1000 is exactly 2^32, which wraps to 0 in 32 bits. The range check
    // therefore has to catch an end that merely reaches the limit.
    const std::vector<Case> cases = {
        {"address 0", 0, 4096, old},
        {"size 0", block, 0, old},
        {"no old-protection pointer", block, 4096, 0},
        {"a range reaching 4 GiB", 0xFFFFF000, 0x1000, old},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("VirtualProtect", {c.address, c.size, readonly, c.old_pointer}), 0u);
        EXPECT_EQ(machine.last_error(), error_invalid_parameter);
    }
    EXPECT_TRUE(machine.startup.protections.empty());
    EXPECT_TRUE(writable(block));
}

// A block freed with a read-only page gives its pages back without their protections, so a new
// block at the same address reports the protection it has.
TEST_F(StartupVirtualTest, AFreedBlockTakesItsProtectionsAlong) {
    const uint32_t block = alloc(2 * 4096);
    ASSERT_EQ(protect(block + 4096, 4096, readonly).second, 0u);
    // Allocated while block is still held, so it has pages of its own, and its recorded protection
    // must survive the release of block.
    const uint32_t neighbour = alloc(4096);
    ASSERT_EQ(protect(neighbour, 4096, readonly).second, 0u);
    ASSERT_EQ(release(block), 1u);
    EXPECT_EQ(machine.startup.protections.count(block + 4096), 0u);
    EXPECT_EQ(machine.startup.protections.count(neighbour), 1u) << "other blocks keep theirs";

    const uint32_t again = alloc(2 * 4096);
    // The rest of the test depends on getting the same address again; at any other address a stale
    // protection entry would go unnoticed.
    ASSERT_EQ(again, block) << "the heap hands the same pages out again";
    EXPECT_TRUE(writable(again + 4096));
    // A leftover entry would report read-only here instead of read-write.
    EXPECT_EQ(protect(again + 4096, 4096, readonly), std::pair(readwrite, 0u));
}

TEST_F(StartupVirtualTest, QueriesDescribeRunsOfPagesInsideImagesAndEmulatedDlls) {
    // Room for the seven words of MEMORY_BASIC_INFORMATION: base, allocation base, allocation
    // protection, size, state, protection and type.
    const uint32_t info = machine.scratch(28);
    auto query = [&](uint32_t address) {
        std::memset(machine.memory.host(info), 0xEE, 28);
        EXPECT_EQ(machine.kernel32("VirtualQuery", {address, info, 28}), 28u);
        std::vector<uint32_t> fields(7);
        machine.memory.read(info, fields.data(), 28);
        return fields;
    };
    const uint32_t areas = fixtures::fixture_area_base;
    const uint32_t areas_size = fixtures::fixture_area_size * uint32_t(fixtures::FixtureArea::count);
    // The base is the start of the run, even though the address lies in its sixth page, and the
    // size covers all fixture areas. The allocation base is that of the whole executable.
    EXPECT_EQ(query(areas + 0x5123), (std::vector<uint32_t>{areas, game::executable_base, 0x80, areas_size,
                                                            0x1000, execute_read, 0x1000000}))
        << "the executable's code section of the fixture areas";
    // The gap behind it is reserved, not committed, up to the next section.
    const std::vector<uint32_t> gap = query(areas + areas_size + 0x10);
    EXPECT_EQ(gap[0], areas + areas_size);
    EXPECT_EQ(gap[4], 0x2000u);
    EXPECT_EQ(gap[5], 0u);
    // The base plus the size is the first address behind the gap, so a permission there proves
    // that the run stopped neither early nor late.
    EXPECT_NE(machine.memory.permissions(gap[0] + gap[3]), 0u) << "the run ends at a committed page";

    // An emulated DLL covers 64 KiB: its read-only export image, then the uncommitted token half.
    const uint32_t kernel32 = machine.loader.module_handle("kernel32.dll");
    const std::vector<uint32_t> image = query(kernel32 + 0x100);
    EXPECT_EQ(image, (std::vector<uint32_t>{kernel32, kernel32, 0x80, 0x8000, 0x1000, readonly, 0x1000000}));
    // The second half is a run of its own, reserved with no protection, but its allocation base is
    // still the start of the module.
    const std::vector<uint32_t> tokens = query(kernel32 + 0x8000);
    EXPECT_EQ(tokens,
              (std::vector<uint32_t>{kernel32 + 0x8000, kernel32, 0x80, 0x8000, 0x2000, 0, 0x1000000}));

    machine.set_last_error(0);
    // 27 is one byte short of the structure, so the call returns 0 with a last error.
    EXPECT_EQ(machine.kernel32("VirtualQuery", {areas, info, 27}), 0u);
    EXPECT_EQ(machine.last_error(), error_bad_length);

    const uint32_t block = alloc(4096);
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("VirtualQuery", {block, info, 28});
              }),
              "unobserved VirtualQuery region")
        << "virtual-memory blocks are no region the game queries";
}

TEST_F(StartupVirtualTest, DestroyingAHeapFreesItsBlocksOnly) {
    const uint32_t heap = machine.kernel32("HeapCreate", {0, 0, 0});
    const uint32_t other = machine.kernel32("HeapCreate", {0, 0, 0});
    const uint32_t small = machine.kernel32("HeapAlloc", {heap, 0, 16});
    // 10000 bytes span several pages, which lets the write probe below show that the pages
    // themselves were given back.
    const uint32_t large = machine.kernel32("HeapAlloc", {heap, 0, 10000});
    const uint32_t kept = machine.kernel32("HeapAlloc", {other, 0, 16});
    // malloc blocks are recorded in the same heap_blocks map, so HeapDestroy has to select by heap
    // and must not clear the map.
    const uint32_t crt = machine.call("msvcrt.dll", "malloc", {16});
    EXPECT_EQ(machine.kernel32("HeapDestroy", {heap}), 1u);
    EXPECT_EQ(machine.startup.heaps.count(heap), 0u);
    EXPECT_EQ(machine.startup.heap_blocks.count(small), 0u);
    EXPECT_EQ(machine.startup.heap_blocks.count(large), 0u);
    EXPECT_FALSE(writable(large)) << "its pages went back";
    EXPECT_EQ(machine.startup.heap_blocks.count(kept), 1u);
    EXPECT_EQ(machine.startup.heap_blocks.count(crt), 1u);

    // The destroyed handle, zero and an unknown value must all be refused in the same way, so
    // destroying a heap twice is harmless to the guest.
    for (uint32_t handle : {heap, 0u, 0xE0000100u}) {
        SCOPED_TRACE(handle);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("HeapDestroy", {handle}), 0u);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
    }
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("HeapAlloc", {heap, 0, 16}), 0u) << "the handle is gone";
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
}

} // namespace
} // namespace dravel
