/*
 * Drives the emulated kernel32 calls for memory status, system information, pointer probes,
 * process creation, environment variables and MulDiv, each through a KernelMachine built for that
 * test. Arguments are laid out in guest memory with scratch() and put_string(), the function is
 * called by its export name, and the checks then read the returned value, the guest structure, the
 * last error or the captured stderr. The environment tests share a fixture that also looks at the
 * host-side list of strings, so they can check order and spelling as well as what a guest would
 * see. Last error is set to 0 before the calls whose error matters, because it would otherwise
 * survive from an earlier call.
 */
#include "kernel/core/startup.h"

#include "fixtures/fixture_areas.h"
#include "kernel/system/startup_system.h"
#include "kernel/testing/kernel_harness.h"
#include "platform/host_memory.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

constexpr uint32_t error_file_not_found = 2;
constexpr uint32_t error_envvar_not_found = 203;

uint32_t word(const Memory& memory, uint32_t address) {
    return memory.load32(address);
}

uint16_t half(const Memory& memory, uint32_t address) {
    uint16_t value;
    memory.read(address, &value, 2);
    return value;
}

TEST(StartupSystem, MemoryStatusClampsTheHostFiguresToThirtyTwoBits) {
    KernelMachine machine;
    const uint32_t status = machine.scratch(32);
    // The comparison has to happen in 64 bits before narrowing: 6 GiB is 0x180000000, which a
    // plain cast would turn into 0x80000000 instead of the expected 0xFFFFFFFF.
    const auto clamp = [](uint64_t bytes) { return uint32_t(std::min<uint64_t>(bytes, 0xFFFFFFFF)); };
    auto query = [&] {
        // The filler makes a field that the call leaves alone read as 0xEEEEEEEE, which cannot
        // pass for a plausible zero. It also covers the first word, so the 32 found there was
        // written by the call and not by the caller.
        std::memset(machine.memory.host(status), 0xEE, 32);
        machine.kernel32("GlobalMemoryStatus", {status});
    };
    query();
    const HostMemory host = host_memory();
    EXPECT_EQ(word(machine.memory, status), 32u);
    EXPECT_LE(word(machine.memory, status + 4), 100u) << "memory load in percent";
    EXPECT_EQ(word(machine.memory, status + 8), clamp(host.total));
    // Free memory can change between the call and host_memory(), so it is only bounded by the
    // total, whereas the totals are compared exactly.
    EXPECT_LE(word(machine.memory, status + 12), word(machine.memory, status + 8));
    // Physical memory and swap are added in 64 bits and clamped once. Adding two figures that were
    // already clamped would wrap around.
    EXPECT_EQ(word(machine.memory, status + 16), clamp(host.total + host.swap_total));
    // This is the size of the user range from 0x00010000 to 0x7FFEFFFF inclusive, the same limits
    // that GetSystemInfo reports in the next test.
    EXPECT_EQ(word(machine.memory, status + 24), 0x7FFE0000u);
    const uint32_t available = word(machine.memory, status + 28);
    EXPECT_EQ(available, 0x7FFE0000u - machine.memory.reserved_below(0x7FFE0000));
    // Literal values are checked here as well, so that large hosts do not depend on the clamp
    // lambda alone.
    if (host.total >= (uint64_t(4) << 30)) {
        EXPECT_EQ(word(machine.memory, status + 8), 0xFFFFFFFFu) << "a host of 4 GiB or more";
        EXPECT_EQ(word(machine.memory, status + 16), 0xFFFFFFFFu);
    }

    // Guest reservations below the user space's end are taken from the virtual figure.
    ASSERT_NE(machine.kernel32("VirtualAlloc", {0, 3 * 4096 + 1, 0x3000, 4}), 0u);
    query();
    // The request of 3 * 4096 + 1 bytes spills one byte into a fourth page, so the available
    // figure drops by 16384 and not by 12289.
    EXPECT_EQ(word(machine.memory, status + 28), available - 4 * 4096);
}

