// The fixture game module's exception patterns over the fixture installation, bound as the run binds
// them: try/except, nested try/finally and a declining filter unwound by RtlUnwind, a handler that
// continues execution in the same and in a nested driver, a divide fault under a handler, the
// top-level filter, and every failure of the walk that a pattern provokes.
#include "fixtures/game_module/areas/exceptions.h"
#include "fixtures/game_module/layout.h"
#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/exceptions/exception_block.h"
#include "runtime/exceptions/exception_imports.h"
#include "runtime/exceptions/seh.h"
#include "runtime/guest_map.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"
#include "runtime/testing/guest_test_support.h"
#include "runtime/testing/harness.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace patterns = fixture_module::exceptions;
using patterns::Result;

std::filesystem::path installed(const fixtures::TemporaryFolder& folder) {
    fixtures::write_fixture_installation(folder.path());
    return folder.path();
}

// The three images mapped with their own digests and bound with the catalog on, as the run does.
struct Mapped {
    Mapped(Loader& loader, const std::filesystem::path& installation) {
        const std::pair<const char*, uint32_t> images[] = {{"dravel.exe", game::executable_base},
                                                           {"skelda.dll", game::skelda_base},
                                                           {"pellix2.dll", game::pellix2_base}};
        for (auto [name, base] : images) {
            ModuleSpec spec{name, base, ""};
            const std::string path = (installation / installation_file_name(spec)).string();
            spec.sha256 = sha256(read_image(path));
            loader.map_file(path, spec);
        }
        loader.enable_native_catalog();
        loader.bind();
    }
};

// Guest heap in use: the live cells and the page blocks that are not slabs.
uint64_t heap_use(const Heap& heap) {
    uint64_t bytes = 0;
    for (const auto& [base, size] : heap.page_blocks())
        if (!heap.slabs().count(base)) bytes += size;
    for (const auto& [base, slab] : heap.slabs())
        bytes +=
            uint64_t(slab.cell_size) * uint64_t(std::count(slab.in_use.begin(), slab.in_use.end(), true));
    return bytes;
}

// The fault without the dispatcher's prefix that names a host call ("dll!name source_pc=...
// args=..., ").
std::string fault_text(const std::function<void()>& action) {
    std::string message = test::fault_of(action);
    const size_t arguments = message.find(" args=");
    if (arguments == std::string::npos) return message;
    const size_t end = message.find(", ", arguments);
    return end == std::string::npos ? message : message.substr(end + 2);
}

class ExceptionPatterns : public ::testing::Test {
  protected:
    ExceptionPatterns()
        : installation(installed(folder)), memory(0), loader(memory), mapped(loader, installation),
          thread(memory, 1, loader.tls_templates(), 0), control(memory, thread) {
        control.bind_exception_imports(loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, ""));
        results = control.heap->allocate(4 * patterns::result_count);
    }

    // A stdcall guest function called as host code calls the game.
    uint32_t call(uint32_t address, const std::vector<uint64_t>& arguments) {
        const Signature signature = Signature::of(Convention::stdcall, ReturnChannel::eax, arguments.size());
        return uint32_t(control.invoke(address, signature, arguments).value);
    }

    // A kernel32 import called as translated code calls it, outside any guest function.
    uint32_t import(const char* name, const std::vector<uint32_t>& arguments) {
        X86& cpu = control.x86;
        const uint32_t before = cpu.esp;
        for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
            harness::push(&cpu, *it);
        harness::call(&cpu, loader.resolve("kernel32.dll", name), 0x00401000);
        EXPECT_EQ(cpu.esp, before) << name;
        return cpu.eax;
    }

    uint32_t result(Result which) const { return memory.load32(results + 4 * uint32_t(which)); }
    uint32_t chain_head() const { return memory.load32(thread.teb() + teb_exception_list); }

    fixtures::TemporaryFolder folder{"dravel-seh"};
    std::filesystem::path installation;
    Memory memory;
    Loader loader;
    Mapped mapped;
    Thread thread;
    Control control;
    uint32_t results = 0;
};

