// The command line, the folder checks and the run-end lines of dravel-native, run as a user would.
#include "fixtures/installation.h"
#include "fixtures/library_headers.h"
#include "fixtures/pe_writer.h"
#include "fixtures/private_mounts.h"
#include "fixtures/startup_area.h"
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "front/log_sink.h"
#include "front/run_options.h"
#include "graphics/textures/texture_keys.h"
#include "platform/profile_folder.h"
#include "platform/profile_hold.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace dravel {
namespace {

using fixtures::read_file;
using fixtures::run_program;

// Paths of the test's own folder as strings, as the command lines take them.
class TempFolder {
  public:
    const fs::path& path() const { return folder_.path(); }
    std::string operator/(const std::string& name) const { return (folder_ / name).string(); }

  private:
    fixtures::TemporaryFolder folder_{"dravel-run"};
};

TEST(RunOptions, ParsesAsTheLastOccurrenceSays) {
    struct Case {
        const char* label;
        std::vector<const char*> arguments;
        bool accepted;
        std::string error; // written when refused
        RunOptions expected;
    };
    auto options = [](std::string assets, std::string profile, bool trace, bool stop) {
        RunOptions o;
        o.assets = assets;
        o.profile = profile;
        o.hle_trace = trace;
        o.stop_at_winmain = stop;
        return o;
    };
    const std::vector<Case> cases = {
        {"trace then no trace",
         {"--assets", "a", "--hle-trace", "--no-hle-trace"},
         true,
         "",
         options("a", "", false, false)},
        {"no trace then trace",
         {"--no-hle-trace", "--assets", "a", "--hle-trace"},
         true,
         "",
         options("a", "", true, false)},
        {"later value replaces",
         {"--assets", "a", "--assets", "b", "--profile", "p"},
         true,
         "",
         options("b", "p", false, false)},
        {"value taken verbatim",
         {"--assets", "--stop-at-winmain"},
         true,
         "",
         options("--stop-at-winmain", "", false, false)},
        {"strict start", {"--stop-at-winmain", "--assets", "a"}, true, "", options("a", "", false, true)},
        {"lone option", {"--assets"}, false, "Unknown or incomplete option: --assets\n", {}},
        {"unknown flag last",
         {"--assets", "a", "--fullscreen"},
         false,
         "Unknown or incomplete option: --fullscreen\n",
         {}},
        {"bare path",
         {"--assets", "a", "/games/dravel"},
         false,
         "Unknown or incomplete option: /games/dravel\n",
         {}},
        {"no assets", {"--profile", "p"}, false, std::string(usage_line) + "\n", {}},
        {"empty profile",
         {"--assets", "a", "--profile", ""},
         false,
         "--profile names no folder: give the private profile folder, or leave the option out for the "
         "default one\n",
         {}},
        {"empty profile replaced by a later one",
         {"--assets", "a", "--profile", "", "--profile", "p"},
         true,
         "",
         options("a", "p", false, false)},
        {"nothing", {}, false, std::string(usage_line) + "\n", {}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"dravel-native"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        std::ostringstream errors;
        auto parsed = parse_run_options(int(argv.size()), argv.data(), errors);
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.label;
        EXPECT_EQ(errors.str(), c.error) << c.label;
        if (!parsed) continue;
        EXPECT_EQ(parsed->assets, c.expected.assets) << c.label;
        EXPECT_EQ(parsed->profile, c.expected.profile) << c.label;
        EXPECT_EQ(parsed->hle_trace, c.expected.hle_trace) << c.label;
        EXPECT_EQ(parsed->stop_at_winmain, c.expected.stop_at_winmain) << c.label;
    }
}

class NativeProgram : public ::testing::Test {
  protected:
    // The runs' standard error is compared whole: no worker pool, whose line depends on the host.
    const fixtures::ScopedVariable no_pool{"DRAVEL_SKELDA_THREADS", "0"};
    TempFolder temp;
    std::string game = temp / "game";
    std::string home = temp / "home";
    void SetUp() override {
        fs::create_directories(game);
        fs::create_directories(home);
    }
    // The default profile lies under XDG_DATA_HOME, kept inside the test's folder.
    fixtures::ProgramResult run(std::vector<std::string> arguments, const std::string& directory = {}) {
        return run_program(DRAVEL_NATIVE_PATH, arguments, temp.path().string(), directory,
                           {"XDG_DATA_HOME=" + home, "HOME=" + home});
    }
};

TEST_F(NativeProgram, CommandLineStatuses) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string err_prefix;
    };
    const std::string profile = temp / "profile";
    const std::vector<Case> cases = {
        {"no arguments", {}, 2, std::string(usage_line) + "\n"},
        {"lone assets", {"--assets"}, 2, "Unknown or incomplete option: --assets\n"},
        {"unknown flag last",
         {"--assets", game, "--fullscreen"},
         2,
         "Unknown or incomplete option: --fullscreen\n"},
        {"bare path", {"--assets", game, game}, 2, "Unknown or incomplete option: " + game + "\n"},
        {"profile inside the installation",
         {"--stop-at-winmain", "--assets", game, "--profile", game + "/save"},
         2,
         "Private profile must be outside the installation\n"},
        {"profile is the installation",
         {"--stop-at-winmain", "--assets", game, "--profile", game},
         2,
         "Private profile must be outside the installation\n"},
        {"installation inside the profile",
         {"--stop-at-winmain", "--assets", game, "--profile", temp.path().string()},
         2,
         "Private profile must not contain the installation\n"},
        {"evidence inside the installation",
         {"--stop-at-winmain", "--assets", game, "--profile", profile, "--evidence", game + "/evidence"},
         2,
         "Evidence directory must be outside the installation\n"},
        {"empty profile",
         {"--stop-at-winmain", "--assets", game, "--profile", ""},
         2,
         "--profile names no folder: give the private profile folder, or leave the option out for the "
         "default one\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.label << ": " << result.err;
        EXPECT_EQ(result.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.label << ": " << result.err;
    }
    // Refusals come before anything is created; an empty profile is not the default one.
    EXPECT_FALSE(fs::exists(game + "/save"));
    EXPECT_FALSE(fs::exists(game + "/evidence"));
    EXPECT_FALSE(fs::exists(home + "/Dravel Native"));
}

// The windowed start runs the guest beside the window host's loop: the run's lines come from the
// guest thread, the host's teardown line after them, and a host that never needed video touches no
// display. "--stop-at-winmain" as an option's value does not choose the strict start.
TEST_F(NativeProgram, WindowedStartRunsTheGuestBesideTheHostLoop) {
    const std::vector<std::vector<std::string>> starts = {
        {"--assets", game, "--profile", temp / "profile"},
        {"--assets", game, "--profile", "--stop-at-winmain"},
    };
    for (const auto& arguments : starts) {
        auto result = run(arguments, temp.path().string());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out.rfind("RUN_FAILURE Cannot read PE image: ", 0), 0u) << result.out;
        EXPECT_EQ(result.err,
                  "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=0\n");
    }
    EXPECT_TRUE(fs::is_directory(temp / "--stop-at-winmain"));
    // A failure before the run's guarded region leaves run_guest on the guest thread.
    auto missing = run({"--assets", temp / "nowhere", "--profile", temp / "profile"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("RUN_FAILURE ", 0), 0u) << missing.err;
    EXPECT_NE(missing.err.find("\nSDL_TEARDOWN "), std::string::npos) << missing.err;
}

TEST_F(NativeProgram, StrictRunEndsWithItsFailureLine) {
    auto result = run({"--stop-at-winmain", "--assets", game, "--profile", "profile", "--evidence",
                       temp / "evidence/nested"},
                      temp.path().string());
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out.rfind("STRICT_FAILURE ", 0), 0u) << result.out;
    // A relative profile is made relative to the working directory.
    EXPECT_TRUE(fs::is_directory(temp / "profile"));
    // run.log mirrors the log from its first line on.
    EXPECT_EQ(read_file(temp / "evidence/nested/run.log"), result.out);
}

TEST_F(NativeProgram, DefaultProfileIsThePreferenceFolder) {
    auto result = run({"--stop-at-winmain", "--assets", game});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(fs::is_directory(home + "/Dravel Native/Dravel Amber"));
}

// A default profile that would lie inside the installation is refused before it is created.
TEST_F(NativeProgram, DefaultProfileInsideTheInstallationIsNeverCreated) {
    struct Case {
        const char* label;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
        {"data folder inside", {"XDG_DATA_HOME=" + game + "/data", "HOME=" + home}},
        {"home inside, data folder empty", {"XDG_DATA_HOME=", "HOME=" + game + "/home"}},
        {"home inside, data folder relative", {"XDG_DATA_HOME=data", "HOME=" + game + "/home"}},
    };
    for (const Case& c : cases) {
        auto result = run_program(DRAVEL_NATIVE_PATH, {"--stop-at-winmain", "--assets", game},
                                  temp.path().string(), {}, c.environment);
        EXPECT_EQ(result.status, 2) << c.label << ": " << result.err;
        EXPECT_EQ(result.err, "Private profile must be outside the installation\n") << c.label;
        EXPECT_TRUE(fs::is_empty(game)) << c.label << ": something was created inside the installation";
    }
}

TEST(DefaultProfileLocation, FollowsThePerUserDataRule) {
    struct Case {
        const char* label;
        const char* data;
        const char* home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"data folder", "/data", "/home/a", "/data/Dravel Native/Dravel Amber"},
        {"data folder with a trailing slash", "/data/", "/home/a", "/data/Dravel Native/Dravel Amber"},
        {"no data folder", nullptr, "/home/a", "/home/a/.local/share/Dravel Native/Dravel Amber"},
        {"empty data folder", "", "/home/a/", "/home/a/.local/share/Dravel Native/Dravel Amber"},
        {"relative data folder", "data", "/home/a", "/home/a/.local/share/Dravel Native/Dravel Amber"},
        {"data folder without a home", "/data", nullptr, "/data/Dravel Native/Dravel Amber"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(default_profile_location(c.data, c.home), c.expected) << c.label;
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        try {
            default_profile_location("relative", home);
            ADD_FAILURE() << "no refusal";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(),
                         "cannot select private profile: neither XDG_DATA_HOME nor HOME names a folder");
        }
    }
}

