// The windowed start of the fixture build, run as a user would: the window host's loop on the main
// thread, the game on its guest thread through WinMain to ExitProcess, and the host's teardown.
#include "fixtures/resource_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"
#include "host/fonts/font.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // The runs' standard error is compared: no worker pool, whose line depends on the host.
    const fixtures::ScopedVariable no_pool{"DRAVEL_SKELDA_THREADS", "0"};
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

// The game's window needs the video system: with a display the game lives in its message loop, then
// plays its sound and ends as it should; without one its first window call stops the run in plain
// words, at once.
TEST_F(WindowedStart, RunsWinMainToExitProcessBesideTheHostLoop) {
    // No system fonts: the Windows family the game asks for falls back to the font it registered.
    const fs::path no_fonts = folder / "no-fonts";
    fs::create_directories(no_fonts);
    const auto result = run({"DRAVEL_FONT_DIRS=" + no_fonts.string()});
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
                         "GDI.SelectObject.font=e9000000\nGDI.DrawTextA=10\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("GDI.DeleteObject.font.selected=0\nGDI.SelectObject.nofont=e9000001\n"
                         "GDI.DeleteObject.font=1\nGDI.RemoveFontResourceA=1\n"
                         "GDI.GetDC=ea000005\nGDI.ReleaseDC=1\nGDI.DeleteObject.selected=0\n"),
              std::string::npos)
        << first;
    // The rest of the text calls, against the installation's font as the host's fonts measure it.
    const std::vector<std::string> private_files = {(installation / "font" / "CAROLING.TTF").string()};
    const Font font(fixtures::gdi_font_family, fixtures::gdi_font_height, 0, false, private_files);
    const FontMetrics metrics = font.metrics();
    auto hex = [](int32_t value) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%x", uint32_t(value));
        return std::string(digits);
    };
    const std::string wide(fixtures::gdi_wide_text);
    EXPECT_NE(
        first.find("GDI.SetBkMode.opaque=1\nGDI.SetBkColor=ffffff\nGDI.DrawTextA.opaque=10\n"
                   "GDI.GetTextMetricsA=1\nGDI.tmHeight=" +
                   hex(metrics.height) + "\nGDI.tmAscent=" + hex(metrics.ascent) +
                   "\nGDI.tmAveCharWidth=" + hex(metrics.average_width) +
                   "\nGDI.tmPitchAndFamily=5\nGDI.SetBkMode=2\nGDI.TextOutW=1\n"
                   "GDI.GetTextExtentPoint32W=1\nGDI.GetTextExtentPoint32W.cx=" +
                   hex(font.measure(std::u16string(wide.begin(), wide.end())).first) +
                   "\nGDI.GetTextExtentPoint32W.cy=" + hex(metrics.height) +
                   "\nGDI.GetKerningPairsW=0\nGDI.DrawTextW.calcrect=10\nGDI.DrawTextW.calcrect.right=" +
                   hex(font.measure(u"W").first) +
                   "\nGDI.DrawTextW.calcrect.bottom=10\nGDI.CreateFontIndirectA.fallback=e9000002\n"
                   "GDI.SelectObject.fallback=e9000001\nGDI.GetTextMetricsA.fallback=1\n"
                   "GDI.tmHeight.fallback=10\nGDI.SelectObject.font=e9000002\nGDI.DeleteObject.fallback=1\n"),
        std::string::npos)
        << first;
    // Both fonts are the installation's: its own family, and the Windows family matched to it.
    for (const char* family : {fixtures::gdi_font_family, fixtures::gdi_fallback_family})
        EXPECT_NE(result.err.find(std::string("FONT requested=") + family +
                                  " resolved=Carolingia height=16 weight=0 italic=0\n"),
                  std::string::npos)
            << result.err;

    // Each bitmap's bytes as a surface DC received them: the picture as its file holds it, and the
    // executable's bitmap with the picture blitted in and the three lines blended in the text colour.
    using fixtures::gdi_picture_height, fixtures::gdi_picture_width;
    const int32_t width = fixtures::fixture_bitmap_width, height = fixtures::fixture_bitmap_height;
    const std::vector<uint8_t> picture = fixtures::fixture_picture_rgb();
    std::vector<uint8_t> screen = fixtures::fixture_bitmap_rgb();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t px = x - fixtures::gdi_blit_x, py = y - fixtures::gdi_blit_y;
            if (px >= 0 && py >= 0 && px < gdi_picture_width && py < gdi_picture_height)
                std::memcpy(&screen[size_t(y * width + x) * 3],
                            &picture[size_t(py * gdi_picture_width + px) * 3], 3);
        }
    auto blend = [&](const std::string& text, bool centred, const uint8_t* background) {
        const TextRun run = font.render(std::u16string(text.begin(), text.end()));
        const int32_t x = centred      ? (gdi_picture_width - run.width) / 2
                          : background ? gdi_picture_width - run.width
                                       : 0;
        const int32_t y = centred      ? (gdi_picture_height - run.height) / 2
                          : background ? gdi_picture_height - run.height
                                       : 0;
        const uint32_t colour = fixtures::gdi_text_colour;
        const uint32_t ink[3] = {colour & 0xFF, colour >> 8 & 0xFF, colour >> 16 & 0xFF};
        for (int32_t r = 0; r < run.height; ++r)
            for (int32_t c = 0; c < run.width; ++c) {
                const uint32_t a = run.coverage[size_t(r * run.width + c)];
                if (x + c < 0 || y + r < 0 || x + c >= width || y + r >= height || (a == 0 && !background))
                    continue;
                uint8_t* p = &screen[size_t((y + r) * width + x + c) * 3];
                for (int k = 0; k < 3; ++k)
                    p[k] =
                        uint8_t(((background ? background[k] : p[k]) * (255 - a) + ink[k] * a + 127) / 255);
            }
    };
    const uint8_t background[3] = {fixtures::gdi_background & 0xFF, fixtures::gdi_background >> 8 & 0xFF,
                                   fixtures::gdi_background >> 16 & 0xFF};
    blend(fixtures::gdi_line_text, true, nullptr);
    blend(fixtures::gdi_line_text, false, background);
    blend(fixtures::gdi_wide_text, false, nullptr);
    auto as_surface = [](const std::vector<uint8_t>& rgb) {
        std::string bytes;
        for (size_t i = 0; i < rgb.size(); i += 3)
            bytes += {char(rgb[i + 2]), char(rgb[i + 1]), char(rgb[i]), '\0'};
        return bytes;
    };
    const fs::path profile = folder / "profile";
    EXPECT_TRUE(fixtures::read_file((profile / fixtures::gdi_picture_bytes_text).string()) ==
                as_surface(picture));
    EXPECT_TRUE(fixtures::read_file((profile / fixtures::gdi_screen_bytes_text).string()) ==
                as_surface(screen));

    EXPECT_EQ(run().status, int(fixtures::windowed_exit_code));
    EXPECT_NE(window_log().find("ForegroundLockTimeout=200000\n"), std::string::npos) << window_log();

    const auto blind = run({"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(last_line(blind.out).rfind("RUN_FAILURE user32.dll!LoadCursorA ", 0), 0u) << blind.out;
    EXPECT_NE(blind.out.find("SDL video initialization failed: no display to open windows on"),
              std::string::npos);
    EXPECT_EQ(blind.out.find("QA_AUDIO_"), std::string::npos) << blind.out;
    EXPECT_EQ(blind.status, 1);
}

} // namespace
} // namespace dravel