TEST_F(ExceptionPatterns, TheExceptionFunctionsAreServedAndEveryImportIsNamed) {
    for (const ExceptionImport& entry : exception_imports) {
        const uint32_t token = loader.resolve(exception_imports_dll, entry.name);
        const std::string* name = control.host_name(token);
        ASSERT_NE(name, nullptr) << entry.name;
        EXPECT_EQ(*name, std::string("kernel32.dll!") + entry.name);
    }
    // An import that nothing serves names itself at its first call.
    EXPECT_EQ(fault_text([&] {
                  import("ExitProcess", {0});
              }).rfind("unimplemented import kernel32.dll!ExitProcess target=", 0),
              0u);
    EXPECT_EQ(control.shared().import_names.at(loader.resolve("user32.dll", "MessageBoxA")),
              "user32.dll!MessageBoxA");
}

TEST_F(ExceptionPatterns, SetUnhandledExceptionFilterHandsBackThePreviousFilter) {
    EXPECT_EQ(import("UnhandledExceptionFilter", {0}), 0u) << "no filter";
    EXPECT_EQ(import("SetUnhandledExceptionFilter", {patterns::filter_declining}), 0u);
    EXPECT_EQ(import("SetUnhandledExceptionFilter", {patterns::filter_continuing}),
              patterns::filter_declining);
    EXPECT_EQ(*control.filter, patterns::filter_continuing);

    // UnhandledExceptionFilter calls the filter with the exception pointers it was given.
    const uint32_t pointers = control.heap->allocate(4096);
    const uint32_t context = pointers + 64;
    memory.store32(pointers + 4, context);
    memory.store32(context + seh::context_esi, results);
    EXPECT_EQ(import("UnhandledExceptionFilter", {pointers}), seh::filter_continue_execution);
    EXPECT_EQ(result(patterns::filtered), 1u);
    EXPECT_EQ(memory.load32(context + seh::context_eax), patterns::fixed_eax);
}

TEST_F(ExceptionPatterns, TryExceptTakesARaiseException) {
    const uint64_t use = heap_use(*control.heap);
    EXPECT_EQ(call(patterns::try_except, {results}), 1u);
    EXPECT_EQ(result(patterns::caught), 1u);
    EXPECT_EQ(result(patterns::caught_code), patterns::try_except_code);
    EXPECT_EQ(result(patterns::caught_count), 2u);
    EXPECT_EQ(result(patterns::caught_first), 0x1111u);
    EXPECT_EQ(result(patterns::caught_second), 0x2222u);
    // RaiseException's return address names the place, and the handler ran no unwind of its own frame.
    EXPECT_EQ(result(patterns::caught_address), patterns::try_except + 0x30);
    EXPECT_EQ(result(patterns::caught_eip), patterns::try_except + 0x30);
    EXPECT_EQ(result(patterns::unwind_flags), 0u);
    EXPECT_EQ(chain_head(), seh::chain_end);
    EXPECT_EQ(recomp_seh_driver_records(&control.x86), 0u);
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
    EXPECT_EQ(heap_use(*control.heap), use);
    EXPECT_TRUE(control.drivers().empty());
}

TEST_F(ExceptionPatterns, AnUnwindRunsTheFinallyBlockAndTheDecliningFilterOfTheFramesAbove) {
    EXPECT_EQ(call(patterns::nested, {results}), 2u);
    // The search: the declining filter, the try/finally (which only looks), then the outer handler.
    EXPECT_EQ(result(patterns::declined), 1u);
    EXPECT_EQ(result(patterns::finally_searched), 1u);
    EXPECT_EQ(result(patterns::caught), 1u);
    EXPECT_EQ(result(patterns::caught_code), patterns::nested_code);
    // RtlUnwind to the outer frame: each inner frame once, with the unwinding flag.
    EXPECT_EQ(result(patterns::declined_unwinds), 1u);
    EXPECT_EQ(result(patterns::finally_ran), 1u);
    EXPECT_EQ(result(patterns::unwind_flags), seh::flag_unwinding);
    EXPECT_EQ(chain_head(), seh::chain_end);
    EXPECT_EQ(recomp_seh_driver_records(&control.x86), 0u);
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
}

