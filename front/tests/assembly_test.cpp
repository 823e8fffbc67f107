// The run assembly over the fixture installation, run as a user would: the strict start through the
// fixture's C runtime start-up to WinMain, what the start-up learnt from its imports, the variants
// of the start that end the run early, and the HLE trace from WinMain on.
#include "fixtures/startup_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"
#include "graphics/pak/texture_pak.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::run_command;
using fixtures::shell_word;

std::vector<std::string> lines_of(const std::string& text, const std::string& end = "\n") {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size())
        lines.push_back(text.substr(start, at - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string backslashes(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

// Every file of a folder with its bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        files[fs::relative(entry.path(), folder).string()] = {
            entry.is_regular_file() ? read_file(entry.path().string()) : std::string("<folder>"),
            entry.last_write_time()};
    return files;
}

class Assembly : public ::testing::Test {
  protected:
    // The runs' standard error is compared whole: no worker pool, whose line depends on the host.
    const fixtures::ScopedVariable no_pool{"DRAVEL_SKELDA_THREADS", "0"};
    void SetUp() override {
        auto installed =
            run_command(fixtures::shell_word(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
    }
    fixtures::ProgramResult run(std::vector<std::string> arguments,
                                const std::string& module = DRAVEL_FIXTURE_GAME_MODULE,
                                const std::vector<std::string>& environment = {}) {
        arguments.insert(arguments.end(), {"--assets", installation.string(), "--profile", profile.string(),
                                           "--game-module", module});
        // The windowed game plays its sound on SDL's silent driver.
        std::vector<std::string> with_audio = {"SDL_AUDIODRIVER=dummy"};
        with_audio.insert(with_audio.end(), environment.begin(), environment.end());
        return fixtures::run_program(DRAVEL_NATIVE_FIXTURE, arguments, folder.path().string(), {},
                                     with_audio);
    }
    fixtures::TemporaryFolder folder{"dravel-assembly"};
    fs::path installation = folder / "Dravel Amber";
    fs::path profile = folder / "profile";
};

// The lines from the first DLL attach on, in a strict start of the fixture.
const std::vector<std::string> strict_start = {
    "DLL_ATTACH_BEGIN module=skelda.dll pc=10001030",
    "DLL_ATTACH_COMPLETE module=skelda.dll",
    "DLL_ATTACH_BEGIN module=skelda.dll pc=10001040",
    "DLL_ATTACH_COMPLETE module=skelda.dll",
    "DLL_ATTACH_BEGIN module=skelda.dll pc=10001000",
    "DLL_ATTACH_COMPLETE module=skelda.dll",
    "DLL_ATTACH_BEGIN module=pellix2.dll pc=11001020",
    "DLL_ATTACH_COMPLETE module=pellix2.dll",
    "DLL_ATTACH_BEGIN module=pellix2.dll pc=11001000",
    "DLL_ATTACH_COMPLETE module=pellix2.dll",
    "DLL_ATTACH_BEGIN module=dravel.exe pc=817b40",
    "DLL_ATTACH_COMPLETE module=dravel.exe",
    "CRT_ENTRY pc=0084d964",
    "STRICT_STOP before_first_WinMain_instruction post_WinMain_import=not_executed",
    "CLEAN_EXIT status=0",
};

TEST_F(Assembly, StrictStartRunsTheStartUpCodeToWinMain) {
    const auto before = snapshot(installation);
    const fs::path evidence = folder / "evidence";
    const auto result = run({"--stop-at-winmain", "--evidence", evidence.string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // The animation natives' summary is the only line on standard error.
    EXPECT_EQ(result.err, "SKELDA_NATIVE installed=14 of 14\n");
    const std::vector<std::string> lines = lines_of(result.out);
    const auto first_attach = std::find(lines.begin(), lines.end(), strict_start[0]);
    ASSERT_NE(first_attach, lines.end()) << result.out;
    EXPECT_EQ(std::vector<std::string>(first_attach, lines.end()), strict_start) << result.out;
    // Before the DLLs, only the configuration's lines: the two keys forced in the new profile.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), first_attach),
              (std::vector<std::string>{"SETTINGS_FORCED key=GFX32 was=0",
                                        "SETTINGS_FORCED key=COMPAT_VIDEO was=0"}));
    EXPECT_EQ(read_file((evidence / "run.log").string()), result.out);

    // What the start-up's imports answered, one line per call, in the order of the calls.
    const std::string log = read_file((profile / fixtures::startup_log_text).string());
    ASSERT_FALSE(log.empty()) << "no " << fixtures::startup_log_text << " in the profile";
    ASSERT_EQ(log.substr(log.size() - 2), "\r\n");
    std::vector<std::pair<std::string, std::string>> calls;
    for (const std::string& line : lines_of(log, "\r\n")) {
        const size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos) << line;
        calls.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    std::map<std::string, std::string> value(calls.begin(), calls.end());
    const std::string settings = read_file((profile / "Settings.cfg").string());
    const size_t settings_lines = std::count(settings.begin(), settings.end(), '\n') +
                                  (settings.empty() || settings.back() == '\n' ? 0 : 1);
    const std::map<std::string, std::string> expected = {
        {"HeapCreate", "e0000003"},
        {"GetVersion", "1db10106"},
        {"GetCommandLineA",
         "\"Z:" + backslashes((fs::canonical(installation) / "Dravel.exe").string()) + "\""},
        {"GetStartupInfoA", "68"},
        {"GetEnvironmentStringsW", "0"},
        {"FreeEnvironmentStringsW", "1"},
        {"GetACP", "1252"},
        {"GetCPInfo", "1"},
        {"GetStdHandle.output", "e0000001"},
        {"GetStdHandle.error", "e0000002"},
        // The test gives the program files for its output.
        {"GetFileType.output", "1"},
        {"GetFileType.error", "1"},
        {"TlsAlloc", "0"},
        {"TlsSetValue", "1"},
        {"TlsGetValue", value["HeapAlloc"]},
        {"InitializeCriticalSection", "ffffffff"},
        {"EnterCriticalSection", "2"},
        {"LeaveCriticalSection", "0"},
        {"GetModuleHandleA", "400000"},
        {"GetModuleFileNameA", "Z:" + backslashes((fs::absolute(installation) / "Dravel.exe").string())},
        {"_initterm.c", "1"},
        {"_initterm.cpp", "123"},
        {"CreateFileA.Settings.cfg", "e0000004"},
        {"ReadFile", std::to_string(settings.size())},
        {"Settings.cfg.lines", std::to_string(settings_lines)},
        {"CloseHandle", "1"},
        {"WriteFile", std::to_string(calls.size() - 1)},
    };
    for (const auto& [name, wanted] : expected)
        EXPECT_EQ(value.count(name) ? value[name] : "<no line>", wanted) << name;
    EXPECT_NE(value["HeapAlloc"], "0");
    EXPECT_EQ(calls.front().first, "HeapCreate");
    EXPECT_EQ(calls.back().first, "WriteFile");
    EXPECT_EQ(value.size(), calls.size()) << "a call logged twice:\n" << log;

    // The game read the installation and wrote only into the profile.
    EXPECT_EQ(snapshot(installation), before);
}

// The configuration of a first start reads the settings that become the profile's: the
// installation's Settings.cfg, which Startup copies into the new profile. Later starts read the copy.
TEST_F(Assembly, FirstStartIsConfiguredFromTheSettingsItsProfileGets) {
    std::ofstream(installation / "Settings.cfg", std::ios::app)
        << "FPS_LIMIT:30\r\nHD_WIDTH:1280\r\nHD_HEIGHT:720\r\n";
    const auto before = snapshot(installation);
    for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        const auto result = run({"--stop-at-winmain"}, DRAVEL_FIXTURE_GAME_MODULE, {"DRAVEL_FPS_LIMIT="});
        EXPECT_EQ(result.status, 0) << result.out;
        const std::vector<std::string> lines = lines_of(result.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "FPS_LIMIT fps=30"), 1) << result.out;
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.rfind("HD_MODE width=1280 height=720 writes=", 0) == 0;
                                }),
                  1)
            << result.out;
    }
    EXPECT_EQ(snapshot(installation), before);
}

