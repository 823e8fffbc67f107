// The native paths: the switch of each path, running the translation or the native implementation,
// and the verify mode's fork, comparison and report, on the harness machine with a routine at the
// tile row path's address whose translation and native implementation each test chooses.
#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/natives/guest_descriptors.h"
#include "runtime/natives/native_paths.h"
#include "runtime/natives/page_hashes.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

using harness::GuestMachine;

constexpr uint32_t routine = game::tile_row_routine;
constexpr uint32_t routine_page = routine & ~0xFFFu;
constexpr uint32_t data_base = 0x00700000;
// 32 pages. The farthest store of these tests, in the twenty-page case, ends below data_base +
// 0x15000, and the page that only the child commits, at 0x00780000, lies outside the range.
constexpr uint32_t data_size = 0x20000;
constexpr uint32_t return_address = harness::code_base + 0x123;

// What the test's translation and native implementation do; the forked child runs copies of them.
std::function<void(X86*)> translation;
std::function<int(X86*)> implementation;
// Both counters are plain process memory. After the fork the child increments its own copies, so
// what a test reads here is only what ran in the parent.
int translation_runs = 0;
int implementation_runs = 0;

// The harness gets this fixed function once; the test's choice is looked up at each call, so a
// test can swap the translation without registering the routine again.
void translated_entry(X86* cpu) {
    ++translation_runs;
    translation(cpu);
}

int native_entry(X86* cpu) {
    ++implementation_runs;
    return implementation(cpu);
}

Memory& memory_of(X86* cpu) {
    return *Control::from(cpu)->memory;
}

// tile_row(dest, count, value) as the game's routine does it, with its push of edi into the free
// stack, and as a native implementation does it, without.
void faithful_translation(X86* cpu) {
    Memory& memory = memory_of(cpu);
    // The push moves every argument 4 bytes further from esp. With the return address at S, dest
    // is at S + 4; esp is now S - 4, so dest is read at esp + 8.
    cpu->esp -= 4;
    memory.store32(cpu->esp, cpu->edi);
    uint32_t dest = memory.load32(cpu->esp + 8);
    const uint32_t count = memory.load32(cpu->esp + 12);
    const uint32_t value = memory.load32(cpu->esp + 16);
    for (uint32_t i = 0; i < count; ++i, dest += 4)
        memory.store32(dest, value);
    cpu->eax = dest;
    // The registers of both sides are compared, so ecx must end with the same value here and in
    // faithful_native.
    cpu->ecx = 0;
    cpu->edi = memory.load32(cpu->esp);
    cpu->esp += 4;
    cpu->eip = memory.load32(cpu->esp);
    // Takes off the return address and the three arguments, 4 + 12 bytes: esp goes from stack_top
    // - 16 back to stack_top.
    cpu->esp += 16;
}

// Ends with the registers of the translation although it takes another way: esp stays put while
// the arguments are read, and eax is computed instead of advanced, data_base + 16 for a count of
// 4. The one trace that differs is the saved edi, which lies in the excluded free stack. Returning
// 1 says that the call was handled; 0 would decline it and a negative value would be a transfer.
int faithful_native(X86* cpu) {
    Memory& memory = memory_of(cpu);
    const uint32_t dest = memory.load32(cpu->esp + 4);
    const uint32_t count = memory.load32(cpu->esp + 8);
    const uint32_t value = memory.load32(cpu->esp + 12);
    for (uint32_t i = 0; i < count; ++i)
        memory.store32(dest + 4 * i, value);
    cpu->eax = dest + 4 * count;
    cpu->ecx = 0;
    cpu->eip = memory.load32(cpu->esp);
    cpu->esp += 16;
    return 1;
}

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// getline drops the line ends, so checks against summary() put one back. Empty text gives no lines
// at all, which the cases without a report rely on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test gets a new machine, but the path table and the two functions above are global, so the
// constructor sets them again. Calls go through run_native with the mode already set in the table;
// the environment variables matter only to tests that clear initialised.
class NativePathTest : public ::testing::Test {
  protected:
    NativePathTest() {
        machine.memory.reserve(routine_page, 0x1000, "routines");
        machine.memory.commit(routine_page, 0x1000, page_read | page_execute, "routines");
        machine.translated(routine, translated_entry);
        machine.memory.reserve(data_base, data_size, "data");
        machine.memory.commit(data_base, data_size, page_read | page_write, "data");
        translation = faithful_translation;
        implementation = faithful_native;
        translation_runs = implementation_runs = 0;
        for (NativePath& path : g_native) {
            // Only address and name survive from the table. Mode, interval, counters and reporter
            // start afresh, or a test would see what the one before it left. The initialiser is
            // positional and must follow the order of NativePath's fields.
            const NativePath fresh = {path.address, path.name, native_on, 1, 0, 1, 0, 0, 0, 0, 0, 0, nullptr};
            path = fresh;
        }
        machine.cpu().edi = 0xED1ED1ED; // what the translation leaves in the free stack
    }

