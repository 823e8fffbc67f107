/*
 * Checks what the launcher reads from its profile and what save_launcher_state writes there:
 * launcher.cfg, game-path and Settings.cfg. The Launcher fixture holds a profile, a game folder
 * and the SaveContext that ties them together. A test changes the fixture's state, values or
 * verification, saves through the context, and then compares the files and the status text.
 * Several tests save more than once on the same fixture, so each save starts from the files the
 * one before it left. The last test ends a child process in the middle of a save to see what stays
 * on disk.
 */
#include "launcher/core/state.h"

#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dravel::launcher {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;

// Creates the missing parent folders, then replaces the whole file. Binary mode keeps CR and LF as
// given, and the file is closed when the function returns, so it can be read at once.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A key counts only at the very start of a line with the equals sign right after it: " fit=0" and
// "fit =0" are passed over, and fit keeps its default, true. Trailing spaces and a carriage return
// do not spoil a value, but any fullscreen value other than 1, such as " yes", means false.
TEST(LauncherConfig, ReadsTheTwoSwitches) {
    struct Row {
        const char* label;
        std::string text;
        bool fullscreen, fit;
    } rows[] = {
        {"resolution is the old name of fit", "resolution=1\n", true, true},
        {"a later fit line wins", "resolution=1\nfit=0\n", true, false},
        {"a space before the key", " fit=0\n", true, true},
        {"a space before the equals sign", "fit =0\n", true, true},
        {"a carriage return", "fit=0\r\n", true, false},
        {"fullscreen other than 1", "fullscreen= yes\n", false, true},
        {"fullscreen 1 with trailing spaces", "fullscreen=1  \nfit=1", true, true},
        {"lines without an equals sign", "fullscreen\nfit\n", true, true},
    };
    fixtures::TemporaryFolder folder;
    for (const Row& row : rows) {
        const fs::path path = folder / "launcher.cfg";
        write(path, row.text);
        // A fresh state for each row, so that a switch the text does not set shows its default and
        // not the value of the row before.
        LauncherState state;
        EXPECT_TRUE(read_launcher_config(path.string(), state)) << row.label;
        EXPECT_EQ(state.fullscreen, row.fullscreen) << row.label;
        EXPECT_EQ(state.fit, row.fit) << row.label;
    }
    LauncherState state;
    // The default is true, so false is the value that shows whether a failed read resets the
    // state.
    state.fit = false;
    EXPECT_FALSE(read_launcher_config((folder / "missing.cfg").string(), state));
    EXPECT_FALSE(state.fit) << "a missing file changes nothing";

    // Only the first line is the path. Its outer spaces and carriage return go, the space inside
    // the name stays.
    write(folder / "game-path", "  /games/Dravel Amber \r\nsecond line\n");
    EXPECT_EQ(read_game_path((folder / "game-path").string()), "/games/Dravel Amber");
    EXPECT_EQ(read_game_path((folder / "none").string()), "");
}

// A profile and a game folder, with the context that save_launcher_state works on.
struct Launcher {
    // The order of the members matters, since they are initialized from top to bottom: profile
    // needs root, settings_path needs profile, and context needs all those it is given. The
    // context sees later changes to the other members, so a test can alter them between saves
    // without building it again.
    fixtures::TemporaryFolder root;
    std::string profile = (root / "profile").string();
    std::string settings_path = profile + "/Settings.cfg";
    std::string verification;
    std::string status;
    std::string backgrounds = (root / "menu-backgrounds").string();
    LauncherState state;
    OptionValues values;
    SaveContext context{profile, state, settings_path, verification, status, values, backgrounds};

    // The values come from an empty SettingsFile, so they are the defaults. The game folder is
    // created, but the profile folder is not: on a first run the save has to make it.
    Launcher() {
        state.game_folder = (root / "game").string();
        fs::create_directories(state.game_folder);
        SettingsFile none;
        values = load_option_values(none, state);
    }
};

