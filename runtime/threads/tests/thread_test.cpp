/*
 * Checks where a guest thread's stack, TEB page and TLS block lie in guest memory, what they
 * contain, and how the stack grows. Most tests build a Thread on a fresh Memory and read the
 * results back through the guest words, the reservations and the page table. Refused constructions
 * must leave no reservation behind, which is checked after each of them. The last group registers
 * a thread with the fault handler and makes raw stores, so that growth starts from a real memory
 * fault. The tests are parameterized by host page size, because commits follow that size.
 */
#include "runtime/cpu/fault_handler.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dravel {
namespace {

using test::fault_of;

class ThreadTest : public ::testing::TestWithParam<uint64_t> {
  protected:
    Memory memory{GetParam()};
    uint32_t host_page() const { return uint32_t(GetParam()); }
};

DRAVEL_AT_BOTH_HOST_PAGE_SIZES(ThreadTest);

TEST_P(ThreadTest, FirstThreadLayout) {
    // Slot 1 lies one unit above each area's base: 0x70000000 + 0x100000 for the stack, 0x7F000000
    // + 0x1000 for the TEB and 0x60000000 + 0x10000 for the TLS block.
    Thread thread(memory, 1, {}, 0);
    EXPECT_EQ(thread.teb(), 0x7F001000u);
    EXPECT_EQ(thread.tls_block(), 0x60010000u);
    EXPECT_EQ(thread.slot_base(), 0x70100000u);
    EXPECT_EQ(thread.stack_top(), 0x70200000u);
    EXPECT_EQ(thread.stack_limit(), 0x701F0000u);
    EXPECT_EQ(thread.owner(), "thread:1");
    struct Word {
        uint32_t offset;
        uint32_t value;
    };
    // Several words repeat what the accessors report: 0x04 the stack top, 0x08 the stack limit,
    // 0x18 the TEB's own address and 0x2C the TLS block. The word at 0x24 is the slot number plus
    // one.
    for (Word word : {Word{0x00, 0xFFFFFFFF}, Word{0x04, 0x70200000}, Word{0x08, 0x701F0000},
                      Word{0x18, 0x7F001000}, Word{0x20, 1}, Word{0x24, 2}, Word{0x2C, 0x60010000}})
        EXPECT_EQ(memory.load32(0x7F001000 + word.offset), word.value) << "TEB offset " << word.offset;
    for (uint32_t offset : {0x0Cu, 0x10u, 0x14u, 0x1Cu, 0x28u, 0x30u, 0x34u, 0xFFCu})
        EXPECT_EQ(memory.load32(0x7F001000 + offset), 0u) << "TEB offset " << offset;

    // Reservations in order stack slot, TEB page, TLS block, all with the thread's owner tag.
    const auto& reservations = memory.reservations();
    ASSERT_EQ(reservations.size(), 3u);
    EXPECT_EQ(reservations.at(0x70100000).size, 0x100000u);
    EXPECT_EQ(reservations.at(0x7F001000).size, 0x1000u);
    EXPECT_EQ(reservations.at(0x60010000).size, 0x10000u);
    for (const auto& [base, allocation] : reservations)
        EXPECT_EQ(allocation.owner, "thread:1");
    // Only the top 64 KiB of the stack are committed at first.
    EXPECT_EQ(memory.page_table()[0x701F0], 0x83);
    // The table is indexed by address >> 12. Page 0x701FF is the last below the stack top, and
    // 0x701EF, just under the limit, is still uncommitted.
    EXPECT_EQ(memory.page_table()[0x701FF], 0x83);
    EXPECT_EQ(memory.page_table()[0x701EF], 0);
    EXPECT_EQ(memory.page_table()[0x6001F], 0x83);
}

TEST_P(ThreadTest, SlotsByStackRequest) {
    struct Case {
        const char* label;
        uint32_t slot;
        uint32_t request;
        uint32_t slot_base; // 0: refused with the message
        const char* message;
    };
    // A request fits a slot when it leaves 0x10000 bytes spare, so 0xF0000 is the most for 1 MiB
    // and one byte more moves to 4 MiB. Each size has its own area: the 32 slots of 1 MiB end at
    // 0x72000000, where the 4 MiB slots begin, so slot 3 there is 0x72000000 + 3 * 0x400000 =
    // 0x72C00000.
    const std::vector<Case> cases = {
        {"largest 1 MiB request", 5, 0xF0000, 0x70500000, nullptr},
        {"last 1 MiB slot", 31, 0, 0x71F00000, nullptr},
        {"slot 16 with a small request", 16, 0, 0x71000000, nullptr},
        {"slot 0", 0, 0, 0x70000000, nullptr},
        {"smallest 4 MiB request", 3, 0xF0001, 0x72C00000, nullptr},
        {"last 4 MiB slot", 15, 0x3F0000, 0x75C00000, nullptr},
        {"smallest 8 MiB request", 2, 0x3F0001, 0x41000000, nullptr},
        {"largest request, last slot", 15, 0x7F0000, 0x47800000, nullptr},
        {"request too large", 1, 0x7F0001, 0, "Guest thread stack request exceeds reservation slot"},
        {"huge request", 1, 0xFFFFFFFF, 0, "Guest thread stack request exceeds reservation slot"},
        {"slot 16 with a 4 MiB request", 16, 0x400000, 0, "Guest thread range exhausted"},
        {"slot 16 with an 8 MiB request", 16, 0x7F0000, 0, "Guest thread range exhausted"},
        {"slot 32", 32, 0, 0, "Guest thread range exhausted"},
        {"slot 256", 256, 0, 0, "Guest thread range exhausted"},
    };
    for (const Case& c : cases) {
        if (!c.message) {
            Thread thread(memory, c.slot, {}, c.request);
            EXPECT_EQ(thread.slot_base(), c.slot_base) << c.label;
            uint32_t size = c.request <= 0xF0000 ? 0x100000 : c.request <= 0x3F0000 ? 0x400000 : 0x800000;
            EXPECT_EQ(thread.stack_top(), c.slot_base + size) << c.label;
            EXPECT_EQ(thread.stack_limit(), c.slot_base + size - 0x10000) << c.label;
            // The TEB and the TLS block follow from the slot number alone, whatever the stack
            // size. Two threads with one slot number therefore collide even when their stacks
            // don't.
            EXPECT_EQ(thread.teb(), 0x7F000000 + c.slot * 0x1000) << c.label;
            EXPECT_EQ(thread.tls_block(), 0x60000000 + c.slot * 0x10000) << c.label;
            EXPECT_EQ(memory.load32(thread.teb() + 0x24), c.slot + 1) << c.label;
        } else {
            EXPECT_EQ(fault_of([&] { Thread thread(memory, c.slot, {}, c.request); }), c.message) << c.label;
        }
        // Holds on both paths: an accepted thread has given its reservations back at the end of
        // its block, and a refused one must not leave a partial set.
        EXPECT_TRUE(memory.reservations().empty()) << c.label;
    }
}

TEST_P(ThreadTest, StaticTlsLayout) {
    // The two templates get different byte ranges, so copies that were swapped or overlapped would
    // show in the comparison.
    std::vector<uint8_t> ten(10), twenty(20);
    for (size_t i = 0; i < ten.size(); ++i)
        ten[i] = uint8_t(0x10 + i);
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = uint8_t(0x40 + i);
    struct Case {
        const char* label;
        std::vector<TlsTemplate> templates;
        std::vector<uint32_t> copies; // by TLS index: offset in the block
    };
    // The block begins with one 4-byte pointer per template, and copies follow in template order
    // at multiples of 16. Two pointers take 8 bytes, so the first copy is at 16; its 10 bytes end
    // at 26 and the next starts at 32. With 100 bytes of zero fill the end is 126 and the next
    // start 128. Five pointers take 20 bytes, which moves the first copy to 32.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"two templates", {{0, ten, 0}, {1, twenty, 0}}, {16, 32}},
        {"indices in reverse", {{1, ten, 0}, {0, twenty, 0}}, {32, 16}},
        {"zero fill moves the next copy", {{0, ten, 100}, {1, twenty, 0}}, {16, 128}},
        {"five templates",
         {{0, ten, 0}, {1, ten, 0}, {2, ten, 0}, {3, ten, 0}, {4, {}, 0x1000}},
         {32, 48, 64, 80, 96}},
        {"a copy that ends at the block's end", {{0, {}, 0x10000 - 16}}, {16}},
    };
    for (const Case& c : cases) {
        Thread thread(memory, 1, c.templates, 0);
        uint32_t block = thread.tls_block();
        for (size_t i = 0; i < c.templates.size(); ++i) {
            const TlsTemplate& tls = c.templates[i];
            // The pointer is found by the template's index, not by its place in the list; the
            // reversed case tells the two apart.
            uint32_t copy = memory.load32(block + 4 * tls.index);
            EXPECT_EQ(copy, block + c.copies[tls.index]) << c.label << " index " << tls.index;
            std::vector<uint8_t> bytes(tls.data.size());
            memory.read(copy, bytes.data(), bytes.size());
            EXPECT_EQ(bytes, tls.data) << c.label << " index " << tls.index;
        }
    }
}