TEST(StartupSystem, TheMachineIsOneThirtyTwoBitProcessor) {
    KernelMachine machine;
    const uint32_t info = machine.scratch(36);
    std::memset(machine.memory.host(info), 0xEE, 36);
    machine.kernel32("GetSystemInfo", {info});
    struct Field {
        const char* label;
        uint32_t offset;
        uint32_t size;
        uint32_t value;
    };
    // Offsets and sizes follow the 36-byte SYSTEM_INFO layout, in which the first and last pairs
    // of fields are 16 bits wide.
    const std::vector<Field> fields = {
        {"processor architecture", 0, 2, 0},
        {"reserved", 2, 2, 0},
        {"page size", 4, 4, 4096},
        {"lowest application address", 8, 4, 0x00010000},
        {"highest application address", 12, 4, 0x7FFEFFFF},
        {"active processor mask", 16, 4, 1},
        {"processors", 20, 4, 1},
        {"processor type", 24, 4, 586},
        {"allocation granularity", 28, 4, 65536},
        {"processor level", 32, 2, 6},
        {"processor revision", 34, 2, 0},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.label);
        // Two-byte fields are read on their own, since a 32-bit read at offset 32 would merge the
        // processor level with the revision behind it.
        EXPECT_EQ(f.size == 2 ? half(machine.memory, info + f.offset) : word(machine.memory, info + f.offset),
                  f.value);
    }
    // The current process is the Win32 pseudo handle, -1 as an unsigned word, while the process id
    // below is that of the host process running the test.
    EXPECT_EQ(machine.kernel32("GetCurrentProcess", {}), 0xFFFFFFFFu);
    EXPECT_EQ(machine.kernel32("GetCurrentProcessId", {}), uint32_t(::getpid()));
}

// A guest range of its own: a writable page, a read-only page and an uncommitted page after them.
struct ProbeRange {
    // The three pages start at 0x68000000, 0x68001000 and 0x68002000.
    static constexpr uint32_t base = 0x68000000;
    explicit ProbeRange(Memory& memory) {
        // The order matters: all three pages are reserved, two of them are committed as read and
        // write, and only then is the second narrowed to read. The third stays reserved without
        // being committed, which gives the probes an address that belongs to a range but cannot be
        // read.
        memory.reserve(base, 3 * 4096, "probe test");
        memory.commit(base, 2 * 4096, page_read | page_write, "probe test");
        memory.protect(base + 4096, 4096, page_read, "probe test");
    }
};

