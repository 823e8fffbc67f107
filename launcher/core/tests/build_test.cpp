/*
 * Tests the way from the build tool's output to a started game. The first tests feed text straight
 * to the line parser; the next run a fixture tool through the shell with build_command and
 * build_thread_main; the last go through start_build and start_game as Play does. Tool lays out a
 * scratch source root and profile, and Play adds a verified copy of the fixture installation with
 * the state that saving needs. Tests that use start_build must join its thread before they read
 * the result, except where no thread may have been started.
 */
#include "launcher/core/build.h"

#include "launcher/core/tests/launcher_fixture.h"
#include "launcher/core/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace dravel::launcher {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;

// Each row starts from a fresh BuildState and gives its lines in order, so a row with two lines
// shows what the second keeps of the first: "PROGRESS 7" after "PROGRESS 4 10" changes the done
// count to 7 and leaves the total at 10.
TEST(BuildProtocol, LinesOfTheTool) {
    struct Row {
        const char* label;
        std::vector<std::string> lines;
        std::string step, error, module;
        int done, total;
    } rows[] = {
        {"a step", {"STEP 2 translating the code\n"}, "translating the code", "", "", 0, 0},
        {"a step without text", {"STEP 3\n"}, "STEP 3", "", "", 0, 0},
        {"progress", {"PROGRESS 4 10\n"}, "", "", "", 4, 10},
        {"progress with one number", {"PROGRESS 4 10\n", "PROGRESS 7\n"}, "", "", "", 7, 10},
        {"progress without numbers", {"PROGRESS 4 10\n", "PROGRESS x y\n"}, "", "", "", 4, 10},
        {"errors gather", {"ERROR one\n", "ERROR two\n"}, "", "one\ntwo\n", "", 0, 0},
        {"done loses trailing spaces", {"DONE /m/game.so   \r\n"}, "", "", "/m/game.so", 0, 0},
        {"leading spaces do not matter", {"   STEP 1 go\n"}, "go", "", "", 0, 0},
        {"lower case is ignored", {"step 1 go\n", "done /x\n"}, "", "", "", 0, 0},
        {"a prefix includes its space", {"DONE\n", "ERRORS x\n"}, "", "", "", 0, 0},
    };
    for (const Row& row : rows) {
        BuildState build;
        for (const std::string& line : row.lines)
            handle_build_line(build, line);
        EXPECT_EQ(build.step, row.step) << row.label;
        EXPECT_EQ(build.error, row.error) << row.label;
        EXPECT_EQ(build.module_path, row.module) << row.label;
        EXPECT_EQ(build.done_count, row.done) << row.label;
        EXPECT_EQ(build.total_count, row.total) << row.label;
    }
}

// The output as the reads cut it, in pieces of the read buffer's size: each line counts whole.
TEST(BuildProtocol, LongLinesStayOneLine) {
    // With 20000 characters in the path, the DONE line spans three pieces of 8191 bytes; the ERROR
    // line with its 30000 spans four.
    const std::string path = "/m/" + std::string(20000, 'p') + ".so";
    const std::string reason(30000, 'r');
    // The two oversized lines are over the limit by their keyword alone: "DONE " adds 5 bytes to a
    // text of exactly the limit, and "ERROR " adds 6. The refusal is gathered as error text, and
    // the DONE line beside it must still count.
    const std::string refused = "the build tool printed a line longer than " +
                                std::to_string(longest_build_line) + " bytes, which was ignored\n";
    struct Row {
        const char* label;
        std::string output;
        std::string error, module;
    } rows[] = {
        {"a long DONE line", "STEP 1 x\nDONE " + path + "\n", "", path},
        {"a long ERROR line", "ERROR " + reason + "\r\nERROR short\n", reason + "\nshort\n", ""},
        {"the last line without a line feed", "ERROR a\nDONE " + path, "a\n", path},
        {"a line over the limit is refused whole",
         "DONE " + std::string(longest_build_line, 'd') + "\nDONE /m/game.so\n", refused, "/m/game.so"},
        {"also at the end", "DONE /m/game.so\nERROR " + std::string(longest_build_line, 'e'), refused,
         "/m/game.so"},
    };
    for (const Row& row : rows) {
        // Pieces of one byte also separate the "\r" from the "\n" of a line end, and split each
        // keyword.
        for (size_t piece : {size_t(8191), size_t(1), size_t(1) << 21}) {
            SCOPED_TRACE(std::string(row.label) + ", pieces of " + std::to_string(piece));
            BuildState build;
            BuildLines lines;
            for (size_t at = 0; at < row.output.size(); at += piece)
                lines.feed(build, std::string_view(row.output).substr(at, piece));
            // Three of the rows end without a line feed or rely on what is left over, so their
            // last line is handled only here.
            lines.finish(build);
            EXPECT_EQ(build.error, row.error);
            EXPECT_EQ(build.module_path, row.module);
        }
    }
}

