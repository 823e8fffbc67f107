// The command line, the folder checks and the run-end lines of dravel-native, run as a user would.
#include "fixtures/test_support.h"
#include "runtime/front/log_sink.h"
#include "runtime/front/run_options.h"

#include <gtest/gtest.h>

#include <filesystem>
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

// Each case goes through the parser alone. A refused one must leave exactly the listed message, an
// accepted one must leave no message and match every field of the expected options.
TEST(RunOptions, ParsesAsTheLastOccurrenceSays) {
    struct Case {
        const char* label;
        std::vector<const char*> arguments;
        bool accepted;
        std::string error; // written when refused
        RunOptions expected;
    };
    // Takes all four option fields, so each accepted case states the ones that must keep their
    // defaults as well as the ones it sets.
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
        {"nothing", {}, false, std::string(usage_line) + "\n", {}},
    };
    for (const auto& c : cases) {
        // The parser is handed a full argument vector, program name first, so a case with no
        // arguments still arrives with a count of 1.
        std::vector<const char*> argv{"dravel-native"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // A new stream for each case lets the text be compared whole, without messages left by
        // earlier cases.
        std::ostringstream errors;
        auto parsed = parse_run_options(int(argv.size()), argv.data(), errors);
        // A wrong verdict ends the test here, because the message and field checks below only make
        // sense once the verdict is right.
        ASSERT_EQ(parsed.has_value(), c.accepted) << c.label;
        EXPECT_EQ(errors.str(), c.error) << c.label;
        // Refused cases carry default options as a filler, and there is no parsed value to compare
        // them with.
        if (!parsed) continue;
        EXPECT_EQ(parsed->assets, c.expected.assets) << c.label;
        EXPECT_EQ(parsed->profile, c.expected.profile) << c.label;
        EXPECT_EQ(parsed->hle_trace, c.expected.hle_trace) << c.label;
        EXPECT_EQ(parsed->stop_at_winmain, c.expected.stop_at_winmain) << c.label;
    }
}

class NativeProgram : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers of game and home build their paths from it, and
    // members are initialised in declaration order.
    TempFolder temp;
    std::string game = temp / "game";
    std::string home = temp / "home";
    // The installation folder exists but stays empty, so a start that passes the folder checks
    // fails later, at loading the game. Other folders the tests name, such as the profile, are
    // left for the program to create.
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

// Status 2 marks a command line or folder choice that is refused, status 1 a start that was
// accepted and then failed, as with the missing installation.
TEST_F(NativeProgram, CommandLineStatuses) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        int status;
        std::string err_prefix;
    };
    // A sibling of the installation, neither inside it nor around it. It passes the profile
    // checks, so the evidence case and the missing installation case reach the check they are
    // about.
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
        {"installation missing",
         {"--stop-at-winmain", "--assets", temp / "nowhere", "--profile", profile},
         1,
         "STRICT_FAILURE "},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.label << ": " << result.err;
        // Only the beginning is compared, since the text after STRICT_FAILURE is not pinned here.
        // Taking the substring from position 0 is valid even when the output is shorter than the
        // prefix; the comparison then simply fails.
        EXPECT_EQ(result.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.label << ": " << result.err;
    }
    // Refusals come before anything is created.
    EXPECT_FALSE(fs::exists(game + "/save"));
    EXPECT_FALSE(fs::exists(game + "/evidence"));
}

