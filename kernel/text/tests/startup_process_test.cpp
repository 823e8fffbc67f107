/*
 * Runs the kernel32 and msvcrt functions that a guest program calls while it starts, and checks
 * their results and the bytes they leave in guest memory. A test builds its own KernelMachine, so
 * edits to machine.startup stay inside that test. Output buffers are filled with 0xEE or '#'
 * first, which makes both a missing write and an excess write visible. Bad input is checked either
 * by result and last error, or by the message that call_fault returns. The initialiser tests also
 * register host functions as guest code; these take only a cpu, so they share their state through
 * namespace variables that must be set before the guest call.
 */
#include "kernel/core/startup.h"

#include "fixtures/fixture_areas.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/cpu/invoke.h"
#include "runtime/errors.h"
#include "runtime/testing/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

// The explicit count keeps zero bytes in the result, so terminators and padding can be compared as
// well as text. The caller must pass a range that is wholly readable.
std::string bytes_at(const Memory& memory, uint32_t address, uint32_t count) {
    return std::string(reinterpret_cast<const char*>(memory.host(address)), count);
}

TEST(StartupProcess, CommandLineAndStartupInformation) {
    KernelMachine machine;
    const uint32_t line = machine.kernel32("GetCommandLineA", {});
    EXPECT_EQ(line, machine.startup.command_line);
    EXPECT_EQ(machine.kernel32("GetCommandLineA", {}), line) << "the same address at every call";
    // Only the opening quote and the drive are pinned, which leaves the rest of the path free to
    // vary.
    EXPECT_EQ(machine.startup.ansi(line, -1).substr(0, 3), "\"Z:");

    // Standard error is missing from this run's handles.
    machine.startup.handles.erase(standard_handle_base + 2);
    // 68 bytes of structure and four spare bytes, of which the first is checked at the end for an
    // overrun.
    const uint32_t info = machine.scratch(72);
    std::memset(machine.memory.host(info), 0xEE, 72);
    machine.kernel32("GetStartupInfoA", {info});
    EXPECT_EQ(machine.memory.load32(info), 68u);
    // Offsets 4 to 55 lie between the size field and the three standard handles at 56, 60 and 64.
    // The flags are among them, so zero there also means that no optional field is announced as
    // valid.
    for (uint32_t offset = 4; offset < 56; ++offset)
        ASSERT_EQ(machine.memory.host(info)[offset], 0) << offset;
    // Whether input and output exist depends on the run, so the expectation follows the handle
    // table: the handle value if it is present, otherwise zero.
    EXPECT_EQ(machine.memory.load32(info + 56), machine.startup.handles.count(0xE0000000) ? 0xE0000000u : 0u);
    EXPECT_EQ(machine.memory.load32(info + 60), machine.startup.handles.count(0xE0000001) ? 0xE0000001u : 0u);
    EXPECT_EQ(machine.memory.load32(info + 64), 0u) << "a missing handle";
    EXPECT_EQ(machine.memory.host(info)[68], 0xEE) << "nothing past the structure";
}

