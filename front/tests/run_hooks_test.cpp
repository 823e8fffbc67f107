// The run's hooks on a guest machine of their own: the DLL initialisation callback, the start
// observer at the C runtime's entry and at WinMain (with DRAVEL_DIRECT_CALLS), and the HLE trace
// with its line over every result channel.
#include "fixtures/test_support.h"
#include "front/run_hooks.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using harness::GuestMachine;

// The address under which the dispatcher test registers its host function and then dispatches it.
// Both uses must agree, or the call finds no function.
constexpr uint32_t token = 0xF0008000;
// code_base is 0x401000, as the pc=401100 expected for code_base + 0x100 below shows, so this is
// 0x401040. Nothing runs there; it only fills the return slot of a pushed call.
constexpr uint32_t return_address = harness::code_base + 0x40;

// Collects what a hook logs. The function it hands out holds a pointer to this object, so the
// object must stay in place and outlive each hook built from it.
struct Lines {
    std::vector<std::string> lines;
    LogFunction function() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

using fixtures::ScopedVariable;

TEST(HleTraceLine, EveryResultChannel) {
    struct Case {
        const char* label;
        std::vector<uint64_t> arguments;
        ReturnChannel channel;
        // The channel decides which field is printed: the first for eax and edx:eax, the second
        // and third for x87, none for an out buffer or void. The rows for those last two therefore
        // carry 5 and 7, which must not show up in the line.
        Result result;
        std::string expected;
    };
    // Numbers other than the thread id are in hex without leading zeros, so 0x0084D97B becomes
    // 84d97b. Each argument is followed by a comma and the list by a space: two arguments give
    // "10,abcdef, return=", none gives "args= return=".
    const std::string head = "HLE tid=2 name=kernel32.dll!Call source=84d97b args=";
    // An x87 result prints as sign and exponent, a colon, then the mantissa: 1.0 is
    // 3fff:8000000000000000. Negative zero has only the sign bit, 8000:0, which a conversion to an
    // integer would lose.
    const std::vector<Case> cases = {
        {"eax",
         {0x10, 0xABCDEF},
         ReturnChannel::eax,
         {0xE0000003, 0, 0},
         head + "10,abcdef, return=e0000003"},
        {"eax zero", {0}, ReturnChannel::eax, {0, 0, 0}, head + "0, return=0"},
        {"edx:eax keeps the high half",
         {1},
         ReturnChannel::edx_eax,
         {0x123456789ABCDEF0, 0, 0},
         head + "1, return=123456789abcdef0"},
        {"x87",
         {},
         ReturnChannel::x87,
         {0, 0x8000000000000000, 0x3FFF},
         head + " return_st0=3fff:8000000000000000"},
        {"x87 negative zero", {}, ReturnChannel::x87, {0, 0, 0x8000}, head + " return_st0=8000:0"},
        {"out buffer",
         {0x0012FF00},
         ReturnChannel::out_buffer,
         {5, 0, 0},
         head + "12ff00, return=out-buffer"},
        {"void", {0xFFFFFFFF}, ReturnChannel::none, {7, 0, 0}, head + "ffffffff, return=void"},
        {"no arguments", {}, ReturnChannel::eax, {0x1DB10106, 0, 0}, head + " return=1db10106"},
        {"an 8-byte argument",
         {0x1122334455667788},
         ReturnChannel::eax,
         {1, 0, 0},
         head + "1122334455667788, return=1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hle_trace_line(2, "kernel32.dll!Call", 0x0084D97B, c.arguments, c.channel, c.result),
                  c.expected)
            << c.label;
    // A thread id above 2147483647 would print as a negative number if it were treated as signed.
    // A source of zero still prints one digit.
    EXPECT_EQ(hle_trace_line(4000000000u, "IDirect3DDevice7::Clear", 0, {}, ReturnChannel::none, {}),
              "HLE tid=4000000000 name=IDirect3DDevice7::Clear source=0 args= return=void");
}

// The trace of a call through the dispatcher names the calling guest thread by the id in its
// thread block.
TEST(HleTrace, TracesDispatchedCallsWithTheThreadsId) {
    GuestMachine machine;
    Lines log;
    FirstFrames frames;
    machine.control.report_hook = hle_trace(log.function(), frames);
    machine.control.host(
        token, Signature::of(Convention::stdcall, ReturnChannel::eax, 2),
        [](Control&, const std::vector<uint64_t>& args) {
            return Result{args[0] + args[1], 0, 0};
        },
        "kernel32.dll!Add");
    const uint32_t id_cell = machine.thread.teb() + teb_thread_id;
    // The first round uses the id the machine starts with, the second replaces it by 77. A trace
    // that read the id once and kept it would fail the second round.
    for (uint32_t id : {machine.memory.load32(id_cell), 77u}) {
        machine.memory.store32(id_cell, id);
        log.lines.clear();
        machine.cpu().source = 0x00401020;
        // A stdcall callee removes its arguments and the return address, so each round pushes a
        // new call. 0x30 + 0x12 gives the 0x42 checked in eax and in the line.
        machine.push_call({0x30, 0x12}, return_address);
        machine.control.dispatch(token, dispatch_call);
        EXPECT_EQ(machine.cpu().eax, 0x42u);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], "HLE tid=" + std::to_string(id) +
                                    " name=kernel32.dll!Add source=401020 args=30,12, return=42");
    }
}