// Folders that cannot be used are named in plain words, on standard error, with status 1.
TEST_F(NativeProgram, UnusableFoldersAreNamedInPlainWords) {
    const std::string file = temp / "file";
    fixtures::write_file(file, {'x'});
    const std::string profile = temp / "profile";
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"installation missing",
         {"--assets", temp / "nowhere", "--profile", profile},
         "Cannot use the installation folder " + temp / "nowhere" + ": No such file or directory"},
        {"installation is a file",
         {"--assets", file, "--profile", profile},
         "Cannot use the installation folder " + file + ": not a folder"},
        {"profile is a file",
         {"--assets", game, "--profile", file},
         "Cannot create the private profile folder " + file + ": a file of that name exists"},
        {"profile below a file",
         {"--assets", game, "--profile", file + "/profile"},
         "Cannot create the private profile folder " + file + "/profile: Not a directory"},
        {"evidence is a file",
         {"--assets", game, "--profile", profile, "--evidence", file},
         "Cannot create the evidence folder " + file + ": a file of that name exists"},
        {"evidence below a file",
         {"--assets", game, "--profile", profile, "--evidence", file + "/evidence"},
         "Cannot create the evidence folder " + file + "/evidence: Not a directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), "--stop-at-winmain");
        auto result = run(arguments);
        EXPECT_EQ(result.status, 1) << c.label;
        EXPECT_EQ(result.err, "STRICT_FAILURE " + c.err + "\n") << c.label;
        EXPECT_EQ(result.out, "") << c.label;
    }
}