// A verification text that is not empty holds back Settings.cfg, but launcher.cfg and game-path
// are written all the same.
TEST(SaveLauncherState, FirstRunWithAnUnverifiedFolder) {
    Launcher launcher;
    launcher.verification = "Dravel.exe is missing in this folder.";
    // Fills in the first-start values in memory, so it has to run before the save. SHOW_FPS stays
    // empty, and no line for it appears in the file below.
    apply_first_start(launcher.values);
    EXPECT_EQ(launcher.values.values["FPS_LIMIT"], "auto");
    EXPECT_EQ(launcher.values.values["SHOW_FPS"], "");
    launcher.state.fullscreen = false;
    save_launcher_state(launcher.context);
    EXPECT_EQ(read_file(launcher.profile + "/launcher.cfg"), "fullscreen=0\nfit=1\n");
    EXPECT_EQ(read_file(launcher.profile + "/game-path"), launcher.state.game_folder + "\n");
    EXPECT_FALSE(fs::exists(launcher.settings_path));
    EXPECT_EQ(launcher.status, "Saved when you first press Play.");
    EXPECT_EQ(initial_status(load_settings(launcher.settings_path), launcher.settings_path),
              "Saved when you first press Play.");

    // Verified at the next change: the file is created with the defaults filled in at the start.
    launcher.verification.clear();
    save_launcher_state(launcher.context);
    EXPECT_EQ(launcher.status, "Saved to " + launcher.settings_path);
    EXPECT_EQ(read_file(launcher.settings_path), "FPS_LIMIT : auto\r\nFULLSCREEN : 0\r\nLANGUAGE : US\r\n"
                                                 "RENDER_SCALE : 2\r\nSHOWMOVIE : 1\r\nSOUND : 1\r\n"
                                                 "TEXTURE_UPSCALE : 2\r\n");
}

TEST(SaveLauncherState, CreatesSettingsFromTheGamesOwnCopy) {
    Launcher launcher;
    // The new file starts from this copy. LANGUAGE:DE and GFX32:1 come through as they are, SOUND
    // is rewritten as 1, and missing keys are inserted by byte order: SHOWMOVIE comes before
    // SHOW_FPS because 'M' (0x4D) is less than '_' (0x5F).
    write(fs::path(launcher.state.game_folder) / "Settings.cfg", "LANGUAGE:DE\r\nSOUND:0\r\nGFX32:1\r\n");
    launcher.values.values["SHOW_FPS"] = "1";
    launcher.values.size = {1920, 1080, false};
    save_launcher_state(launcher.context);
    EXPECT_EQ(read_file(launcher.settings_path),
              "FULLSCREEN : 0\r\nHD_HEIGHT : 1080\r\nHD_WIDTH : 1920\r\n"
              "LANGUAGE:DE\r\nSHOWMOVIE : 1\r\nSHOW_FPS : 1\r\nSOUND : 1\r\n"
              "GFX32:1\r\n");
    // The game's copy is only read.
    EXPECT_EQ(read_file(launcher.state.game_folder + "/Settings.cfg"),
              "LANGUAGE:DE\r\nSOUND:0\r\nGFX32:1\r\n");
}

TEST(SaveLauncherState, MenuBackgroundsFollowTheScreenSize) {
    Launcher launcher;
    // No other test creates this folder, and the files they expect have no MENU_BACKGROUNDS line.
    fs::create_directories(launcher.backgrounds);
    write(launcher.settings_path, "GFX32:0\r\n");
    save_launcher_state(launcher.context);
    SettingsFile saved;
    saved.load(launcher.settings_path);
    EXPECT_EQ(saved.get("MENU_BACKGROUNDS"), launcher.backgrounds) << "fit the display";

    // Width and height 0 stand for the game's own size. The line from the save above must go, as
    // it names the launcher's own folder.
    launcher.values.size = {0, 0, false};
    save_launcher_state(launcher.context);
    saved.load(launcher.settings_path);
    EXPECT_FALSE(saved.has("MENU_BACKGROUNDS")) << "the game's own size";

    write(launcher.settings_path, "MENU_BACKGROUNDS : /my/own\r\n");
    launcher.values.size = {2560, 1440, false};
    save_launcher_state(launcher.context);
    saved.load(launcher.settings_path);
    EXPECT_EQ(saved.get("MENU_BACKGROUNDS"), "/my/own") << "the user's own folder survives";
}

// With no folder chosen, the path saved earlier must not be overwritten by an empty line.
TEST(SaveLauncherState, AnEmptyFolderKeepsGamePath) {
    Launcher launcher;
    write(launcher.profile + "/game-path", "/old/folder\n");
    launcher.state.game_folder.clear();
    launcher.verification = "Choose the folder of your Dravel Amber installation.";
    save_launcher_state(launcher.context);
    EXPECT_EQ(read_file(launcher.profile + "/game-path"), "/old/folder\n");
}