TEST(HleTrace, NotesTheFirstBlitAndTheFirstDraw) {
    struct Case {
        const char* label;
        std::string name;
        std::vector<uint64_t> arguments;
        // Success is read differently by the two libraries: BitBlt returns nonzero when it
        // succeeds, while a Direct3D method returns an HRESULT, where 0 is success and a set high
        // bit, as in 0x88760096, is failure.
        uint64_t result;
        bool gdi;
        bool direct3d;
    };
    // The object pointer is argument 0, so the count that must not be zero is argument 4 for
    // DrawPrimitive (vertices) and argument 6 for DrawIndexedPrimitive (indices). The indexed row
    // with 4 vertices and 0 indices shows that the vertex count is not enough. The row with one
    // argument requires a length check before the count is read.
    const std::vector<Case> cases = {
        {"a blit that succeeds", "gdi32.dll!BitBlt", {1, 0, 0, 640, 480}, 1, true, false},
        {"a blit that fails", "gdi32.dll!BitBlt", {1, 0, 0, 640, 480}, 0, false, false},
        {"a draw of vertices",
         "IDirect3DDevice7::DrawPrimitive",
         {0x100, 4, 0x144, 0x2000, 3, 0},
         0,
         false,
         true},
        {"a draw that fails",
         "IDirect3DDevice7::DrawPrimitive",
         {0x100, 4, 0x144, 0x2000, 3, 0},
         0x88760096,
         false,
         false},
        {"a draw of no vertices",
         "IDirect3DDevice7::DrawPrimitive",
         {0x100, 4, 0x144, 0x2000, 0, 0},
         0,
         false,
         false},
        {"an indexed draw",
         "IDirect3DDevice7::DrawIndexedPrimitive",
         {0x100, 4, 0x144, 0x2000, 4, 0x3000, 6, 0},
         0,
         false,
         true},
        {"an indexed draw of no indices",
         "IDirect3DDevice7::DrawIndexedPrimitive",
         {0x100, 4, 0x144, 0x2000, 4, 0x3000, 0, 0},
         0,
         false,
         false},
        {"a short argument list", "IDirect3DDevice7::DrawPrimitive", {0x100}, 0, false, false},
        {"another call", "kernel32.dll!GetTickCount", {}, 0, false, false},
    };
    GuestMachine machine;
    for (const Case& c : cases) {
        Lines log;
        // New flags for each row, so that a blit or draw noted earlier cannot make a later row
        // pass.
        FirstFrames frames;
        const Control::ReportHook trace = hle_trace(log.function(), frames);
        trace(c.name, 0x401000, c.arguments, ReturnChannel::eax, Result{c.result, 0, 0});
        EXPECT_EQ(frames.gdi_blit_seen, c.gdi) << c.label;
        EXPECT_EQ(frames.direct3d_draw_seen, c.direct3d) << c.label;
        // The line is written whether or not the call counts as a first frame.
        EXPECT_EQ(log.lines.size(), 1u) << c.label;
    }
}