// Each way the start can end before WinMain ends the run with its own line and status, after the
// same attach lines as the fixture's own start.
TEST_F(Assembly, VariantsOfTheStartEndTheRunAsTheyShould) {
    struct Case {
        const char* label;
        std::string module;
        bool strict;
        std::string end; // the last line, or its beginning
        int status;
    };
    const std::vector<Case> cases = {
        {"ExitProcess before WinMain", DRAVEL_FIXTURE_GAME_MODULE_EXIT_BEFORE_WINMAIN, true,
         "PROCESS_EXIT code=" + std::to_string(fixtures::startup_exit_code),
         int(fixtures::startup_exit_code)},
        {"ExitProcess before WinMain, windowed", DRAVEL_FIXTURE_GAME_MODULE_EXIT_BEFORE_WINMAIN, false,
         "PROCESS_EXIT code=" + std::to_string(fixtures::startup_exit_code),
         int(fixtures::startup_exit_code)},
        {"an import nothing serves", DRAVEL_FIXTURE_GAME_MODULE_UNBOUND_IMPORT, true,
         "STRICT_FAILURE unimplemented import kernel32.dll!Beep ", 1},
        {"an import nothing serves, windowed", DRAVEL_FIXTURE_GAME_MODULE_UNBOUND_IMPORT, false,
         "RUN_FAILURE unimplemented import kernel32.dll!Beep ", 1},
        {"a start-up that returns", DRAVEL_FIXTURE_GAME_MODULE_STARTUP_RETURNS, true,
         "STRICT_FAILURE CRT returned without reaching WinMain", 1},
        {"a DllMain that returns 0", DRAVEL_FIXTURE_GAME_MODULE_ATTACH_FAILS, true,
         "STRICT_FAILURE DLL initialization failed: skelda.dll", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(profile);
        const auto result = run(
            c.strict ? std::vector<std::string>{"--stop-at-winmain"} : std::vector<std::string>{}, c.module);
        EXPECT_EQ(result.status, c.status) << result.out;
        const std::vector<std::string> lines = lines_of(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().substr(0, c.end.size()), c.end) << lines.back();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "CLEAN_EXIT status=0"), 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "WINMAIN_CONTINUE strict_imports=enabled"), 0);
        const bool attached = std::count(lines.begin(), lines.end(), "CRT_ENTRY pc=0084d964") == 1;
        EXPECT_EQ(attached, c.module != DRAVEL_FIXTURE_GAME_MODULE_ATTACH_FAILS);
        if (!attached) {
            // skelda.dll's DllMain began and never completed.
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[lines.size() - 2], "DLL_ATTACH_BEGIN module=skelda.dll pc=10001000");
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "DLL_ATTACH_COMPLETE module=skelda.dll"), 2);
        }
    }
}