    NativePath& tile_row(uint32_t mode, uint32_t interval = 1) {
        g_native[tile_row_path].mode = mode;
        g_native[tile_row_path].interval = interval;
        return g_native[tile_row_path];
    }

    // The game module's call site: the arguments and the return address pushed, then the path.
    bool call(uint32_t dest, uint32_t count, uint32_t value) {
        // Four words go on the stack, so from an esp at stack_top the routine starts at stack_top
        // - 16 with the return address there. pages_now and the declined-call test count on that
        // slot.
        machine.push_call({dest, count, value}, return_address);
        return run_native(machine.control, tile_row_path, native_entry);
    }

    // One verified call with the output it printed.
    std::string verified_call(uint32_t dest = data_base, uint32_t count = 4, uint32_t value = 0x11111111) {
        // Interval 1 makes the call a verified one whatever the test set before. The counters are
        // left alone, so a test can preset them, and the result of the call is dropped; a test
        // that needs it uses call().
        tile_row(native_verify);
        ::testing::internal::CaptureStderr();
        call(dest, count, value);
        return ::testing::internal::GetCapturedStderr();
    }

    // The names and their order must match the summary line that verify_native_call prints, since
    // the tests compare the whole text.
    std::string summary(uint64_t runs, uint64_t identical, uint64_t page, uint64_t registers, uint64_t failed,
                        uint64_t declined, size_t pages) {
        std::ostringstream line;
        line << "DRAVEL_TILE_ROW_VERIFY runs=" << runs << " identical=" << identical
             << " page_mismatch=" << page << " register_mismatch=" << registers << " failed=" << failed
             << " declined=" << declined << " pages_compared=" << pages << "\n";
        return line.str();
    }

    // The parent's page count after a call: every readable page but the free stack below the caller.
    size_t pages_now() {
        // The range must be the one free_stack took at the entry of the call, when esp was
        // stack_top - 16. By now esp has moved up. Were the stack top page-aligned, a range up to
        // stack_top itself would cover the last stack page whole, and the count would be one page
        // short.
        const uint32_t limit = machine.memory.load32(machine.thread.teb() + teb_stack_limit) & ~0xFFFu;
        return hash_pages(machine.memory, {{limit, machine.thread.stack_top() - 16}}).size();
    }
    std::string with_pages(std::string line) {
        // The count is known only after the call, while the expected lines are written before it,
        // so they carry a placeholder of 7 characters. A line without one comes back unchanged.
        const size_t at = line.find("{pages}");
        if (at != std::string::npos) line.replace(at, 7, std::to_string(pages_now()));
        return line;
    }

    GuestMachine machine;
};

