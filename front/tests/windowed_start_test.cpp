// The windowed start of the fixture build, run as a user would: the window host's loop on the main
// thread, the game on its guest thread through WinMain to ExitProcess, and the host's teardown.
#include "fixtures/frame_area.h"
#include "fixtures/graphics_area.h"
#include "fixtures/hold_area.h"
#include "fixtures/menu_area.h"
#include "fixtures/movie_area.h"
#include "fixtures/private_mounts.h"
#include "fixtures/resource_area.h"
#include "fixtures/scenario_run.h"
#include "fixtures/startup_area.h"
#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"
#include "fixtures/window_close.h"
#include "graphics/textures/texture_keys.h"
#include "host/fonts/font.h"

#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
        auto installed =
            run_command(fixtures::shell_word(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    fixtures::ProgramResult run(const std::vector<std::string>& environment = {},
                                const std::vector<std::string>& options = {},
                                const std::function<void(pid_t)>& while_running = {}) {
        // The game's sound on SDL's silent driver.
        std::vector<std::string> with_audio = {"SDL_AUDIODRIVER=dummy"};
        with_audio.insert(with_audio.end(), environment.begin(), environment.end());
        std::vector<std::string> arguments = {"--assets",      installation.string(),
                                              "--profile",     (folder / "profile").string(),
                                              "--game-module", DRAVEL_FIXTURE_GAME_MODULE};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string program = DRAVEL_NATIVE_FIXTURE;
        if (!wrapper.empty()) {
            arguments.insert(arguments.begin(), program);
            arguments.insert(arguments.begin(), wrapper.begin() + 1, wrapper.end());
            program = wrapper.front();
        }
        return fixtures::run_program(program, arguments, folder.path().string(), {}, with_audio,
                                     while_running);
    }
    // A program that starts the run's program with the arguments that follow it, when not empty.
    std::vector<std::string> wrapper;
    // An empty profile, with the given Settings.cfg (none for null), and an empty evidence folder.
    void fresh_profile(const char* settings) {
        for (const char* name : {"profile", "evidence"}) {
            fs::remove_all(folder / name);
            fs::create_directories(folder / name);
        }
        if (settings) std::ofstream(folder / "profile" / "Settings.cfg") << settings;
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
    // window DC, the sixth DC the game got (after two memory DCs and three surface DCs).
    EXPECT_NE(first.find("GDI.BitBlt=1\nGDI.AddFontResourceA=1\nGDI.CreateFontIndirectA=e9000001\n"
                         "GDI.SelectObject.font=e9000000\nGDI.DrawTextA=10\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("GDI.DeleteObject.font.selected=0\nGDI.SelectObject.nofont=e9000001\n"
                         "GDI.DeleteObject.font=1\nGDI.RemoveFontResourceA=1\n"
                         "GDI.GetDC=ea000006\nGDI.ReleaseDC=1\nGDI.DeleteObject.selected=0\n"),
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

    const fs::path evidence = folder / "blind-evidence";
    fs::create_directories(evidence);
    const auto blind = run({"DISPLAY=", "WAYLAND_DISPLAY="}, {"--evidence", evidence.string()});
    // The whole line: a host that has no display is no fault of the game, so no register dump.
    EXPECT_EQ(last_line(blind.out),
              "RUN_FAILURE SDL video initialization failed: no display to open windows on "
              "(SDL found only its offscreen driver; is DISPLAY or WAYLAND_DISPLAY set?)")
        << blind.out;
    EXPECT_EQ(blind.out.find("QA_AUDIO_"), std::string::npos) << blind.out;
    EXPECT_EQ(blind.out.find("CAPTURE_REQUEST"), std::string::npos) << blind.out;
    for (const char* name : {"native-first-present.bmp", "native-first-3d.bmp"})
        EXPECT_FALSE(fs::exists(evidence / name)) << name;
    EXPECT_EQ(blind.status, 1);
}

// A display that is named but cannot be had (no server at that number, or no descriptor left for the
// connections SDL's X11 driver makes) ends the run in plain words that say why, with status 1 and no
// register dump: the machine's set-up failed, not the game.
TEST_F(WindowedStart, ANamedDisplayThatCannotBeHadIsToldAsTheHostsFailure) {
    const char* working = std::getenv("DISPLAY");
    ASSERT_TRUE(working && *working) << "runs under a display of its own";
    const std::string start =
        "RUN_FAILURE SDL video initialization failed: no display to open windows on (SDL "
        "found only its offscreen driver; the X server of DISPLAY=";
    struct Case {
        const char* label;
        std::string display;
        const char* descriptors;        // the limit of open files, or null for the inherited one
        std::vector<std::string> lines; // the possible last lines
    };
    const Case cases[] = {
        {"no server at that number",
         ":987",
         nullptr,
         {start + ":987 cannot be reached: Connection refused)",
          start + ":987 cannot be reached: No such file or directory)"}},
        {"too few descriptors under a working display",
         working,
         "10",
         {start + working + " cannot be reached: Too many open files)"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        fresh_profile(nullptr);
        std::vector<std::string> arguments = {"--assets",      installation.string(),
                                              "--profile",     (folder / "profile").string(),
                                              "--game-module", DRAVEL_FIXTURE_GAME_MODULE};
        std::string program = DRAVEL_NATIVE_FIXTURE;
        if (row.descriptors) {
            // As a shell's ulimit gives it: descriptors this test holds (its display's lock among
            // them) would take places under the limit.
            arguments.insert(arguments.begin(),
                             {"-c",
                              std::string("exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n ") +
                                  row.descriptors + " && exec \"$0\" \"$@\"",
                              program});
            program = "/bin/sh";
        }
        const auto result =
            fixtures::run_program(program, arguments, folder.path().string(), {},
                                  {"SDL_AUDIODRIVER=dummy", "DISPLAY=" + row.display, "WAYLAND_DISPLAY="});
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const std::string last = last_line(result.out);
        EXPECT_NE(std::find(row.lines.begin(), row.lines.end(), last), row.lines.end()) << result.out;
        EXPECT_EQ(result.out.find("QA_AUDIO_"), std::string::npos) << result.out;
    }
}

// Output into a pipe nobody reads any more (a run piped into head that has ended) is dropped, and the
// run goes on to its own end: here both outputs go into a pipe whose reading end is closed before the
// program starts, with SIGPIPE at its default as a shell leaves it, and run.log holds the whole run.
TEST_F(WindowedStart, OutputIntoAPipeWithoutAReaderIsDroppedAndTheRunGoesOn) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "the strict start" : "the windowed start");
        fresh_profile(nullptr);
        const fs::path evidence = folder / "evidence";
        std::vector<std::string> arguments = {DRAVEL_NATIVE_FIXTURE,
                                              "--assets",
                                              installation.string(),
                                              "--profile",
                                              (folder / "profile").string(),
                                              "--game-module",
                                              DRAVEL_FIXTURE_GAME_MODULE,
                                              "--evidence",
                                              evidence.string()};
        if (strict) arguments.push_back("--stop-at-winmain");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(ends[1], 1);
            ::dup2(ends[1], 2);
            ::signal(SIGPIPE, SIG_DFL);
            ::setenv("SDL_AUDIODRIVER", "dummy", 1);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(ends[1]);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0)
            ASSERT_EQ(errno, EINTR);
        ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_TRUE(WIFEXITED(status));
        const std::string log = fixtures::read_file((evidence / "run.log").string());
        if (strict) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(last_line(log), "CLEAN_EXIT status=0");
        } else {
            EXPECT_EQ(WEXITSTATUS(status), int(fixtures::windowed_exit_code));
            EXPECT_NE(log.find("\nWINMAIN_CONTINUE strict_imports=enabled\n"), std::string::npos) << log;
            EXPECT_NE(log.find("\nQA_AUDIO_STREAM_START "), std::string::npos) << log;
            EXPECT_EQ(last_line(log), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        }
    }
}

// A folder below `base` whose path has exactly `length` bytes, in components the file system takes: of
// `letter` (ASCII or one UTF-8 letter), made up to the length with ASCII.
fs::path path_of_length(const fs::path& base, size_t length, const std::string& letter = "a") {
    std::string path = base.string();
    while (path.size() < length) {
        size_t room = length - path.size() - 1;
        size_t part = std::min<size_t>(room, 200);
        if (room > part && room - part < 2) part -= 2; // no component of length 0 at the end
        std::string component;
        while (component.size() + letter.size() <= part)
            component += letter;
        component.resize(part, 'a');
        path += "/" + component;
    }
    return path;
}

// The letters of a UTF-8 path: the bytes that begin a letter.
size_t letters_of(const std::string& path) {
    return size_t(std::count_if(path.begin(), path.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string bytes_and_letters(const std::string& path) {
    return std::to_string(path.size()) + " bytes (" + std::to_string(letters_of(path)) +
           " letters; a letter outside ASCII takes 2 to 4 bytes)";
}

// The game keeps each of its paths in 259 characters (MAX_PATH and its terminating zero), which are
// bytes: it is shown a folder's UTF-8 bytes as they are. Its module file names, the longest "Z:", the
// installation's folder, a backslash and "pellix2.dll", must fit, and a name the game can form below
// its folder must fit in the host's limit on a path once it lies in the profile. A folder just within
// its limit runs (the installation in the windowed start, whose version query reads the game's module
// file name; the profile in the strict start); one byte more is refused before anything is made, with
// status 2 and a line that gives the length in bytes and in letters, and the limit. Folders of letters
// outside ASCII ("Ä", two bytes each) are counted by their bytes.
TEST_F(WindowedStart, PathsThatLeaveTheGameNoRoomAreRefusedAtTheStart) {
    const fs::path base = fs::canonical(folder.path());
    const size_t installation_limit = 259 - std::string("Z:\\pellix2.dll").size();
    struct Row {
        const char* label;
        std::string letter;
        size_t length;
        bool fits;
    };
    const Row installation_rows[] = {
        {"ASCII at the limit", "a", installation_limit, true},
        {"ASCII one byte past it", "a", installation_limit + 1, false},
        {"\xC3\x84 at the limit", "\xC3\x84", installation_limit, true},
        {"\xC3\x84 one byte past it", "\xC3\x84", installation_limit + 1, false},
    };
    for (const Row& row : installation_rows) {
        SCOPED_TRACE(std::string("an installation folder: ") + row.label);
        const fs::path deep = path_of_length(base / "deep", row.length, row.letter);
        ASSERT_EQ(deep.string().size(), row.length);
        ASSERT_EQ(run_command(shell_word(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(deep)).status, 0);
        const fs::path profile = folder / ("profile " + std::to_string(row.length));
        const fixtures::ProgramResult result =
            fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                                  {"--assets", deep.string(), "--profile", profile.string(), "--game-module",
                                   DRAVEL_FIXTURE_GAME_MODULE},
                                  folder.path().string(), {}, {"SDL_AUDIODRIVER=dummy"});
        if (row.fits) {
            EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out;
            EXPECT_EQ(last_line(result.out),
                      "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        } else {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_NE(result.err.find("The installation folder " + deep.string() +
                                      " is too long for the game: the game is shown its path as " +
                                      bytes_and_letters(deep.string()) +
                                      ", and the game's paths leave room for at most " +
                                      std::to_string(installation_limit) +
                                      " bytes (move it to a shorter path)\n"),
                      std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(profile));
        }
        fs::remove_all(base / "deep");
        fs::remove_all(profile);
    }

    // Below the profile: the host's limit (PATH_MAX with its terminating zero), less a slash and the
    // longest name the game can give below its folder.
    const size_t below = 259 - std::string("Z:\\").size() - fs::canonical(installation).string().size();
    const size_t profile_limit = size_t(PATH_MAX) - 2 - below;
    const Row profile_rows[] = {
        {"ASCII at the limit", "a", profile_limit, true},
        {"ASCII one byte past it", "a", profile_limit + 1, false},
        {"\xC3\x84 at the limit", "\xC3\x84", profile_limit, true},
        {"\xC3\x84 one byte past it", "\xC3\x84", profile_limit + 1, false},
    };
    for (const Row& row : profile_rows) {
        SCOPED_TRACE(std::string("a profile folder: ") + row.label);
        const fs::path profile = path_of_length(base / "profiles", row.length, row.letter);
        ASSERT_EQ(profile.string().size(), row.length);
        const fixtures::ProgramResult result =
            fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                                  {"--stop-at-winmain", "--assets", installation.string(), "--profile",
                                   profile.string(), "--game-module", DRAVEL_FIXTURE_GAME_MODULE},
                                  folder.path().string());
        if (row.fits) {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(last_line(result.out), "CLEAN_EXIT status=0");
            EXPECT_TRUE(fs::exists(profile / fixtures::startup_log_text));
        } else {
            EXPECT_EQ(result.status, 2);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err,
                      "The private profile folder " + profile.string() +
                          " is too long for the game: its path is " + bytes_and_letters(profile.string()) +
                          ", and the game's files in it leave room for at most " +
                          std::to_string(profile_limit) + " bytes (choose a shorter path for it)\n");
            EXPECT_FALSE(fs::exists(profile));
        }
        fs::remove_all(base / "profiles");
    }
}

// The fixture game's scene on a frame of width x height as 0xRRGGBB, written out here rather than
// taken from the fixture's constants, so that a change in what the game draws shows in the captures:
// the clear colour under a textured quad over the top-left quarter of each side, a lit pair over the
// top-right quarter and a strided pair over the bottom-left quarter.
uint32_t scene_pixel(int32_t x, int32_t y, int32_t width, int32_t height) {
    const bool left = x < width / 2, top = y < height / 2;
    if (x < width / 4 && y < height / 4) return 0x30C060; // the texture's colour
    if (!left && top) return 0xFF00FF;                    // the magenta material, lit head-on
    if (left && !top) return 0x00FF00;                    // the strided pair's one colour
    return 0x102030;                                      // the clear colour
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
        fresh_profile(c.settings);
        const bool hd = c.inset_x >= 0;
        const auto result = run({hd ? "DRAVEL_INSET_TRACE=1" : "DRAVEL_INSET_TRACE="},
                                {"--evidence", evidence.string(), "--hle-trace"});
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
        EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
        size_t at = 0;
        for (const char* line : {"CAPTURE_REQUEST native-first-present.bmp source=SDL_drawable_before_swap\n",
                                 "CAPTURE_REQUEST native-first-3d.bmp source=SDL_drawable_before_swap\n",
                                 "CAPTURE_REQUEST native-first-gdi.bmp source=SDL_drawable_before_swap\n"}) {
            at = result.out.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << result.out;
        }
        for (const char* name : {"native-first-present.bmp", "native-first-3d.bmp", "native-first-gdi.bmp"})
            EXPECT_NE(result.err.find(std::string("FRAME_CAPTURE path=") + (evidence / name).string() +
                                      " source=SDL_drawable_before_swap\n"),
                      std::string::npos)
                << result.err;
        // The game's last frame, drawn by GDI into the primary: the executable's bitmap at the top left
        // as the game's own record of it holds it (blue, green, red and a zero byte a pixel), on the
        // primary's black.
        {
            const std::string bitmap =
                fixtures::read_file((profile / fixtures::gdi_screen_bytes_text).string());
            const int32_t bitmap_width = fixtures::fixture_bitmap_width;
            ASSERT_EQ(bitmap.size(), size_t(bitmap_width * fixtures::fixture_bitmap_height) * 4);
            int width = 0, height = 0;
            const std::vector<uint32_t> pixels =
                read_capture(evidence / "native-first-gdi.bmp", width, height);
            ASSERT_EQ(width, c.width);
            ASSERT_EQ(height, c.height);
            size_t wrong = 0;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    uint32_t expected = 0;
                    if (x < bitmap_width && y < fixtures::fixture_bitmap_height) {
                        const auto* bgr = reinterpret_cast<const uint8_t*>(bitmap.data()) +
                                          size_t(y * bitmap_width + x) * 4;
                        expected = uint32_t(bgr[2]) << 16 | uint32_t(bgr[1]) << 8 | bgr[0];
                    }
                    wrong += pixels[size_t(y) * size_t(width) + size_t(x)] != expected;
                }
            EXPECT_EQ(wrong, 0u) << "native-first-gdi.bmp";
        }
        for (const char* name : {"native-first-present.bmp", "native-first-3d.bmp"}) {
            int width = 0, height = 0;
            const std::vector<uint32_t> pixels = read_capture(evidence / name, width, height);
            ASSERT_EQ(width, c.width) << name;
            ASSERT_EQ(height, c.height) << name;
            size_t wrong = 0;
            std::string first;
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x) {
                    const bool shown = c.inset_x < 0 || (x >= c.inset_x && x < c.inset_x + 1024);
                    const uint32_t expected = shown ? scene_pixel(x, y, c.width, c.height) : 0;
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

// SDL's disk driver writes what its device plays to a file that it opens afresh, and so truncates, at
// every device open. A pipe in the file's place keeps the bytes of every open, in order: a reader
// thread gathers them as they come (16-bit stereo frames) and calls `heard` once at the first sound.
class DiskAudio {
  public:
    DiskAudio(const fs::path& path, std::function<void()> heard = {}) : heard(std::move(heard)) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        // Opened for reading and writing: the open never waits, and a writer's open finds a reader.
        pipe = open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (pipe >= 0) reader = std::thread([this] { gather(); });
    }
    ~DiskAudio() { finish(); }
    bool ready() const { return pipe >= 0; }
    // Everything the device played; call once the program has ended.
    const std::vector<int16_t>& finish() {
        if (reader.joinable()) {
            done = true;
            reader.join();
        }
        if (pipe >= 0) close(pipe);
        pipe = -1;
        return samples;
    }

  private:
    void gather() {
        pollfd watch{pipe, POLLIN, 0};
        for (;;) {
            const bool last = done;
            // The time-out only lets the thread see that the program has ended.
            poll(&watch, 1, 100);
            char bytes[16384];
            for (ssize_t got; (got = read(pipe, bytes, sizeof bytes)) > 0;) {
                raw.append(bytes, size_t(got));
                const size_t whole = raw.size() / 2;
                const size_t start = samples.size();
                samples.resize(whole);
                std::memcpy(samples.data() + start, raw.data() + start * 2, (whole - start) * 2);
                for (size_t i = start; i < whole && heard; ++i)
                    if (std::abs(samples[i]) > loud) {
                        std::exchange(heard, {})();
                        break;
                    }
            }
            if (last) return;
        }
    }
    std::function<void()> heard;
    int pipe = -1;
    std::atomic<bool> done{false};
    std::string raw;
    std::vector<int16_t> samples;
    std::thread reader;

  public:
    static constexpr int loud = 1000;
};

// Sign changes of one channel over `frames` stereo frames from `first`.
int crossings(const std::vector<int16_t>& samples, size_t first, size_t frames, int channel) {
    int count = 0;
    for (size_t i = first + 1; i < first + frames && 2 * i + 1 < samples.size(); ++i)
        count += (samples[2 * i + channel] >= 0) != (samples[2 * (i - 1) + channel] >= 0) ? 1 : 0;
    return count;
}

void expect_movie_played(const fixtures::ProgramResult& result) {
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
    EXPECT_EQ(result.out.find("MOVIE_END ", size_t(end.position(0)) + 1), std::string::npos) << result.out;
    const size_t skipped = result.out.find("MOVIE_SKIPPED file=MOVIES\\missing.mpg cause=cannot open ");
    ASSERT_NE(skipped, std::string::npos) << result.out;
    EXPECT_GT(skipped, size_t(end.position(0)));
}

// The game's intro movie, played after its frames while its window lives, with its sound on the game's
// mixer (SDL's disk driver standing in for the audio device): every picture shown or dropped, the
// movie's tone in what the device played, the movie that is not there skipped, and the game ends as it
// should.
TEST_F(WindowedStart, PlaysItsIntroMovieOnTheGamesMixerAfterItsFrames) {
    const fs::path played = folder / "audio.raw";
    DiskAudio audio(played);
    ASSERT_TRUE(audio.ready()) << played;
    const auto result = run({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played.string()});
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    expect_movie_played(result);

    // The device is silent until the movie plays: the first sound is its tone, 440 Hz on the left
    // and twice that on the right, for half a second of its three. The device plays the mixer's
    // chunks as they come, and silence whenever its queue runs dry (on a busy machine the mixer's
    // thread may come late); the mixer never skips a frame. The device takes whole periods of 1024
    // frames and the mixer queues whole chunks of 1024 frames, so each period the device played is
    // one chunk of the mixer's or, when the queue ran dry, a whole period of silence of its own. Those
    // periods, counted, are left out, and nothing else: what remains is the tone as the mixer made
    // it, however the machine kept up, and a gap the mixer made in it stays in.
    constexpr size_t period = 1024; // frames: the device's buffer and the mixer's chunk
    const std::vector<int16_t>& samples = audio.finish();
    size_t first = 0;
    while (first < samples.size() && std::abs(samples[first]) <= DiskAudio::loud)
        ++first;
    ASSERT_LT(first, samples.size()) << "no sound among " << samples.size() << " samples";
    std::vector<int16_t> sound;
    size_t device_silence = 0;
    for (size_t at = first / 2 / period * period * 2; at < samples.size(); at += 2 * period) {
        const auto begin = samples.begin() + std::ptrdiff_t(at);
        const auto end = samples.begin() + std::ptrdiff_t(std::min(samples.size(), at + 2 * period));
        if (end - begin == std::ptrdiff_t(2 * period) &&
            std::all_of(begin, end, [](int16_t s) { return s == 0; }))
            ++device_silence;
        else
            sound.insert(sound.end(), begin, end);
    }
    const size_t half_second = 44100 / 2;
    // Inside the tone no two frames in a row are silent on both channels: a shorter gap of the
    // mixer's, or one across two periods, stays in and shows here.
    const size_t tone_from = (first / 2) % period;
    size_t silent_run = 0, longest_silent_run = 0;
    for (size_t i = tone_from; i < tone_from + half_second && 2 * i + 1 < sound.size(); ++i) {
        silent_run = sound[2 * i] == 0 && sound[2 * i + 1] == 0 ? silent_run + 1 : 0;
        longest_silent_run = std::max(longest_silent_run, silent_run);
    }
    EXPECT_LE(longest_silent_run, 1u) << device_silence << " periods of the device's own silence left out";
    ASSERT_GE(sound.size() / 2, tone_from + half_second);
    EXPECT_NEAR(crossings(sound, tone_from, half_second, 0), fixtures::movie_tone_hz, 10);
    EXPECT_NEAR(crossings(sound, tone_from, half_second, 1), 2 * fixtures::movie_tone_hz, 10);

    std::string movie = fixtures::read_file((folder / "profile" / fixtures::movie_log_text).string());
    std::erase(movie, '\r');
    EXPECT_NE(movie.find("\nmovie_ok=1\n"), std::string::npos) << movie;
    std::string window = fixtures::read_file((folder / "profile" / fixtures::window_log_text).string());
    std::erase(window, '\r');
    EXPECT_NE(window.find("\nmovie_main=0x00000001\n"), std::string::npos) << window;
}

// The installation's intro movie made unplayable, as users do to skip it: each such movie is
// skipped in one line, the game gets no sample for it and goes on as past a movie that ended, and the
// run ends as it always does, with no failure or register dump.
struct UnplayableMovie {
    const char* label;
    std::function<void(const fs::path&)> spoil; // given the movie's path
    bool unreadable;                            // spoilt by taking away the right to read it
};

void PrintTo(const UnplayableMovie& row, std::ostream* out) {
    *out << row.label;
}

const UnplayableMovie unplayable_movies[] = {
    {"missing", [](const fs::path& movie) { fs::remove(movie); }, false},
    {"empty", [](const fs::path& movie) { std::ofstream(movie, std::ios::binary | std::ios::trunc); }, false},
    {"random_bytes",
     [](const fs::path& movie) {
         std::string bytes(64 * 1024, '\0');
         uint32_t state = 0x2545F491;
         for (char& byte : bytes) {
             state ^= state << 13;
             state ^= state >> 17;
             state ^= state << 5;
             byte = char(state >> 24);
         }
         std::ofstream(movie, std::ios::binary | std::ios::trunc) << bytes;
     },
     false},
    {"a_folder",
     [](const fs::path& movie) {
         fs::remove(movie);
         fs::create_directory(movie);
     },
     false},
    {"unreadable", [](const fs::path& movie) { fs::permissions(movie, fs::perms::none); }, true},
};

class UnplayableIntro : public WindowedStart, public ::testing::WithParamInterface<UnplayableMovie> {};

TEST_P(UnplayableIntro, IsSkippedAndTheGameGoesOn) {
    const UnplayableMovie& row = GetParam();
    if (row.unreadable && ::geteuid() == 0) {
        // Root reads any file: the run goes without the capabilities that let it.
        const char* setpriv = "/usr/bin/setpriv";
        if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "running as root, and without " << setpriv;
        wrapper = {setpriv, "--bounding-set=-dac_override,-dac_read_search", "--"};
    }
    row.spoil(installation / fixtures::movie_file);
    const auto result = run();
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    const std::string skipped = "MOVIE_SKIPPED file=MOVIES\\intro.mpg cause=";
    const size_t at = result.out.find(skipped);
    ASSERT_NE(at, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(skipped, at + 1), std::string::npos) << "one line: " << result.out;
    const std::string line = result.out.substr(at, result.out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" (documented skip path; game continues as if the movie ended)")) << line;
    // The cause in the decoder's plain words: the movie's host path and why it could not be opened.
    EXPECT_TRUE(line.starts_with(skipped + "cannot open ")) << line;
    EXPECT_NE(line.find("/intro.mpg: "), std::string::npos) << line;
    // The game went on past it: the movie that is not there is skipped after it.
    const size_t missing = result.out.find("MOVIE_SKIPPED file=MOVIES\\missing.mpg cause=cannot open ");
    EXPECT_NE(missing, std::string::npos) << result.out;
    EXPECT_GT(missing, at);
    for (const char* absent : {"MOVIE_PLAY ", "RUN_FAILURE", "HOST_STOPPED", " x87_cw="}) {
        EXPECT_EQ(result.out.find(absent), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(absent), std::string::npos) << result.err;
    }
    std::string movie = fixtures::read_file((folder / "profile" / fixtures::movie_log_text).string());
    std::erase(movie, '\r');
    for (const char* answer :
         {"\nOpenFile=0x80040265\n", "\nCreateSample=0x80040401\n", "\nRelease.stream=0\n"})
        EXPECT_NE(movie.find(answer), std::string::npos) << answer << " in " << movie;
}

