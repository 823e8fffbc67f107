// The windowed start of the fixture build, run as a user would: the window host's loop on the main
// thread, the game on its guest thread through WinMain to ExitProcess, and the host's teardown.
#include "fixtures/frame_area.h"
#include "fixtures/graphics_area.h"
#include "fixtures/movie_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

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
    // The runs' standard error is compared: no worker pool, whose line depends on the host.
    const fixtures::ScopedVariable no_pool{"DRAVEL_SKELDA_THREADS", "0"};
    void SetUp() override {
        auto installed = run_command(std::string(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    fixtures::ProgramResult run(const std::vector<std::string>& environment = {},
                                const std::vector<std::string>& options = {}) {
        // The game's sound on SDL's silent driver.
        std::vector<std::string> with_audio = {"SDL_AUDIODRIVER=dummy"};
        with_audio.insert(with_audio.end(), environment.begin(), environment.end());
        std::vector<std::string> arguments = {"--assets",      installation.string(),
                                              "--profile",     (folder / "profile").string(),
                                              "--game-module", DRAVEL_FIXTURE_GAME_MODULE};
        arguments.insert(arguments.end(), options.begin(), options.end());
        return fixtures::run_program(DRAVEL_NATIVE_FIXTURE, arguments, folder.path().string(), {},
                                     with_audio);
    }
    fixtures::TemporaryFolder folder{"dravel-windowed"};
    fs::path installation = folder / "Dravel Amber";
};

// The game's window needs the video system: with a display the game lives in its message loop, then
// plays its sound and ends as it should; without one its first window call stops the run in plain
// words, at once.
TEST_F(WindowedStart, RunsWinMainToExitProcessBesideTheHostLoop) {
    const auto result = run();
    EXPECT_NE(result.out.find("DLL_ATTACH_COMPLETE module=dravel.exe\n"
                              "CRT_ENTRY pc=0084d964\n"
                              "WINMAIN_CONTINUE strict_imports=enabled\n"),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.err.find("REGISTER_CLASS name=DravelFixtureWindow atom=c000 "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("WINDOW_ERASE id=1 argb=ff000000\n"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("QA_AUDIO_STREAM_START "), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("\nSDL_AUDIO driver=dummy devices=1\n"
                              "SDL_AUDIO_OPEN device=2 frequency=44100 bits=16 channels=2\n"
                              "SDL_AUDIO_CLOSE device=2\nSDL_AUDIO_STOP\n"
                              "SDL_TEARDOWN windows_destroyed=0 contexts_destroyed=0 cursor_destroyed=1 "
                              "SDL_quit=1\n"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code));

    // What the game asked of the machine; the foreground lock time-out it set is read by the next run.
    auto window_log = [&] {
        std::string text = fixtures::read_file((folder / "profile" / fixtures::window_log_text).string());
        std::erase(text, '\r');
        return text;
    };
    const std::string first = window_log();
    EXPECT_NE(
        first.find(
            "SystemParametersInfoA.STICKYKEYS=1 flags=0\nSystemParametersInfoA.set.STICKYKEYS=error 1439\n"),
        std::string::npos)
        << first;
    EXPECT_NE(first.find("ForegroundLockTimeout=0\nForegroundLockTimeout.set=1\n"), std::string::npos)
        << first;
    EXPECT_NE(first.find("wsprintfA=21 fixture: 3/4 00000ABC\n"), std::string::npos) << first;
    EXPECT_NE(first.find("GDI.SelectObject.taken=0\n"), std::string::npos) << first;
    EXPECT_NE(first.find("GDI.DeleteObject=1\nGDI.DeleteObject=1\n"), std::string::npos) << first;
    // After the blit: the installation's font registered once, its font selected, a line of the cell
    // height drawn, the font refused while selected and deleted after, the file removed; then the
    // window DC.
    EXPECT_NE(first.find("GDI.BitBlt=1\nGDI.AddFontResourceA=1\nGDI.CreateFontIndirectA=e9000001\n"
                         "GDI.SelectObject.font=e9000000\nGDI.DrawTextA=10\n"
                         "GDI.DeleteObject.font.selected=0\nGDI.SelectObject.nofont=e9000001\n"
                         "GDI.DeleteObject.font=1\nGDI.RemoveFontResourceA=1\n"
                         "GDI.GetDC=ea000003\nGDI.ReleaseDC=1\nGDI.DeleteObject.selected=0\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(run().status, int(fixtures::windowed_exit_code));
    EXPECT_NE(window_log().find("ForegroundLockTimeout=200000\n"), std::string::npos) << window_log();

    const fs::path evidence = folder / "blind-evidence";
    fs::create_directories(evidence);
    const auto blind = run({"DISPLAY=", "WAYLAND_DISPLAY="}, {"--evidence", evidence.string()});
    EXPECT_EQ(last_line(blind.out).rfind("RUN_FAILURE user32.dll!LoadCursorA ", 0), 0u) << blind.out;
    EXPECT_NE(blind.out.find("SDL video initialization failed: no display to open windows on"),
              std::string::npos);
    EXPECT_EQ(blind.out.find("QA_AUDIO_"), std::string::npos) << blind.out;
    EXPECT_EQ(blind.out.find("CAPTURE_REQUEST"), std::string::npos) << blind.out;
    for (const char* name : {"native-first-present.bmp", "native-first-3d.bmp"})
        EXPECT_FALSE(fs::exists(evidence / name)) << name;
    EXPECT_EQ(blind.status, 1);
}

// A capture's pixels as 0xRRGGBB, row by row.
std::vector<uint32_t> read_capture(const fs::path& path, int& width, int& height) {
    SDL_Surface* loaded = SDL_LoadBMP(path.string().c_str());
    if (!loaded) {
        ADD_FAILURE() << path << ": " << SDL_GetError();
        return {};
    }
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    width = rgb->w;
    height = rgb->h;
    std::vector<uint32_t> pixels(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * size_t(width) + size_t(x)] =
                reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(rgb->pixels) +
                                                  y * rgb->pitch)[x] &
                0xFFFFFF;
    SDL_FreeSurface(rgb);
    return pixels;
}

struct FrameCase {
    const char* label;
    const char* settings;  // the profile's Settings.cfg, or none
    int32_t width, height; // the window's and the scene's size
    int32_t inset_x;       // where the 1024-wide inset lies, -1 for none
};

// The fixture game's frame loop in the windowed start, with the first frames captured: each capture
// holds, in every pixel, the frame the scene describes; in HD mode the centred inset shows the
// middle 1024 x 768 of the wider frame where it lay, with black beside it, the game reads the shown
// state 1 back after each present, and its presents by Unlock of the primary show the inset as its
// requests ask (with the trace of each present).
TEST_F(WindowedStart, DrawsItsFramesAndCapturesTheFirstAsTheSceneDescribesIt) {
    for (const FrameCase c : {FrameCase{"1024 x 768", nullptr, 1024, 768, -1},
                              FrameCase{"HD 1366 x 768", "HD_WIDTH:1366\nHD_HEIGHT:768\n", 1366, 768, 171}}) {
        SCOPED_TRACE(c.label);
        const fs::path profile = folder / "profile", evidence = folder / "evidence";
        fs::remove_all(profile);
        fs::remove_all(evidence);
        fs::create_directories(profile);
        fs::create_directories(evidence);
        if (c.settings) std::ofstream(profile / "Settings.cfg") << c.settings;
        const bool hd = c.inset_x >= 0;
        const auto result = run({hd ? "DRAVEL_INSET_TRACE=1" : "DRAVEL_INSET_TRACE="},
                                {"--evidence", evidence.string(), "--hle-trace"});
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
        EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        size_t at = 0;
        for (const char* line : {"CAPTURE_REQUEST native-first-present.bmp source=SDL_drawable_before_swap\n",
                                 "CAPTURE_REQUEST native-first-3d.bmp source=SDL_drawable_before_swap\n"}) {
            at = result.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << result.out;
        }
        EXPECT_EQ(result.out.find("CAPTURE_REQUEST native-first-gdi.bmp"), std::string::npos);
        for (const char* name : {"native-first-present.bmp", "native-first-3d.bmp"}) {
            EXPECT_NE(result.err.find(std::string("FRAME_CAPTURE path=") + (evidence / name).string() +
                                      " source=SDL_drawable_before_swap\n"),
                      std::string::npos)
                << result.err;
            int width = 0, height = 0;
            const std::vector<uint32_t> pixels = read_capture(evidence / name, width, height);
            ASSERT_EQ(width, c.width) << name;
            ASSERT_EQ(height, c.height) << name;
            size_t wrong = 0;
            std::string first;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const bool shown = c.inset_x < 0 || (x >= c.inset_x && x < c.inset_x + 1024);
                    const uint32_t expected =
                        shown ? fixtures::frame_scene_pixel(x, y, c.width, c.height) : 0;
                    const uint32_t seen = pixels[size_t(y) * size_t(width) + size_t(x)];
                    if (seen != expected && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(seen) +
                                " for " + std::to_string(expected);
                }
            EXPECT_EQ(wrong, 0u) << name << " first at " << first;
        }
        std::string record = fixtures::read_file((profile / fixtures::graphics_log_text).string());
        std::erase(record, '\r');
        std::string frames;
        if (hd) {
            for (uint32_t frame = 0; frame < fixtures::windowed_frames; ++frame)
                frames += "frame." + std::to_string(frame) + ".shown=1\n";
            // Then the primary written by the CPU: a request is held across presents, dropped by a
            // blit into another surface or a scene between two presents; one without the inset's
            // bits is only recorded.
            frames += "unlock.raised.shown=1\nunlock.held.shown=1\nunlock.after_blit.shown=0\n"
                      "unlock.raised_again.shown=1\nunlock.after_scene.shown=0\nunlock.high_half.shown=0\n";
            at = 0;
            for (const char* line :
                 {"INSET_TRACE 1 blt-gpu raised=0x10001 on=1 fresh=1 screen=0 centred=1 canvas=0 backdrop=0 "
                  "scenes=1\n",
                  "INSET_TRACE 4 unlock raised=0x10001 on=1 fresh=1 ",
                  "INSET_TRACE 5 unlock raised=0 on=1 fresh=0 ", "INSET_TRACE 6 unlock raised=0 on=0 ",
                  "INSET_TRACE 8 unlock raised=0 on=0 fresh=0 screen=0 centred=1 canvas=0 backdrop=0 "
                  "scenes=1\n",
                  "INSET_TRACE 9 unlock raised=0x10000 on=0 "}) {
                at = result.out.find(line, at);
                EXPECT_NE(at, std::string::npos) << line << result.out;
            }
        } else {
            EXPECT_EQ(result.out.find("INSET_TRACE"), std::string::npos);
        }
        frames += "frames=" + std::to_string(fixtures::windowed_frames) + "\nframes_ok=1\n";
        EXPECT_EQ(record.rfind(frames, 0), 0u) << record;
    }
}

} // namespace
} // namespace dravel

namespace dravel {
namespace {

// The game's intro movie, played after its frames while its window lives, with its sound on the game's
// mixer (SDL's disk driver standing in for the audio device): every picture shown or dropped, the
// movie that is not there skipped, and the game ends as it should.
TEST_F(WindowedStart, PlaysItsIntroMovieOnTheGamesMixerAfterItsFrames) {
    const auto result = run({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (folder / "audio.raw").string()});
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    const size_t play =
        result.out.find("MOVIE_PLAY file=intro.mpg video=mpeg1video 64x48 fps=25.000000 audio=mp2 ");
    ASSERT_NE(play, std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" audio_output=game-mixer\n", play), std::string::npos) << result.out;
    std::smatch end;
    ASSERT_TRUE(
        std::regex_search(result.out, end,
                          std::regex("MOVIE_END file=intro\\.mpg reason=completed frames_shown=([0-9]+) "
                                     "frames_dropped=([0-9]+) ")))
        << result.out;
    EXPECT_EQ(std::stoi(end[1]) + std::stoi(end[2]), fixtures::movie_frames) << end[0];
    EXPECT_GT(size_t(end.position(0)), play);
    const size_t skipped = result.out.find("MOVIE_SKIPPED file=MOVIES\\missing.mpg cause=cannot open ");
    ASSERT_NE(skipped, std::string::npos) << result.out;
    EXPECT_GT(skipped, size_t(end.position(0)));

    std::string movie = fixtures::read_file((folder / "profile" / fixtures::movie_log_text).string());
    std::erase(movie, '\r');
    EXPECT_NE(movie.find("\nmovie_ok=1\n"), std::string::npos) << movie;
    std::string window = fixtures::read_file((folder / "profile" / fixtures::window_log_text).string());
    std::erase(window, '\r');
    EXPECT_NE(window.find("\nmovie_main=0x00000001\n"), std::string::npos) << window;
}

} // namespace
} // namespace dravel
