// The windowed start of the fixture build, run as a user would: the window host's loop on the main
// thread, the game on its guest thread through WinMain to ExitProcess, and the host's teardown.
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

std::string last_line(const std::string& text) {
    const size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t start = text.rfind('\n', end ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

class WindowedStart : public ::testing::Test {
  protected:
    // The runs' standard error is compared whole: no worker pool, whose line depends on the host.
    const fixtures::ScopedVariable no_pool{"DRAVEL_SKELDA_THREADS", "0"};
    void SetUp() override {
        auto installed = run_command(std::string(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    fixtures::ProgramResult run(const std::vector<std::string>& environment = {}) {
        return fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                                     {"--assets", installation.string(), "--profile",
                                      (folder / "profile").string(), "--game-module",
                                      DRAVEL_FIXTURE_GAME_MODULE},
                                     folder.path().string(), {}, environment);
    }
    fixtures::TemporaryFolder folder{"dravel-windowed"};
    fs::path installation = folder / "Dravel Amber";
};

// The same run with and without a display: nothing in it needs the video system, so the host never
// starts it, and a missing display costs the run nothing.
TEST_F(WindowedStart, RunsWinMainToExitProcessBesideTheHostLoop) {
    for (const auto& environment :
         {std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY="}}) {
        SCOPED_TRACE(environment.empty() ? "as given" : "without a display");
        const auto result = run(environment);
        EXPECT_NE(result.out.find("DLL_ATTACH_COMPLETE module=dravel.exe\n"
                                  "CRT_ENTRY pc=0084d964\n"
                                  "WINMAIN_CONTINUE strict_imports=enabled\n"),
                  std::string::npos)
            << result.out;
        EXPECT_EQ(result.err,
                  "SKELDA_NATIVE installed=14 of 14\n"
                  "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=0\n");
        EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code));
    }
}

} // namespace
} // namespace dravel