INSTANTIATE_TEST_SUITE_P(Movies, UnplayableIntro, ::testing::ValuesIn(unplayable_movies),
                         [](const ::testing::TestParamInfo<UnplayableMovie>& info) {
                             return std::string(info.param.label);
                         });

// Closing the window while the movie plays (the close request a window manager sends when the user
// closes it) gives the game a WM_CLOSE, as any close does: the host goes on, the movie, which does not
// look at the queue, plays to its end, and the game's message loop then closes the window and the game
// ends with its own code.
TEST_F(WindowedStart, ClosingTheWindowDuringTheMovieReachesTheGameAsItsClose) {
    const fs::path played = folder / "audio.raw";
    std::atomic<pid_t> child{0};
    std::atomic<bool> asked{false};
    DiskAudio audio(played, [&child, &asked] {
        if (child > 0) asked = fixtures::request_window_close(fixtures::window_title_text, child);
    });
    ASSERT_TRUE(audio.ready()) << played;
    const auto result = run({"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played.string()}, {},
                            [&child](pid_t id) { child = id; });
    audio.finish();
    EXPECT_TRUE(asked) << "no window to close";
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    EXPECT_EQ(result.err.find("HOST_STOPPED"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("RUN_FAILURE"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("SDL_TEARDOWN "), std::string::npos) << result.err;
    expect_movie_played(result);

    std::string window = fixtures::read_file((folder / "profile" / fixtures::window_log_text).string());
    std::erase(window, '\r');
    // The host's close came first: the game's own, which follows the cursor move it makes after its
    // last main, found the window gone.
    EXPECT_NE(window.find("\nCLOSE\nDESTROY\n"), std::string::npos) << window;
    EXPECT_EQ(window.find("MOUSEMOVE " + std::to_string(fixtures::window_cursor_x) + "," +
                          std::to_string(fixtures::window_cursor_y)),
              std::string::npos)
        << window;
}

// A close request (as a window manager sends one) at moments of the start, each taken from a line
// the run writes: the host window made but not yet shown, the window shown and erased, the first
// present. However early it comes, the close is the user's, never a fault of the game: it reaches the
// game as its close, the game finds its window gone where it goes on to use it, and the run ends
// with the game's own exit, its host torn down, with no failure or register dump. Each moment is taken
// a few times, since the close lands anywhere in the stretch of the run that follows the line.
TEST_F(WindowedStart, ClosingTheWindowAsItOpensEndsTheRunInOrder) {
    struct Moment {
        const char* label;
        const char* output; // the file of the run's output the line appears in
        const char* line;
    } moments[] = {
        {"made, not yet shown", "child.err", "SDL_WINDOW id="},
        {"shown and erased", "child.err", "WINDOW_ERASE id="},
        {"after the first present", "child.out", "CAPTURE_REQUEST native-first-present.bmp"},
    };
    constexpr int tries = 3;
    for (const Moment& moment : moments) {
        for (int attempt = 1; attempt <= tries; ++attempt) {
            SCOPED_TRACE(std::string(moment.label) + ", try " + std::to_string(attempt));
            fresh_profile(nullptr);
            bool asked = false;
            const auto started = std::chrono::steady_clock::now();
            // A run that never shows the line or never ends is ended, so that it fails instead of
            // holding the test.
            const auto result = run({}, {"--evidence", (folder / "evidence").string()}, [&](pid_t child) {
                if (std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) {
                    kill(child, SIGKILL);
                    return;
                }
                if (asked) return;
                const std::string output = fixtures::read_file((folder / moment.output).string());
                if (output.find(moment.line) == std::string::npos) return;
                asked = fixtures::request_window_close(fixtures::window_title_text, child);
            });
            EXPECT_TRUE(asked) << "no window to close" << result.err;
            EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
            EXPECT_EQ(last_line(result.out),
                      "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
            for (const char* failure : {"RUN_FAILURE", "HOST_STOPPED", " x87_cw="}) {
                EXPECT_EQ(result.out.find(failure), std::string::npos) << result.out;
                EXPECT_EQ(result.err.find(failure), std::string::npos) << result.err;
            }
            EXPECT_NE(result.err.find("SDL_TEARDOWN "), std::string::npos) << result.err;
            std::string window =
                fixtures::read_file((folder / "profile" / fixtures::window_log_text).string());
            std::erase(window, '\r');
            EXPECT_NE(window.find("\nCLOSE\nDESTROY\n"), std::string::npos) << window;
        }
    }
}

} // namespace
} // namespace dravel

namespace dravel {
namespace {

// The fixture game's wide menus in a whole HD run of 1366 x 768 (fixtures/menu_area.h), with the
// fixture's wide pictures as the menu backgrounds, read back from the first present's capture: the
// side pictures beside the centred inset, darkened with it by a fade; the main menu's tiles drawn
// from its wide picture across the whole window; without a case, black beside the scene.
TEST_F(WindowedStart, DrawsItsWideMenusFromTheWidePictures) {
    using fixtures::menu_picture_pixel;
    const fs::path pictures = folder / "pictures";
    fs::create_directories(pictures);
    // The world map is wider than the window: centred at the inset's scale, its middle 1366 columns
    // show, from column 85 on.
    const uint32_t worldmap_width = 1536;
    for (auto [name, blue, picture_width] :
         {std::tuple{"worldmap", fixtures::menu_worldmap_blue, worldmap_width},
          {"network", fixtures::menu_network_blue, 1366u},
          {"main-dravel", fixtures::menu_main_blue, 1366u}})
        ASSERT_TRUE(texture_png_write((pictures / (std::string(name) + ".png")).string(), picture_width, 768,
                                      fixtures::menu_picture_rgba(picture_width, 768, blue)));
    const int32_t worldmap_from = int32_t(worldmap_width - 1366) / 2;
    const double keep = 1 - fixtures::menu_fade_alpha / 255.0;
    struct MenuCase {
        const char* name; // the case, or "" for none
        int blue;         // the side picture's, -1 for black sides; the whole window's for the tiles
        int32_t from;     // the picture's column at the window's left edge
        double keep;      // what the fade leaves of every colour
        int shown;        // the shown state after the first present
    };
    for (const MenuCase c :
         {MenuCase{"", -1, 0, 1, 1}, MenuCase{"worldmap", fixtures::menu_worldmap_blue, worldmap_from, 1, 1},
          MenuCase{"network", fixtures::menu_network_blue, 0, 1, 2},
          MenuCase{"fade", fixtures::menu_worldmap_blue, worldmap_from, keep, 1},
          MenuCase{"tiles", fixtures::menu_main_blue, 0, 1, 3}}) {
        SCOPED_TRACE(c.name);
        const fs::path profile = folder / "profile", evidence = folder / "evidence";
        fresh_profile("HD_WIDTH:1366\nHD_HEIGHT:768\n");
        const auto result = run({std::string(fixtures::menu_scenario_variable) + "=" + c.name,
                                 "DRAVEL_MENU_BACKGROUNDS=" + pictures.string()},
                                {"--evidence", evidence.string()});
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.err;
        std::string record = fixtures::read_file((profile / fixtures::graphics_log_text).string());
        std::erase(record, '\r');
        EXPECT_EQ(record.rfind("frame.0.shown=" + std::to_string(c.shown) + "\n", 0), 0u) << record;
        EXPECT_NE(record.find("frames_ok=1\n"), std::string::npos) << record;

        int width = 0, height = 0;
        const std::vector<uint32_t> pixels =
            read_capture(evidence / "native-first-present.bmp", width, height);
        ASSERT_EQ(width, 1366);
        ASSERT_EQ(height, 768);
        const bool tiles = std::string(c.name) == "tiles";
        // Within 2 of each channel where blending rounds, exact otherwise.
        const int tolerance = c.keep < 1 ? 2 : 0;
        auto scaled = [&](uint32_t colour) {
            uint32_t out = 0;
            for (int shift : {16, 8, 0})
                out |= uint32_t(std::lround((colour >> shift & 0xFF) * c.keep)) << shift;
            return out;
        };
        auto near = [&](uint32_t seen, uint32_t expected) {
            for (int shift : {16, 8, 0})
                if (std::abs(int(seen >> shift & 0xFF) - int(expected >> shift & 0xFF)) > tolerance)
                    return false;
            return true;
        };
        size_t wrong = 0, checked = 0;
        std::string first;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const bool side = x < 171 || x >= 171 + 1024;
                // The pictures are compared at their blocks' centres, away from any sampling edge.
                const int32_t px = x + c.from;
                const bool centre = px % 16 == 8 && y % 16 == 8;
                uint32_t expected;
                if (tiles || (side && c.blue >= 0)) {
                    if (!centre) continue;
                    expected = scaled(menu_picture_pixel(uint32_t(px), uint32_t(y), uint8_t(c.blue)));
                } else {
                    expected = side ? 0 : scaled(scene_pixel(x, y, width, height));
                }
                ++checked;
                const uint32_t seen = pixels[size_t(y) * size_t(width) + size_t(x)];
                if (!near(seen, expected) && wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(seen) +
                            " for " + std::to_string(expected);
            }
        EXPECT_GT(checked, 0u);
        EXPECT_EQ(wrong, 0u) << "first at " << first;
    }
}

} // namespace
} // namespace dravel

namespace dravel {
namespace {

// A profile that has room for the start's check but fills up during the game, made by a shell command
// on the profile folder "$1" (the folder "$2" beside it holds the profile's files to be and takes what
// the run leaves), or by a limit the run runs under.
struct FillingProfile {
    const char* label;
    bool needs_mounts;
    std::string prepare;
    std::string limit;
};

// A row shows as its label in the tests' names and messages.
void PrintTo(const FillingProfile& row, std::ostream* out) {
    *out << row.label;
}

const FillingProfile filling_profiles[] = {
    // Three pages: one for each of the profile's two files, and one that the start's check takes and
    // gives back and the game's first log then takes; none is left for the foreground lock time-out.
    {"a_full_file_system", true, "mount -t tmpfs -o size=12k tmpfs \"$1\" && ", ""},
    // Room for the check's byte, not for the time-out's seven.
    {"the_file_size_limit", false, "", "prlimit --fsize=6"},
};

class FullDiskLater : public WindowedStart, public ::testing::WithParamInterface<FillingProfile> {};

// The disk fills up after the start: a write of the game's own that finds no room fails as on Windows
// and the game goes on, until the foreground lock time-out, which the run cannot do without, ends the
// run with its failure line and status 1, and the line after it names the file and says the device has
// no room. The time-out of the last run is kept whole and no temporary file is left.
TEST_P(FullDiskLater, EndsTheRunNamingTheFileThatFoundNoRoom) {
    const FillingProfile& row = GetParam();
    std::string shell = "sh";
    if (row.needs_mounts) {
        shell = fixtures::private_mount_shell();
        if (shell.empty()) GTEST_SKIP() << "this machine lets no test mount a file system of its own";
    }
    // A profile earlier runs made: its Settings.cfg forced, so that this run changes nothing in it,
    // and a time-out one of them set.
    const fixtures::ProgramResult earlier = run({}, {"--stop-at-winmain"});
    ASSERT_EQ(earlier.status, 0) << earlier.out;
    const fs::path outside = folder / "outside", profile = folder / "filling profile";
    fs::create_directories(outside);
    fs::create_directories(profile);
    fs::copy_file(folder / "profile" / "Settings.cfg", outside / "Settings.cfg");
    std::ofstream(outside / "foreground-timeout") << "42\n";
    // The run's output goes through FIFOs, which no file-size limit reaches.
    std::ofstream(folder / "run.sh")
        << row.prepare << "cp \"$2/Settings.cfg\" \"$2/foreground-timeout\" \"$1/\" || exit 90\n"
        << "mkfifo \"$2/out.fifo\" \"$2/err.fifo\" || exit 91\n"
        << "cat \"$2/out.fifo\" > \"$2/out\" & cat \"$2/err.fifo\" > \"$2/err\" &\n"
        << "trap '' XFSZ\n"
        << "SDL_AUDIODRIVER=dummy " << row.limit << " " << shell_word(DRAVEL_NATIVE_FIXTURE) << " --assets "
        << shell_word(installation) << " --profile \"$1\" --game-module "
        << shell_word(DRAVEL_FIXTURE_GAME_MODULE) << " > \"$2/out.fifo\" 2> \"$2/err.fifo\"\n"
        << "echo $? > \"$2/status\"\nwait\n"
        << "ls -A \"$1\" > \"$2/listing\"\ncat \"$1/foreground-timeout\" > \"$2/timeout\"\n";
    const fixtures::CommandOutcome outcome = run_command(shell + " " + shell_word(folder / "run.sh") + " " +
                                                         shell_word(profile) + " " + shell_word(outside));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    auto left = [&](const char* name) { return fixtures::read_file((outside / name).string()); };
    const std::string out = left("out");
    EXPECT_EQ(left("status"), "1\n") << left("err");
    const size_t advice = out.rfind('\n', out.size() - 2);
    ASSERT_NE(advice, std::string::npos) << out;
    const size_t failure = out.rfind('\n', advice - 1);
    const std::string failure_line = out.substr(failure + 1, advice - failure - 1);
    EXPECT_EQ(failure_line.rfind("RUN_FAILURE user32.dll!SystemParametersInfoA ", 0), 0u) << failure_line;
    EXPECT_NE(failure_line.find(" cannot persist foreground timeout "), std::string::npos) << failure_line;
    EXPECT_EQ(out.substr(advice + 1),
              "cannot write " + profile.string() +
                  "/foreground-timeout: no space left on the device; make room on its "
                  "disk (or --profile PATH)\n");
    EXPECT_EQ(left("listing"),
              "Settings.cfg\n" + std::string(fixtures::startup_log_text) + "\nforeground-timeout\n");
    EXPECT_EQ(left("timeout"), "42\n");
}

INSTANTIATE_TEST_SUITE_P(Profiles, FullDiskLater, ::testing::ValuesIn(filling_profiles),
                         [](const ::testing::TestParamInfo<FillingProfile>& info) {
                             return std::string(info.param.label);
                         });

// Evidence folders where the first picture cannot be written, made by shell commands on the folder "$1"
// (which takes run.log all the same).
struct LostPicture {
    const char* label;
    bool needs_mounts;
    std::string prepare;
    const char* reason;
};

void PrintTo(const LostPicture& row, std::ostream* out) {
    *out << row.label;
}

const LostPicture lost_pictures[] = {
    // Room for run.log, not for a frame of 1024 x 768.
    {"a_full_file_system", true, "mount -t tmpfs -o size=64k tmpfs \"$1\" && ", "No space left on device"},
    {"a_folder_in_place_of_the_picture", false, "mkdir \"$1/native-first-present.bmp\" && ",
     "Is a directory"},
};

class LostEvidence : public WindowedStart, public ::testing::WithParamInterface<LostPicture> {};

// A first-frame picture that cannot be written is evidence lost, not the game: one line names the file
// and the reason, no part of a picture is left, and the game plays on to its end with status 7 and the
// whole of run.log. Without --hle-trace the first present's picture is the only one asked for.
TEST_P(LostEvidence, TheGamePlaysOnAndOneLineSaysWhy) {
    const LostPicture& row = GetParam();
    std::string shell = "sh";
    if (row.needs_mounts) {
        shell = fixtures::private_mount_shell();
        if (shell.empty()) GTEST_SKIP() << "this machine lets no test mount a file system of its own";
    }
    const fs::path evidence = folder / "lost evidence", outside = folder / "outside";
    fs::create_directories(evidence);
    fs::create_directories(outside);
    std::ofstream(folder / "run.sh") << row.prepare << "SDL_AUDIODRIVER=dummy "
                                     << shell_word(DRAVEL_NATIVE_FIXTURE) << " --assets "
                                     << shell_word(installation) << " --profile "
                                     << shell_word(folder / "profile") << " --game-module "
                                     << shell_word(DRAVEL_FIXTURE_GAME_MODULE)
                                     << " --evidence \"$1\" > \"$2/out\" 2> \"$2/err\"\n"
                                     << "echo $? > \"$2/status\"\n"
                                     << "cp \"$1/run.log\" \"$2/run.log\"\nls -A \"$1\" > \"$2/listing\"\n";
    const fixtures::CommandOutcome outcome = run_command(shell + " " + shell_word(folder / "run.sh") + " " +
                                                         shell_word(evidence) + " " + shell_word(outside));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    auto left = [&](const char* name) { return fixtures::read_file((outside / name).string()); };
    const std::string out = left("out"), err = left("err");
    EXPECT_EQ(left("status"), std::to_string(fixtures::windowed_exit_code) + "\n") << err;
    EXPECT_EQ(last_line(out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
    EXPECT_EQ(left("run.log"), out);
    const std::string picture = (evidence / "native-first-present.bmp").string();
    EXPECT_NE(err.find("\nFRAME_CAPTURE_FAILED path=" + picture + " reason=" + row.reason + "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("FRAME_CAPTURE_FAILED"), err.rfind("FRAME_CAPTURE_FAILED")) << "one line";
    EXPECT_EQ(err.find("FRAME_CAPTURE path="), std::string::npos) << err;
    EXPECT_EQ(out.find("RUN_FAILURE"), std::string::npos) << out;
    EXPECT_NE(out.find("CAPTURE_REQUEST native-first-present.bmp "), std::string::npos) << out;
    for (const char* later : {"native-first-3d.bmp", "native-first-gdi.bmp"})
        EXPECT_EQ(out.find(std::string("CAPTURE_REQUEST ") + later), std::string::npos) << out;
    // Nothing but run.log (and the folder in the picture's place, as it was).
    EXPECT_EQ(left("listing"),
              std::string(row.needs_mounts ? "" : "native-first-present.bmp\n") + "run.log\n");
}

INSTANTIATE_TEST_SUITE_P(Folders, LostEvidence, ::testing::ValuesIn(lost_pictures),
                         [](const ::testing::TestParamInfo<LostPicture>& info) {
                             return std::string(info.param.label);
                         });

// Whether a signal sent to the process still waits for one of its threads to take it.
bool signal_waits(pid_t process, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

struct Stopped {
    fixtures::ProgramResult result;
    std::string cue; // what the game held at when the signal went
};

// A terminating signal at each point of the run, where the game holds (fixtures/hold_area.h) and says
// so in its cue file: before its window exists, while it draws (its first frame drawn and presented
// over and over, with no scheduling point between), in its message loop (its window left open), and
// in the strict start just before WinMain. Each run ends in order: one line says which signal stopped
// it, the status is 128 plus the signal's number, run.log holds every line the run wrote, whole, the
// profile holds no temporary file, no failure or register dump is reported, and the window host, where
// there is one, is torn down.
TEST_F(WindowedStart, ATerminatingSignalStopsTheRunInOrder) {
    // Sends `signals` one after the other once the game holds at `point`, each once the one before has
    // been taken. A run the signals do not end is ended, so that it fails instead of holding the test.
    auto stop_at = [this](const char* point, std::vector<int> signals, bool strict) {
        fresh_profile(nullptr);
        std::vector<std::string> options = {"--evidence", (folder / "evidence").string()};
        if (strict) options.push_back("--stop-at-winmain");
        Stopped stopped;
        std::chrono::steady_clock::time_point sent;
        stopped.result = run({std::string(fixtures::hold_variable) + "=" + point}, options, [&](pid_t child) {
            if (stopped.cue.empty()) {
                const std::string cue = fixtures::scenario_cue(folder);
                if (cue.empty()) return;
                stopped.cue = cue;
                for (size_t i = 0; i < signals.size(); ++i) {
                    if (i > 0)
                        while (signal_waits(child, signals[i - 1])) {
                        }
                    kill(child, signals[i]);
                }
                sent = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - sent > std::chrono::seconds(60)) {
                kill(child, SIGKILL);
            }
        });
        return stopped;
    };
    struct Case {
        const char* point;
        int signal;
        const char* name;
        bool strict;
    } cases[] = {
        {"window", SIGTERM, "SIGTERM", false}, {"window", SIGINT, "SIGINT", false},
        {"frames", SIGTERM, "SIGTERM", false}, {"frames", SIGINT, "SIGINT", false},
        {"frames", SIGHUP, "SIGHUP", false},   {"loop", SIGTERM, "SIGTERM", false},
        {"loop", SIGINT, "SIGINT", false},     {"startup", SIGTERM, "SIGTERM", true},
        {"startup", SIGINT, "SIGINT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + c.point + (c.strict ? " (strict start)" : ""));
        const Stopped stopped = stop_at(c.point, {c.signal}, c.strict);
        const fixtures::ProgramResult& result = stopped.result;
        ASSERT_EQ(stopped.cue, c.point) << result.out << result.err;
        EXPECT_EQ(result.status, 128 + c.signal) << result.err;
        EXPECT_EQ(last_line(result.out), std::string("RUN_STOPPED signal=") + c.name) << result.out;
        EXPECT_EQ(result.out.find("RUN_STOPPED "), result.out.rfind("RUN_STOPPED ")) << "one line";
        EXPECT_EQ(fixtures::read_file((folder / "evidence" / "run.log").string()), result.out);
        EXPECT_EQ(fixtures::temporaries_in(folder / "profile"), std::vector<std::string>{});
        for (const char* failure : {"RUN_FAILURE", "STRICT_FAILURE", "HOST_STOPPED", " x87_cw="}) {
            EXPECT_EQ(result.out.find(failure), std::string::npos) << result.out;
            EXPECT_EQ(result.err.find(failure), std::string::npos) << result.err;
        }
        // The game held where it said: its window not made yet, or made and drawn into.
        const bool windowed = !c.strict && std::string(c.point) != "window";
        EXPECT_EQ(result.err.find("SDL_WINDOW id=") != std::string::npos, windowed) << result.err;
        EXPECT_EQ(result.out.find("CAPTURE_REQUEST native-first-present.bmp") != std::string::npos, windowed)
            << result.out;
        EXPECT_EQ(result.err.find("SDL_TEARDOWN ") != std::string::npos, !c.strict) << result.err;
    }

    // A second signal while the run stops ends the process at once, before the stop's line, with 128
    // plus the number of the signal that came second to the handler (the two may reach it in either
    // order, on two threads).
    const Stopped twice = stop_at("frames", {SIGTERM, SIGINT}, false);
    ASSERT_EQ(twice.cue, "frames") << twice.result.out << twice.result.err;
    EXPECT_TRUE(twice.result.status == 128 + SIGINT || twice.result.status == 128 + SIGTERM)
        << twice.result.status << twice.result.err;
    for (const char* line : {"RUN_STOPPED", "RUN_FAILURE"})
        EXPECT_EQ(twice.result.out.find(line), std::string::npos) << twice.result.out;
}

} // namespace
} // namespace dravel

namespace dravel {
namespace {

// A windowed run on a display server of its own, of the row's screens: what start-up decides from
// the row's Settings.cfg and variables reaches the window host (the display it takes, the smallest
// display size, the high-density drawable), the game's screen metrics and its primary, and run.log.
struct StartRow {
    const char* label;
    std::vector<std::string> screens; // the server's, one display each
    std::string settings;             // "@" stands for the test's folder, here and in the variables
    std::vector<std::string> environment;
    bool pictures_beside;  // the program runs from a bin/ beside share/dravel/menu-backgrounds
    int32_t width, height; // what the game reads as its screen's size and its primary takes
    // Lines of run.log, each once and in this order; one that ends in "=" gives a line's beginning,
    // the rest being the machine's.
    std::vector<std::string> log;
    std::vector<std::string> err; // beginnings of lines of standard error
    bool inset;                   // the first frame shows the whole scene in the centred inset
};

void PrintTo(const StartRow& row, std::ostream* out) {
    *out << row.label;
}

const std::string not_used = " not used: the pictures need HD mode (HD_WIDTH and HD_HEIGHT in Settings.cfg, "
                             "or fullscreen on a display other than 1024x768)";

const StartRow start_rows[] = {
    {"an_HD_size_above_the_display",
     {"1280x720"},
     "HD_WIDTH:1366\nHD_HEIGHT:768\nDISPLAY : 1\n",
     {"DRAVEL_QUEST_RUNES=1", "DRAVEL_FIX_BUGS=1", "DRAVEL_RENDER_SCALE=9"},
     false,
     1366,
     768,
     {"HD_MODE width=1366 height=768 writes=", "QUEST_RUNES on", "FIX_BUGS on", "WAITRETRACE default=0",
      "HD_OPTIONS_IGNORED DRAVEL_RENDER_SCALE '9' is not an integer 1..4; ignored",
      "HIDPI off render_scale=1"},
     {"DRAVEL_DISPLAY number=1 of=1 source=setting requested=1 ",
      "SDL_DRAWABLE window=1366x768 drawable=1366x768 pixels_per_point=1.00 hidpi=0\n"},
     true},
    {"an_HD_size_below_the_display",
     {"1920x1080"},
     "HD_WIDTH:1366\nHD_HEIGHT:768\nRENDER_SCALE : 2\nMENU_BACKGROUNDS : @/gone\nGAMEPAD : 1\n",
     {"DRAVEL_SHOW_FPS=1", "DRAVEL_TEXTURE_PACK=@/no-pack"},
     true,
     1920,
     1080,
     {"HD_MODE width=1366 height=768 writes=", "SHOW_FPS on", "GAMEPAD on", "WAITRETRACE default=0",
      "MENU_BACKGROUNDS @/gone does not exist; using @/program/share/dravel/menu-backgrounds",
      "DRAVEL_TEXTURE_PACK @/no-pack does not exist; upscaling the game's textures 2x",
      "HIDPI on render_scale=2",
      "MENU_BACKGROUNDS dir=@/program/share/dravel/menu-backgrounds images=0 wide=1 canvas=171",
      "HD_OPTIONS render_scale=2 texture_pack=- texture_upscale=2 texture_dump=-"},
     {"SDL_DRAWABLE window=1366x768 drawable=1366x768 pixels_per_point=1.00 hidpi=1\n"},
     false},
    // Xvfb's two screens both begin at 0,0, so SDL puts the window on the first whatever display the
    // host chose: the host's choice shows in its line and in the size the game reads.
    {"no_HD_keys_on_the_second_of_two_displays",
     {"1280x720", "1600x900"},
     "DISPLAY : 2\nRENDER_SCALE : 2\nHIDPI : 0\nMENU_BACKGROUNDS : @/gone\n",
     {},
     false,
     1600,
     900,
     {"WAITRETRACE default=0", "HIDPI off render_scale=2 (HIDPI : 0 or DRAVEL_HIDPI=0)",
      "MENU_BACKGROUNDS dir=@/gone" + not_used,
      "HD_OPTIONS render_scale=2 texture_pack=- texture_upscale=0 texture_dump=-"},
     {"DRAVEL_DISPLAY number=2 of=2 source=setting requested=2 ",
      "SDL_DRAWABLE window=1024x768 drawable=1024x768 pixels_per_point=1.00 hidpi=0\n"},
     false},
    // Full screen and an automatic frame limit ask the host for the display's size and rate while
    // start-up decides: the DISPLAY key must have reached it before.
    {"a_full_screen_HD_size_on_a_display_under_768_lines",
     {"1280x720"},
     "DISPLAY : 1\nFPS_LIMIT : auto\nWAITRETRACE : 1\n",
     {"DRAVEL_FULLSCREEN=1"},
     false,
     1366,
     768,
     {"HD_MODE_AUTO display=1280x720",
      "FPS_LIMIT fps=", "HD_MODE width=1366 height=768 writes=", "HIDPI off render_scale=1"},
     {"DRAVEL_DISPLAY number=1 of=1 source=setting requested=1 "},
     false},
};

class StartOnItsOwnDisplay : public WindowedStart, public ::testing::WithParamInterface<StartRow> {};

std::string in_folder(std::string text, const fs::path& folder) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, folder.string());
    return text;
}

TEST_P(StartOnItsOwnDisplay, GivesTheHostItsDisplaySizeAndDensityAndLogsWhatItDecided) {
    const StartRow& row = GetParam();
    const fs::path base = fs::canonical(folder.path());
    const fs::path profile = folder / "profile", evidence = folder / "evidence";
    fresh_profile(in_folder(row.settings, base).c_str());
    // The program as an installed one lies, with its menu pictures in share/dravel beside its bin/.
    std::string program = DRAVEL_NATIVE_FIXTURE;
    if (row.pictures_beside) {
        fs::create_directories(base / "program" / "bin");
        fs::create_directories(base / "program" / "share" / "dravel" / "menu-backgrounds");
        const fs::path linked = base / "program" / "bin" / "dravel-native";
        std::error_code error;
        fs::create_hard_link(program, linked, error);
        if (error) fs::copy_file(program, linked);
        program = linked.string();
    }
    std::vector<std::string> arguments;
    for (const std::string& screen : row.screens)
        arguments.insert(arguments.end(), {"--screen", screen});
    arguments.insert(arguments.end(),
                     {program, "--assets", installation.string(), "--profile", profile.string(),
                      "--game-module", DRAVEL_FIXTURE_GAME_MODULE, "--evidence", evidence.string()});
    std::vector<std::string> environment = {"SDL_AUDIODRIVER=dummy", "DRAVEL_INSET_TRACE="};
    for (const std::string& variable : row.environment)
        environment.push_back(in_folder(variable, base));
    const auto result =
        fixtures::run_program(DRAVEL_WITH_OWN_DISPLAY, arguments, folder.path().string(), {}, environment);
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
    EXPECT_EQ(last_line(result.out), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));

    std::string window = fixtures::read_file((profile / fixtures::window_log_text).string());
    std::erase(window, '\r');
    const std::string width = std::to_string(row.width), height = std::to_string(row.height);
    EXPECT_NE(window.find("GetSystemMetrics.0=" + width + "\nGetSystemMetrics.1=" + height + "\n"),
              std::string::npos)
        << window;
    EXPECT_NE(window.find("\nprimary=" + width + "x" + height + "\n"), std::string::npos) << window;

    const std::vector<std::string> log =
        fixtures::text_lines(fixtures::read_file((evidence / "run.log").string()));
    std::string wrong_lines;
    auto after = log.begin();
    for (const std::string& given : row.log) {
        const std::string expected = in_folder(given, base);
        const bool beginning = expected.back() == '=';
        auto matches = [&](const std::string& line) {
            return beginning ? line.starts_with(expected) : line == expected;
        };
        const auto times = std::count_if(log.begin(), log.end(), matches);
        const auto found = std::find_if(after, log.end(), matches);
        if (times != 1) wrong_lines += expected + ": " + std::to_string(times) + " times\n";
        if (times > 0 && found == log.end()) wrong_lines += expected + ": too early\n";
        if (found != log.end()) after = found + 1;
    }
    EXPECT_EQ(wrong_lines, "") << result.out;
    for (const std::string& line : row.err)
        EXPECT_NE(("\n" + result.err).find("\n" + line), std::string::npos) << line << result.err;

    if (!row.inset) return;
    int shown_width = 0, shown_height = 0;
    const std::vector<uint32_t> pixels =
        read_capture(evidence / "native-first-present.bmp", shown_width, shown_height);
    ASSERT_EQ(shown_width, row.width);
    ASSERT_EQ(shown_height, row.height);
    const int32_t inset_x = (row.width - 1024) / 2;
    size_t wrong = 0;
    std::string first;
    for (int32_t y = 0; y < row.height; ++y)
        for (int32_t x = 0; x < row.width; ++x) {
            const bool inside = x >= inset_x && x < inset_x + 1024;
            const uint32_t expected = inside ? scene_pixel(x, y, row.width, row.height) : 0;
            const uint32_t seen = pixels[size_t(y) * size_t(row.width) + size_t(x)];
            if (seen != expected && wrong++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(seen) + " for " +
                        std::to_string(expected);
        }
    EXPECT_EQ(wrong, 0u) << "first at " << first;
}

INSTANTIATE_TEST_SUITE_P(Rows, StartOnItsOwnDisplay, ::testing::ValuesIn(start_rows),
                         [](const ::testing::TestParamInfo<StartRow>& info) {
                             return std::string(info.param.label);
                         });

} // namespace
} // namespace dravel