TEST(NativeSetting, ReadsEachValueAsThePathsSwitch) {
    struct Case {
        const char* label;
        const char* value;
        uint32_t mode;
        uint32_t interval;
        bool understood;
    };
    // Three rules are covered: whatever begins with verify is taken as verify; an interval that is
    // 0, absent or no number becomes 1, and one too large for 32 bits becomes the largest value;
    // other unknown text leaves the path on and is marked as not understood.
    const Case cases[] = {
        {"unset", nullptr, native_on, 1, true},
        {"empty", "", native_on, 1, true},
        {"off", "0", native_off, 1, true},
        {"on", "1", native_on, 1, true},
        {"verify", "verify", native_verify, 1, true},
        {"verify every tenth", "verify:10", native_verify, 10, true},
        {"verify every first", "verify:1", native_verify, 1, true},
        {"verify with interval 0", "verify:0", native_verify, 1, true},
        {"verify with nothing after the colon", "verify:", native_verify, 1, true},
        {"verify with no number", "verify:often", native_verify, 1, true},
        {"verify with an interval past 32 bits", "verify:99999999999", native_verify, 0xFFFFFFFFu, true},
        {"a word that begins with verify", "verifying", native_verify, 1, true},
        {"yes", "yes", native_on, 1, false},
        {"two zeros", "00", native_on, 1, false},
        {"off in words", "off", native_on, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const NativeSetting setting = parse_native_setting(c.value);
        EXPECT_EQ(setting.mode, c.mode);
        EXPECT_EQ(setting.interval, c.interval);
        EXPECT_EQ(setting.understood, c.understood);
    }
}

TEST(NativeOf, ReadsTheVariableOnceAndSaysWhatItChose) {
    struct Case {
        const char* label;
        const char* value;
        std::string printed;
        uint32_t mode;
    };
    const Case cases[] = {
        {"unset", nullptr, "DRAVEL_TILE_ROW on\n", native_on},
        {"yes", "yes", "DRAVEL_TILE_ROW=yes not understood: on\nDRAVEL_TILE_ROW on\n", native_on},
        {"off", "0", "DRAVEL_TILE_ROW off\n", native_off},
        {"verify every tenth", "verify:10", "DRAVEL_TILE_ROW verify\n", native_verify},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NativePath& path = g_native[tile_row_path];
        // Clearing the flag makes the next native_of read the variable again; without it the
        // second case would still see the mode of the first.
        path.initialised = 0;
        if (c.value)
            ::setenv("DRAVEL_TILE_ROW", c.value, 1);
        else
            ::unsetenv("DRAVEL_TILE_ROW");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(native_of(tile_row_path).mode, c.mode);
        // The mode never changes afterwards, and nothing more is said.
        ::setenv("DRAVEL_TILE_ROW", "1", 1);
        EXPECT_EQ(native_of(tile_row_path).mode, c.mode);
        EXPECT_EQ(dravel_native_mode(tile_row_path), c.mode);
        // Three queries were made under the capture, so the exact text also proves that the later
        // two printed nothing.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.printed);
    }
    ::unsetenv("DRAVEL_TILE_ROW");
    EXPECT_EQ(dravel_native_mode(native_path_count), native_off) << "no path past the table";
}

TEST_F(NativePathTest, AnOffPathLeavesTheCallToTheModule) {
    NativePath& sprite = g_native[sprite_add_path];
    sprite.initialised = 0;
    ::setenv("DRAVEL_SPRITE_ADD", "0", 1);
    machine.push_call({data_base, 4, 7}, return_address);
    // Taken after the push: the registers must still describe a call about to be made, esp at the
    // return address, so that the module can run the routine itself.
    const X86 before = machine.cpu();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dravel_native_call(&machine.cpu(), sprite_add_path, native_entry), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DRAVEL_SPRITE_ADD off\n");
    ::unsetenv("DRAVEL_SPRITE_ADD");
    EXPECT_EQ(std::memcmp(&before, &machine.cpu(), sizeof(X86)), 0);
    EXPECT_EQ(implementation_runs + translation_runs, 0);
    EXPECT_EQ(machine.memory.load32(data_base), 0u);
    EXPECT_EQ(dravel_native_call(&machine.cpu(), native_path_count, native_entry), 0u) << "no such path";
}

TEST_F(NativePathTest, OnRunsTheNativeImplementationAndItsDeclinesRunTheTranslation) {
    tile_row(native_on);
    machine.push_call({data_base + 0x200, 1, 0xEF}, return_address);
    // A null implementation does not fail the call: the translation does the work, and the result
    // is 1 as for a handled call.
    EXPECT_EQ(dravel_tile_row_call(&machine.cpu(), nullptr), 1u);
    EXPECT_EQ(translation_runs, 1) << "without an implementation the translation runs";
    EXPECT_EQ(machine.memory.load32(data_base + 0x200), 0xEFu);
    EXPECT_EQ(machine.cpu().esp, machine.thread.stack_top());

    translation_runs = 0;
    EXPECT_TRUE(call(data_base, 3, 0xAB));
    EXPECT_EQ(implementation_runs, 1);
    EXPECT_EQ(translation_runs, 0);
    EXPECT_EQ(machine.memory.load32(data_base + 8), 0xABu);
    EXPECT_EQ(machine.cpu().eip, return_address);
    EXPECT_EQ(machine.cpu().esp, machine.thread.stack_top());

    // A decline is not a failure for the caller. The translation finishes the call, the result is
    // true, and the stack is popped as after a native run. Only the negative outcome below gives
    // false.
    implementation = [](X86*) { return 0; };
    EXPECT_TRUE(call(data_base + 0x100, 2, 0xCD));
    EXPECT_EQ(translation_runs, 1);
    EXPECT_EQ(machine.memory.load32(data_base + 0x104), 0xCDu);
    EXPECT_EQ(machine.cpu().eip, return_address);
    EXPECT_EQ(machine.cpu().esp, machine.thread.stack_top());

    implementation = [](X86*) { return -1; };
    EXPECT_FALSE(call(data_base, 1, 0)) << "a transfer left the call";
    EXPECT_EQ(g_native[tile_row_path].runs, 0u) << "only verify mode counts";
}

TEST_F(NativePathTest, VerifyEveryTenthCallForksOnCallsZeroTenAndTwenty) {
    NativePath& path = tile_row(native_verify, 10);
    ::testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 25; ++i) {
        machine.cpu().esp = machine.thread.stack_top();
        ASSERT_TRUE(call(data_base + 16 * i, 4, i));
        // The count rises on the calls that fork: 1 for calls 0 to 9, 2 from call 10 and 3 from
        // call 20 to the last, call 24.
        EXPECT_EQ(path.runs, uint64_t(i / 10 + 1)) << "call " << i;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "identical calls print nothing";
    EXPECT_EQ(path.calls, 25u);
    EXPECT_EQ(path.identical, 3u);
    // The translation ran only in the children; the native implementation ran here every time.
    EXPECT_EQ(translation_runs, 0);
    // Calls between the verified ones run the native implementation alone, and verified ones run
    // it in the parent, hence 25 here against 3 forks.
    EXPECT_EQ(implementation_runs, 25);
    for (uint32_t i = 0; i < 25; ++i)
        EXPECT_EQ(machine.memory.load32(data_base + 16 * i + 12), i);
}

TEST_F(NativePathTest, EachDifferenceIsReportedExactly) {
    const uint32_t stack_top = machine.thread.stack_top();
    // The routine leaves eax behind the last word it stored: four words of 4 bytes from data_base.
    const uint32_t expected_eax = data_base + 16;
    struct Case {
        const char* label;
        std::function<int(X86*)> native;
        std::vector<std::string> lines; // besides the summary
        bool registers, pages;
    };
    // Each implementation does the faithful work first and then spoils one thing, so the report
    // can hold that difference and no other. A case without lines must count as identical and
    // print nothing, not even the summary.
    const Case cases[] = {
        {"eax",
         [](X86* cpu) {
             faithful_native(cpu);
             cpu->eax += 1;
             return 1;
         },
         {"DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: eax=" + hex8(expected_eax + 1) + "/" +
          hex8(expected_eax)},
         true,
         false},
        {"esp and eip",
         [](X86* cpu) {
             faithful_native(cpu);
             cpu->esp -= 4;
             cpu->eip = 0x00401000;
             return 1;
         },
         {"DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: esp=" + hex8(stack_top - 4) + "/" +
          hex8(stack_top) + " eip=00401000/" + hex8(return_address)},
         true,
         false},
        {"carry and direction flags",
         [](X86* cpu) {
             faithful_native(cpu);
             cpu->cf = 1;
             cpu->df = 1;
             return 1;
         },
         {"DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: flags=41/00"},
         true,
         false},
        {"x87 control word",
         [](X86* cpu) {
             faithful_native(cpu);
             cpu->cw = 0x027F;
             return 1;
         },
         {"DRAVEL_TILE_ROW_VERIFY run=1 registers native/original: x87 cw=027f/037f sw=0000/0000 "
          "tag=ffff/ffff "
          "top=0/0"},
         true,
         false},
        {"x87 status bits that are not compared",
         [](X86* cpu) {
             faithful_native(cpu);
             cpu->sw = 0x80C0; // busy, summary and stack fault
             return 1;
         },
         {},
         false,
         false},
        {"one word behind the row",
         [](X86* cpu) {
             faithful_native(cpu);
             // The row is four words, bytes 0 to 15, so this is the first word behind it. The
             // child's copy still has the zero that the loop below wrote there before the call.
             memory_of(cpu).store32(data_base + 16, 0x11111111);
             return 1;
         },
         {"DRAVEL_TILE_ROW_VERIFY run=1 pages={pages} differing=1 committed_in_one_only=0",
          "DRAVEL_TILE_ROW_VERIFY  page " + hex8(data_base),
          "DRAVEL_TILE_ROW_VERIFY   " + hex8(data_base + 16) + " native=11111111 original=00000000"},
         false,
         true},
        {"scratch below the caller's stack pointer",
         [](X86* cpu) {
             // Kept before faithful_native pops the frame. The excluded range ends at this esp, so
             // a store 64 bytes below it is scratch and must not be reported.
             const uint32_t caller_esp = cpu->esp;
             faithful_native(cpu);
             memory_of(cpu).store32(caller_esp - 64, 0x5C5C5C5C);
             return 1;
         },
         {},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every expected line says run=1, so the count must restart for each case. The failed and
        // declined counters are not reset because no case here raises them.
        for (NativePath& path : g_native)
            path.runs = path.identical = path.page_mismatch = path.register_mismatch = 0;
        // Clears the row and the stray word behind it. Left over from an earlier case, that word
        // would be equal on both sides and its difference would vanish.
        std::memset(machine.memory.host(data_base), 0, 64);
        // The esp case leaves the stack pointer 4 bytes low. Other registers may keep what a case
        // left in them, such as the flags or the control word: the child is forked from the same
        // state, so both sides start alike.
        machine.cpu().esp = stack_top;
        implementation = c.native;
        const std::vector<std::string> printed = lines_of(verified_call());
        const NativePath& path = g_native[tile_row_path];
        if (c.lines.empty()) {
            // The streamed text is evaluated only when the check fails, so front() is not reached
            // on an empty list.
            EXPECT_TRUE(printed.empty()) << printed.front();
            EXPECT_EQ(path.identical, 1u);
            continue;
        }
        // One more line for the summary. The assertion stops the test here on a wrong count,
        // before the loop indexes past the end.
        ASSERT_EQ(printed.size(), c.lines.size() + 1);
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(printed[i], with_pages(c.lines[i]));
        EXPECT_EQ(printed.back() + "\n", summary(1, 0, c.pages, c.registers, 0, 0, pages_now()));
        EXPECT_EQ(path.identical, 0u);
        EXPECT_EQ(path.register_mismatch, c.registers ? 1u : 0u);
        EXPECT_EQ(path.page_mismatch, c.pages ? 1u : 0u);
    }
}

TEST_F(NativePathTest, APageCommittedOnOneSideOnlyIsCountedWithoutTheSummary) {
    // The new page exists only in the child's copy of the machine. The faithful work follows, so
    // registers and shared pages agree and the extra page is the whole difference.
    translation = [](X86* cpu) {
        Memory& memory = memory_of(cpu);
        memory.reserve(0x00780000, 0x1000, "child only");
        memory.commit(0x00780000, 0x1000, page_read | page_write, "child only");
        faithful_translation(cpu);
    };
    const std::vector<std::string> printed = lines_of(verified_call());
    const NativePath& path = g_native[tile_row_path];
    // The summary is printed for differing pages, differing registers or a run divisible by 256. A
    // page on one side only is none of these, so its own line stands alone.
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0],
              with_pages("DRAVEL_TILE_ROW_VERIFY run=1 pages={pages} differing=0 committed_in_one_only=1"));
    EXPECT_EQ(path.page_mismatch, 1u);
    EXPECT_EQ(path.identical, 0u);
}

