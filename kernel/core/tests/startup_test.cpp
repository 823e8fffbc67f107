/*
 * Tests how Startup is built, how it binds imports and how its calls, strings and handles behave.
 * Most tests build a KernelMachine of their own, call into it through machine.kernel32 or straight
 * through machine.startup, and then read the handle maps, guest memory or last error to see the
 * effect. Faults are compared as text through fault_of. Work that changes process-wide state, such
 * as descriptors 0 to 2 or the user ID, runs in a child process so that the test runner keeps its
 * own.
 */
#include "kernel/core/startup.h"

#include "fixtures/test_support.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using kernel_test::KernelMachine;
using kernel_test::KernelOptions;
using test::fault_of;

// Reads in binary, so line ends are compared as they are stored. A file that cannot be opened
// gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a host descriptor 0, 1 or 2 is when Startup is built.
enum class Descriptor { closed, character_device, pipe, regular_file };

// A zero in environment_types leaves the type to be found from the host descriptor, while a
// nonzero value overrides it. A closed descriptor gets no handle even when a type is given, as the
// third case shows with its last entry.
struct StandardCase {
    const char* label;
    Descriptor kinds[3];
    std::array<uint32_t, 3> environment_types;
    uint32_t expected[3]; // Win32 file type, 0 for no handle
    std::array<bool, 3> closed_at_start{};
};

// Runs in a child process, whose descriptors 0 to 2 are set up as the case says: builds the machine
// and writes the standard handles' types, the first handle handed out and what closing standard
// output did to the host descriptor to report.
[[noreturn]] void standard_handle_child(const StandardCase& c, int report, const fs::path& folder) {
    // The child must leave through _exit on each path here. Returning would let it carry on with
    // the parent's remaining tests, and a normal exit would run the exit handlers and flush the
    // buffers it inherited.
    try {
        int pipe_ends[2];
        // The exit status tells the parent which step failed: 90 for this pipe, 91 for writing the
        // report, 92 for an exception, whose text then goes through the report pipe.
        if (::pipe(pipe_ends) != 0) _exit(90);
        int character = ::open("/dev/null", O_RDWR);
        int file = ::open((folder / "regular").c_str(), O_RDWR | O_CREAT, 0600);
        // The pipe, device and file are all opened before this loop starts to replace descriptors.
        // dup2 closes whatever the number held and makes a copy that outlives the closing of the
        // originals below.
        for (int descriptor = 0; descriptor < 3; ++descriptor) {
            switch (c.kinds[descriptor]) {
            case Descriptor::closed:
                ::close(descriptor);
                break;
            case Descriptor::character_device:
                ::dup2(character, descriptor);
                break;
            case Descriptor::pipe:
                ::dup2(pipe_ends[1], descriptor);
                break;
            case Descriptor::regular_file:
                ::dup2(file, descriptor);
                break;
            }
        }
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
        ::close(character);
        ::close(file);
        // Declared outside the block, so the report can still be written once the machine has been
        // destroyed.
        std::string text;
        {
            KernelOptions options;
            options.environment = [&](StartupEnvironment& environment) {
                environment.standard_handle_types = c.environment_types;
                environment.standard_closed = c.closed_at_start;
            };
            KernelMachine machine(options);
            std::ostringstream out;
            for (uint32_t i = 0; i < 3; ++i) {
                // The handle for host descriptor i is standard_handle_base + i; one missing from
                // the map is reported as 0.
                auto found = machine.startup.handles.find(standard_handle_base + i);
                out << (found == machine.startup.handles.end() ? 0 : found->second.type) << ' ';
            }
            // The first handle from the counter is e0000003 in each case, including those where
            // standard handles are missing, so the numbering does not depend on which of them
            // exist.
            out << std::hex << machine.kernel32("HeapCreate", {0, 0, 0}) << std::dec << ' ';
            // Closing standard output drops the guest handle and keeps the host descriptor, so the
            // next host open cannot take its number.
            bool had_output = machine.startup.handles.count(standard_handle_base + 1) != 0;
            uint32_t closed = machine.kernel32("CloseHandle", {standard_handle_base + 1});
            // open takes the lowest free number, so it would receive 1 if CloseHandle had closed
            // standard output on the host. A number below 3 counts as reused only if the case had
            // set that descriptor up as open; in the first case 0 was free from the start.
            int reopened = ::open("/dev/null", O_RDONLY);
            bool reused = reopened >= 0 && reopened < 3 && c.kinds[reopened] != Descriptor::closed;
            // The order of these fields must match the string the parent builds: result of
            // CloseHandle, whether output had a handle, how many remain, no reuse, and descriptor
            // 1 still open.
            out << closed << ' ' << had_output << ' '
                << machine.startup.handles.count(standard_handle_base + 1) << ' ' << !reused << ' '
                << (::fcntl(1, F_GETFD) != -1 || c.kinds[1] == Descriptor::closed);
            text = out.str();
        } // the machine goes before _exit, taking its temporary folder with it
        if (::write(report, text.data(), text.size()) != ssize_t(text.size())) _exit(91);
        _exit(0);
    } catch (const std::exception& failure) {
        (void)!::write(report, failure.what(), std::strlen(failure.what()));
        _exit(92);
    }
}

