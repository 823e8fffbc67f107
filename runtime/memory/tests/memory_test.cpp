/*
 * Checks Memory's reservation registry, page permission bytes and contents, then GuestArena and
 * the exported page table on their own. The Memory tests follow the order the class demands:
 * reserve a range under an owner, commit pages in it, then access them through checked calls.
 * Faults are compared by the text fault_of returns, which is "no fault" when the action threw
 * nothing. Reads through base() and page_table() bypass the checks, to see bytes and permission
 * bits that a checked access would refuse or hide.
 */
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using test::fault_of;

// Every behaviour is checked at this machine's page size and at the 16 KiB pages of the target.
class MemoryTest : public ::testing::TestWithParam<uint64_t> {
  protected:
    Memory memory{GetParam()};
};

DRAVEL_AT_BOTH_HOST_PAGE_SIZES(MemoryTest);

TEST_P(MemoryTest, ReservationRulesAndMessages) {
    memory.reserve(0x20001000, 0x2000, "heap");
    struct Case {
        const char* label;
        std::function<void()> action;
        const char* message;
    };
    // The rejected calls run one after another on the same memory. The covering case starts below
    // the reservation, so looking only at the reservation before the new base would miss it; the
    // case past the end starts inside and runs 0x1000 bytes over.
    const std::vector<Case> cases = {
        {"below 64 KiB", [&] { memory.reserve(0x8000, 0x1000, "x"); }, "Invalid guest page range"},
        {"unaligned base", [&] { memory.reserve(0x30000800, 0x1000, "x"); }, "Invalid guest page range"},
        {"unaligned size", [&] { memory.reserve(0x30000000, 0x800, "x"); }, "Invalid guest page range"},
        {"zero size", [&] { memory.reserve(0x30000000, 0, "x"); }, "Invalid guest page range"},
        {"past 4 GiB", [&] { memory.reserve(0xFFFFF000, 0x2000, "x"); }, "Invalid guest page range"},
        {"starts inside", [&] { memory.reserve(0x20002000, 0x2000, "late"); },
         "Guest allocation collision: late"},
        {"covers", [&] { memory.reserve(0x20000000, 0x10000, "wide"); }, "Guest allocation collision: wide"},
        {"owned unreserved", [&] { memory.owned(0x10000, 0x1000, "heap"); }, "Unreserved guest range"},
        {"owned other owner", [&] { memory.owned(0x20001000, 0x1000, "stack"); },
         "Guest allocation ownership mismatch: stack"},
        {"owned past the end", [&] { memory.owned(0x20002000, 0x2000, "heap"); },
         "Guest allocation ownership mismatch: heap"},
        {"commit bad permissions", [&] { memory.commit(0x20001000, 0x1000, 8, "heap"); },
         "Invalid guest permissions"},
        {"protect zero size", [&] { memory.protect(0x20001000, 0, 1, "heap"); }, "Invalid guest page range"},
        {"release wrong owner", [&] { memory.release(0x20001000, "stack"); },
         "Releasing foreign guest allocation"},
        {"release inside", [&] { memory.release(0x20002000, "heap"); }, "Releasing foreign guest allocation"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_of(c.action), c.message) << c.label;
    // Adjacent reservations on either side are allowed, and failures recorded nothing.
    memory.reserve(0x20000000, 0x1000, "below");
    memory.reserve(0x20003000, 0x1000, "above");
    EXPECT_EQ(memory.reservations().size(), 3u);
    // The lower reservation's 0x1000 bytes plus the 0x800 of heap that lie below 0x20001800; the
    // next line sums all three, 0x1000 + 0x2000 + 0x1000.
    EXPECT_EQ(memory.reserved_below(0x20001800), 0x1800u);
    EXPECT_EQ(memory.reserved_below(0xFFFFFFFF), 0x4000u);
}

TEST_P(MemoryTest, AccessChecks) {
    // Three layouts: an executable with its first page uncommitted and its second read-only, a
    // range whose last page ends at 4 GiB, and a heap with two writable pages before an
    // uncommitted one.
    memory.reserve(0x00400000, 0x2000, "dravel.exe");
    memory.commit(0x00401000, 0x1000, 0x01, "dravel.exe");
    memory.reserve(0xFFFF0000, 0x10000, "top");
    memory.commit(0xFFFFF000, 0x1000, 0x03, "top");
    memory.reserve(0x20000000, 0x3000, "heap");
    memory.commit(0x20000000, 0x2000, 0x03, "heap");
    uint8_t buffer[16] = {};
    struct Case {
        const char* label;
        std::function<void()> action;
        const char* message; // null: succeeds
    };
    // In the messages, address is the start of the access and page the first page that failed: the
    // store at 0x20001FFE passes its first page and fails on 0x20002000. The value after actual
    // leaves out the committed bit, so page byte 0x83 shows as 3. Access 0 asks only that the page
    // be committed.
    const std::vector<Case> cases = {
        {"zero-length read in a page", [&] { memory.read(0x00401000, buffer, 0); }, nullptr},
        {"zero-length read below 64 KiB", [&] { memory.read(0x00000400, buffer, 0); },
         "Guest access outside IA-32 address range"},
        {"4 bytes at the top", [&] { (void)memory.load32(0xFFFFFFFC); }, nullptr},
        {"5 bytes at the top", [&] { memory.read(0xFFFFFFFC, buffer, 5); },
         "Guest access outside IA-32 address range"},
        {"write to read-only", [&] { memory.store32(0x00401000, 1); },
         "Guest access to uncommitted or protected page address=401000 length=4 requested=2 page=401000 "
         "actual=1"},
        {"uncommitted header page", [&] { (void)memory.load32(0x00400010); },
         "Guest access to uncommitted or protected page address=400010 length=4 requested=1 page=400000 "
         "actual=0"},
        {"second page uncommitted", [&] { memory.store32(0x20001FFE, 7); },
         "Guest access to uncommitted or protected page address=20001ffe length=4 requested=2 page=20002000 "
         "actual=0"},
        {"execute not granted", [&] { memory.check(0x20000000, 1, 4); },
         "Guest access to uncommitted or protected page address=20000000 length=1 requested=4 page=20000000 "
         "actual=3"},
        {"committed, no particular right", [&] { memory.check(0x00401000, 8, 0); }, nullptr},
        {"range check before zero length", [&] { memory.check(0xFFFF, 0, 0); },
         "Guest access outside IA-32 address range"},
    };
    for (const auto& c : cases) {
        std::string result = fault_of(c.action);
        EXPECT_EQ(result, c.message ? c.message : "no fault") << c.label;
    }
}

TEST_P(MemoryTest, StraddlingStoreWritesBothPages) {
    memory.reserve(0x20000000, 0x2000, "heap");
    memory.commit(0x20000000, 0x2000, 0x03, "heap");
    // Offset 0xFFE leaves two bytes in the page, so the fast check refuses and check_slow examines
    // both pages before one memcpy writes across the boundary. The low byte D4 comes first because
    // the value is stored little-endian.
    memory.store32(0x20000FFE, 0xA1B2C3D4);
    EXPECT_EQ(memory.base()[0x20000FFE], 0xD4);
    EXPECT_EQ(memory.base()[0x20000FFF], 0xC3);
    EXPECT_EQ(memory.base()[0x20001000], 0xB2);
    EXPECT_EQ(memory.base()[0x20001001], 0xA1);
    EXPECT_EQ(memory.load32(0x20000FFE), 0xA1B2C3D4u);
}

TEST_P(MemoryTest, CommitKeepsOrZeroesContents) {
    memory.reserve(0x20000000, 0x4000, "heap");
    memory.commit(0x20000000, 0x2000, 0x03, "heap");
    memory.store32(0x20000100, 0x12345678);
    // Recommitting a committed page only changes its permissions.
    memory.commit(0x20000000, 0x1000, 0x01, "heap");
    EXPECT_EQ(memory.permissions(0x20000000), 1u);
    EXPECT_EQ(memory.load32(0x20000100), 0x12345678u);
    // A guest page that was never committed reads as zeros once committed, even when the game
    // module wrote into it directly because its host page was already accessible.
    if (memory.host_page_size() > 0x2000) {
        // With 16 KiB host pages, committing the first two guest pages opened the host page that
        // holds this one too, so the raw write works; with 4 KiB pages it would hit the no-access
        // mapping, hence the condition.
        memory.base()[0x20002010] = 0x55;
        memory.commit(0x20002000, 0x1000, 0x03, "heap");
        EXPECT_EQ(memory.load32(0x20002010), 0u);
    }
    memory.decommit(0x20000000, 0x1000, "heap");
    EXPECT_EQ(memory.permissions(0x20000000), 0u);
    // rfind limited to position 0 returns 0 only when the message starts with this text.
    EXPECT_EQ(fault_of([&] { (void)memory.load32(0x20000100); }).rfind("Guest access to uncommitted", 0), 0u);
    memory.commit(0x20000000, 0x1000, 0x03, "heap");
    EXPECT_EQ(memory.load32(0x20000100), 0u);
}

TEST_P(MemoryTest, ProtectIsAllOrNothing) {
    memory.reserve(0x20000000, 0x3000, "heap");
    memory.commit(0x20000000, 0x2000, 0x03, "heap");
    // The third page is reserved but not committed. The fault has to come before either of the
    // first two changes, which the next checks confirm.
    EXPECT_EQ(fault_of([&] { memory.protect(0x20000000, 0x3000, 0x01, "heap"); }),
              "Protecting uncommitted guest page");
    EXPECT_EQ(memory.permissions(0x20000000), 3u);
    EXPECT_EQ(memory.permissions(0x20001000), 3u);
    memory.protect(0x20000000, 0x2000, 0x05, "heap");
    EXPECT_EQ(memory.page_table()[0x20001], 0x85);
}

TEST_P(MemoryTest, ReleaseZeroesAndForgets) {
    memory.reserve(0x20000000, 0x2000, "heap");
    memory.commit(0x20000000, 0x2000, 0x03, "heap");
    memory.store32(0x20001000, 99);
    EXPECT_EQ(fault_of([&] { memory.release(0x20000000, "other"); }), "Releasing foreign guest allocation");
    EXPECT_EQ(memory.load32(0x20001000), 99u);
    memory.release(0x20000000, "heap");
    EXPECT_TRUE(memory.reservations().empty());
    EXPECT_EQ(memory.page_table()[0x20001], 0);
    // Read through base() because the page is no longer committed and load32 would fault.
    EXPECT_EQ(memory.base()[0x20001000], 0);
    memory.reserve(0x20000000, 0x1000, "again");
}

TEST(GuestArena, RefusesBadPageSizes) {
    // 2048 is a power of two but too small, 12288 is three times 4096, and 4097 is just past a
    // valid size.
    for (uint64_t size : {uint64_t(2048), uint64_t(12288), uint64_t(4097)}) {
        try {
            GuestArena arena(size);
            ADD_FAILURE() << size;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Host page size must be a power of two of at least 4 KiB") << size;
        }
    }
    GuestArena arena(16384);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.base()) % 16384, 0u);
}

TEST(GuestMemoryExports, StartWithTheEmptyTable) {
    // Holds only while no guest CPU exists, so this test creates none. Stepping by 4099 samples
    // 256 of the 1048576 entries.
    EXPECT_EQ(g_page_access, no_guest_pages);
    for (size_t page = 0; page < guest_page_count; page += 4099)
        EXPECT_EQ(no_guest_pages[page], 0);
}

} // namespace
} // namespace dravel