TEST_F(NativePathTest, TwentyDifferingPagesNameEightAndPrintAtMostThirtyTwoWords) {
    implementation = [](X86* cpu) {
        faithful_native(cpu);
        // Starts one page behind data_base, where the row itself lies. Twenty pages get five words
        // each, 8 bytes apart, and the low bits of the value tell which page a printed word came
        // from.
        for (uint32_t page = 0; page < 20; ++page)
            for (uint32_t word = 0; word < 5; ++word)
                memory_of(cpu).store32(data_base + 0x1000 * (page + 1) + 8 * word, 0xD1FF0000 + page);
        return 1;
    };
    const std::vector<std::string> printed = lines_of(verified_call());
    size_t page_lines = 0, word_lines = 0;
    for (const std::string& line : printed) {
        if (line.rfind("DRAVEL_TILE_ROW_VERIFY  page ", 0) == 0) ++page_lines;
        // The prefixes differ in their spaces: three before a word's address, two before "page",
        // one before the counters, so no line is counted twice.
        if (line.rfind("DRAVEL_TILE_ROW_VERIFY   ", 0) == 0) ++word_lines;
    }
    ASSERT_FALSE(printed.empty());
    EXPECT_EQ(printed[0],
              with_pages("DRAVEL_TILE_ROW_VERIFY run=1 pages={pages} differing=20 committed_in_one_only=0"));
    EXPECT_EQ(page_lines, 8u);
    // Eight pages of five words would make 40 lines. Six pages use 30, the seventh gets the last
    // two at offsets 0 and 8, and the eighth prints none.
    EXPECT_EQ(word_lines, 32u);
    // The eighth page is still named after the last word line; the words of the seventh are cut.
    EXPECT_EQ(printed[printed.size() - 2], "DRAVEL_TILE_ROW_VERIFY  page " + hex8(data_base + 0x8000));
    EXPECT_EQ(printed[printed.size() - 3],
              "DRAVEL_TILE_ROW_VERIFY   " + hex8(data_base + 0x7008) + " native=d1ff0006 original=00000000");
    EXPECT_EQ(printed.back() + "\n", summary(1, 0, 1, 0, 0, 0, pages_now()));
    EXPECT_EQ(g_native[tile_row_path].page_mismatch, 1u);
}