// Profiles the run cannot write in: each holds the Settings.cfg an earlier run made (from "$2"), so
// that nothing but the game would write there, and is made so by shell commands on the profile folder
// "$1", or by a limit the start runs under.
struct UnwritableProfile {
    const char* label;
    const char* needs;   // "a user": chmod stops no write of root's; "mounts": a private mount namespace
    std::string prepare; // shell commands on the profile
    std::string limit;   // the command the start runs under
    std::string reason;
};

// A row shows as its label in the tests' names and messages.
void PrintTo(const UnwritableProfile& row, std::ostream* out) {
    *out << row.label;
}

const UnwritableProfile unwritable_profiles[] = {
    {"a_read_only_folder", "a user", "cp \"$2\" \"$1/\" && chmod 0555 \"$1\"", "", "Permission denied"},
    {"a_read_only_mount", "mounts",
     "cp \"$2\" \"$1/\" && mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\"", "",
     "Read-only file system"},
    // Settings.cfg takes its one page.
    {"a_full_file_system", "mounts", "mount -t tmpfs -o size=4k tmpfs \"$1\" && cp \"$2\" \"$1/\"", "",
     "No space left on device"},
    {"the_file_size_limit", "", "cp \"$2\" \"$1/\"", "prlimit --fsize=0", "File too large"},
};

// A start on a folder made unwritable as the row says: the shell that can make it so (one with a mount
// namespace of its own for the rows that mount), and the fixture installation. A row this machine
// cannot make is skipped.
class UnwritableFolderStart : public NativeProgram, public ::testing::WithParamInterface<UnwritableProfile> {
  protected:
    void SetUp() override {
        NativeProgram::SetUp();
        const UnwritableProfile& row = GetParam();
        if (std::string(row.needs) == "a user" && ::geteuid() == 0)
            GTEST_SKIP()
                << "root writes into a folder whatever its mode, so chmod 0555 cannot show this here";
        if (std::string(row.needs) == "mounts") {
            shell = fixtures::private_mount_shell();
            if (shell.empty()) GTEST_SKIP() << "this machine lets no test mount a file system of its own";
        }
        fixtures::write_fixture_installation(installation);
    }
    std::string shell = "sh";
    const std::string installation = temp / "installation";
};

class UnwritableProfileStart : public UnwritableFolderStart {};

