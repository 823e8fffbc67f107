/*
 * Checks the kernel32 string functions for length, copying, joining and comparison against strings
 * placed in guest memory. Destinations start out full of '#', so comparing eight bytes shows the
 * text, its terminator and the untouched rest in one step. Null pointers are valid input for
 * lengths and comparisons, but stop the run in the copying functions.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

class StartupStrings : public ::testing::Test {
  protected:
    // A buffer of 16 '#' bytes.
    uint32_t buffer() {
        const uint32_t address = machine.scratch(16);
        std::memset(machine.memory.host(address), '#', 16);
        return address;
    }
    // The count is explicit so that the string does not end at the first zero byte.
    std::string bytes(uint32_t address, uint32_t count = 8) {
        return std::string(reinterpret_cast<const char*>(machine.memory.host(address)), count);
    }
    KernelMachine machine;
};

TEST_F(StartupStrings, LengthsAndCopies) {
    EXPECT_EQ(machine.kernel32("lstrlenA", {0}), 0u);
    EXPECT_EQ(machine.kernel32("lstrlenA", {machine.put_string("hello")}), 5u);
    EXPECT_EQ(machine.kernel32("lstrlenA", {machine.put_string("")}), 0u);

    const uint32_t hello = machine.put_string("hello");
    uint32_t d = buffer();
    EXPECT_EQ(machine.kernel32("lstrcpyA", {d, hello}), d);
    EXPECT_EQ(bytes(d), std::string("hello\0##", 8));

    struct Case {
        const char* label;
        uint32_t count;
        uint32_t result_is_destination;
        std::string written;
    };
    // The count includes the terminator, so 3 leaves room for "he". A count of 50 exceeds the
    // 16-byte buffer but does no harm, since copying ends with the source after six bytes.
    // 0xFFFFFFFF is read as -1.
    const std::vector<Case> cases = {
        {"three: two letters and a terminator", 3, 1, std::string("he\0#####", 8)},
        {"one: only a terminator", 1, 1, std::string("\0#######", 8)},
        {"more than the source", 50, 1, std::string("hello\0##", 8)},
        {"zero: nothing", 0, 0, "########"},
        {"negative: nothing", 0xFFFFFFFF, 0, "########"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        d = buffer();
        EXPECT_EQ(machine.kernel32("lstrcpynA", {d, hello, c.count}), c.result_is_destination ? d : 0u);
        EXPECT_EQ(bytes(d), c.written);
    }

    d = buffer();
    // Three bytes, so that the terminator lstrcatA searches for is in place.
    machine.memory.write(d, "ab", 3);
    EXPECT_EQ(machine.kernel32("lstrcatA", {d, machine.put_string("cd")}), d);
    EXPECT_EQ(bytes(d), std::string("abcd\0###", 8));

    for (const char* function : {"lstrcpyA", "lstrcpynA", "lstrcatA"}) {
        SCOPED_TRACE(function);
        const std::string fault = std::string(function) + " with a null pointer";
        // The 4 is the count for lstrcpynA; the other two functions take only the two pointers.
        EXPECT_EQ(call_fault([&] { machine.kernel32(function, {0, hello, 4}); }), fault);
        EXPECT_EQ(call_fault([&] { machine.kernel32(function, {buffer(), 0, 4}); }), fault);
    }
}

TEST_F(StartupStrings, ComparisonsInCodePointOrder) {
    struct Case {
        const char* function;
        const char* left; // null for a null pointer
        const char* right;
        int32_t result;
    };
    // "B" (0x42) sorts before "a" (0x61), unlike in a dictionary. "[" (0x5B) before "a" in
    // lstrcmpiA shows that case is folded downwards: folded to "A" (0x41), the letter would come
    // first. A null pointer equals an empty string and sorts before other text.
    const std::vector<Case> cases = {
        {"lstrcmpiA", "abc", "ABD", -1}, {"lstrcmpiA", "ABC", "abc", 0}, {"lstrcmpiA", "b", "A", 1},
        {"lstrcmpA", "ab", "abc", -1},   {"lstrcmpA", "abc", "ab", 1},   {"lstrcmpA", "B", "a", -1},
        {"lstrcmpA", "abc", "abc", 0},   {"lstrcmpA", nullptr, "", 0},   {"lstrcmpA", nullptr, "a", -1},
        {"lstrcmpiA", "a", nullptr, 1},  {"lstrcmpiA", "[", "a", -1},    {"lstrcmpA", "[", "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + (c.left ? c.left : "(null)") + " " +
                     (c.right ? c.right : "(null)"));
        const uint32_t left = c.left ? machine.put_string(c.left) : 0;
        const uint32_t right = c.right ? machine.put_string(c.right) : 0;
        // The result is signed; -1 comes back as 0xFFFFFFFF.
        EXPECT_EQ(int32_t(machine.kernel32(c.function, {left, right})), c.result);
    }
    for (const char* function : {"lstrcmpA", "lstrcmpiA"}) {
        SCOPED_TRACE(function);
        // The first letters already differ, yet the call must fault: the whole string is checked,
        // not just the part up to the first difference. The second call puts the non-ASCII byte in
        // the right operand.
        EXPECT_EQ(call_fault([&] {
                      machine.kernel32(function, {machine.put_string("caf\xE9"), machine.put_string("a")});
                  }),
                  "unqualified non-ASCII string comparison");
        EXPECT_EQ(call_fault([&] {
                      machine.kernel32(function, {machine.put_string("a"), machine.put_string("\x80")});
                  }),
                  "unqualified non-ASCII string comparison");
    }
}

} // namespace
} // namespace dravel