// Only the first character matters: "0ff" starts with the digit and turns direct calls off, "off"
// starts with the letter and leaves them on, as do an empty value and an unset variable.
TEST(DirectCalls, OnlyAValueBeginningWithZeroKeepsThemOff) {
    struct Case {
        const char* label;
        const char* value;
        bool on;
    };
    const Case cases[] = {
        {"unset", nullptr, true}, {"zero", "0", false}, {"zero and more", "0ff", false},
        {"one", "1", true},       {"empty", "", true},  {"a word", "off", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(direct_calls_wanted(c.value), c.on) << c.label;
}

// The start observer as the run installs it, at each address it is given.
TEST(StartObserver, EndsTheStrictStartOrContinuesAtWinMain) {
    struct Case {
        const char* label;
        bool strict;
        bool trace;
        // No value means the variable is unset, which by itself asks for direct calls. The strict
        // row still expects them off, because that start ends before they are turned on.
        std::optional<std::string> direct_calls;
        bool direct_after;
    };
    const std::vector<Case> cases = {
        {"strict start", true, true, std::nullopt, false},
        {"windowed start", false, false, std::nullopt, true},
        {"windowed start with the trace", false, true, std::string("1"), true},
        {"direct calls off", false, false, std::string("0"), false},
        {"direct calls set to a word", false, false, std::string("no"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedVariable variable("DRAVEL_DIRECT_CALLS", c.direct_calls);
        GuestMachine machine;
        Control& control = machine.control;
        // Starting from off makes a true value at the end the observer's own doing.
        control.enable_direct_calls(false);
        RunOptions options;
        options.stop_at_winmain = c.strict;
        options.hle_trace = c.trace;
        Lines log;
        FirstFrames frames;
        control.pc_observer = start_observer(control, options, log.function(), frames);

        // An address that is neither of the two watched ones; the single line expected after the
        // next call shows that it logged nothing.
        control.observe(harness::code_base);
        control.observe(game::crt_entry);
        EXPECT_EQ(log.lines, std::vector<std::string>{"CRT_ENTRY pc=0084d964"});
        // The observer must survive the C runtime's entry, since WinMain is still to come.
        EXPECT_TRUE(control.pc_observer);
        bool stopped = false;
        // The strict start leaves the observer by an exception, so its line has to be logged
        // before the throw.
        try {
            control.observe(game::winmain);
        } catch (const WinMainStop&) {
            stopped = true;
        }
        EXPECT_EQ(stopped, c.strict);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1], c.strict ? "STRICT_STOP before_first_WinMain_instruction "
                                           "post_WinMain_import=not_executed"
                                         : "WINMAIN_CONTINUE strict_imports=enabled");
        EXPECT_EQ(control.direct_calls(), c.direct_after);
        // The windowed start's observer goes at WinMain; the trace comes only from there on.
        EXPECT_EQ(bool(control.pc_observer), c.strict);
        // The strict row asks for the trace too, and still gets no report hook.
        EXPECT_EQ(bool(control.report_hook), !c.strict && c.trace);
        control.enable_direct_calls(false);
    }
}

// A translated DllMain that returns the value in the cell, and a TLS callback that leaves eax alone.
uint32_t dll_main_result = 0;

// Translated code receives only the CPU state, so the wanted result comes through the global
// above. The 12 bytes removed on return are DllMain's three stdcall arguments.
void dll_main(X86* cpu) {
    cpu->eax = dll_main_result;
    harness::ret(cpu, 12);
}

TEST(DllAttach, LogsEachCallAndFailsOnAZeroFromAnEntryPoint) {
    struct Case {
        const char* label;
        // The kind decides whether eax counts. A TLS callback returns nothing, so a 0 left there
        // is no failure, while the same 0 from an entry point is.
        InitKind kind;
        uint32_t eax;
        bool succeeded;
    };
    const Case cases[] = {
        {"entry point returns 1", InitKind::dll_entry, 1, true},
        {"entry point returns 0", InitKind::dll_entry, 0, false},
        {"TLS callback leaves 0 in eax", InitKind::tls_callback, 0, true},
    };
    constexpr uint32_t entry = harness::code_base + 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GuestMachine machine;
        machine.translated(entry, dll_main);
        // Must be set before attach runs the guest function, which reads it at the time of the
        // call.
        dll_main_result = c.eax;
        Lines log;
        const InitCallback attach = dll_attach(machine.control, log.function());
        InitCall call;
        call.kind = c.kind;
        call.module = "skelda.dll";
        call.address = entry;
        call.base = game::skelda_base;
        // 1 is DLL_PROCESS_ATTACH.
        call.reason = 1;
        EXPECT_EQ(attach(call), c.succeeded);
        std::vector<std::string> expected = {"DLL_ATTACH_BEGIN module=skelda.dll pc=401100"};
        // A refused attach leaves its BEGIN line without a COMPLETE line, which is how the log
        // shows the module that failed.
        if (c.succeeded) expected.push_back("DLL_ATTACH_COMPLETE module=skelda.dll");
        EXPECT_EQ(log.lines, expected);
    }
}

} // namespace
} // namespace dravel