// A profile the run cannot write in is refused before the game starts, in both starts, where the game
// would otherwise start and meet the refusal at its writes: one line names the folder and the reason,
// with status 1, and the profile holds nothing new (the check's file is gone).
TEST_P(UnwritableProfileStart, IsRefusedBeforeTheGameStarts) {
    const UnwritableProfile& row = GetParam();
    const fixtures::ProgramResult earlier =
        run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                    {"--stop-at-winmain", "--assets", installation, "--profile", temp / "earlier",
                     "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                    temp.path().string());
    ASSERT_EQ(earlier.status, 0) << earlier.out;
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "the strict start" : "the windowed start");
        const std::string profile = temp / (std::string(strict ? "strict " : "windowed ") + row.label);
        fs::create_directories(profile);
        // The start's output goes through the pipe run_command reads, which no file-size limit reaches;
        // the status and the listing follow it.
        std::ofstream(temp / "start.sh")
            << row.prepare << " || exit 90\ntrap '' XFSZ\n"
            << row.limit << " " << fixtures::shell_word(DRAVEL_NATIVE_FIXTURE_PATH)
            << (strict ? " --stop-at-winmain" : "") << " --assets " << fixtures::shell_word(installation)
            << " --profile \"$1\""
            << " --game-module " << fixtures::shell_word(DRAVEL_FIXTURE_GAME_MODULE_PATH)
            << " 2>&1\necho status=$?\nls -A \"$1\"\n";
        const fixtures::CommandOutcome outcome = fixtures::run_command(
            shell + " " + fixtures::shell_word(temp / "start.sh") + " " + fixtures::shell_word(profile) +
            " " + fixtures::shell_word(temp / "earlier/Settings.cfg"));
        fs::permissions(profile, fs::perms::owner_all);
        EXPECT_EQ(outcome.output, std::string(strict ? "STRICT_FAILURE " : "RUN_FAILURE ") +
                                      "Cannot write to the private profile folder " + profile + ": " +
                                      row.reason + "\n" +
                                      (strict ? ""
                                              : "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 "
                                                "cursor_destroyed=0 SDL_quit=0\n") +
                                      "status=1\nSettings.cfg\n");
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Profiles, UnwritableProfileStart, ::testing::ValuesIn(unwritable_profiles),
                         [](const ::testing::TestParamInfo<UnwritableProfile>& info) {
                             return std::string(info.param.label);
                         });

// The same folders as the evidence folder, where the profile takes files; a limit on the whole process
// would refuse the profile first.
const std::vector<UnwritableProfile> unwritable_evidence_folders = [] {
    std::vector<UnwritableProfile> rows;
    for (const UnwritableProfile& row : unwritable_profiles)
        if (row.limit.empty()) rows.push_back(row);
    return rows;
}();

class UnwritableEvidenceStart : public UnwritableFolderStart {};

// An evidence folder the run cannot write in is refused before the game starts, as the profile is,
// where the run would otherwise go on with its log lost: one line names the folder and the reason,
// with status 1, and the folder holds nothing new.
TEST_P(UnwritableEvidenceStart, IsRefusedBeforeTheGameStarts) {
    const UnwritableProfile& row = GetParam();
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "the strict start" : "the windowed start");
        const std::string evidence = temp / (std::string(strict ? "strict " : "windowed ") + row.label);
        fs::create_directories(evidence);
        std::ofstream(temp / "Settings.cfg") << "a file the folder holds\n";
        std::ofstream(temp / "start.sh")
            << row.prepare << " || exit 90\n"
            << fixtures::shell_word(DRAVEL_NATIVE_FIXTURE_PATH) << (strict ? " --stop-at-winmain" : "")
            << " --assets " << fixtures::shell_word(installation) << " --profile "
            << fixtures::shell_word(temp / "profile") << " --evidence \"$1\" --game-module "
            << fixtures::shell_word(DRAVEL_FIXTURE_GAME_MODULE_PATH)
            << " 2>&1\necho status=$?\nls -A \"$1\"\n";
        const fixtures::CommandOutcome outcome = fixtures::run_command(
            shell + " " + fixtures::shell_word(temp / "start.sh") + " " + fixtures::shell_word(evidence) +
            " " + fixtures::shell_word(temp / "Settings.cfg"));
        fs::permissions(evidence, fs::perms::owner_all);
        EXPECT_EQ(outcome.output, std::string(strict ? "STRICT_FAILURE " : "RUN_FAILURE ") +
                                      "Cannot write to the evidence folder " + evidence + ": " + row.reason +
                                      "\n" +
                                      (strict ? ""
                                              : "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 "
                                                "cursor_destroyed=0 SDL_quit=0\n") +
                                      "status=1\nSettings.cfg\n");
        EXPECT_EQ(outcome.status, 0) << outcome.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableEvidenceStart, ::testing::ValuesIn(unwritable_evidence_folders),
                         [](const ::testing::TestParamInfo<UnwritableProfile>& info) {
                             return std::string(info.param.label);
                         });

// A run.log that cannot be written is no failure: the run goes on with the log on standard output
// alone, and one line on standard error says so.
TEST_F(NativeProgram, AnUnwritableRunLogIsReportedAndTheRunGoesOn) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    const std::string evidence = temp / "evidence";
    fs::create_directories(evidence + "/run.log");
    auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                              {"--stop-at-winmain", "--assets", installation, "--profile", temp / "profile",
                               "--evidence", evidence, "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                              temp.path().string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "Cannot write " + evidence +
                              "/run.log (not a regular file); the log goes to standard output alone\n"
                              "SKELDA_NATIVE installed=14 of 14\n");
    EXPECT_NE(result.out.find("CLEAN_EXIT status=0\n"), std::string::npos) << result.out;
    EXPECT_TRUE(fs::is_empty(evidence + "/run.log"));
}