TEST(StartupProcess, EnvironmentBlocksAreNewCopiesInUtf16) {
    KernelMachine machine;
    const uint32_t empty = machine.kernel32("GetEnvironmentStringsW", {});
    ASSERT_NE(empty, 0u);
    // An empty environment is still a readable block: two zero UTF-16 units, four bytes.
    EXPECT_EQ(bytes_at(machine.memory, empty, 4), std::string(4, '\0'));
    EXPECT_EQ(machine.kernel32("FreeEnvironmentStringsW", {empty}), 1u);
    // Clearing the last error first proves that the failing call sets it, rather than an earlier
    // one.
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("FreeEnvironmentStringsW", {empty}), 0u) << "freed twice";
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);

    // The bytes are in code page 1252, where 0x80 is the euro sign, U+20AC, and 0xE9 is U+00E9. A
    // plain widening of each byte would get the second right and the first wrong.
    machine.startup.environment.environment_strings = {"A=1", "PRICE=\x80\xE9"};
    const uint32_t block = machine.kernel32("GetEnvironmentStringsW", {});
    const uint32_t other = machine.kernel32("GetEnvironmentStringsW", {});
    EXPECT_NE(block, other) << "every call makes a new block";
    // Each string ends in a zero unit and one more zero ends the block: 3 + 1 + 8 + 1 + 1 = 14
    // units, or 28 bytes.
    const std::vector<uint16_t> expected = {'A', '=', '1', 0,      'P',    'R', 'I',
                                            'C', 'E', '=', 0x20AC, 0x00E9, 0,   0};
    std::vector<uint16_t> units(expected.size());
    machine.memory.read(block, units.data(), 2 * units.size());
    EXPECT_EQ(units, expected);
    machine.set_last_error(0);
    // The address is inside a live block and aligned to a unit, so only a lookup of exact block
    // starts rejects it.
    EXPECT_EQ(machine.kernel32("FreeEnvironmentStringsW", {block + 2}), 0u) << "not a block start";
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
    EXPECT_EQ(machine.kernel32("FreeEnvironmentStringsW", {block}), 1u);
    // The refused call must have released nothing, and the good one only its own block.
    EXPECT_EQ(machine.startup.environment_blocks, std::set<uint32_t>{other});
}

TEST(StartupProcess, OneFixedWindowsVersion) {
    KernelMachine machine;
    // The low byte is the major version 6, the next byte the minor version 1, and the high word
    // 0x1DB1 is build 7601. GetVersionExA below must report the same numbers.
    EXPECT_EQ(machine.kernel32("GetVersion", {}), 0x1DB10106u);
    struct Case {
        uint32_t size;
        uint32_t result;
    };
    // The caller states the structure's size in its first field. 148 is the basic form and 156 the
    // extended one; 150 lies between them and must be refused, not rounded down.
    for (const Case& c : std::vector<Case>{{148, 1}, {156, 1}, {150, 0}, {0, 0}}) {
        SCOPED_TRACE(c.size);
        const uint32_t info = machine.scratch(160);
        std::memset(machine.memory.host(info), 0xEE, 160);
        machine.memory.store32(info, c.size);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("GetVersionExA", {info}), c.result);
        if (c.result == 0) {
            EXPECT_EQ(machine.last_error(), error_invalid_parameter);
            EXPECT_EQ(machine.memory.host(info)[4], 0xEE) << "nothing written";
            continue;
        }
        // Size, major, minor, build and platform, where 2 is the NT family.
        const uint32_t words[] = {c.size, 6, 1, 7601, 2};
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(machine.memory.load32(info + 4 * i), words[i]) << i;
        // The text has 14 characters, and the remaining 114 bytes of the 128-byte field must be
        // cleared too.
        EXPECT_EQ(bytes_at(machine.memory, info + 20, 128), "Service Pack 1" + std::string(114, '\0'));
        if (c.size == 156) {
            // Little-endian fields of the extended form: service pack 1.0 as two 16-bit numbers,
            // the suite mask 0x0100, product type 1 and a zero reserved byte.
            const uint8_t tail[] = {1, 0, 0, 0, 0x00, 0x01, 1, 0};
            EXPECT_EQ(bytes_at(machine.memory, info + 148, 8),
                      std::string(reinterpret_cast<const char*>(tail), 8));
        }
        // For size 148 this is the first byte of the extended fields, so it also shows that the
        // basic form does not receive them.
        EXPECT_EQ(machine.memory.host(info)[c.size], 0xEE) << "nothing past the structure";
    }
}