TEST_F(ExceptionPatterns, AHandlerThatContinuesResumesWithTheContextRegisters) {
    struct Case {
        const char* label;
        uint32_t function;
    };
    // In the nested case the registration belongs to the outer driver but the raise to the inner
    // one, which must take the continuation back to its own sentinel.
    for (const Case& c :
         {Case{"same driver", patterns::continue_same}, Case{"nested drivers", patterns::continue_nested}}) {
        SCOPED_TRACE(c.label);
        for (uint32_t i = 0; i < patterns::result_count; ++i)
            memory.store32(results + 4 * i, 0);
        control.x86.eflags = 0x200;
        const X86 before = control.x86;
        const uint32_t transfers = control.transfer_count;
        EXPECT_EQ(call(c.function, {results}), 3u);
        EXPECT_EQ(result(patterns::fixed), 1u);
        EXPECT_EQ(control.transfer_count, transfers + 1);
        EXPECT_EQ(result(patterns::resumed_eax), patterns::fixed_eax);
        EXPECT_EQ(result(patterns::resumed_ecx), patterns::fixed_ecx);
        EXPECT_EQ(result(patterns::resumed_edx), patterns::inner_edx);
        EXPECT_EQ(result(patterns::resumed_ebx), patterns::inner_ebx);
        EXPECT_EQ(result(patterns::resumed_ebp), patterns::inner_ebp);
        EXPECT_EQ(result(patterns::resumed_esi), results);
        EXPECT_EQ(result(patterns::resumed_edi), patterns::inner_edi);
        // As if RaiseException had returned: its return address and four arguments popped.
        EXPECT_EQ(result(patterns::resumed_esp), result(patterns::esp_before));
        // The raiser's CF, PF and SF and the other bits (IF), with the handler's ZF set and CF cleared.
        EXPECT_EQ(result(patterns::resumed_eflags), 0x200u | 0x80 | 0x40 | 0x04 | 0x02);
        EXPECT_EQ(std::memcmp(&before, &control.x86, sizeof(X86)), 0);
        EXPECT_EQ(chain_head(), seh::chain_end);
        EXPECT_EQ(recomp_seh_driver_records(&control.x86), 0u);
    }
}

TEST_F(ExceptionPatterns, ADivideByZeroIsCaughtAtTheDividingInstruction) {
    EXPECT_EQ(call(patterns::divide, {results}), 4u);
    EXPECT_EQ(result(patterns::caught_code), seh::code_integer_divide);
    EXPECT_EQ(result(patterns::caught_count), 0u);
    EXPECT_EQ(result(patterns::caught_address), patterns::divide_instruction);
    EXPECT_EQ(result(patterns::caught_eip), patterns::divide_instruction);
    EXPECT_NE(result(patterns::caught_esp), 0u);
    EXPECT_EQ(chain_head(), seh::chain_end);
}

TEST_F(ExceptionPatterns, AFilterThatContinuesResumesTheRaiser) {
    import("SetUnhandledExceptionFilter", {patterns::filter_continuing});
    EXPECT_EQ(call(patterns::raise_unguarded, {results, 0xE0000010, 0}), patterns::fixed_eax);
    EXPECT_EQ(result(patterns::filtered), 1u);
    EXPECT_EQ(recomp_seh_pending_target(), 0u);
}

TEST_F(ExceptionPatterns, ManyRaisesGiveEveryExceptionBlockBack) {
    const uint64_t use = heap_use(*control.heap);
    constexpr uint32_t rounds = 100000;
    for (uint32_t i = 0; i < rounds; ++i) {
        ASSERT_EQ(call(patterns::try_except, {results}), 1u) << i;
        ASSERT_EQ(call(patterns::continue_nested, {results}), 3u) << i;
    }
    EXPECT_EQ(result(patterns::caught), rounds);
    EXPECT_EQ(result(patterns::fixed), rounds);
    EXPECT_EQ(heap_use(*control.heap), use);
    EXPECT_EQ(recomp_seh_driver_records(&control.x86), 0u);
}

// Each failure of the walk and of the unhandled path, provoked by a pattern, with its "SEH:" line.
struct FailureCase {
    const char* label;
    uint32_t filter;
    uint32_t function;
    std::vector<uint64_t> arguments; // 0xFFFFFFFF stands for the results block
    std::string fault;               // how the fault begins
    std::string line;                // how the last "SEH: " line begins
};