// While the launcher builds the game module for a profile, the module is not whole: a run from that
// profile is refused before it maps anything, and runs once the build has let go of the profile.
TEST_F(NativeProgram, ARunWaitsForNoBuildOfItsProfile) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    const std::string profile = temp / "profile";
    fs::create_directories(profile);
    const std::vector<std::string> arguments = {"--stop-at-winmain",
                                                "--assets",
                                                installation,
                                                "--profile",
                                                profile,
                                                "--game-module",
                                                DRAVEL_FIXTURE_GAME_MODULE_PATH};
    ProfileHold build;
    ASSERT_EQ(build.hold_for_build(profile), ProfileHold::Outcome::held);
    auto refused = run_program(DRAVEL_NATIVE_FIXTURE_PATH, arguments, temp.path().string());
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_EQ(refused.err,
              "The game module of this profile is being built: start the game once the build has ended\n");
    EXPECT_EQ(refused.out, "") << "nothing of the game ran";
    build.release();
    auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH, arguments, temp.path().string());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("CLEAN_EXIT status=0\n"), std::string::npos) << result.out;
}

// A game module of the wrong kind is named for what it is, where the dynamic loader would give its
// own raw text or say that a library for another processor does not exist; the run ends with
// status 1 before the game starts.
TEST_F(NativeProgram, AGameModuleOfTheWrongKindIsNamedForWhatItIs) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    const std::string remedy = ": give the module the build tool made";
    const uint16_t own = fixtures::own_elf_machine(), other = fixtures::other_elf_machine();
    ASSERT_NE(own, 0) << "this program's own header is unreadable";
    const std::string here = "Linux on " + fixtures::elf_machine_name(own);
    const std::string executable = read_file(installation + "/Dravel.exe");
    fixtures::PeImageSpec dll;
    dll.sections.push_back({".text", 0, 0, {0xC3}, fixtures::section_code});
    struct Row {
        const char* label;
        std::string name;
        std::vector<uint8_t> bytes;
        std::string message; // after the module's path
    };
    const std::vector<Row> rows = {
        {"a Windows DLL", "skelda.dll", fixtures::write_pe(dll).bytes,
         " is a Windows library (PE), not a game module" + remedy},
        {"the game's own executable", "Dravel.exe",
         std::vector<uint8_t>(executable.begin(), executable.end()),
         " is a Windows program (PE), not a game module" + remedy},
        {"an i386 library", "i386.so", fixtures::elf_header(ELFCLASS32, ELFOSABI_SYSV, ET_DYN, EM_386),
         " is a 32-bit library, not a 64-bit game module" + remedy},
        {"a library for another processor", "other.so",
         fixtures::elf_header(ELFCLASS64, ELFOSABI_SYSV, ET_DYN, other),
         " is built for another system or processor (Linux on " + fixtures::elf_machine_name(other) +
             ") than this build runs on (" + here + ")" + remedy},
        {"a FreeBSD library", "freebsd.so", fixtures::elf_header(ELFCLASS64, ELFOSABI_FREEBSD, ET_DYN, own),
         " is built for another system or processor (FreeBSD on " + fixtures::elf_machine_name(own) +
             ") than this build runs on (" + here + ")" + remedy},
        {"a Mach-O library", "game.dylib", fixtures::macho_library_header(0x0100000C),
         " is built for another system or processor (macOS on 64-bit ARM) than this build runs on (" + here +
             ")" + remedy},
        {"an object file", "game.o", fixtures::elf_header(ELFCLASS64, ELFOSABI_SYSV, ET_REL, own),
         " is not a shared library" + remedy},
        {"a text file",
         "notes.txt",
         {'a', ' ', 'n', 'o', 't', 'e', '\n'},
         " is not a shared library" + remedy},
        {"an empty file", "empty.so", {}, " is not a shared library" + remedy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string module = temp / row.name;
        fixtures::write_file(module, row.bytes);
        auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                                  {"--stop-at-winmain", "--assets", installation, "--profile",
                                   temp / "profile", "--game-module", module},
                                  temp.path().string());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "STRICT_FAILURE " + module + row.message + "\n");
    }

    // A program named as the game module: this one itself, and /bin/ls where it is built for this
    // build's processor (a program of another is named as such by the rows above). Built
    // position-independent, each has the header of a shared library, which the loader would refuse
    // in its own words.
    const auto machine = [](const std::string& path) { return read_file(path).substr(18, 2); };
    for (const std::string& program :
         {std::string(DRAVEL_NATIVE_FIXTURE_PATH), std::string(DRAVEL_NATIVE_PATH), std::string("/bin/ls")}) {
        SCOPED_TRACE(program);
        if (machine(program) != machine(DRAVEL_NATIVE_FIXTURE_PATH)) {
            std::printf("skipped: %s is built for another processor\n", program.c_str());
            continue;
        }
        auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                                  {"--stop-at-winmain", "--assets", installation, "--profile",
                                   temp / "profile", "--game-module", program},
                                  temp.path().string());
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.out, "STRICT_FAILURE " + program + " is not a shared library" + remedy + "\n");
    }
}