// A source root with the fixture build tool and a recipe naming the variant it plays.
struct Tool {
    // The paths below are built from this folder, so it is declared first and outlives them.
    fixtures::TemporaryFolder root{"dravel-launcher"};
    LauncherPaths paths;

    explicit Tool(const std::string& variant) {
        const fs::path source = root / "source";
        fs::create_directories(source / "tools" / "launcher");
        // The tool goes to the place under the source root where build_command looks for it, so
        // the tests run the same command line as the launcher.
        fs::copy_file(FIXTURE_BUILD_TOOL, source / "tools" / "launcher" / "build_game.py");
        // The temporary stream closes at the end of this statement, so the recipe is complete on
        // disk before any tool reads it. It is plain JSON despite its name.
        std::ofstream(source / "recipe.json.gz")
            << "{\"variant\": \"" << variant << "\", \"module\": \"" << FIXTURE_MODULE << "\"}";
        paths.source_root = source.string();
        paths.interpreter = PYTHON3;
        paths.profile_directory = (root / "Dravel Native" / "Dravel Amber").string();
        paths.module_directory = module_directory(paths.profile_directory);
        paths.settings_file = join_path(paths.profile_directory, "Settings.cfg");
        // The leading space is needed because the options are appended to the command as they are.
        paths.compiler_options = " --cc 'cc'";
        // This folder is never created, so saving leaves MENU_BACKGROUNDS untouched in these
        // tests.
        paths.menu_backgrounds = (root / "no-backgrounds").string();
    }
};

// Runs the build on the calling thread, so the result can be read at once without a join. The
// running flag is set first so that the tests can see the build clear it.
void run(BuildState& build, const std::string& command) {
    build.running = true;
    build_thread_main(build, command);
}

// A build fails by its exit status or by a missing DONE line, not by printed errors:
// "errors_and_done" succeeds with error text, while "no_done" fails with status 0. The number in
// the message is the raw wait status, with the exit code in the high byte: 768 is 3 x 256, so exit
// code 3. A module path already reported stays set even when the tool fails afterwards.
TEST(BuildRunner, StatusOfEachKindOfBuild) {
    struct Row {
        const char* variant;
        bool failed;
        std::string error;
        bool module;
    } rows[] = {
        {"success", false, "", true},
        {"errors_and_done", false, "a warning the launcher never shows\n", true},
        {"error", true, "the recipe does not match this installation\nnothing was built\n", false},
        {"fail_after_done", true, "the build stopped (status 768)", true},
        {"no_done", true, "the build stopped (status 0)", false},
        {"long_line", false, "", true},
    };
    for (const Row& row : rows) {
        Tool tool(row.variant);
        BuildState build;
        run(build, build_command(tool.paths, FIXTURE_INSTALLATION));
        EXPECT_TRUE(build.done) << row.variant;
        EXPECT_FALSE(build.running) << row.variant;
        EXPECT_EQ(build.failed, row.failed) << row.variant;
        EXPECT_EQ(build.error, row.error) << row.variant;
        EXPECT_EQ(!build.module_path.empty(), row.module) << row.variant;
        // The counts show how far each variant got before it ended: 1 of 3 for "error", 2 for
        // "no_done", and all 3 for the others.
        EXPECT_EQ(build.done_count, row.variant == std::string("error")     ? 1
                                    : row.variant == std::string("no_done") ? 2
                                                                            : 3);
        EXPECT_EQ(build.total_count, 3);
        if (row.module) {
            EXPECT_TRUE(fs::exists(build.module_path)) << row.variant;
        }
    }
    BuildState build;
    run(build, "/nonexistent/interpreter -B x");
    EXPECT_TRUE(build.failed);
    // 32512 is 127 x 256, and 127 is the shell's exit code for a command it cannot find.
    EXPECT_EQ(build.error, "the build stopped (status 32512)") << "the shell starts, the command does not";
}