// The windowed start runs the guest beside the window host's loop: the run's lines come from the
// guest thread, the host's teardown line after them, and a host that never needed video touches no
// display. "--stop-at-winmain" as an option's value does not choose the strict start.
TEST_F(NativeProgram, WindowedStartRunsTheGuestBesideTheHostLoop) {
    // The second start has a relative profile whose name looks like an option. Both must give the
    // same output, which shows that the name was consumed as a value.
    const std::vector<std::vector<std::string>> starts = {
        {"--assets", game, "--profile", temp / "profile"},
        {"--assets", game, "--profile", "--stop-at-winmain"},
    };
    for (const auto& arguments : starts) {
        // Running from the temporary folder makes the relative profile land there, where the
        // directory check after the loop looks for it.
        auto result = run(arguments, temp.path().string());
        EXPECT_EQ(result.status, 1) << result.err;
        // Searching backwards from position 0 can only match at the start, so a result of 0 means
        // the output begins with this text. The failure comes from the empty installation folder.
        EXPECT_EQ(result.out.rfind("RUN_FAILURE Cannot read PE image: ", 0), 0u) << result.out;
        // Compared whole: the failure line belongs on standard output here, and standard error
        // holds nothing but the teardown line, with all its counts at zero.
        EXPECT_EQ(result.err,
                  "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=0\n");
    }
    EXPECT_TRUE(fs::is_directory(temp / "--stop-at-winmain"));
    // A failure before the run's guarded region leaves run_guest on the guest thread.
    auto missing = run({"--assets", temp / "nowhere", "--profile", temp / "profile"});
    EXPECT_EQ(missing.status, 1);
    // Unlike the runs above, this failure is reported on standard error.
    EXPECT_EQ(missing.err.rfind("RUN_FAILURE ", 0), 0u) << missing.err;
    // The leading newline requires the teardown to start a line of its own after the failure line,
    // which the previous check placed first.
    EXPECT_NE(missing.err.find("\nSDL_TEARDOWN "), std::string::npos) << missing.err;
}

// Neither evidence nor nested exists beforehand, so reading run.log at the end also shows that the
// whole evidence path was created.
TEST_F(NativeProgram, StrictRunEndsWithItsFailureLine) {
    auto result = run({"--stop-at-winmain", "--assets", game, "--profile", "profile", "--evidence",
                       temp / "evidence/nested"},
                      temp.path().string());
    EXPECT_EQ(result.status, 1) << result.err;
    // With the installation folder present, the strict failure goes to standard output, whereas
    // the missing installation in CommandLineStatuses reports it on standard error.
    EXPECT_EQ(result.out.rfind("STRICT_FAILURE ", 0), 0u) << result.out;
    // A relative profile is made relative to the working directory.
    EXPECT_TRUE(fs::is_directory(temp / "profile"));
    // run.log mirrors the log from its first line on.
    EXPECT_EQ(read_file(temp / "evidence/nested/run.log"), result.out);
}

TEST_F(NativeProgram, DefaultProfileIsThePreferenceFolder) {
    // Without a profile option the program picks the folder itself, and the environment set by
    // run() puts it under home.
    auto result = run({"--stop-at-winmain", "--assets", game});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(fs::is_directory(home + "/Dravel Native/Dravel Amber"));
}

TEST(LogSink, MirrorsWholeLinesInOrder) {
    // Declared outside the inner block so that the folder outlives the sink and run.log can still
    // be read after the sink is gone.
    TempFolder temp;
    std::string path = temp / "run.log";
    ::testing::internal::CaptureStdout();
    {
        // The block ends the sink's life before the file and the captured output are compared, so
        // nothing is still being written at that point.
        LogSink sink(path);
        ASSERT_TRUE(sink.mirrored());
        std::vector<std::thread> writers;
        // Four threads write 200 lines each, giving the 800 counted at the end. Each lambda copies
        // t, because the loop goes on changing it, but refers to the one shared sink.
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < 200; ++i)
                    sink("LINE thread=" + std::to_string(t) + " n=" + std::to_string(i));
            });
        // All writers must be joined inside the block: they hold a reference to the sink, and
        // destroying a joinable std::thread terminates the program.
        for (auto& writer : writers)
            writer.join();
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // The order in which threads interleave differs from run to run, so the file is compared with
    // the captured output and not with a fixed text. Equality means both received the lines in the
    // same order.
    EXPECT_EQ(read_file(path), out);
    std::istringstream lines(out);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // A line broken in two would leave a piece without this prefix, while two lines run
        // together or one lost would lower the count below 800.
        EXPECT_EQ(line.rfind("LINE thread=", 0), 0u) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}

TEST(LogSink, UnopenableFileLogsToStandardOutputAlone) {
    ::testing::internal::CaptureStdout();
    // The file's folder does not exist, so opening fails. Construction must still succeed, and the
    // sink must report that it has no mirror.
    LogSink sink("/nonexistent-folder/run.log");
    sink("ONLY stdout=1");
    EXPECT_FALSE(sink.mirrored());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ONLY stdout=1\n");
}

} // namespace
} // namespace dravel