// A game module the dynamic loader cannot load for a reason the user can mend is refused in plain
// words, where the loader would say that it failed to map a segment, or name a missing file without
// saying what it is: one on a disk mounted so that no program runs from it (in a mount namespace of
// the test's own), and one linked against a library that is not installed. The run ends with status 1
// before the game starts.
TEST_F(NativeProgram, AGameModuleTheLoaderRefusesIsRefusedInPlainWords) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    struct Row {
        const char* label;
        std::string shell;   // what runs the script; empty where this machine cannot
        std::string prepare; // shell commands on the folder "$1", which is to hold the module
        std::string module;  // the module copied into "$1"
        std::string message; // after "the game module " and the module's path
        bool noexec = false; // needs this machine to refuse executable mappings on a noexec disk
    };
    const std::string noexec_disk =
        " lies on a disk that does not allow running programs (it is mounted noexec): keep "
        "the module on a disk that does";
    const Row rows[] = {
        {"a disk mounted noexec", fixtures::private_mount_shell(),
         "mount -t tmpfs -o size=64m,noexec tmpfs \"$1\" && ", DRAVEL_FIXTURE_GAME_MODULE_PATH, noexec_disk,
         true},
        {"a library it needs is not installed", "sh", "", DRAVEL_FIXTURE_MODULE_NEEDS_LIBRARY_PATH,
         " needs the library libdravel_fixture_absent.so, which is not installed on this machine: install "
         "it"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.shell.empty()) {
            std::printf("skipped: this machine lets no test mount a file system of its own\n");
            continue;
        }
        if (row.noexec) {
            const std::string probe = temp / "noexec probe";
            fs::create_directories(probe);
            if (!fixtures::noexec_disks_refuse_executable_mappings(probe)) {
                std::printf(
                    "skipped: %s: this machine maps a file of a noexec disk executable all the same (as "
                    "qemu-user does), so the loader refuses nothing there\n",
                    row.label);
                continue;
            }
        }
        const std::string folder = temp / "module folder";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string module = folder + "/game.so";
        std::ofstream(temp / "start.sh")
            << row.prepare << "cp " << fixtures::shell_word(row.module) << " \"$1/game.so\" || exit 90\n"
            << fixtures::shell_word(DRAVEL_NATIVE_FIXTURE_PATH) << " --stop-at-winmain --assets "
            << fixtures::shell_word(installation) << " --profile " << fixtures::shell_word(temp / "profile")
            << " --game-module \"$1/game.so\" 2>/dev/null\necho status=$?\n";
        const fixtures::CommandOutcome outcome = fixtures::run_command(
            row.shell + " " + fixtures::shell_word(temp / "start.sh") + " " + fixtures::shell_word(folder));
        EXPECT_EQ(outcome.output, "STRICT_FAILURE the game module " + module + row.message + "\nstatus=1\n");
    }
}