// Folder names that mean something to a shell reach the tool as one argument each, unchanged.
TEST(BuildRunner, AnyFolderNameIsOneArgument) {
    for (const std::string& name :
         {std::string("it's \"quoted\""), std::string("spaces  and\ttabs"), std::string("$HOME and ${PATH}"),
          std::string("`touch pwned` $(id)"), std::string("new\nline"), std::string("'; rm -rf / #")}) {
        Tool tool("arguments");
        const fs::path folder = tool.root / name;
        // The last name contains a '/', so it makes two nested folders, "'; rm -rf " and " #";
        // create_directories makes both.
        fs::create_directories(folder);
        tool.paths.module_directory = (tool.root / ("out " + name)).string();
        // The option text goes into the command unquoted, so its value has to be quoted here to
        // arrive as one argument with $X and the backquotes intact.
        tool.paths.compiler_options = " --cc " + shell_quote("clang $X `y`");
        BuildState build;
        run(build, build_command(tool.paths, folder.string()));
        // A failed build may have left no arguments file, so the test stops here with the tool's
        // error instead of comparing an empty text.
        ASSERT_FALSE(build.failed) << build.error;
        const std::string arguments = read_file(tool.paths.module_directory + "/arguments.json");
        // Escapes only the quote, line feed and tab, which is enough for these names. A new name
        // with a backslash or another control character would need its own case.
        auto json = [](const std::string& text) {
            std::string out = "\"";
            for (char c : text)
                out += c == '"'    ? std::string("\\\"")
                       : c == '\n' ? std::string("\\n")
                       : c == '\t' ? std::string("\\t")
                                   : std::string(1, c);
            return out + "\"";
        };
        EXPECT_EQ(arguments, "[\"--assets\", " + json(folder.string()) + ", \"--recipe\", " +
                                 json(tool.paths.source_root + "/recipe.json.gz") + ", \"--out\", " +
                                 json(tool.paths.module_directory) + ", \"--cc\", \"clang $X `y`\"]")
            << name;
        EXPECT_FALSE(fs::exists(tool.root / "pwned"));
    }
}

// A launcher whose profile and game folder live in the tool's scratch folder.
struct Play {
    Tool tool{"success"};
    std::string verification;
    std::string status;
    LauncherState state;
    OptionValues values;
    // The context holds references to the members above, so a test that changes state or values
    // changes what the next save writes. A copied Play would still refer to the members of the
    // first one.
    SaveContext context{
        tool.paths.profile_directory, state, tool.paths.settings_file, verification, status, values,
        tool.paths.menu_backgrounds};
    BuildState build;

    Play() {
        state.game_folder = copy_installation(tool.root / "game").string();
        // The check needs the folder set on the line before. Its result must be empty for a save
        // to create the settings file.
        verification = verify_game_folder(state.game_folder);
        SettingsFile none;
        values = load_option_values(none, state);
        // Original size without fit, and a window instead of full screen: the start tests below
        // expect exactly these choices in the arguments and the environment.
        values.size = {0, 0, false};
        state.fullscreen = false;
    }
};

TEST(BuildRunner, TheFolderOfPlayIsTheOneThatStarts) {
    Play play;
    ASSERT_EQ(play.verification, "");
    // Kept as a copy, because the state's own folder is overwritten while the build runs.
    const std::string built = play.state.game_folder;
    start_build(play.build, play.context, play.tool.paths);
    play.state.game_folder = "/a/folder/typed/while/building"; // the user types on while the tool runs
    play.build.thread.join();
    EXPECT_FALSE(play.build.failed) << play.build.error;
    EXPECT_EQ(play.build.folder, built);
    const std::vector<std::string> arguments =
        game_arguments(play.tool.paths, play.state, play.build.folder, play.build.module_path);
    // In a window the arguments are the program, --profile, the profile, --windowed and then the
    // folder, which puts it at index 4.
    EXPECT_EQ(arguments[4], built);
    EXPECT_TRUE(fs::exists(play.tool.paths.settings_file)) << "Play saves the settings first";
}

// Play while the profile is held: by a game that runs from it, or by another launcher's build. No tool
// runs (the module it would write stays as it was) and the build ends at once, its error saying why;
// once the holder lets go, Play builds.
TEST(BuildRunner, PlayWaitsForNoHolderOfTheProfile) {
    struct Row {
        const char* label;
        bool build; // the holder is a build, else a game
        std::string error;
    } rows[] = {
        {"a game runs", false, "the game is running from this profile: close the game, then press Play"},
        {"another launcher builds", true,
         "another launcher is building the game for this profile: press Play once it has ended"},
    };
    for (const Row& row : rows) {
        Play play;
        fs::create_directories(play.tool.paths.profile_directory);
        ProfileHold holder;
        // The holder takes the profile before Play does, and the assertion makes sure that it
        // really has it; otherwise the refusal below would prove nothing.
        ASSERT_EQ(row.build ? holder.hold_for_build(play.tool.paths.profile_directory)
                            : holder.hold_for_game(play.tool.paths.profile_directory),
                  ProfileHold::Outcome::held)
            << row.label;
        start_build(play.build, play.context, play.tool.paths);
        EXPECT_FALSE(play.build.thread.joinable()) << row.label << ": a tool was started";
        EXPECT_TRUE(play.build.done && play.build.failed && !play.build.running) << row.label;
        EXPECT_EQ(play.build.error, row.error) << row.label;
        // is_empty throws for a missing folder, so this also requires that the module folder
        // exists after a refused start.
        EXPECT_TRUE(fs::is_empty(play.tool.paths.module_directory)) << row.label;
        holder.release();
        // The same BuildState is used again, so this also shows that a new start clears the
        // failure left by the refused one.
        start_build(play.build, play.context, play.tool.paths);
        play.build.thread.join();
        EXPECT_FALSE(play.build.failed) << row.label << ": " << play.build.error;
    }
}

