// The launcher program as a user drives it, under a display of its own: xdotool clicks Play in its
// window, the fixture build tool runs, and the start program starts the fixture runtime's windowed
// start; SDL's quit on SIGTERM during a build waits for the tool.
#include "fixtures/test_support.h"
#include "launcher/core/tests/launcher_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace dravel::launcher {
namespace {

namespace fs = std::filesystem;

class LauncherProgram : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root / "home");
        fs::create_directories(root / "source" / "tools" / "launcher");
        fs::copy_file(FIXTURE_BUILD_TOOL, root / "source" / "tools" / "launcher" / "build_game.py");
        // The start program beside a dravel-native that is the fixture runtime.
        fs::create_directories(root / "bin");
        fs::copy_file(START_PROGRAM, root / "bin" / "dravel-amber");
        fs::create_symlink(FIXTURE_NATIVE, root / "bin" / "dravel-native");
    }
    void recipe(const std::string& variant) {
        std::ofstream(root / "source" / "recipe.json.gz")
            << "{\"variant\": \"" << variant << "\", \"module\": \"" << FIXTURE_MODULE << "\"}";
    }
    // Starts the launcher with its output in files; the process id.
    pid_t launch() {
        const pid_t child = fork();
        if (child == 0) {
            setenv("HOME", (root / "home").c_str(), 1);
            setenv("DRAVEL_PROFILE", (root / "profile").c_str(), 1);
            setenv("DRAVEL_AMBER_DIR", FIXTURE_INSTALLATION, 1);
            setenv("DRAVEL_LAUNCHER_ROOT", (root / "source").c_str(), 1);
            setenv("DRAVEL_LAUNCHER_PYTHON", PYTHON3, 1);
            setenv("DRAVEL_LAUNCHER_GAME", (root / "bin" / "dravel-amber").c_str(), 1);
            setenv("DRAVEL_LAUNCHER_CC", "cc", 1);
            freopen((root / "out.txt").c_str(), "w", stdout);
            freopen((root / "err.txt").c_str(), "w", stderr);
            execl(LAUNCHER_FIXTURE, LAUNCHER_FIXTURE, static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    }
    // Clicks Play until the launcher has taken the click, which it shows by saving its files, or has
    // ended. A click that comes while the window starts can be lost: SDL makes the window anew for its
    // OpenGL renderer (a click on the first one goes nowhere, or xdotool finds it gone), and it drops a
    // click that it reads together with the window's focus.
    void press_play(pid_t child) {
        auto running = [child] {
            siginfo_t ended{};
            return waitid(P_PID, id_t(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
        };
        while (!fs::exists(root / "profile" / "launcher.cfg") && running())
            fixtures::run_command("xdotool search --sync --onlyvisible --name '^Dravel Native$' mousemove "
                                  "--window %1 116 552 click 1");
    }
    int wait_for(pid_t child) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0)
            if (errno != EINTR) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fixtures::TemporaryFolder root{"dravel-launcher-program"};
};

TEST_F(LauncherProgram, PlayBuildsAndStartsTheGame) {
    recipe("success");
    const pid_t child = launch();
    press_play(child);
    EXPECT_EQ(wait_for(child), 7);
    const std::string out = fixtures::read_file((root / "out.txt").string());
    EXPECT_NE(out.find("PROCESS_EXIT code=7"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(root / "profile" / "Settings.cfg")) << "saved at Play";
}

TEST_F(LauncherProgram, QuitDuringABuildWaitsForTheTool) {
    recipe("gated");
    const pid_t child = launch();
    press_play(child);
    // The tool tells that it waits; no sleep: the waiting file is looked for until it is there.
    const fs::path waiting = root / "game-module" / "waiting";
    while (!fs::exists(waiting))
        sched_yield();
    kill(child, SIGTERM);
    // The launcher cannot end while the tool runs: it waits for it. The tool then fails, so that the
    // outcome does not hang on whether the launcher saw the quit before the tool ended (a success seen
    // in the same frame would start the game; the in-process test shows a success after the quit).
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    std::ofstream(root / "game-module" / "go") << "fail";
    EXPECT_EQ(wait_for(child), 0);
    EXPECT_EQ(fixtures::read_file((root / "out.txt").string()).find("PROCESS_EXIT"), std::string::npos);
}

} // namespace
} // namespace dravel::launcher