// The start-up's log of the calls it made: each name with its value.
std::map<std::string, std::string> startup_log(const fs::path& profile) {
    std::map<std::string, std::string> values;
    for (const std::string& line :
         lines_of(read_file((profile / fixtures::startup_log_text).string()), "\r\n")) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

// The shared stash switched on: its archive is built from the installation's PAK/texture.pak and
// served to the game as PAK/texture03.pak, which the game then reads; the installation is untouched,
// and a second start writes nothing. Without the pieces the run goes on with the stash off.
TEST_F(Assembly, TheSharedStashServesItsPictureArchiveToTheGame) {
    const auto before = snapshot(installation);
    const fs::path archive = profile / "shared-stash-texture03.pak";
    struct stat first {};
    for (const char* start : {"first start", "second start"}) {
        SCOPED_TRACE(start);
        const auto result = run({}, DRAVEL_FIXTURE_GAME_MODULE, {"DRAVEL_SHARED_STASH=1"});
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
        const std::vector<std::string> lines = lines_of(result.out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "SHARED_STASH on"), 1) << result.out;
        const auto values = startup_log(profile);
        struct stat now {};
        ASSERT_EQ(::stat(archive.c_str(), &now), 0);
        // What the game read is the served archive: the installation's texture03.pak with the stash
        // button's picture added at its end.
        std::string served;
        TexturePakStats stats;
        EXPECT_TRUE(texture_pak_read(archive.string(),
                                     [&](uint32_t, const char* name, const PixelImage&, uint32_t) {
                                         served += (served.empty() ? "" : ",") + std::string(name);
                                     },
                                     stats, nullptr, false, {}));
        EXPECT_TRUE(served.ends_with("DN_SHARED_STASH.TGA")) << served;
        EXPECT_EQ(values.count("texture03.entries") ? values.at("texture03.entries") : "<none>", served);
        EXPECT_EQ(values.count("ReadFile.texture03.pak") ? values.at("ReadFile.texture03.pak") : "<none>",
                  std::to_string(now.st_size));
        if (std::string(start) == "first start") {
            first = now;
        } else {
            EXPECT_EQ(now.st_ino, first.st_ino) << "not written again";
            EXPECT_EQ(now.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
            EXPECT_FALSE(fs::exists(archive.string() + ".bak"));
        }
    }
    EXPECT_EQ(snapshot(installation), before);

    // A GUI_MAIN_ICONS.TGA too narrow for its second glyph (its header says 117 pixels).
    const fs::path pak = installation / "PAK" / "texture.pak";
    std::string bytes = read_file(pak.string());
    const size_t icons = uint8_t(bytes[256 + 24 + 4]) | uint8_t(bytes[256 + 24 + 5]) << 8 |
                         uint8_t(bytes[256 + 24 + 6]) << 16 | size_t(uint8_t(bytes[256 + 24 + 7])) << 24;
    ASSERT_EQ(bytes.substr(icons, 18), "GUI_MAIN_ICONS.TGA");
    bytes[icons + 32] = 117;
    std::ofstream(pak, std::ios::binary) << bytes;
    fs::remove_all(profile);
    const auto result = run({}, DRAVEL_FIXTURE_GAME_MODULE, {"DRAVEL_SHARED_STASH=1"});
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "SHARED_STASH_DISABLED GUI_MAIN_ICONS.TGA not found in " +
                             (fs::canonical(installation) / "PAK" / "texture.pak").string()),
              1)
        << result.out;
    // The game reads the installation's own texture03.pak, without the stash button's picture.
    auto values = startup_log(profile);
    EXPECT_NE(values["CreateFileA.texture03.pak"], "ffffffff");
    EXPECT_EQ(values["texture03.entries"].find("DN_SHARED_STASH.TGA"), std::string::npos)
        << values["texture03.entries"];
}