TEST(StartupConstruction, StandardHandlesTakeTheTypeOfTheHostDescriptors) {
    const std::vector<StandardCase> cases = {
        {"closed input, terminal-like output, piped error",
         {Descriptor::closed, Descriptor::character_device, Descriptor::pipe},
         {0, 0, 0},
         {0, file_type_char, file_type_pipe}},
        {"input from a file, piped output, error on a device",
         {Descriptor::regular_file, Descriptor::pipe, Descriptor::character_device},
         {0, 0, 0},
         {file_type_disk, file_type_pipe, file_type_char}},
        {"types given by the environment win",
         {Descriptor::regular_file, Descriptor::pipe, Descriptor::closed},
         {file_type_char, file_type_disk, file_type_pipe},
         {file_type_char, file_type_disk, 0}},
        // The program parks a stand-in on a descriptor it was started without; that is no console.
        {"closed when the process started, a stand-in on the number now",
         {Descriptor::character_device, Descriptor::character_device, Descriptor::pipe},
         {0, 0, 0},
         {0, file_type_char, 0},
         {true, false, true}},
    };
    for (const StandardCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Owned by the parent: the child ends through _exit, so its copy of this object does not
        // run its destructor and remove the folder early.
        fixtures::TemporaryFolder folder("dravel-standard");
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            standard_handle_child(c, report[1], folder.path());
        }
        ::close(report[1]);
        std::string text;
        char buffer[256];
        ssize_t count;
        // read returns 0 only when no write end is left, which is why the parent closes its own
        // copy first. Reading to the end before waitpid also means the child can never be stuck on
        // a full pipe while the parent waits for it.
        while ((count = ::read(report[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, size_t(count));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // On failure the text holds the child's exception message, if there was one.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << text << " (wait status " << status << ")";
        std::ostringstream expected;
        // For the first case the whole line is 0, the character type, the pipe type, then
        // "e0000003 1 1 0 1 1".
        expected << c.expected[0] << ' ' << c.expected[1] << ' ' << c.expected[2] << ' ' << "e0000003 ";
        bool has_output = c.expected[1] != 0;
        expected << (has_output ? 1 : 0) << ' ' << has_output << " 0 1 1";
        EXPECT_EQ(text, expected.str());
    }
}

// Heaps, files and threads draw on one counter: the heap takes 0xE0000003, the file 0xE0000004,
// the thread 0xE0000005, and the heap made after both closes takes 0xE0000006.
TEST(StartupConstruction, HandlesAreNumberedFromTheFirstValueAndNeverReused) {
    KernelMachine machine;
    EXPECT_EQ(machine.startup.next_handle, first_object_handle);
    const uint32_t heap = machine.kernel32("HeapCreate", {0, 0, 0});
    EXPECT_EQ(heap, 0xE0000003u);

    int descriptor = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(descriptor, 0);
    const uint32_t file = machine.startup.new_handle();
    EXPECT_EQ(file, 0xE0000004u);
    // Storing the descriptor in the map hands it over to Startup: the CloseHandle below closes it
    // on the host, so the test must not.
    machine.startup.handles[file] = Startup::Handle{descriptor, file_type_char, {}};
    const uint32_t thread = machine.startup.new_handle();
    // A null thread is enough here, since the test only needs an entry that CloseHandle finds in
    // thread_handles and not in handles.
    machine.startup.thread_handles[thread] = nullptr;

    EXPECT_EQ(machine.kernel32("CloseHandle", {file}), 1u);
    EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "the host descriptor is closed";
    EXPECT_EQ(machine.kernel32("CloseHandle", {thread}), 1u);
    EXPECT_EQ(machine.kernel32("HeapCreate", {0, 0, 0}), 0xE0000006u)
        << "closed numbers are not handed out again";

    // A close that fails has released the descriptor all the same: the handle stays, but its
    // number, which the next open takes, is not closed a second time.
    int lost = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lost, 0);
    const uint32_t failing = machine.startup.new_handle();
    machine.startup.handles[failing] = Startup::Handle{lost, file_type_char, {}};
    ::close(lost);
    // Cleared first, so that the error code read afterwards can only come from this CloseHandle.
    machine.set_last_error(0);
    EXPECT_EQ(machine.kernel32("CloseHandle", {failing}), 0u);
    EXPECT_EQ(machine.last_error(), error_invalid_handle);
    EXPECT_EQ(machine.startup.handles.count(failing), 1u);
    int reused = ::open("/dev/null", O_RDONLY);
    // The descriptor given up above is the lowest free one, so this open must get the same number.
    // Without that match, the check after the second CloseHandle would prove nothing.
    ASSERT_EQ(reused, lost);
    // The guest handle still exists, yet this call must leave the host number alone, because it
    // now belongs to another open.
    machine.kernel32("CloseHandle", {failing});
    EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the number another open took stays open";
    ::close(reused);

    struct Refused {
        const char* label;
        uint32_t handle;
    };
    // The heap is still alive, but CloseHandle refuses it like a closed or unknown number,
    // although its handle comes from the same counter. 0xE0000040 lies well above 0xE0000007, the
    // last number handed out here.
    for (const Refused& r : std::vector<Refused>{{"closed file", file},
                                                 {"closed thread", thread},
                                                 {"heap", heap},
                                                 {"zero", 0},
                                                 {"never handed out", 0xE0000040}}) {
        SCOPED_TRACE(r.label);
        machine.set_last_error(0);
        EXPECT_EQ(machine.kernel32("CloseHandle", {r.handle}), 0u);
        EXPECT_EQ(machine.last_error(), error_invalid_handle);
    }
}

TEST(StartupConstruction, DefaultCommandLineNamesTheExecutableOnDriveZ) {
    {
        KernelMachine machine;
        // The path is resolved first because the command line holds the real path, without
        // symbolic links. A root of /tmp/x gives "Z:\tmp\x\Dravel.exe", with the quotes as part of
        // the string.
        std::string root = fs::canonical(machine.installation).string();
        std::replace(root.begin(), root.end(), '/', '\\');
        EXPECT_EQ(machine.startup.ansi(machine.startup.command_line, -1), "\"Z:" + root + "\\Dravel.exe\"");
    }

    KernelOptions options;
    options.environment = [](StartupEnvironment& environment) { environment.command_line = "game -window"; };
    KernelMachine given(options);
    EXPECT_EQ(given.startup.ansi(given.startup.command_line, -1), "game -window");
    // The guest address of the command line must not be a key of heap_blocks, so the string stays
    // apart from the blocks recorded there.
    EXPECT_EQ(given.startup.heap_blocks.count(given.startup.command_line), 0u);
}

TEST(StartupConstruction, TheProfileLiesOutsideTheInstallationAndGetsTheSettings) {
    struct Case {
        const char* label;
        const char* profile; // relative to the installation root; empty for none
        const char* fault;
    };
    // Containment is refused in both directions: a profile inside the installation and a profile
    // folder that holds the installation. The "./" and ".." rows show that paths are compared by
    // where they lead, not by their spelling. A profile folder whose parents do not exist yet is
    // accepted.
    const std::vector<Case> cases = {
        {"the installation itself", ".", "Private profile must be outside the installation"},
        {"the installation itself, with a slash", "./", "Private profile must be outside the installation"},
        {"inside the installation", "saves/profile", "Private profile must be outside the installation"},
        {"around the installation", "..", "Private profile must not contain the installation"},
        {"beside it with missing parents", "../people/player/profile", "no fault"},
        {"none", "", "no fault"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path chosen;
        KernelOptions options;
        // The hook runs while the machine is being built, when the installation root is known and
        // Startup has not yet read the environment. The chosen path is kept for the checks after
        // construction.
        options.environment = [&](StartupEnvironment& environment) {
            environment.profile_directory =
                *c.profile ? (fs::path(environment.installation_root) / c.profile).string() : "";
            chosen = environment.profile_directory;
        };
        // fault_of gives "no fault" when nothing is thrown, so rows that succeed and rows that
        // fail share one comparison. The expectations inside run only if construction succeeded.
        EXPECT_EQ(fault_of([&] {
                      KernelMachine machine(options);
                      if (chosen.empty()) {
                          EXPECT_FALSE(fs::exists(machine.profile));
                      } else {
                          EXPECT_EQ(read_text(chosen / "Settings.cfg"),
                                    read_text(machine.installation / "Settings.cfg"));
                      }
                  }),
                  c.fault);
    }

    // A profile that already has settings keeps them.
    KernelOptions keep;
    fs::path kept;
    keep.environment = [&](StartupEnvironment& environment) {
        kept = fs::path(environment.installation_root) / ".." / "kept";
        fs::create_directories(kept);
        // The temporary stream closes at the end of this statement, so the settings are on disk
        // before Startup looks at the profile.
        std::ofstream(kept / "Settings.cfg") << "GFX32:1\n";
        environment.profile_directory = kept.string();
    };
    KernelMachine machine(keep);
    EXPECT_EQ(read_text(kept / "Settings.cfg"), "GFX32:1\n");
}

// What a new profile meets when the installation's Settings.cfg cannot be copied: one plain line naming
// the file, the reason and what to do; the installation is left as it was. Permissions bind only a
// process that is not the superuser: as root, those rows run in a child that has become "nobody".
TEST(StartupConstruction, EachWayTheSettingsCannotBeCopiedIsSaidPlainly) {
    struct Row {
        const char* label;
        // Runs after both folders have been created and before the copy, and puts the folders into
        // the state the row describes.
        std::function<void(const fs::path& installation, const fs::path& profile)> shape;
        bool as_user;        // the row needs permissions to bind
        std::string message; // {I} stands for the installation, {P} for the profile
    };
    const std::string refusal = "cannot copy the game's settings into the profile: ";
    const std::string restore = "; restore the game's own Settings.cfg there (reinstall or repair the game)";
    // The FIFO has to be refused by its kind, since opening one for reading would wait for a
    // writer. The row in capitals shows that the source is found whatever its case, while the copy
    // is always named Settings.cfg.
    const Row rows[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, false,
         refusal + "{I}/Settings.cfg does not exist" + restore},
        {"a folder", [](const fs::path& i, const fs::path&) { fs::create_directory(i / "Settings.cfg"); },
         false, refusal + "{I}/Settings.cfg is not a file" + restore},
        {"a FIFO", [](const fs::path& i, const fs::path&) { ::mkfifo((i / "Settings.cfg").c_str(), 0644); },
         false, refusal + "{I}/Settings.cfg is not a file" + restore},
        {"spelt in capitals",
         [](const fs::path& i, const fs::path&) { std::ofstream(i / "SETTINGS.CFG") << "GFX32:1\n"; }, false,
         "no fault"},
        {"unreadable",
         [](const fs::path& i, const fs::path&) {
             std::ofstream(i / "Settings.cfg") << "GFX32:1\n";
             fs::permissions(i / "Settings.cfg", fs::perms::none);
         },
         true, refusal + "cannot read {I}/Settings.cfg (Permission denied); make it readable for this user"},
        {"a read-only profile",
         [](const fs::path& i, const fs::path& p) {
             std::ofstream(i / "Settings.cfg") << "GFX32:1\n";
             // Everyone keeps read and search permission, so the profile can still be entered and
             // only creating the file in it fails.
             fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
         },
         true,
         refusal + "cannot write {P}/Settings.cfg (Permission denied); give a profile folder this user can "
                   "write to (or --profile PATH)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        fixtures::TemporaryFolder folder("dravel-settings-copy");
        // The child may run as another user, who must be able to pass through this folder.
        // Otherwise it would be refused here and never reach the condition the row sets up.
        fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
        const fs::path installation = folder / "game", profile = folder / "profile";
        fs::create_directories(installation);
        fs::create_directories(profile);
        row.shape(installation, profile);
        std::string expected = row.message;
        // Each message holds at most one mark, so replacing the first match is enough; 3 is the
        // length of "{I}" and of "{P}".
        for (const auto& [mark, path] : {std::pair{"{I}", installation}, {"{P}", profile}})
            if (const size_t at = expected.find(mark); at != std::string::npos)
                expected.replace(at, 3, path.string());
        const auto copy = [&] {
            copy_installation_settings(installation.string(), profile / "Settings.cfg");
        };
        // The names are compared again after the copy, so a file added to, removed from or renamed
        // in the installation shows up.
        std::vector<std::string> before;
        for (const auto& entry : fs::directory_iterator(installation))
            before.push_back(entry.path().filename().string());
        if (row.as_user && ::geteuid() == 0) {
            const fixtures::ChildEnd end = fixtures::run_in_child(
                [&] {
                    // The group must change first, because a process that has given up root may no
                    // longer set it. Status 3 means the change of user failed, and 1 means the
                    // fault text was wrong.
                    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
                    const std::string got = fault_of(copy);
                    if (got == expected) return 0;
                    std::fprintf(stderr, "got: %s\n", got.c_str());
                    return 1;
                },
                2);
            EXPECT_TRUE(end.exited && end.status == 0) << "status " << end.status;
        } else {
            EXPECT_EQ(fault_of(copy), expected);
        }
        // A refused copy must not leave even an empty file behind, because a profile that already
        // has settings keeps them at the next start.
        EXPECT_EQ(fs::exists(profile / "Settings.cfg"), expected == "no fault");
        if (expected == "no fault") {
            EXPECT_EQ(read_text(profile / "Settings.cfg"), "GFX32:1\n");
        }
        std::vector<std::string> after;
        for (const auto& entry : fs::directory_iterator(installation))
            after.push_back(entry.path().filename().string());
        EXPECT_EQ(after, before);
        // Gives back the write permission a row may have taken away, before the temporary folder
        // is removed at the end of this pass.
        fs::permissions(profile, fs::perms::owner_all);
    }
}

TEST(StartupConstruction, RequiresTheNativeCatalog) {
    KernelMachine machine;
    Memory other(0);
    Loader without_catalog(other);
    // The machine only supplies a valid Control; the loader over an empty Memory has no native
    // catalog, and that alone must stop the constructor.
    EXPECT_EQ(fault_of([&] { Startup startup(machine.control, without_catalog, StartupEnvironment{}); }),
              "Startup requires native module metadata");
}

TEST(StartupBinding, TheFixtureBindsEveryNameOfTheTable) {
    KernelMachine machine;
    std::set<std::string> names;
    for (const StartupExport& entry : startup_exports()) {
        std::string name = std::string(entry.dll) + "!" + entry.name;
        // insert reports false for a name already present, so the same DLL and name listed under
        // two binders is caught.
        EXPECT_TRUE(names.insert(name).second) << "twice in the table: " << name;
        // SetUnhandledExceptionFilter has a row in startup_descriptors, but it must not be listed
        // under the table binder, or it would be registered twice.
        EXPECT_FALSE(entry.binder == StartupBinder::table &&
                     entry.id == uint32_t(StartupApi::SetUnhandledExceptionFilter))
            << "the exception emulation registers it";
        // Gated binders skip names the game does not import, so there is nothing to look up for
        // those. Names of the other binders must resolve.
        if (gated(entry.binder) && !machine.loader.imported(entry.dll, entry.name)) continue;
        const uint32_t token = machine.loader.resolve(entry.dll, entry.name);
        // Goes the opposite way to resolve, from the token back to the name, which shows that the
        // token belongs to this export and not to a neighbour.
        const std::string* registered = machine.control.host_name(token);
        ASSERT_NE(registered, nullptr) << name;
        EXPECT_EQ(*registered, name);
    }
    // Every emulated DLL is named in fault dumps.
    for (const NativeModule& module : machine.loader.native_catalog()) {
        bool found = false;
        // An image counts only if name, base and size all agree: the base is the module's handle
        // and the size is 0x10000.
        for (const Control::Image& image : machine.control.shared().modules)
            found =
                found || (image.name == module.dll && image.base == module.handle && image.size == 0x10000);
        EXPECT_TRUE(found) << module.dll;
    }
}

TEST(StartupBinding, AnUnconditionalNameTheGameDoesNotImportStopsTheStart) {
    struct Case {
        const char* dll;
        const char* name;
    };
    for (const Case& c : std::vector<Case>{
             {"KERNEL32.dll", "HeapSize"}, {"MSVCRT.dll", "malloc"}, {"KERNEL32.dll", "CloseHandle"}}) {
        SCOPED_TRACE(c.name);
        KernelOptions options;
        // Binding is left to the test, so that the fault comes from the bind call below and not
        // from building the machine.
        options.bind = false;
        options.executable = [&](fixtures::PeImageSpec& spec) {
            // The DLL name is compared exactly, so a case must spell it as the fixture's import
            // list does; otherwise nothing is removed and bind has nothing to stop at.
            for (fixtures::PeImportDll& dll : spec.imports)
                if (dll.dll == c.dll)
                    std::erase_if(dll.entries,
                                  [&](const fixtures::PeImportEntry& entry) { return entry.name == c.name; });
        };
        KernelMachine machine(options);
        EXPECT_EQ(fault_of([&] { machine.startup.bind(); }),
                  "Unregistered module export: " + canonical(c.dll) + "!" + c.name);
    }
}

// Binding names every import by its token, so that one nothing serves names itself at its first call.
TEST(StartupBinding, AnImportNoBinderServesNamesItselfAtItsFirstCall) {
    KernelOptions options;
    options.executable = [](fixtures::PeImageSpec& spec) {
        for (fixtures::PeImportDll& dll : spec.imports)
            if (dll.dll == "KERNEL32.dll") dll.entries.push_back({"Beep", 0, 0});
    };
    // Building and binding succeed despite the extra import; only the call faults.
    KernelMachine machine(options);
    const std::string fault = kernel_test::call_fault([&] { machine.kernel32("Beep", {750, 300}); });
    // Only the start of the text is compared, because the target address after it is not fixed.
    EXPECT_EQ(fault.rfind("unimplemented import kernel32.dll!Beep target=", 0), 0u) << fault;
}

TEST(StartupDispatch, SignaturesFollowTheRows) {
    // Bit i of a mask stands for argument i. The in_mask of CreateFileA is 0x9, bits 0 and 3, so
    // arguments 0 and 3 are read through and argument 1 stays plain.
    const Signature create = Startup::signature(StartupApi::CreateFileA);
    EXPECT_EQ(create.convention, Convention::stdcall);
    EXPECT_EQ(create.result, ReturnChannel::eax);
    ASSERT_EQ(create.arguments.size(), 7u);
    EXPECT_EQ(create.arguments[0].kind, PointerKind::read);
    EXPECT_EQ(create.arguments[1].kind, PointerKind::plain);
    EXPECT_EQ(create.arguments[3].kind, PointerKind::read);

    // Here in_mask 0x44 gives arguments 2 and 6 and out_mask 0x90 gives 4 and 7.
    // EnterCriticalSection has bit 0 in both masks, which makes its argument both read and
    // written.
    const Signature convert = Startup::signature(StartupApi::WideCharToMultiByte);
    EXPECT_EQ(convert.arguments[2].kind, PointerKind::read);
    EXPECT_EQ(convert.arguments[4].kind, PointerKind::written);
    EXPECT_EQ(convert.arguments[6].kind, PointerKind::read);
    EXPECT_EQ(convert.arguments[7].kind, PointerKind::written);
    EXPECT_EQ(Startup::signature(StartupApi::EnterCriticalSection).arguments[0].kind, PointerKind::both);

    // A row has no field for the calling convention: this msvcrt row gives cdecl, while the
    // kernel32 row above gives stdcall.
    EXPECT_EQ(Startup::signature(StartupApi::malloc).convention, Convention::cdecl);
    EXPECT_EQ(Startup::signature(StartupApi::operator_delete).result, ReturnChannel::none);
    EXPECT_EQ(Startup::signature(StartupApi::FlsAlloc).name, "stdcall void(guest_pointer)");
    EXPECT_EQ(Startup::signature(StartupApi::SetUnhandledExceptionFilter).name,
              "stdcall LONG(EXCEPTION_POINTERS*)");
    // The name does not spell out the row's own arguments: this one reads void(void), although the
    // row of initterm takes two.
    EXPECT_EQ(Startup::signature(StartupApi::initterm).name, "cdecl void(void)");
    EXPECT_EQ(Startup::signature(StartupApi::GetACP).name, "");
    EXPECT_STREQ(Startup::symbol(StartupApi::operator_new), "??2@YAPAXI@Z");
    // descriptor() indexes the array by the enum value, so a row out of place would give one
    // function the signature of another.
    for (size_t i = 0; i < startup_api_count; ++i)
        EXPECT_EQ(startup_descriptors[i].id, i);
}

TEST(StartupDispatch, ArgumentCountsAndUnservedRowsStopTheRun) {
    KernelMachine machine;
    // The row of HeapCreate has three arguments; passing two must stop the run before any handler
    // sees them.
    EXPECT_EQ(fault_of([&] {
                  machine.startup.call(StartupApi::HeapCreate, {0, 0});
              }),
              "startup ABI argument count");
    // This row has a signature but no handler in the dispatcher. Neither refused call uses up a
    // handle number, as the 0xE0000003 below shows.
    EXPECT_EQ(fault_of([&] { machine.startup.call(StartupApi::SetUnhandledExceptionFilter, {0}); }),
              "unimplemented import kernel32.dll!SetUnhandledExceptionFilter");
    // Arguments are cut to their low 32 bits.
    EXPECT_EQ(machine.startup.call(StartupApi::HeapCreate, {0xFFFFFFFF00000000ull, 0, 0}).value, 0xE0000003u);
}

TEST(StartupThreadState, LastErrorAndThreadIdLiveInTheThreadBlock) {
    KernelMachine machine;
    machine.kernel32("SetLastError", {0x1234});
    // In the 32-bit thread block, offset 0x34 holds the last error and 0x24 the thread ID.
    EXPECT_EQ(machine.memory.load32(machine.thread.teb() + 0x34), 0x1234u);
    EXPECT_EQ(machine.kernel32("GetLastError", {}), 0x1234u);
    // Written straight into guest memory to show that GetLastError reads the block itself and not
    // a copy kept on the host.
    machine.memory.store32(machine.thread.teb() + 0x34, 77);
    EXPECT_EQ(machine.kernel32("GetLastError", {}), 77u);
    // error stores its first argument as the last error and returns the second, so a handler can
    // set the code and give its result in one step.
    EXPECT_EQ(machine.startup.error(5, 0xABCD), 0xABCDu);
    EXPECT_EQ(machine.last_error(), 5u);
    EXPECT_EQ(machine.kernel32("GetCurrentThreadId", {}), 2u) << "the main thread has index 1";
    EXPECT_EQ(machine.startup.thread_id(), machine.memory.load32(machine.thread.teb() + 0x24));
}

// A guest range of its own: one readable page of 'a' and an uncommitted page after it.
struct RunOut {
    static constexpr uint32_t base = 0x68000000;
    explicit RunOut(Memory& memory) {
        // Two pages are reserved but only the first is committed. It is filled without a zero
        // byte, so a scan for a terminator runs on into the second page.
        memory.reserve(base, 0x2000, "string test");
        memory.commit(base, 0x1000, page_read | page_write, "string test");
        std::memset(memory.host(base), 'a', 0x1000);
    }
};

TEST(StartupStrings, AnsiStringsUpToTheLimit) {
    KernelMachine machine;
    Startup& startup = machine.startup;
    // The terminator must lie within the first guest_string_limit bytes, so the longest string has
    // one character less. With exactly guest_string_limit characters the scan fails, but the same
    // bytes are accepted when the length is given.
    const uint32_t longest = machine.put_string(std::string(guest_string_limit - 1, 'x'));
    EXPECT_EQ(startup.ansi(longest, -1).size(), guest_string_limit - 1);
    const uint32_t too_long = machine.put_string(std::string(guest_string_limit, 'x'));
    EXPECT_EQ(fault_of([&] { startup.ansi(too_long, -1); }), "unterminated startup ANSI string");
    EXPECT_EQ(startup.ansi(too_long, int32_t(guest_string_limit)).size(), guest_string_limit)
        << "a given length";

    // A given length of 5 keeps the zero byte in the middle, while -1 stops at it and returns
    // "ab".
    const uint32_t embedded = machine.scratch(16);
    machine.memory.write(embedded, "ab\0cd\0", 6);
    EXPECT_EQ(startup.ansi(embedded, 5), std::string("ab\0cd", 5));
    EXPECT_EQ(startup.ansi(embedded, -1), "ab");

    // -1 is the only negative length with a meaning. Zero and the other negatives are refused even
    // though the address is valid.
    for (int32_t length : {0, -2, -100}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(fault_of([&] { startup.ansi(embedded, length); }), "invalid startup ANSI input");
    }
    EXPECT_EQ(fault_of([&] { startup.ansi(0, -1); }), "invalid startup ANSI input");

    RunOut run_out(machine.memory);
    // Starts 16 bytes before the end of the readable page, so the scan passes 16 letters and then
    // faults at the page boundary.
    std::string fault = fault_of([&] { startup.ansi(RunOut::base + 0xFF0, -1); });
    EXPECT_EQ(fault.rfind("Guest access to uncommitted or protected page", 0), 0u) << fault;

    const uint32_t target = machine.scratch(8);
    startup.put_ansi(target, "abc");
    EXPECT_EQ(std::memcmp(machine.memory.host(target), "abc\0", 4), 0);
    // Takes the write permission away, so that put_ansi has to respect the protection of guest
    // pages instead of writing through the host pointer.
    machine.memory.protect(RunOut::base, 0x1000, page_read, "string test");
    EXPECT_NE(fault_of([&] { startup.put_ansi(RunOut::base, "x"); }), "no fault");
}

TEST(StartupStrings, WideStringsKeepTheirTerminator) {
    KernelMachine machine;
    Startup& startup = machine.startup;
    // Sets only the low byte of each unit. The high bytes and the terminator rely on scratch
    // memory being zero, and the extra unit in the size leaves room for that terminator.
    auto put_wide = [&](uint32_t units) {
        uint32_t address = machine.scratch(2 * (units + 1));
        for (uint32_t i = 0; i < units; ++i)
            machine.memory.host(address)[2 * i] = 'w';
        return address;
    };
    std::vector<uint16_t> longest = startup.wide(put_wide(guest_string_limit - 1), -1);
    // Unlike ansi, wide counts the terminator in its result when it scans: guest_string_limit - 1
    // letters give guest_string_limit units. With a given length of 2 it returns just those two
    // units.
    ASSERT_EQ(longest.size(), guest_string_limit);
    EXPECT_EQ(longest.back(), 0);
    EXPECT_EQ(longest.front(), 'w');
    EXPECT_EQ(fault_of([&] { startup.wide(put_wide(guest_string_limit), -1); }),
              "unterminated startup UTF-16 string");
    EXPECT_EQ(startup.wide(put_wide(3), 2), (std::vector<uint16_t>{'w', 'w'}));
    EXPECT_EQ(fault_of([&] { startup.wide(0, 2); }), "invalid startup UTF-16 input");
    EXPECT_EQ(fault_of([&] { startup.wide(put_wide(1), 0); }), "invalid startup UTF-16 input");
    // A code unit that straddles into an unreadable page.
    RunOut run_out(machine.memory);
    // The low byte at offset 0xFFF is readable, but the high byte at 0x1000 is not, so both bytes
    // of a unit have to be checked.
    EXPECT_NE(fault_of([&] { startup.wide(RunOut::base + 0xFFF, -1); }), "no fault");
}

// Both kinds of slash separate components, and the later one wins: "dir/Sub\Name.Ext" gives
// "name.ext". A path that ends in a separator has an empty last component.
TEST(StartupBasename, LastComponentInLowerCase) {
    EXPECT_EQ(basename("C:\\WINDOWS\\system32\\KERNEL32.DLL"), "kernel32.dll");
    EXPECT_EQ(basename("dir/Sub\\Name.Ext"), "name.ext");
    EXPECT_EQ(basename("User32"), "user32");
    EXPECT_EQ(basename("trailing\\"), "");
    EXPECT_EQ(basename("\xC4Z"), "\xC4z") << "only ASCII letters change";
}

} // namespace
} // namespace dravel
