// The windowed start of the fixture build, run as a user would: the window host's loop on the main
// thread, the game on its guest thread through WinMain to ExitProcess, and the host's teardown.
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <cstdlib>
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
    void SetUp() override {
        auto installed = run_command(std::string(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    fixtures::ProgramResult run(const std::vector<std::string>& environment = {}) {
        // The game's sound on SDL's silent driver.
        std::vector<std::string> with_audio = {"SDL_AUDIODRIVER=dummy"};
        with_audio.insert(with_audio.end(), environment.begin(), environment.end());
        return fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                                     {"--assets", installation.string(), "--profile",
                                      (folder / "profile").string(), "--game-module",
                                      DRAVEL_FIXTURE_GAME_MODULE},
                                     folder.path().string(), {}, with_audio);
    }
    fixtures::TemporaryFolder folder{"dravel-windowed"};
    fs::path installation = folder / "Dravel Amber";
};

// The same run with and without a display: only the game's sound needs the video system, and a
// missing display costs the run nothing but its sound.
TEST_F(WindowedStart, RunsWinMainToExitProcessBesideTheHostLoop) {
    const char* display = std::getenv("DISPLAY");
    const bool given = display && *display;
    for (const auto& environment :
         {std::vector<std::string>{}, std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY="}}) {
        SCOPED_TRACE(environment.empty() ? "as given" : "without a display");
        const bool sound = given && environment.empty();
        const auto result = run(environment);
        EXPECT_NE(result.out.find("DLL_ATTACH_COMPLETE module=dravel.exe\n"
                                  "CRT_ENTRY pc=0084d964\n"
                                  "WINMAIN_CONTINUE strict_imports=enabled\n"),
                  std::string::npos)
            << result.out;
        if (sound) {
            EXPECT_NE(result.out.find("QA_AUDIO_STREAM_START "), std::string::npos) << result.out;
            EXPECT_NE(
                result.err.find("\nSDL_AUDIO driver=dummy devices=1\n"
                                "SDL_AUDIO_OPEN device=2 frequency=44100 bits=16 channels=2\n"
                                "SDL_AUDIO_CLOSE device=2\nSDL_AUDIO_STOP\n"
                                "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 "
                                "SDL_quit=1\n"),
                std::string::npos)
                << result.err;
        } else {
            // SDL's look for a display may say what it missed; nothing of the sound is heard of.
            const std::string teardown =
                "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=0 SDL_quit=0\n";
            EXPECT_EQ(result.out.find("QA_AUDIO_"), std::string::npos) << result.out;
            EXPECT_EQ(result.err.find("SDL_AUDIO"), std::string::npos) << result.err;
            EXPECT_TRUE(result.err.ends_with(teardown)) << result.err;
        }
        EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code));
    }
}

} // namespace
} // namespace dravel