TEST_P(ThreadTest, RefusedStaticTls) {
    // Each case breaks one bound. Two templates allow only the indices 0 and 1. A single copy
    // starts at 16, so 0x10000 - 15 bytes end one byte past the block. In the last case 1 +
    // 0xFFFFFFFF is 0 in 32 bits, so the sum has to be made wider to be refused.
    const std::vector<std::pair<const char*, std::vector<TlsTemplate>>> cases = {
        {"index beyond the templates", {{0, {1, 2}, 0}, {2, {3}, 0}}},
        {"data too large", {{0, std::vector<uint8_t>(0x10000 - 15), 0}}},
        {"zero fill too large", {{0, {1}, 0x10000}}},
        {"zero fill that wraps 32 bits", {{0, {1}, 0xFFFFFFFF}}},
    };
    for (const auto& [label, refused] : cases) {
        // A plain reference for the lambda below to capture, since a structured binding cannot be
        // captured before C++20.
        const std::vector<TlsTemplate>& templates = refused;
        EXPECT_EQ(fault_of([&] { Thread thread(memory, 1, templates, 0); }),
                  "Guest static TLS exceeds thread allocation")
            << label;
        EXPECT_TRUE(memory.reservations().empty()) << label;
    }
}

TEST_P(ThreadTest, LiveSlotCollidesAndReservesNothing) {
    // Held by pointer so that the test can end this thread midway and use its slot again.
    auto first = std::make_unique<Thread>(memory, 1, std::vector<TlsTemplate>{}, 0);
    EXPECT_EQ(fault_of([&] { Thread thread(memory, 1, {}, 0); }), "Guest allocation collision: thread:1");
    // A larger request puts the stack elsewhere; the TEB page collides and the stack is let go.
    EXPECT_EQ(fault_of([&] { Thread thread(memory, 1, {}, 0x100000); }),
              "Guest allocation collision: thread:1");
    // The three are the first thread's own. The larger request got as far as reserving a 4 MiB
    // stack at 0x72400000, and that must be gone again.
    EXPECT_EQ(memory.reservations().size(), 3u);
    first.reset();
    EXPECT_TRUE(memory.reservations().empty());
    EXPECT_EQ(memory.page_table()[0x7F001], 0);
    Thread again(memory, 1, {}, 0);
    EXPECT_EQ(memory.load32(0x7F001024), 2u);
}