class ExceptionFailures : public ExceptionPatterns, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExceptionFailures, StopTheRunWithTheirText) {
    const FailureCase& c = GetParam();
    if (c.filter) import("SetUnhandledExceptionFilter", {c.filter});
    std::vector<uint64_t> arguments = c.arguments;
    for (uint64_t& argument : arguments)
        if (argument == 0xFFFFFFFF)
            argument = results;
        else if (argument == 0xFFFFFFFE)
            argument = results + 0x100;
    const uint64_t use = heap_use(*control.heap);
    ::testing::internal::CaptureStderr();
    const std::string fault = fault_text([&] { call(c.function, arguments); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
    const size_t last = err.rfind("SEH: ");
    ASSERT_NE(last, std::string::npos) << err;
    EXPECT_EQ(err.compare(last, c.line.size(), c.line), 0) << err;
    EXPECT_EQ(err.back(), '\n');
    // The failure leaves the CPU as it was and gives the exception block back.
    EXPECT_EQ(chain_head(), seh::chain_end);
    EXPECT_TRUE(control.drivers().empty());
    EXPECT_EQ(recomp_seh_driver_records(&control.x86), 0u);
    EXPECT_EQ(heap_use(*control.heap), use);
}

const std::string unhandled = "SEH: unhandled exception record=";

INSTANTIATE_TEST_SUITE_P(
    Patterns, ExceptionFailures,
    ::testing::Values(
        FailureCase{"cyclic",
                    0,
                    patterns::cyclic,
                    {0xFFFFFFFF},
                    "cyclic chain target=",
                    "SEH: cyclic chain (registration="},
        FailureCase{"odd_registration",
                    0,
                    patterns::misplaced,
                    {0xFFFFFFFF, 0},
                    "registration outside guest stack target=",
                    "SEH: registration outside guest stack (registration="},
        FailureCase{"heap_registration",
                    0,
                    patterns::misplaced,
                    {0xFFFFFFFF, 0xFFFFFFFE},
                    "registration outside guest stack target=",
                    "SEH: registration outside guest stack (registration="},
        FailureCase{"unhandled_without_filter",
                    0,
                    patterns::raise_unguarded,
                    {0xFFFFFFFF, 0xE0000010, 0},
                    "unhandled guest exception target=",
                    unhandled},
        FailureCase{"unhandled_past_a_declining_filter",
                    patterns::filter_declining,
                    patterns::raise_unguarded,
                    {0xFFFFFFFF, 0xE0000011, 0},
                    "unhandled guest exception target=",
                    unhandled},
        FailureCase{"filter_terminates",
                    patterns::filter_terminating,
                    patterns::raise_unguarded,
                    {0xFFFFFFFF, 0xE0000012, 0},
                    "unhandled filter requested process termination target=",
                    "SEH: unhandled filter requested process termination (registration=00000000 target="},
        FailureCase{"filter_continues_noncontinuable",
                    patterns::filter_continuing,
                    patterns::raise_unguarded,
                    {0xFFFFFFFF, 0xE0000013, seh::flag_noncontinuable},
                    "filter continued a noncontinuable exception target=",
                    "SEH: filter continued a noncontinuable exception (registration=00000000 target="},
        FailureCase{"unhandled_divide",
                    0,
                    patterns::divide_unguarded,
                    {0},
                    "unhandled guest divide exception target=",
                    unhandled}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

TEST_F(ExceptionPatterns, TheUnhandledLinesNameTheRecordTheCodeAndTheFlags) {
    import("SetUnhandledExceptionFilter", {patterns::filter_declining});
    ::testing::internal::CaptureStderr();
    const std::string fault = fault_text([&] { call(patterns::raise_unguarded, {results, 0xE0000020, 0}); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result(patterns::filtered), 1u);
    unsigned record = 0, context = 0, code = 0, flags = 0;
    ASSERT_EQ(std::sscanf(err.c_str(),
                          "SEH: unhandled exception record=%08x context=%08x code=%08x flags=%08x", &record,
                          &context, &code, &flags),
              4)
        << err;
    EXPECT_EQ(context, record + 80);
    EXPECT_EQ(code, 0xE0000020u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(fault.rfind("unhandled guest exception target=", 0), 0u) << fault;

    // The divide leaves esi alone, so the filter finds the results block there too.
    control.x86.esi = results;
    ::testing::internal::CaptureStderr();
    const std::string divide = test::fault_of([&] { call(patterns::divide_unguarded, {0}); });
    const std::string divide_err = ::testing::internal::GetCapturedStderr();
    char expected[80];
    std::snprintf(expected, sizeof expected, "unhandled guest divide exception target=%x ",
                  patterns::divide_unguarded_instruction);
    EXPECT_EQ(divide.rfind(expected, 0), 0u) << divide;
    EXPECT_NE(divide_err.find(" code=c0000094 flags=00000000\n"), std::string::npos) << divide_err;
    EXPECT_EQ(result(patterns::filtered), 2u);
}

} // namespace
} // namespace dravel