TEST(StartupProcess, DirectoriesNeedRoomForTheirTerminator) {
    KernelMachine machine;
    struct Case {
        const char* function;
        uint32_t size;
        uint32_t result;
        const char* written; // null: nothing
    };
    // Success returns the length without the terminator, failure the size needed with it.
    // "C:\windows" has 10 characters: a size of 10 gives 11 and writes nothing, a size of 11 gives
    // 10.
    const std::vector<Case> cases = {
        {"GetWindowsDirectoryA", 10, 11, nullptr},
        {"GetWindowsDirectoryA", 11, 10, "C:\\windows"},
        {"GetWindowsDirectoryA", 0, 11, nullptr},
        {"GetSystemDirectoryA", 19, 20, nullptr},
        {"GetSystemDirectoryA", 260, 19, "C:\\windows\\system32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.size));
        // 32 bytes are enough even where the call claims 260, because the longest answer takes 19
        // characters and a terminator.
        const uint32_t buffer = machine.scratch(32);
        std::memset(machine.memory.host(buffer), '#', 32);
        machine.set_last_error(0x77);
        EXPECT_EQ(machine.kernel32(c.function, {buffer, c.size}), c.result);
        EXPECT_EQ(machine.last_error(), 0x77u) << "the last error is not touched";
        // The terminator is added explicitly so that it is compared too. Where nothing is written,
        // the first byte must still be the filler.
        const std::string expected = c.written ? std::string(c.written) + '\0' : std::string("#");
        EXPECT_EQ(bytes_at(machine.memory, buffer, uint32_t(expected.size())), expected);
    }
}

TEST(StartupProcess, ProcessorFeaturesAndHandleCount) {
    KernelMachine machine;
    struct Case {
        uint32_t feature, present;
    };
    // Feature 0 is a known query whose answer is no, unlike the numbers below, which have no
    // answer at all.
    for (const Case& c : std::vector<Case>{{0, 0}, {3, 1}, {6, 1}, {7, 1}, {10, 1}}) {
        SCOPED_TRACE(c.feature);
        EXPECT_EQ(machine.kernel32("IsProcessorFeaturePresent", {c.feature}), c.present);
    }
    // An unknown feature stops the run instead of returning 0, so that a guest cannot silently
    // take a path based on a guess.
    for (uint32_t feature : {1u, 17u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(feature);
        EXPECT_EQ(call_fault([&] { machine.kernel32("IsProcessorFeaturePresent", {feature}); }),
                  "unobserved processor feature query");
    }
    EXPECT_EQ(machine.kernel32("SetHandleCount", {40}), 40u);
}

// Guest functions of the C runtime's initialiser tables, at addresses of the fixture executable's code.
constexpr uint32_t code = fixtures::fixture_area(fixtures::FixtureArea::strings);
// The entries are 16 bytes apart, which leaves room for the return addresses at +8 used below
// without meeting another entry.
constexpr uint32_t first_initializer = code + 0x10, second_initializer = code + 0x20,
                   jumping_initializer = code + 0x30, table_caller = code + 0x40, after_setjmp = code + 0x50;
// Entry addresses in the order they ran. It outlives a single test, so the fixture clears it.
std::vector<uint32_t> called;
uint32_t jump_buffer = 0, initterm_token = 0, table_begin = 0, table_end = 0;

// Logs eip, which on entry is the function's own address, so one host function can stand behind
// several initialisers and still tell them apart.
void record(X86* cpu) {
    called.push_back(cpu->eip);
    harness::ret(cpu);
}

// longjmp(jump_buffer, 1): the caller of _initterm continues after its setjmp.
void jump_out(X86* cpu) {
    called.push_back(cpu->eip);
    // Arguments go on from right to left, then a return address. Control does not come back to
    // that address, but the callee expects its slot on the stack.
    harness::push(cpu, 1);
    harness::push(cpu, jump_buffer);
    harness::push(cpu, jumping_initializer + 8);
    recomp_guest_longjmp(cpu);
}

// if (setjmp(jump_buffer) == 0) _initterm(begin, end); return;
void after_jump_point(X86* cpu) {
    // Drops the jump_buffer argument of setjmp. It is still on the stack both after the first
    // return and after the jump, so this must come before the branch.
    cpu->esp += 4;
    // eax is 0 on the first return and 1 after jump_out, which keeps the table from being started
    // a second time.
    if (cpu->eax == 0) {
        harness::push(cpu, table_end);
        harness::push(cpu, table_begin);
        // A true result means leaving at once, with the stack untouched. After a jump, the work is
        // finished by a new entry at after_setjmp, not by this activation.
        if (harness::call(cpu, initterm_token, after_setjmp + 8)) return;
        // _initterm is cdecl, so the caller removes its two arguments.
        cpu->esp += 8;
    }
    harness::ret(cpu);
}

// The return address given to setjmp is the registered entry of after_jump_point, which is where
// longjmp resumes. The first pass reaches the same function by a direct host call.
void call_table(X86* cpu) {
    harness::push(cpu, jump_buffer);
    harness::push(cpu, after_setjmp);
    recomp_guest_setjmp(cpu);
    after_jump_point(cpu);
}

class StartupInitializers : public ::testing::Test {
  protected:
    StartupInitializers() {
        called.clear();
        for (uint32_t address : {first_initializer, second_initializer})
            machine.control.entry(address, record, entry_call, "initializers");
        machine.control.entry(jumping_initializer, jump_out, entry_call, "initializers");
        machine.control.entry(table_caller, call_table, entry_call, "initializers");
        // Registered as a jump target, because longjmp lands here without making a call.
        machine.control.entry(after_setjmp, after_jump_point, entry_jump, "initializers");
        jump_buffer = machine.scratch(64);
        initterm_token = machine.loader.resolve("msvcrt.dll", "_initterm");
    }
    // Writes the entries to guest memory and returns their start; the end is start + 4 * count.
    // The four spare bytes keep that end address inside the allocation.
    uint32_t table(const std::vector<uint32_t>& entries) {
        const uint32_t address = machine.scratch(uint32_t(4 * entries.size() + 4));
        machine.memory.write(address, entries.data(), 4 * entries.size());
        return address;
    }
    KernelMachine machine;
};

TEST_F(StartupInitializers, EveryNonZeroEntryIsCalledInOrder) {
    // Four entries take 16 bytes. The zero is skipped, and the repeated address must run twice.
    const uint32_t entries = table({first_initializer, 0, second_initializer, first_initializer});
    machine.call("msvcrt.dll", "_initterm", {entries, entries + 16});
    EXPECT_EQ(called, (std::vector<uint32_t>{first_initializer, second_initializer, first_initializer}));
    called.clear();
    machine.call("msvcrt.dll", "_initterm", {entries, entries});
    EXPECT_TRUE(called.empty()) << "an empty table";

    // An end below the begin, and below it a length of 6 that is no multiple of the entry size,
    // must both be refused.
    EXPECT_EQ(call_fault([&] {
                  machine.call("msvcrt.dll", "_initterm", {entries + 4, entries});
              }),
              "invalid initializer table");
    EXPECT_EQ(call_fault([&] {
                  machine.call("msvcrt.dll", "_initterm", {entries, entries + 6});
              }),
              "invalid initializer table");
}

TEST_F(StartupInitializers, AnInitializerThatJumpsOutEndsTheTable) {
    table_begin = table({first_initializer, jumping_initializer, second_initializer});
    table_end = table_begin + 12;
    const Signature caller = Signature::of(Convention::cdecl, ReturnChannel::none, 0);
    machine.control.invoke(table_caller, caller, {});
    EXPECT_EQ(called, (std::vector<uint32_t>{first_initializer, jumping_initializer}))
        << "the entry after the jump is not called";
    // The jump must have been consumed on arrival; a transfer left pending would disturb the next
    // guest call.
    EXPECT_EQ(machine.control.pending_transfer(), 0u);
}

TEST(StartupExitTables, EachRegistrationMovesTheTableIntoALargerBlock) {
    KernelMachine machine;
    // Eight bytes hold exactly two entries, so the table is full and the third cannot be added in
    // place.
    const uint32_t old = machine.call("msvcrt.dll", "malloc", {8});
    machine.memory.store32(old, 0x00401111);
    machine.memory.store32(old + 4, 0x00402222);
    const uint32_t pointers = machine.scratch(8);
    machine.memory.store32(pointers, old);
    machine.memory.store32(pointers + 4, old + 8);
    // Takes the addresses of the begin and end pointers, not their values, because it updates
    // both. Success returns the registered function.
    EXPECT_EQ(machine.call("msvcrt.dll", "__dllonexit", {0x00403333, pointers, pointers + 4}), 0x00403333u);
    const uint32_t moved = machine.memory.load32(pointers);
    EXPECT_NE(moved, old);
    EXPECT_EQ(machine.memory.load32(pointers + 4), moved + 12);
    EXPECT_EQ(machine.memory.load32(moved), 0x00401111u);
    EXPECT_EQ(machine.memory.load32(moved + 4), 0x00402222u);
    EXPECT_EQ(machine.memory.load32(moved + 8), 0x00403333u);
    EXPECT_EQ(machine.startup.heap_blocks.count(old), 0u) << "the old block is released";
    EXPECT_EQ(machine.startup.heap_blocks.at(moved).size, 12u);

    // An empty table in a block of its own grows to one entry.
    const uint32_t empty = machine.call("msvcrt.dll", "malloc", {4});
    machine.memory.store32(pointers, empty);
    machine.memory.store32(pointers + 4, empty);
    machine.call("msvcrt.dll", "__dllonexit", {0x00404444, pointers, pointers + 4});
    EXPECT_EQ(machine.memory.load32(machine.memory.load32(pointers)), 0x00404444u);

    // Supplies a live heap block that malloc did not make, for the second case below.
    const uint32_t heap = machine.kernel32("HeapCreate", {0, 0, 0});
    const uint32_t win32 = machine.kernel32("HeapAlloc", {heap, 0, 8});
    const uint32_t block = machine.call("msvcrt.dll", "malloc", {8});
    struct Case {
        const char* label;
        uint32_t begin, end;
    };
    // The block has 8 bytes. Each case breaks one rule: block + 8 would be a valid end, so "inside
    // a block" fails only for its begin, while block + 12 passes the end by one entry.
    const std::vector<Case> cases = {
        {"not a C runtime block", machine.scratch(8), 0}, {"a block of a Win32 heap", win32, win32 + 4},
        {"inside a block", block + 4, block + 8},         {"an end below the begin", block, block - 4},
        {"an end between entries", block, block + 2},     {"an end past the block", block, block + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.memory.store32(pointers, c.begin);
        // A zero end stands for an end equal to the begin, an empty table, so that only the block
        // itself is at fault.
        machine.memory.store32(pointers + 4, c.end ? c.end : c.begin);
        EXPECT_EQ(call_fault([&] {
                      machine.call("msvcrt.dll", "__dllonexit", {0x00405555, pointers, pointers + 4});
                  }),
                  "invalid DLL onexit table");
    }
}

TEST(StartupPaths, SplitIntoDriveDirectoryNameAndExtension) {
    struct Case {
        const char* path;
        const char* drive;
        const char* directory;
        const char* name;
        const char* extension;
    };
    // The extension starts at the last dot after the last separator. So "file.tar.gz" gives ".gz",
    // the dot in "slot.1" stays in the directory, and ".profile" is all extension. Both slashes
    // separate, and a drive needs its colon.
    const std::vector<Case> cases = {
        {"C:\\dir\\sub\\file.tar.gz", "C:", "\\dir\\sub\\", "file.tar", ".gz"},
        {"readme", "", "", "readme", ""},
        {".profile", "", "", "", ".profile"},
        {"Z:/Games/Dravel.exe", "Z:", "/Games/", "Dravel", ".exe"},
        {"saves\\slot.1\\hero", "", "saves\\slot.1\\", "hero", ""},
        {"C:", "C:", "", "", ""},
        {"C", "", "", "C", ""},
        {"", "", "", "", ""},
        {"\\", "", "\\", "", ""},
        {"a.b.", "", "", "a.b", "."},
    };
    KernelMachine machine;
    const uint32_t buffers[4] = {machine.scratch(4), machine.scratch(256), machine.scratch(256),
                                 machine.scratch(256)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // An empty part must be written as a lone terminator; a buffer left alone would still read
        // as '#'.
        for (uint32_t buffer : buffers)
            std::memset(machine.memory.host(buffer), '#', 4);
        machine.call("msvcrt.dll", "_splitpath",
                     {machine.put_string(c.path), buffers[0], buffers[1], buffers[2], buffers[3]});
        EXPECT_EQ(machine.startup.ansi(buffers[0], -1), c.drive);
        EXPECT_EQ(machine.startup.ansi(buffers[1], -1), c.directory);
        EXPECT_EQ(machine.startup.ansi(buffers[2], -1), c.name);
        EXPECT_EQ(machine.startup.ansi(buffers[3], -1), c.extension);
    }
    // Parts without a buffer are skipped.
    std::memset(machine.memory.host(buffers[2]), '#', 4);
    machine.call("msvcrt.dll", "_splitpath", {machine.put_string("C:\\a\\b.c"), 0, 0, buffers[2], 0});
    EXPECT_EQ(machine.startup.ansi(buffers[2], -1), "b");
}

// A part longer than the C runtime's limit is cut to it, terminator included, so that nothing lands
// past the game's buffers of those sizes.
TEST(StartupPaths, LongPartsAreCutToTheRuntimesLimits) {
    KernelMachine machine;
    // The directory has 302 characters, the name 400 and the extension 300, so all three exceed
    // the 255 that fit.
    const std::string directory = "\\" + std::string(300, 'd') + "\\";
    const std::string name(400, 'n');
    const std::string extension = "." + std::string(299, 'e');
    // Each buffer is exactly the limit long and a guard page follows it: a byte past it would fault.
    struct Part {
        uint32_t limit;
        uint32_t buffer;
    };
    // The limits include the terminator: 3 for "C:" and 256 for 255 characters.
    Part parts[4] = {{3, 0}, {256, 0}, {256, 0}, {256, 0}};
    for (Part& part : parts) {
        // Reserves and commits two read-write pages; the second then loses all access.
        const uint32_t page = machine.kernel32("VirtualAlloc", {0, 2 * 4096, 0x3000, 4});
        const uint32_t old = machine.scratch(4);
        ASSERT_EQ(machine.kernel32("VirtualProtect", {page + 4096, 4096, 0x01, old}), 1u);
        // Puts the buffer's last byte just before the guard page: with a limit of 256 it covers
        // offsets 3840 to 4095.
        part.buffer = page + 4096 - part.limit;
    }
    machine.call("msvcrt.dll", "_splitpath",
                 {machine.put_string("C:" + directory + name + extension), parts[0].buffer, parts[1].buffer,
                  parts[2].buffer, parts[3].buffer});
    EXPECT_EQ(machine.startup.ansi(parts[0].buffer, -1), "C:");
    // The cut simply keeps the first 255 characters, so the closing backslash is lost.
    EXPECT_EQ(machine.startup.ansi(parts[1].buffer, -1), directory.substr(0, 255));
    EXPECT_EQ(machine.startup.ansi(parts[2].buffer, -1), name.substr(0, 255));
    EXPECT_EQ(machine.startup.ansi(parts[3].buffer, -1), extension.substr(0, 255));
}

} // namespace
} // namespace dravel
