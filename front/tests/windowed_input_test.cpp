// Real input into the game's window: the waiting fixture game runs in the windowed start under a
// display of its own, xdotool clicks into its window and types a key once the window is shown, and
// the window procedure's record shows the click at the clicked place and the key with its
// character.
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::run_command;
using fixtures::shell_word;

TEST(WindowedInput, AClickAndAKeyReachTheWindowProcedure) {
    ASSERT_EQ(run_command("command -v xdotool").status, 0)
        << "xdotool (scripts/packages.txt) is not installed";
    fixtures::TemporaryFolder folder{"dravel-windowed-input"};
    const fs::path installation = folder / "Dravel Amber", profile = folder / "profile";
    ASSERT_EQ(run_command(std::string(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation)).status, 0);
    // The game waits in its message loop until both have come; xdotool waits for the window.
    const std::string script =
        std::string(DRAVEL_NATIVE_FIXTURE) + " --assets " + shell_word(installation) + " --profile " +
        shell_word(profile) + " --game-module " + DRAVEL_FIXTURE_GAME_MODULE_WAIT_INPUT + " >" +
        shell_word(folder / "out.txt") + " 2>&1 & game=$!; " + "xdotool search --sync --onlyvisible --name " +
        shell_word(fixtures::window_title_text) +
        " >/dev/null && xdotool mousemove --sync 300 200 click 1 && xdotool key a; wait $game";
    const auto outcome = run_command("bash -c " + shell_word(script));
    const std::string out = fixtures::read_file((folder / "out.txt").string());
    EXPECT_EQ(outcome.status, int(fixtures::windowed_exit_code)) << outcome.output << out;
    std::string seen = fixtures::read_file((profile / fixtures::window_log_text).string());
    std::erase(seen, '\r');
    EXPECT_NE(seen.find("SHOWWINDOW 1\n"
                        "LBUTTONDOWN 300,200 keys=1\n"
                        "KEYDOWN 0x00000041\n"
                        "CHAR 97\n"
                        "CLOSE\n"
                        "DESTROY\n"
                        "NCDESTROY\n"),
              std::string::npos)
        << seen << out;
}

} // namespace
} // namespace dravel