TEST(StartupSystem, BadPointerTestsReportWithoutStoppingTheRun) {
    KernelMachine machine;
    const ProbeRange range(machine.memory);
    const uint32_t writable = range.base, read_only = range.base + 4096, beyond = range.base + 2 * 4096;
    const uint32_t code = fixtures::fixture_area(fixtures::FixtureArea::system);
    struct Case {
        const char* label;
        const char* function;
        std::vector<uint32_t> arguments;
        uint32_t result;
    };
    // A result of 1 means the range is bad. Lengths are picked around page ends: 8000 bytes from
    // offset 100 stop at 8100, inside the two readable pages, while 200 bytes from offset 4000
    // reach 104 bytes into the next page. 0xFFFFFF00 plus 0x200 wraps to 0x100, so an end computed
    // in 32 bits would look smaller than the start. A length of 0 is accepted whatever the
    // address, even 0 or an uncommitted page.
    const std::vector<Case> cases = {
        {"read a writable page", "IsBadReadPtr", {writable, 4096}, 0},
        {"read across writable and read-only", "IsBadReadPtr", {writable + 100, 8000}, 0},
        {"read into the uncommitted page", "IsBadReadPtr", {read_only + 4000, 200}, 1},
        {"read below the lowest address", "IsBadReadPtr", {0x100, 4}, 1},
        {"read past 4 GiB", "IsBadReadPtr", {0xFFFFFF00, 0x200}, 1},
        {"read nothing anywhere", "IsBadReadPtr", {0, 0}, 0},
        {"read nothing of an uncommitted page", "IsBadReadPtr", {beyond, 0}, 0},
        {"write a writable page", "IsBadWritePtr", {writable, 4096}, 0},
        {"write a read-only page", "IsBadWritePtr", {read_only, 1}, 1},
        {"write across into read-only", "IsBadWritePtr", {writable + 4000, 200}, 1},
        {"write nothing", "IsBadWritePtr", {read_only, 0}, 0},
        {"execute a data page", "IsBadCodePtr", {writable}, 1},
        {"execute code", "IsBadCodePtr", {code}, 0},
        {"execute address 0", "IsBadCodePtr", {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(machine.kernel32(c.function, c.arguments), c.result);
    }
}

TEST(StartupSystem, LocalFreeAndProcesses) {
    KernelMachine machine;
    EXPECT_EQ(machine.kernel32("LocalFree", {0}), 0u);
    // Freeing null is a quiet success, but any real pointer, here a scratch block, is expected to
    // stop with a fault. call_fault() strips the logged arguments, so only the message is
    // compared.
    EXPECT_EQ(call_fault([&] { machine.kernel32("LocalFree", {machine.scratch(16)}); }),
              "LocalFree of a block no implemented API allocates");

    struct Case {
        const char* label;
        const char* application; // null for a null pointer
        const char* command;
        const char* line;
    };
    // A null application or command is logged as an empty text, so the line keeps its shape
    // whichever pointers are given.
    const std::vector<Case> cases = {
        {"both given", "C:\\Windows\\notepad.exe", "notepad readme.txt",
         "CREATE_PROCESS application=C:\\Windows\\notepad.exe command=\"notepad readme.txt\" "
         "result=unsupported\n"},
        {"only a command line", nullptr, "explorer http://example.invalid",
         "CREATE_PROCESS application= command=\"explorer http://example.invalid\" result=unsupported\n"},
        {"neither", nullptr, nullptr, "CREATE_PROCESS application= command=\"\" result=unsupported\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A null host pointer becomes guest address 0 and is not turned into an empty string,
        // which keeps the null cases distinct from empty ones.
        const uint32_t application = c.application ? machine.put_string(c.application) : 0;
        const uint32_t command = c.command ? machine.put_string(c.command) : 0;
        const uint32_t information = machine.scratch(16);
        machine.set_last_error(0);
        ::testing::internal::CaptureStderr();
        // The call is expected to start nothing: it logs one line to stderr, returns 0 and sets
        // the last error to 2. The tenth argument points to the 16-byte process information, whose
        // first word must be 0 afterwards.
        const uint32_t result =
            machine.kernel32("CreateProcessA", {application, command, 0, 0, 0, 0, 0, 0, 0, information});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(machine.last_error(), error_file_not_found);
        EXPECT_EQ(word(machine.memory, information), 0u) << "no process information";
    }

    ::testing::internal::CaptureStderr();
    machine.kernel32("OutputDebugStringA", {machine.put_string("debug line\n")});
    // A null pointer has to be tolerated too, so both calls run under one capture.
    machine.kernel32("OutputDebugStringA", {0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "debug output is dropped";
}

class StartupEnvironmentTest : public ::testing::Test {
  protected:
    // A null value passes guest address 0, which asks for the variable to be removed. An empty
    // string is a real pointer and stores an empty value instead.
    uint32_t set(const char* name, const char* value) {
        return machine.kernel32("SetEnvironmentVariableA",
                                {machine.put_string(name), value ? machine.put_string(value) : 0});
    }
    // The result and what the buffer holds afterwards.
    std::pair<uint32_t, std::string> get(const char* name, uint32_t size) {
        // The buffer has 64 bytes whatever size the call is told, so size must not exceed 64. The
        // '#' filler shows which bytes were written.
        const uint32_t buffer = machine.scratch(64);
        std::memset(machine.memory.host(buffer), '#', 64);
        const uint32_t result =
            machine.kernel32("GetEnvironmentVariableA", {machine.put_string(name), buffer, size});
        // The explicit length of 8 keeps NUL bytes in the string, so the terminator and the
        // untouched filler behind it can both be compared.
        return {result, std::string(reinterpret_cast<const char*>(machine.memory.host(buffer)), 8)};
    }
    // Entries are stored on the host as "name=value" in the order they were added.
    const std::vector<std::string>& strings() const {
        return machine.startup.environment.environment_strings;
    }

    KernelMachine machine;
};

TEST_F(StartupEnvironmentTest, NamesCompareInAsciiCaseAndKeepTheirOrder) {
    EXPECT_TRUE(strings().empty()) << "the environment starts empty";
    EXPECT_EQ(set("Path", "x"), 1u);
    // The returned length leaves out the terminator: "x" gives 1, then a NUL and six untouched
    // '#'.
    EXPECT_EQ(get("PATH", 64), std::pair(1u, std::string("x\0######", 8)));
    EXPECT_EQ(set("Temp", "C:\\tmp"), 1u);
    EXPECT_EQ(set("Game", ""), 1u);
    // An empty value returns 0 just as a missing variable does. The NUL written over the first '#'
    // is what tells them apart here.
    EXPECT_EQ(get("game", 64), std::pair(0u, std::string("\0#######", 8))) << "an empty value";
    EXPECT_EQ(set("PATH", "y"), 1u) << "replaced in place, with the new spelling";
    EXPECT_EQ(strings(), (std::vector<std::string>{"PATH=y", "Temp=C:\\tmp", "Game="}));
    EXPECT_EQ(set("path", nullptr), 1u);
    EXPECT_EQ(strings(), (std::vector<std::string>{"Temp=C:\\tmp", "Game="}))
        << "the others keep their order";
    machine.set_last_error(0);
    EXPECT_EQ(get("Path", 64).first, 0u);
    EXPECT_EQ(machine.last_error(), error_envvar_not_found);
    machine.set_last_error(0);
    EXPECT_EQ(set("Path", nullptr), 0u) << "nothing to remove";
    EXPECT_EQ(machine.last_error(), error_envvar_not_found);
    // Only letters A to Z fold.
    ASSERT_EQ(set("\xC4ra", "1"), 1u);
    // 0xC4 and 0xE4 are the two cases of one letter in the Windows Latin code page. "ra" matches
    // "RA", but the first bytes stay different, so the lookup finds nothing.
    EXPECT_EQ(get("\xE4RA", 64).first, 0u);
}

TEST_F(StartupEnvironmentTest, TheBufferMustHoldTheValueAndItsTerminator) {
    ASSERT_EQ(set("Temp", "C:\\tmp"), 1u);
    struct Case {
        const char* label;
        uint32_t size;
        uint32_t result;
        std::string buffer;
    };
    // "C:\tmp" has 6 characters and needs 7 bytes. A size of 6 returns 7 and leaves the buffer
    // alone, while a size of 7 returns 6. A caller can therefore tell success by a result smaller
    // than the size it passed.
    const std::vector<Case> cases = {
        {"the value's length: the size needed, nothing written", 6, 7, "########"},
        {"no buffer size", 0, 7, "########"},
        {"room for the terminator", 7, 6, std::string("C:\\tmp\0#", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(get("TEMP", c.size), std::pair(c.result, c.buffer));
    }
}

TEST_F(StartupEnvironmentTest, NamesWithEqualsSigns) {
    machine.set_last_error(0);
    EXPECT_EQ(set("", "x"), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
    EXPECT_EQ(set("A=B", "x"), 0u);
    // A leading '=' is refused when set through the API, although the entries placed directly in
    // the list below show that lookups do handle such names.
    EXPECT_EQ(set("=C:", "x"), 0u);
    EXPECT_TRUE(strings().empty()) << "refused calls change nothing";
    // An entry's name ends at the first '=' after its first character, as with "=C:=C:\game".
    machine.startup.environment.environment_strings = {"=C:=C:\\game", "=", "k=v=w"};
    // The search for the separator starts at index 1, so in "=C:=C:\game" it finds the '=' at
    // index 3 and the value is the 7 characters after it.
    EXPECT_EQ(get("=c:", 64), std::pair(7u, std::string("C:\\game\0", 8)));
    // Only the first separator counts; later '=' characters belong to the value, which leaves
    // "v=w".
    EXPECT_EQ(get("K", 64), std::pair(3u, std::string("v=w\0####", 8)));
    EXPECT_EQ(get("", 64).first, 0u) << "the lone '=' names nothing";
}

TEST(StartupSystem, MulDivRoundsHalvesAwayFromZero) {
    struct Case {
        int32_t number, numerator, denominator, result;
    };
    constexpr int32_t most = std::numeric_limits<int32_t>::max(), least = std::numeric_limits<int32_t>::min();
    // The product needs 64 bits, as most * most / most must give most. 7 / 2 is 3.5 and becomes 4,
    // and -3.5 becomes -4. A zero divisor or a quotient outside 32 bits gives -1: 0x40000000 * 2
    // is 2^31, one too large, while its negative is exactly least and is kept. -1 can thus also be
    // an ordinary result.
    const std::vector<Case> cases = {
        {7, 1, 2, 4},
        {-7, 1, 2, -4},
        {7, 1, -2, -4},
        {-7, -1, -2, -4},
        {5, 3, 0, -1},
        {0, 3, 0, -1},
        {0x40000000, 4, 1, -1},
        {-0x40000000, 2, 1, least},
        {0x40000000, 2, 1, -1},
        {most, most, most, most},
        {least, least, least, least},
        {least, 1, -1, -1},
        {least, -1, 1, -1},
        {10, 10, 3, 33},
        {10, 10, -6, -17},
        {1, 1, 3, 0},
        {-1, 1, 3, 0},
        {0, 5, -7, 0},
        {most, 2, 2, most},
        {most, 2, 4, 1073741824},
    };
    KernelMachine machine;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " * " + std::to_string(c.numerator) + " / " +
                     std::to_string(c.denominator));
        // The host function is checked directly and then through the guest call, where the signed
        // values travel as 32-bit patterns and the result has to be cast back.
        EXPECT_EQ(mul_div(c.number, c.numerator, c.denominator), c.result);
        EXPECT_EQ(int32_t(machine.kernel32(
                      "MulDiv", {uint32_t(c.number), uint32_t(c.numerator), uint32_t(c.denominator)})),
                  c.result);
    }
}

} // namespace
} // namespace dravel