TEST_P(ThreadTest, GrowToCommitsDownToTheHostPage) {
    const uint32_t page = host_page();
    struct Case {
        const char* label;
        uint32_t address;
        uint32_t limit; // 0x701F0000: unchanged, result false
    };
    // Growth is refused at or above the current limit, in the lowest page of the slot and outside
    // the slot. Otherwise the limit drops to the start of the host page that holds the address:
    // 100 KiB below the top is 0x701E7000, which a 16 KiB page would round down to 0x701E4000. The
    // last case stops at 0x70101000 even where rounding would reach into the guard page.
    const std::vector<Case> cases = {
        {"committed already", 0x701F8000, 0x701F0000},
        {"at the stack top", 0x70200000, 0x701F0000},
        {"in the guard page", 0x70100800, 0x701F0000},
        {"below the slot", 0x700FFFFC, 0x701F0000},
        {"heap address", 0x20000000, 0x701F0000},
        {"just below the limit", 0x701EFFFC, 0x701F0000 - page},
        {"100 KiB below the top", 0x70200000 - 100 * 1024, (0x70200000 - 100 * 1024) & ~(page - 1)},
        {"first page above the guard", 0x70101234, 0x70101000},
    };
    for (const Case& c : cases) {
        Thread thread(memory, 1, {}, 0);
        bool grew = c.limit != 0x701F0000;
        EXPECT_EQ(thread.grow_to(c.address), grew) << c.label;
        EXPECT_EQ(thread.stack_limit(), c.limit) << c.label;
        EXPECT_EQ(memory.load32(thread.teb() + 0x08), c.limit) << c.label;
        // Walks the 4 KiB guest pages between the new limit and the old one, so a gap left inside
        // a larger host page would be found. Without growth the loop has nothing to visit.
        for (uint32_t address = c.limit; address < 0x701F0000; address += 0x1000)
            EXPECT_EQ(memory.page_table()[address >> 12], 0x83) << c.label << " page " << std::hex << address;
        EXPECT_EQ(memory.page_table()[(c.limit >> 12) - 1], 0) << c.label;
        EXPECT_EQ(memory.page_table()[0x70100], 0) << c.label << ": the guard page stays uncommitted";
    }
}