// The trace begins at WinMain: the start-up's many calls before it are never traced, WinMain's
// first call, the look for a scenario and its window's calls are, and the sound library's after
// them. Without --hle-trace nothing is traced.
TEST_F(Assembly, HleTraceFollowsTheGameFromWinMainOn) {
    const std::regex line("HLE tid=2 name=kernel32\\.dll!GetTickCount source=817b30 args= return=[0-9a-f]+");
    for (bool trace : {true, false}) {
        SCOPED_TRACE(trace ? "with the trace" : "without it");
        fs::remove_all(profile);
        const auto result = run(trace ? std::vector<std::string>{"--hle-trace"} : std::vector<std::string>{});
        EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;
        std::vector<std::string> traced;
        bool after_winmain = false;
        for (const std::string& text : lines_of(result.out)) {
            if (text == "WINMAIN_CONTINUE strict_imports=enabled") after_winmain = true;
            if (text.rfind("HLE ", 0) != 0) continue;
            EXPECT_TRUE(after_winmain) << text;
            traced.push_back(text);
        }
        if (!trace) {
            EXPECT_TRUE(traced.empty()) << result.out;
            continue;
        }
        // WinMain's first call, the look for a scenario's name (there is none), then its window's.
        ASSERT_GT(traced.size(), 2u) << result.out;
        EXPECT_TRUE(std::regex_match(traced[0], line)) << traced[0];
        EXPECT_EQ(traced[1].rfind("HLE tid=2 name=kernel32.dll!CreateFileA ", 0), 0u) << traced[1];
        EXPECT_TRUE(traced[1].ends_with(" return=ffffffff")) << traced[1];
        EXPECT_EQ(traced[2].rfind("HLE tid=2 name=kernel32.dll!HeapCreate ", 0), 0u) << traced[2];
        EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& text) {
            return text.find(" name=mss32.dll!_AIL_startup@0 ") != std::string::npos;
        })) << result.out;
    }
}

} // namespace
} // namespace dravel
