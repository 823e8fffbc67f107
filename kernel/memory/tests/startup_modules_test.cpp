/*
 * Checks how the emulated kernel32 finds modules, procedures and module file names. Two kinds of
 * module answer: those of the game, mapped at their own guest addresses, and system libraries
 * served by the emulator, whose exports come from the loader's native catalog. Names go in as
 * guest strings, and results are compared with what machine.loader reports, so both views must
 * agree. Most failures return 0 with a last error, but a missing export of a mapped module or an
 * uncommitted range stops the run.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "runtime/guest_map.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;

class StartupModulesTest : public ::testing::Test {
  protected:
    uint32_t kernel32_handle() const { return machine.loader.module_handle("kernel32.dll"); }
    // Builds the path the guest should see: a root of /opt/game gives Z:\opt\game\Dravel.exe. The
    // slashes are replaced after joining, so those in the host's part are converted too.
    std::string file_name_path() const {
        std::string path = "Z:" + std::filesystem::absolute(machine.installation).string() + "\\Dravel.exe";
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    KernelMachine machine;
};

TEST_F(StartupModulesTest, ModuleHandlesOfMappedAndEmulatedModules) {
    ASSERT_GE(kernel32_handle(), 0xF0000000u);
    struct Case {
        const char* label;
        const char* name; // null: argument 0
        uint32_t handle;
    };
    // Only the last path component counts, with either slash as separator; case is ignored and a
    // missing extension is taken as .dll. So some/dir/PELLIX2 finds pellix2.dll.
    const std::vector<Case> cases = {
        {"the executable", nullptr, game::executable_base},
        {"a full system path", "C:\\WINDOWS\\system32\\KERNEL32.DLL", kernel32_handle()},
        {"a name without extension", "kernel32", kernel32_handle()},
        {"a mapped library", "Skelda.dll", game::skelda_base},
        {"a forward-slash path", "some/dir/PELLIX2", game::pellix2_base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const uint32_t name = c.name ? machine.put_string(c.name) : 0;
        EXPECT_EQ(machine.kernel32("GetModuleHandleA", {name}), c.handle);
        // Null names the executable for GetModuleHandleA only; LoadLibraryA refuses it, as checked
        // at the end of this test.
        if (c.name) {
            EXPECT_EQ(machine.kernel32("LoadLibraryA", {name}), c.handle);
        }
    }
    const uint32_t unknown = machine.put_string("nosuch.dll");
    for (const char* function : {"GetModuleHandleA", "LoadLibraryA"}) {
        SCOPED_TRACE(function);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32(function, {unknown}), 0u);
        EXPECT_EQ(machine.last_error(), error_mod_not_found);
    }
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("LoadLibraryA", {0}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_parameter);
}

TEST_F(StartupModulesTest, ProcedureAddressesByNameAndOrdinal) {
    const uint32_t kernel32 = kernel32_handle();
    const uint32_t by_name = machine.kernel32("GetProcAddress", {kernel32, machine.put_string("HeapAlloc")});
    EXPECT_EQ(by_name, machine.loader.resolve("kernel32.dll", "HeapAlloc")) << "the import's own token";
    const NativeModule* native = nullptr;
    for (const NativeModule& module : machine.loader.native_catalog())
        if (module.dll == "kernel32.dll") native = &module;
    ASSERT_NE(native, nullptr);
    // GetProcAddress takes a small number in place of a name pointer as an ordinal. The catalog
    // keys it as text, so 12 is looked up as "#12".
    EXPECT_EQ(machine.kernel32("GetProcAddress", {kernel32, 12}), native->exports.at("#12"));
    EXPECT_EQ(machine.kernel32("GetProcAddress", {kernel32, machine.put_string("FlsFree")}),
              native->exports.at("FlsFree"))
        << "a name the catalog holds without the game importing it";

    struct Case {
        const char* label;
        uint32_t module;
        uint32_t procedure;
        uint32_t error;
    };
    // The error tells which lookup failed: the procedure within a known module, or the module
    // itself, even when the procedure name is a good one.
    const std::vector<Case> cases = {
        {"a name the game never imported", kernel32, machine.put_string("CreateProcessW"),
         error_proc_not_found},
        {"an ordinal without export", kernel32, 1000, error_proc_not_found},
        {"no module at the handle", 0x12340000, machine.put_string("HeapAlloc"), error_mod_not_found},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("GetProcAddress", {c.module, c.procedure}), 0u);
        EXPECT_EQ(machine.last_error(), c.error);
    }

    // A mapped module answers with the export's guest address; a missing export stops the run.
    const uint32_t init =
        machine.kernel32("GetProcAddress", {game::skelda_base, machine.put_string("SkeldaInit")});
    EXPECT_EQ(init, machine.loader.resolve("skelda.dll", "SkeldaInit"));
    EXPECT_GE(init, game::skelda_base);
    // Unlike the emulated library above, a mapped module does not answer a missing name with 0, so
    // the guest cannot carry on without the function.
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("GetProcAddress", {game::skelda_base, machine.put_string("Missing")});
              }),
              "Missing translated export: skelda.dll!Missing");
}

TEST_F(StartupModulesTest, ModuleFileNamesAndShortBuffers) {
    const std::string path = file_name_path();
    const uint32_t buffer = machine.scratch(512);
    // The result is the length without the terminating NUL.
    EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {0, buffer, 260}), path.size());
    EXPECT_EQ(machine.startup.ansi(buffer, -1), path);
    EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {game::executable_base, buffer, 260}), path.size());

    EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {kernel32_handle(), buffer, 260}),
              std::string("C:\\windows\\system32\\kernel32.dll").size());
    EXPECT_EQ(machine.startup.ansi(buffer, -1), "C:\\windows\\system32\\kernel32.dll");
    machine.kernel32("GetModuleFileNameA", {game::skelda_base, buffer, 260});
    // Dravel.exe and skelda.dll both have ten characters, so the file name starts at the same
    // offset in either path.
    EXPECT_EQ(machine.startup.ansi(buffer, -1).substr(path.size() - 10), "skelda.dll");

    struct Case {
        const char* label;
        uint32_t size;
    };
    // A size equal to the path's length is still too short, because the NUL needs a byte as well.
    for (const Case& c : std::vector<Case>{
             {"five bytes", 5}, {"one short of the NUL", uint32_t(path.size())}, {"one byte", 1}}) {
        SCOPED_TRACE(c.label);
        // The filler makes a byte written past the given size visible; zeros could hide a stray
        // NUL.
        std::memset(machine.memory.host(buffer), 0x7E, 512);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {0, buffer, c.size}), c.size);
        EXPECT_EQ(machine.last_error(), error_insufficient_buffer);
        // One byte of the size goes to the NUL: size 5 gives four characters, and size 1 gives an
        // empty string. The call still returns the full size.
        EXPECT_EQ(machine.startup.ansi(buffer, -1), path.substr(0, c.size - 1));
        EXPECT_EQ(machine.memory.host(buffer)[c.size], 0x7E) << "nothing past the buffer";
    }
    std::memset(machine.memory.host(buffer), 0x7E, 512);
    EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {0, buffer, 0}), 0u);
    EXPECT_EQ(machine.last_error(), error_insufficient_buffer);
    // With size 0 there is no room even for the NUL, so nothing may be written.
    EXPECT_EQ(machine.memory.host(buffer)[0], 0x7E);

    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("GetModuleFileNameA", {0x12340000, buffer, 260}), 0u);
    EXPECT_EQ(machine.last_error(), error_mod_not_found);
}

// Builds its own machine instead of using the fixture, because the environment hook has to be
// passed at construction.
TEST(StartupModuleFileName, ARootWithATrailingSlashGivesOneSeparator) {
    kernel_test::KernelOptions options;
    options.environment = [](StartupEnvironment& environment) { environment.installation_root += "/"; };
    KernelMachine machine(options);
    const uint32_t buffer = machine.scratch(512);
    machine.kernel32("GetModuleFileNameA", {0, buffer, 512});
    // Starts from the installation path, to which the hook added nothing, so a doubled separator
    // in the answer would show up as a difference.
    std::string expected = "Z:" + machine.installation.string() + "\\Dravel.exe";
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_EQ(machine.startup.ansi(buffer, -1), expected);
}

TEST_F(StartupModulesTest, FlushInstructionCacheChecksTheRange) {
    // 0xFFFFFFFF is the Win32 pseudo handle of the current process.
    EXPECT_EQ(machine.kernel32("FlushInstructionCache", {0xFFFFFFFF, game::winmain, 16}), 1u);
    EXPECT_NE(call_fault([&] {
                  machine.kernel32("FlushInstructionCache", {0xFFFFFFFF, 0x00401000, 16});
              }),
              "no fault")
        << "the gap below the executable's code is not committed";
}

} // namespace
} // namespace dravel