TEST_P(ThreadTest, GrowStackUntilTheGuardPage) {
    Thread thread(memory, 1, {}, 0);
    // Moves the limit by one guest page of 0x1000 whatever the host page size, unlike grow_to,
    // which rounds to the host page.
    thread.grow_stack();
    EXPECT_EQ(thread.stack_limit(), 0x701EF000u);
    EXPECT_EQ(memory.load32(0x7F001008), 0x701EF000u);
    EXPECT_EQ(memory.load32(0x701EF000), 0u);
    // Growing below a limit that is no longer host-page aligned.
    EXPECT_TRUE(thread.grow_to(0x701EE000));
    EXPECT_EQ(thread.stack_limit(), 0x701EE000 & ~(host_page() - 1));
    while (thread.stack_limit() > 0x70101000)
        thread.grow_stack();
    EXPECT_EQ(memory.page_table()[0x70101], 0x83);
    // The refused step must leave the limit and its copy in the TEB as they were, which the next
    // two checks confirm.
    EXPECT_EQ(fault_of([&] { thread.grow_stack(); }), "guest stack reservation exhausted");
    EXPECT_EQ(thread.stack_limit(), 0x70101000u);
    EXPECT_EQ(memory.load32(0x7F001008), 0x70101000u);
    EXPECT_EQ(memory.page_table()[0x70100], 0);
    EXPECT_FALSE(thread.grow_to(0x70100FFF));
}

// Guest stores through g_mem as translated code makes them, with the fault handler installed and
// the thread registered the way its guest CPU registers it.
class StackFaultTest : public ThreadTest {
  protected:
    void SetUp() override {
        // In this style the death test runs again from the start in a new process, so this setup
        // also installs the handler there.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        install_fault_handler();
        // Both pointers are globals shared with other code in the process, so the earlier values
        // are kept and put back in TearDown.
        saved_mem_ = g_mem;
        saved_pages_ = g_page_access;
        g_mem = memory.base();
        g_page_access = memory.page_table();
        // The function and its owner belong together: the first is what the fault handler calls to
        // grow a stack, the second the thread whose stack it is. Both are filled in before the
        // state is registered.
        state_.grow_stack = &Thread::grow_from_fault;
        state_.grow_owner = &thread_;
        fault_thread_state() = &state_;
    }
    void TearDown() override {
        // Unregistered first, because state_ ends with the fixture and a later fault must not
        // reach it.
        fault_thread_state() = nullptr;
        g_mem = saved_mem_;
        g_page_access = saved_pages_;
    }
    // A bare host store without any check, so that an uncommitted page raises a real fault. The
    // volatile keeps the compiler from dropping the store.
    static void guest_store(uint32_t address, uint32_t value) {
        *reinterpret_cast<volatile uint32_t*>(g_mem + address) = value;
    }

    // Destroyed before the base class's memory, in which its reservations lie.
    Thread thread_{memory, 1, {}, 0};
    FaultThreadState state_;

  private:
    uint8_t* saved_mem_ = nullptr;
    const uint8_t* saved_pages_ = nullptr;
};

DRAVEL_AT_BOTH_HOST_PAGE_SIZES(StackFaultTest);

TEST_P(StackFaultTest, StoreBelowTheLimitGrowsTheStack) {
    uint32_t limit = thread_.stack_limit();
    // With the limit at 0x701F0000 the address is 0x701EF008, inside the first guest page below
    // it, so both host page sizes have to commit that page.
    guest_store(limit - 0x1000 + 8, 0x5EED5EED);
    EXPECT_EQ(thread_.stack_limit(), limit - host_page());
    EXPECT_EQ(memory.load32(thread_.teb() + 0x08), limit - host_page());
    // The value is there because the interrupted store is carried out once the page exists; the
    // word at the start of the page is still zero.
    EXPECT_EQ(memory.load32(limit - 0x1000 + 8), 0x5EED5EEDu);
    EXPECT_EQ(memory.load32(limit - 0x1000), 0u);
}

TEST_P(StackFaultTest, StoreBelowTheSlotIsReported) {
    // Neither address can be grown to: the first is in the guard page, the second below the slot's
    // base at 0x70100000. The fault is then reported with its guest address and ends the process.
    EXPECT_DEATH(guest_store(0x70100008, 1), "DRAVEL_GUEST_FAULT address=70100008");
    EXPECT_DEATH(guest_store(0x700FFFF0, 1), "DRAVEL_GUEST_FAULT address=700ffff0");
    EXPECT_EQ(thread_.stack_limit(), 0x701F0000u);
}

TEST_P(StackFaultTest, HelperCpusNeverGrowAStack) {
    // Takes effect at once, since the handler was given a pointer to this state. The address below
    // lies just under the limit and would grow the stack without the flag.
    state_.helper = true;
    EXPECT_DEATH(guest_store(0x701EFFF0, 1), "DRAVEL_GUEST_FAULT address=701efff0");
}

} // namespace
} // namespace dravel
