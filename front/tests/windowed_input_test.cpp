// Real input into the game's window: the waiting fixture game runs in the windowed start under a
// display of its own, xdotool clicks into its window and types a key once the window is shown, and
// the window procedure's record shows the click at the clicked place and the key with its
// character. The window carries the class icon, read back from the display server.
#include "fixtures/resource_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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
    ASSERT_EQ(run_command(shell_word(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation)).status, 0);
    // The game waits in its message loop until both have come; xdotool waits for the window, and xprop
    // reads its icon. A window found just as it went away is looked for again; when the input cannot
    // be sent the game, which would wait for it for ever, is ended, and the test fails with what it saw.
    const std::string script =
        shell_word(DRAVEL_NATIVE_FIXTURE) + " --assets " + shell_word(installation) + " --profile " +
        shell_word(profile) + " --game-module " + shell_word(DRAVEL_FIXTURE_GAME_MODULE_WAIT_INPUT) + " >" +
        shell_word(folder / "out.txt") + " 2>&1 & game=$!; id=; for try in 1 2 3; do " +
        "id=$(timeout 60 xdotool search --sync --onlyvisible --name " +
        shell_word(fixtures::window_title_text) +
        " | head -1); [ -n \"$id\" ] && xprop -id \"$id\" -f _NET_WM_ICON 32c '=$0+' _NET_WM_ICON >" +
        shell_word(folder / "icon.txt") + " && break; id=; done; if [ -n \"$id\" ] && " +
        "xdotool mousemove --sync 300 200 click 1 && xdotool key a; then wait $game; else " +
        "echo 'the click and the key could not be sent'; kill $game; wait $game; fi";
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

    // The window's icon is the class icon: the 32 x 32 image of group 101, as ARGB words.
    std::string icon = fixtures::read_file((folder / "icon.txt").string());
    const size_t equals = icon.find('=');
    ASSERT_NE(equals, std::string::npos) << icon << outcome.output;
    std::vector<uint32_t> words;
    for (size_t at = equals + 1; at < icon.size();) {
        size_t used = 0;
        words.push_back(uint32_t(std::stoul(icon.substr(at), &used)));
        at += used;
        while (at < icon.size() && (icon[at] == ',' || icon[at] == ' ' || icon[at] == '\n'))
            ++at;
    }
    const fixtures::IconPicture picture = fixtures::fixture_icon_picture(32, 32);
    std::vector<uint32_t> expected = {32, 32};
    for (size_t i = 0; i < picture.rgba.size(); i += 4)
        expected.push_back(uint32_t(picture.rgba[i + 3]) << 24 | uint32_t(picture.rgba[i]) << 16 |
                           uint32_t(picture.rgba[i + 1]) << 8 | picture.rgba[i + 2]);
    ASSERT_GE(words.size(), expected.size()) << icon;
    EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + long(expected.size())), expected);
}

} // namespace
} // namespace dravel