TEST_F(NativePathTest, ADeclinedCallRunsTheTranslationOnBothSides) {
    implementation = [](X86*) { return 0; };
    // The child runs the translation as always and the parent runs it after the decline, so both
    // sides end alike and nothing is printed.
    EXPECT_EQ(verified_call(data_base, 2, 0x77), "");
    const NativePath& path = g_native[tile_row_path];
    EXPECT_EQ(path.declined, 1u);
    EXPECT_EQ(path.identical, 1u);
    EXPECT_EQ(path.runs, 1u);
    EXPECT_EQ(translation_runs, 1) << "here, in place of the native implementation";
    EXPECT_EQ(machine.memory.load32(data_base + 4), 0x77u);
    EXPECT_EQ(machine.cpu().eip, return_address);
    EXPECT_EQ(machine.memory.load32(machine.thread.stack_top() - 16), return_address)
        << "the return address is back in its slot";
    EXPECT_EQ(machine.control.no_yield, 0) << "the flag is restored";
}

TEST_F(NativePathTest, CallsThatCannotBeComparedSayWhy) {
    struct Case {
        const char* label;
        std::function<void(X86*)> translation;
        std::function<int(X86*)> native;
        const char* reason;
        bool result;
    };
    // One case for each reason. The first two leave the parent's native result valid, so the call
    // still gives true; in the last the child answers properly, but the native side left the call
    // and there is no finished state to compare.
    const Case cases[] = {
        {"the child dies before answering", [](X86*) { ::_exit(3); }, faithful_native,
         "no answer from the child", true},
        {"the original faults", [](X86*) { throw GuestFault("the original faults"); }, faithful_native,
         "the original did not return", true},
        {"the native implementation leaves by a transfer", faithful_translation, [](X86*) { return -1; },
         "a transfer", false},
    };
    // The fixture resets the counters once per test, not per case, so run numbers and failures add
    // up to 3 over the loop.
    uint64_t run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        translation = c.translation;
        implementation = c.native;
        machine.cpu().esp = machine.thread.stack_top();
        tile_row(native_verify);
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(call(data_base, 1, 5), c.result);
        const std::string printed = ::testing::internal::GetCapturedStderr();
        ++run;
        // The whole output is this one line: no registers or pages were compared, and runs 1 to 3
        // are not divisible by 256, so no summary follows.
        EXPECT_EQ(printed,
                  "DRAVEL_TILE_ROW_VERIFY run=" + std::to_string(run) + " not compared (" + c.reason + ")\n");
        // A child that died is seen at the end of its pipe, not after the thirty-second wait.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(g_native[tile_row_path].failed, run);
    }
    EXPECT_EQ(g_native[tile_row_path].identical, 0u);
}