// A Settings.cfg that is there but cannot be read is never replaced by the launcher's keys alone.
TEST(SaveLauncherState, AnUnreadableSettingsFileIsLeftAlone) {
    Launcher launcher;
    // A folder at this path exists but cannot be read as a file, so exists and readable differ.
    // This works for root too, unlike the mode bits below.
    fs::create_directories(launcher.settings_path); // there, but not a file
    LoadedSettings loaded = load_settings(launcher.settings_path);
    EXPECT_TRUE(loaded.exists);
    EXPECT_FALSE(loaded.readable);
    const std::string problem = "Cannot read " + launcher.settings_path + ": it is not a file";
    EXPECT_EQ(initial_status(loaded, launcher.settings_path), problem);
    save_launcher_state(launcher.context);
    EXPECT_EQ(launcher.status, problem);
    EXPECT_TRUE(fs::is_directory(launcher.settings_path));

    if (::geteuid() != 0) {
        Launcher other;
        write(other.settings_path, "LANGUAGE:DE\r\nGFX32:1\r\n");
        ASSERT_EQ(::chmod(other.settings_path.c_str(), 0), 0);
        save_launcher_state(other.context);
        // rfind with position 0 tests for a prefix. The system's own reason follows it and is left
        // open.
        EXPECT_EQ(other.status.rfind("Cannot read " + other.settings_path + ": ", 0), 0u) << other.status;
        ::chmod(other.settings_path.c_str(), 0600);
        EXPECT_EQ(read_file(other.settings_path), "LANGUAGE:DE\r\nGFX32:1\r\n");
        other.values.values["SHOW_FPS"] = "1";
        save_launcher_state(other.context);
        EXPECT_EQ(other.status, "Saved to " + other.settings_path) << "readable again: saved";
    }
}

// The process dies after the new text was written and synced, before the rename: the old file is whole.
TEST(SaveLauncherState, ACrashBeforeTheRenameKeepsTheOldFiles) {
    Launcher launcher;
    write(launcher.settings_path, "LANGUAGE:DE\r\n");
    write(launcher.profile + "/launcher.cfg", "fullscreen=1\nfit=1\n");
    launcher.state.fullscreen = false;
    launcher.values.values["SHOW_FPS"] = "1";
    // Runs a save in a child process that exits with 0 once the temporary file for the victim is
    // closed. The observer is set in the child alone, so the parent's saves stay unaffected. _exit
    // runs no destructors, otherwise the child would delete the temporary folder the parent still
    // needs. A save that never reaches the step exits with 1, and the result is false.
    auto crash_at = [&launcher](const std::string& victim) {
        const pid_t child = ::fork();
        if (child == 0) {
            replace_step_observer = [&victim](ReplaceStep step, const std::string&,
                                              const std::string& target) {
                if (step == ReplaceStep::closed && target.find(victim) != std::string::npos) ::_exit(0);
            };
            save_launcher_state(launcher.context);
            ::_exit(1);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    // The one temporary file left, read and removed.
    auto left_behind = [](const std::string& folder) {
        const std::vector<std::string> found = fixtures::temporaries_in(folder);
        if (found.size() != 1) return "found " + std::to_string(found.size());
        std::string text = read_file(found[0]);
        fs::remove(found[0]);
        return text;
    };
    ASSERT_TRUE(crash_at("launcher.cfg"));
    EXPECT_EQ(read_file(launcher.profile + "/launcher.cfg"), "fullscreen=1\nfit=1\n");
    EXPECT_EQ(left_behind(launcher.profile), "fullscreen=0\nfit=1\n");
    // The Settings.cfg here already exists, so the new text gains SHOW_FPS but not defaults such
    // as SHOWMOVIE, which a newly created file gets.
    ASSERT_TRUE(crash_at("Settings.cfg"));
    EXPECT_EQ(read_file(launcher.settings_path), "LANGUAGE:DE\r\n");
    EXPECT_EQ(left_behind(fs::path(launcher.settings_path).parent_path().string()),
              "LANGUAGE:DE\r\nSHOW_FPS : 1\r\n");
}

} // namespace
} // namespace dravel::launcher