// Play without a window: the check, the fixture build, and the start program running the fixture runtime's
// strict start.
TEST(BuildRunner, PlayRunsTheGameToItsStrictStart) {
    Play play;
    ASSERT_EQ(play.verification, "");
    start_build(play.build, play.context, play.tool.paths);
    // The join comes before the fork below, so the tool's thread has ended and the build result is
    // final when the child copies it.
    play.build.thread.join();
    ASSERT_FALSE(play.build.failed) << play.build.error;
    ASSERT_TRUE(play.build.done);

    // The start program beside a dravel-native that runs the fixture runtime's strict start.
    const fs::path bin = play.tool.root / "bin";
    fs::create_directories(bin);
    fs::copy_file(START_PROGRAM, bin / "dravel-amber");
    // The script prints the two variables it was given, then becomes the fixture runtime with the
    // arguments passed on unchanged.
    std::ofstream(bin / "dravel-native")
        << "#!/bin/sh\necho \"HD_AUTO=$DRAVEL_HD_AUTO FULLSCREEN=$DRAVEL_FULLSCREEN\"\n"
        << "exec '" << FIXTURE_NATIVE << "' --stop-at-winmain \"$@\"\n";
    // A file written through a stream has no execute permission, and the start program could not
    // run it.
    fs::permissions(bin / "dravel-native", fs::perms::owner_all);
    play.tool.paths.start_program = (bin / "dravel-amber").string();
    const std::string output = (play.tool.root / "game.out").string();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Both output streams go to one file, so the log shown on a failure holds the messages of
        // every program in the chain.
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::_exit(start_game(play.tool.paths, play.state, play.values.size, play.build.folder,
                           play.build.module_path));
    }
    // A child ended by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string log = read_file(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    // The values come from Play's choices: no fit gives HD_AUTO=0, and the window gives
    // FULLSCREEN=0.
    EXPECT_NE(log.find("HD_AUTO=0 FULLSCREEN=0"), std::string::npos) << log;
    EXPECT_NE(log.find("CLEAN_EXIT status=0"), std::string::npos) << log;
}

// DRAVEL_PROFILE names the launcher's profile, and to the runtime it names the profiler's report: the
// start program gets the profile as its option alone, so that the game starts without the profiler.
TEST(BuildRunner, TheStartProgramGetsTheProfileAsAnOptionAndNotTheVariable) {
    fixtures::TemporaryFolder folder("dravel-start");
    const fs::path program = folder / "start-program", seen = folder / "seen";
    // ${DRAVEL_PROFILE-unset} prints "unset" only when the variable does not exist; one set to an
    // empty text would print nothing. The second variable shows that the rest of the environment
    // is passed on.
    std::ofstream(program) << "#!/bin/sh\necho \"PROFILE=${DRAVEL_PROFILE-unset} OTHER=$DRAVEL_OTHER $*\" > '"
                           << seen.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    LauncherPaths paths;
    paths.start_program = program.string();
    paths.profile_directory = (folder / "profile").string();
    LauncherState state;
    state.fullscreen = false;
    // The variables are set in the child, so the environment of the test program and its later
    // tests stays as it was.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            ::setenv("DRAVEL_PROFILE", paths.profile_directory.c_str(), 1);
            ::setenv("DRAVEL_OTHER", "kept", 1);
            return start_game(paths, state, {1920, 1080, false}, "/g", "/m.so");
        },
        90);
    ASSERT_TRUE(end.exited && end.status == 0) << end.status << " " << end.signal;
    // The script writes its arguments separated by single spaces. The screen size given above does
    // not appear among them, and the module follows the "--" that ends the start program's own
    // options.
    EXPECT_EQ(read_file(seen.string()), "PROFILE=unset OTHER=kept --profile " + paths.profile_directory +
                                            " --windowed /g -- --game-module /m.so\n");
}

TEST(BuildRunner, AStartProgramThatCannotRun) {
    LauncherPaths paths;
    paths.start_program = "/nonexistent/dravel-amber";
    LauncherState state;
    // Called directly in the test process, since a program that cannot be started must make
    // start_game return 1. Capturing has to begin before the call, or the message would go to the
    // real error stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(start_game(paths, state, {1920, 1080, false}, "/g", "/m.so"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "dravel-launcher: cannot start dravel-amber: No such file or directory\n");
}

} // namespace
} // namespace dravel::launcher