// Closes every pipe end of this process that is open for reading: in the child, the page requests.
void close_read_pipes() {
    // The numbers are collected first and closed afterwards, because closing while the directory
    // is read would change what is being listed. The listing also holds the directory's own
    // descriptor; closedir has closed it by then, so fstat fails and it is passed over.
    DIR* folder = ::opendir("/proc/self/fd");
    std::vector<int> descriptors;
    while (dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') descriptors.push_back(std::atoi(entry->d_name));
    ::closedir(folder);
    for (int descriptor : descriptors) {
        // Only pipes opened for reading are closed. The writing end must stay open, since the
        // child still has to send its registers and hashes through it.
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode) &&
            (::fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY)
            ::close(descriptor);
    }
}

TEST_F(NativePathTest, AChildThatStopsServingPagesNeitherHangsNorKillsTheParent) {
    // The pipe is closed before the routine's work, yet the answer arrives in full. The child
    // fails only when it turns to serving pages, which is when the parent asks for one.
    translation = [](X86* cpu) {
        close_read_pipes();
        faithful_translation(cpu);
    };
    implementation = [](X86* cpu) {
        faithful_native(cpu);
        // Offset 0x40 lies behind the 16-byte row, so the page differs and the parent has a reason
        // to fetch it.
        memory_of(cpu).store32(data_base + 0x40, 1);
        return 1;
    };
    const std::vector<std::string> printed = lines_of(verified_call());
    // The request for the page meets a closed pipe: no word lines, and the process goes on.
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_EQ(printed[1], "DRAVEL_TILE_ROW_VERIFY  page " + hex8(data_base));
    EXPECT_EQ(printed[2] + "\n", summary(1, 0, 1, 0, 0, 0, pages_now()));
    // A SIGPIPE left pending would strike as soon as something unblocked it; write_all must have
    // taken it off again.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The guest's own files are put back to where the translation found them; a descriptor of the host's
// (the log) keeps what happened to it meanwhile.
TEST_F(NativePathTest, OnlyTheGuestsOwnFileOffsetsAreRestored) {
    char guest_name[] = "/tmp/dravel-guest-file-XXXXXX";
    char log_name[] = "/tmp/dravel-log-XXXXXX";
    // Static, so that the translation below can use them without a capture.
    static int guest_file, log_file;
    guest_file = ::mkstemp(guest_name);
    log_file = ::mkstemp(log_name);
    ASSERT_GE(guest_file, 0);
    ASSERT_GE(log_file, 0);
    // Only the descriptors matter: the names go at once, so that nothing is left however the case ends.
    ::unlink(guest_name);
    ::unlink(log_name);
    // The offset starts at 100 and the child moves it to 500. A forked process shares the open
    // file and with it the offset, so without the restore the parent would find 500.
    ASSERT_EQ(::write(guest_file, std::string(1000, 'g').data(), 1000), 1000);
    ASSERT_EQ(::lseek(guest_file, 100, SEEK_SET), 100);
    add_guest_descriptor(guest_file);
    translation = [](X86* cpu) {
        ::lseek(guest_file, 500, SEEK_SET);
        const char line[] = "child line\n";
        // A failure of this check in the child would not reach the parent's test result; the
        // offset and text checks after the call are what prove that the line was written.
        EXPECT_EQ(::write(log_file, line, sizeof line - 1), ssize_t(sizeof line - 1));
        faithful_translation(cpu);
    };
    EXPECT_EQ(verified_call(), "");
    EXPECT_EQ(::lseek(guest_file, 0, SEEK_CUR), 100);
    // "child line" and its line end are 11 bytes. Had the log's offset been put back too, the
    // parent's next line would overwrite them; as it is, 11 + 12 give the 23 bytes read below.
    EXPECT_EQ(::lseek(log_file, 0, SEEK_CUR), 11);
    const char line[] = "parent line\n";
    ASSERT_EQ(::write(log_file, line, sizeof line - 1), ssize_t(sizeof line - 1));
    char text[64] = {};
    ASSERT_EQ(::pread(log_file, text, sizeof text, 0), 23);
    EXPECT_STREQ(text, "child line\nparent line\n");

    // The list of guest descriptors outlives the test, so an entry left here would name a closed
    // descriptor for the tests that follow.
    remove_guest_descriptor(guest_file);
    EXPECT_TRUE(guest_descriptors().empty());
    ::close(guest_file);
    ::close(log_file);
}

// Writes only the module's part: the verify report puts the path name and call count before it and
// the line end after it.
void report_paths(FILE* out) {
    std::fprintf(out, "rows=3");
}

TEST_F(NativePathTest, EveryTwoHundredFiftySixthRunPrintsTheSummaryAndThePathsOfTheModule) {
    NativePath& path = tile_row(native_verify);
    // One run short of 256, so the single call below is the one divisible by 256. It raises runs
    // and identical to 256 and calls to 301.
    path.runs = 255;
    path.identical = 255;
    path.calls = 300;
    dravel_native_paths(tile_row_path, report_paths);
    dravel_native_paths(native_path_count, report_paths); // ignored
    const std::string printed = verified_call();
    EXPECT_EQ(printed,
              summary(256, 256, 0, 0, 0, 0, pages_now()) + "DRAVEL_TILE_ROW_PATHS calls=301 rows=3\n");
    // The registration with an index past the table must not have landed in another path's entry.
    EXPECT_EQ(g_native[sprite_add_path].reporter, nullptr);
}

} // namespace
} // namespace dravel