// An installation copied as links (cp -rs, as a game folder kept on another disk is often copied) is
// refused at the first file the game opens: the failure line keeps the rule's words, and the line after
// it names the link, where it points and what the installation's files must be. Nothing is changed.
TEST_F(NativeProgram, AnInstallationOfLinksNamesTheLinkAndWhatToDo) {
    const fs::path original = fs::canonical(temp.path()) / "original";
    fixtures::write_fixture_installation(original);
    const fs::path links = fs::canonical(temp.path()) / "links";
    const fixtures::CommandOutcome copied =
        fixtures::run_command("cp -rs " + fixtures::shell_word(original) + " " + fixtures::shell_word(links));
    ASSERT_EQ(copied.status, 0) << copied.output;
    const std::string settings = fixtures::startup_settings_text;
    ASSERT_TRUE(fs::is_symlink(links / settings));
    const std::string before = read_file(original / settings);
    auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                              {"--stop-at-winmain", "--assets", links.string(), "--profile", temp / "profile",
                               "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                              temp.path().string());
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << result.out;
    const std::string& failure = lines[lines.size() - 2];
    EXPECT_EQ(failure.rfind("STRICT_FAILURE kernel32.dll!CreateFileA ", 0), 0u) << failure;
    EXPECT_NE(failure.find(" file symlink escapes root "), std::string::npos) << failure;
    EXPECT_EQ(lines.back(), (links / settings).string() + " is a symbolic link to " +
                                (original / settings).string() +
                                ", which does not lie inside the installation folder " + links.string() +
                                ": the installation's files must lie inside its folder (copy the files "
                                "themselves, for example with cp -rL, not links to them)");
    EXPECT_EQ(read_file(original / settings), before);
    EXPECT_TRUE(fs::is_symlink(links / settings));
}

// With the shared stash on, a strict start over a large PAK/texture03.pak (1.5 GiB, sparse) stays near
// the memory of a start without it: the stash's copy of the archive is made, and at the next start
// compared, in pieces, never held whole. Each start's peak is measured in a child of its own.
TEST_F(NativeProgram, TheSharedStashServesALargeArchiveWithoutHoldingIt) {
    if (fixtures::address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer's shadow memory and quarantine outweigh what is measured";
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    // A raw entry of one texel, then one whose data, to the end of the file, are a hole.
    constexpr uint64_t archive_size = uint64_t(1536) << 20;
    constexpr uint32_t first = 256 + 3 * 12, second = first + 80 + 4;
    std::vector<uint8_t> head(second + 80, 0);
    fixtures::put32(head, 0, 0x03584554); // "TEX" and 3
    fixtures::put32(head, 4, 3);
    fixtures::put32(head, 8, uint32_t(archive_size - first));
    const uint32_t slots[2][3] = {{1, first, 4}, {1, second, uint32_t(archive_size - second - 80)}};
    for (uint32_t i = 0; i < 2; ++i)
        for (uint32_t field = 0; field < 3; ++field)
            fixtures::put32(head, 256 + 12 * (i + 1) + 4 * field, slots[i][field]);
    std::memcpy(&head[first], "KEEP.TGA", 8);
    fixtures::put32(head, first + 32, 1 | 1 << 16);
    fixtures::put32(head, first + 36, 6 | 4 << 8);
    fixtures::put32(head, first + 80, 0x11223344);
    std::memcpy(&head[second], "HOLE.TGA", 8);
    const std::string archive = installation + "/PAK/texture03.pak";
    fixtures::write_file(archive, head);
    fs::resize_file(archive, archive_size);

    const std::string report = temp / "report";
    for (const char* start : {"the first start makes the copy", "the next start compares it"}) {
        SCOPED_TRACE(start);
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                const fixtures::ProgramResult result =
                    run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                                {"--stop-at-winmain", "--assets", installation, "--profile", temp / "profile",
                                 "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                                temp.path().string(), {}, {"DRAVEL_SHARED_STASH=1"});
                rusage usage{};
                ::getrusage(RUSAGE_CHILDREN, &usage);
                std::ofstream(report) << usage.ru_maxrss << '\n' << result.out;
                return result.status;
            },
            99);
        ASSERT_TRUE(end.exited);
        EXPECT_EQ(end.status, 0);
        std::ifstream lines(report);
        long peak_kilobytes = -1;
        lines >> peak_kilobytes;
        const std::string out((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
        EXPECT_GT(peak_kilobytes, 0);
        EXPECT_LT(peak_kilobytes, 300 * 1024) << "peak resident memory in KiB";
        EXPECT_NE(out.find("SHARED_STASH on\n"), std::string::npos) << out;
        EXPECT_NE(out.find("CLEAN_EXIT status=0\n"), std::string::npos) << out;
    }
    // The copy holds the game's archive and the button picture's entry (its index slot, header, texels).
    EXPECT_EQ(fs::file_size(temp / "profile/shared-stash-texture03.pak"),
              archive_size + 12 + 80 + 256 * 256 * 4);
}

// The texture pack and the dump are made from the configuration at start-up: the pack's summary line,
// the HD summary, and the dump's folder.
TEST_F(NativeProgram, StartMakesTheTexturePackAndDump) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    const std::string pack = temp / "pack";
    const std::string dump = temp / "dump/made";
    fs::create_directories(pack);
    std::ofstream(pack + "/0123456789abcdef.png") << "x";
    std::ofstream(pack + "/notes.txt") << "x";
    auto result =
        run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                    {"--stop-at-winmain", "--assets", installation, "--profile", temp / "profile",
                     "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                    temp.path().string(), {}, {"DRAVEL_TEXTURE_PACK=" + pack, "DRAVEL_TEXTURE_DUMP=" + dump});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(
        result.err.find("DRAVEL_TEXTURE_PACK dir=" + pack + " textures=1 ignored=1 cache_mb=128 upscale=0\n"),
        std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("HD_OPTIONS render_scale=1 texture_pack=" + pack +
                              " texture_upscale=0 texture_dump=" + dump + "\n"),
              std::string::npos)
        << result.out;
    EXPECT_TRUE(fs::is_directory(dump));
    EXPECT_NE(result.out.find("CLEAN_EXIT status=0\n"), std::string::npos) << result.out;
}

// Upscaling reads the installation's two texture archives into an index in the profile; the next start
// finds it there.
TEST_F(NativeProgram, UpscalingIndexesTheGameArchivesOnce) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    fixtures::write_fixture_texture_archives(installation);
    const std::string profile = temp / "profile";
    for (const char* state : {"read", "cached"}) {
        auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                                  {"--stop-at-winmain", "--assets", installation, "--profile", profile,
                                   "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                                  temp.path().string(), {}, {"DRAVEL_TEXTURE_UPSCALE=2"});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("DRAVEL_TEXTURE_PACK dir=- textures=0 ignored=0 cache_mb=128 upscale=2\n"),
                  std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find("DRAVEL_TEXTURE_UPSCALE scale=2 textures=" +
                                  std::to_string(fixtures::fixture_archive_picture_count()) +
                                  " index=" + std::string(state) + " indexed_ms="),
                  std::string::npos)
            << result.err;
        EXPECT_TRUE(fs::is_regular_file(profile + "/texture-upscale.index"));
    }
}

// In HD mode the menu pictures are loaded at start-up, with a line per picture and the summary.
TEST_F(NativeProgram, HdStartLoadsTheMenuPictures) {
    const std::string installation = temp / "installation";
    fixtures::write_fixture_installation(installation);
    fixtures::write_fixture_texture_archives(installation);
    std::ofstream(installation + "/Settings.cfg", std::ios::app) << "HD_WIDTH:1366\r\nHD_HEIGHT:768\r\n";
    const std::string pictures = temp / "pictures";
    fs::create_directories(pictures);
    std::vector<uint8_t> rgba(size_t(1366) * 768 * 4, 200);
    ASSERT_TRUE(texture_png_write(pictures + "/main-dravel.png", 1366, 768, rgba));
    std::ofstream(pictures + "/notes.png") << "x";
    auto result = run_program(DRAVEL_NATIVE_FIXTURE_PATH,
                              {"--stop-at-winmain", "--assets", installation, "--profile", temp / "profile",
                               "--game-module", DRAVEL_FIXTURE_GAME_MODULE_PATH},
                              temp.path().string(), {}, {"DRAVEL_MENU_BACKGROUNDS=" + pictures});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("MENU_BACKGROUNDS main-dravel.png: 1366x768 with alpha\n"), std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("MENU_BACKGROUNDS notes.png: not a known screen name, ignored\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("MENU_BACKGROUNDS dir=" + pictures + " images=1 wide=1 canvas=171\n"),
              std::string::npos)
        << result.out;
}

// Writes of run.log that fail after it opened, from the first line or a later one, and a failing
// close: exactly one line names the file and the reason, the lines before the failure are in the
// file whole, and every line still reaches standard output.
TEST(LogSink, AFailedWriteIsSaidOnceAndTheLogGoesOn) {
    TempFolder temp;
    const std::string path = temp / "run.log";
    const std::vector<std::string> lines = {"FIRST line=1", "SECOND line=2", "THIRD line=3", "FOURTH line=4"};
    struct Case {
        const char* label;
        rlim_t limit; // the file-size limit, as a full disk shows itself
        size_t kept;  // the lines in the file
        std::string reason;
    } cases[] = {
        {"from the first write", 0, 0, "File too large"},
        {"from a later write", 30, 2, "File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(path);
        // Standard output goes to a pipe, which no file-size limit reaches.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                ::signal(SIGXFSZ, SIG_IGN);
                ::dup2(out[1], STDOUT_FILENO);
                std::ostringstream problems;
                {
                    LogSink sink(path, problems);
                    const rlimit limit{c.limit, RLIM_INFINITY};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                    for (const std::string& line : lines)
                        sink(line);
                    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
                    ::setrlimit(RLIMIT_FSIZE, &none);
                }
                std::ofstream(temp / "problems") << problems.str();
                return 0;
            },
            1);
        ::close(out[1]);
        std::string written(4096, '\0');
        written.resize(size_t(std::max<ssize_t>(::read(out[0], written.data(), written.size()), 0)));
        ::close(out[0]);
        ASSERT_TRUE(end.exited && end.status == 0);
        std::string kept;
        for (size_t i = 0; i < c.kept; ++i)
            kept += lines[i] + "\n";
        EXPECT_EQ(read_file(path), kept);
        EXPECT_EQ(written, "FIRST line=1\nSECOND line=2\nTHIRD line=3\nFOURTH line=4\n");
        EXPECT_EQ(read_file(temp / "problems"),
                  "Cannot write " + path + " (" + c.reason + "); the log goes to standard output alone\n");
    }

    // A descriptor whose writes fail.
    std::ofstream{path};
    std::ostringstream problems;
    ::testing::internal::CaptureStdout();
    {
        LogSink sink(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path, problems);
        ASSERT_TRUE(sink.mirrored());
        sink("ONE");
        EXPECT_FALSE(sink.mirrored());
        EXPECT_EQ(sink.error(), "Bad file descriptor");
        sink("TWO");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ONE\nTWO\n");
    EXPECT_EQ(problems.str(),
              "Cannot write " + path + " (Bad file descriptor); the log goes to standard output alone\n");
}

TEST(LogSink, MirrorsWholeLinesInOrder) {
    TempFolder temp;
    std::string path = temp / "run.log";
    ::testing::internal::CaptureStdout();
    {
        LogSink sink(path);
        ASSERT_TRUE(sink.mirrored());
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < 200; ++i)
                    sink("LINE thread=" + std::to_string(t) + " n=" + std::to_string(i));
            });
        for (auto& writer : writers)
            writer.join();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(path), out);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("LINE thread=", 0), 0u) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}

TEST(LogSink, UnopenableFileLogsToStandardOutputAlone) {
    TempFolder temp;
    const std::string fifo = temp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directory(temp / "folder");
    struct Case {
        const char* label;
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing folder", "/nonexistent-folder/run.log", "No such file or directory"},
        {"folder", temp / "folder", "not a regular file"},
        // Opening a FIFO for writing would wait for a reader.
        {"FIFO", fifo, "not a regular file"},
    };
    for (const Case& c : cases) {
        std::ostringstream problems;
        ::testing::internal::CaptureStdout();
        LogSink sink(c.path, problems);
        sink("ONLY stdout=1");
        EXPECT_FALSE(sink.mirrored()) << c.label;
        EXPECT_EQ(sink.error(), c.error) << c.label;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ONLY stdout=1\n") << c.label;
        EXPECT_EQ(problems.str(),
                  "Cannot write " + c.path + " (" + c.error + "); the log goes to standard output alone\n")
            << c.label;
    }
    LogSink none;
    EXPECT_EQ(none.error(), "");
}

} // namespace
} // namespace dravel
