/*
 * Checks how the launcher finds and judges folders: the game's installation, the private profile,
 * the module beside it, the resources and the compiler. The tests build real folders, links and
 * scripts under a temporary root and compare the resulting paths or messages exactly. Several
 * answers depend on the environment, so ScopedVariable sets each variable for one block, and the
 * order of these blocks decides which source wins. The verification table needs a build whose
 * release data accepts the fixture installation.
 */
#include "launcher/core/paths.h"

#include "launcher/core/tests/launcher_fixture.h"
#include "launcher/core/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace dravel::launcher {
namespace {

namespace fs = std::filesystem;

TEST(LauncherText, JoinQuoteAndTrim) {
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(join_path("/a", "b"), "/a/b");
    // An absolute second path replaces the first instead of being appended to it.
    EXPECT_EQ(join_path("/a", "/b"), "/b");
    EXPECT_EQ(join_path("", "b/c"), "b/c");
    // An apostrophe cannot stand inside single quotes, so the quote is closed, \' is added and the
    // quote is opened again: three characters become eight with the outer quotes.
    EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
    EXPECT_EQ(shell_quote("a'b").size(), 8u);
    // Without the quotes an empty argument would vanish from the command.
    EXPECT_EQ(shell_quote(""), "''");
    // Spaces go from both ends, and CR and LF from the end, but a tab is kept and stops the
    // trimming.
    EXPECT_EQ(trim_line("  value\t \r\n"), "value\t");
    EXPECT_EQ(trim_line("\tvalue"), "\tvalue");
}

TEST(LauncherPaths, TheVerificationTable) {
    fixtures::TemporaryFolder root;
    // Each case damages its own copy, so that a message can come only from the one change made to
    // it.
    auto folder = [&](const std::string& name) { return copy_installation(root / name); };
    const fs::path changed = folder("changed");
    // Appending keeps the file present under its right name, so the answer must be about its
    // version and not that it is missing.
    std::ofstream(changed / "pellix2.dll", std::ios::app) << "one more byte";
    const fs::path missing = folder("missing");
    fs::remove(missing / "skelda.dll");
    const fs::path cased = folder("cased");
    fs::rename(cased / "skelda.dll", cased / "Skelda.dll");
    const fs::path lower = folder("lower");
    fs::rename(lower / "Dravel.exe", lower / "dravel.exe");
    const fs::path steam = folder("steam");
    fs::copy_file(fs::path(FIXTURE_OTHER_STORE) / "Dravel.exe", steam / "Dravel.exe",
                  fs::copy_options::overwrite_existing);
    // With a library gone as well, the row shows that the other store's executable is reported
    // before a missing library.
    fs::remove(steam / "skelda.dll");
    std::ofstream(root / "plain-file") << "a file where the folder should be";
    const fs::path fifo = folder("fifo");
    fs::remove(fifo / "pellix2.dll");
    // Opening a FIFO to read waits for a writer, so a check that opened it like a file could hang
    // here. It has to count as missing. mkfifo fails on an existing name, hence the removal first.
    ASSERT_EQ(::mkfifo((fifo / "pellix2.dll").c_str(), 0600), 0);

    struct Row {
        const char* label;
        std::string folder;
        std::string message;
    } rows[] = {
        {"the fixture installation", FIXTURE_INSTALLATION, ""},
        {"no folder", "", "Choose the folder of your Dravel Amber installation."},
        {"a library missing", missing.string(), "skelda.dll is missing in this folder."},
        {"a library changed", changed.string(),
         "pellix2.dll is not the supported version (Dravel Amber 2.28, English, GOG release)."},
        {"a library in another case", cased.string(), "skelda.dll is missing in this folder."},
        {"the executable in lower case", lower.string(), "Dravel.exe is missing in this folder."},
        {"the other store's release", steam.string(),
         "This is the Steam release: its Dravel.exe is protected by Steam's DRM, which Dravel Native cannot "
         "translate. Dravel Native needs the DRM-free GOG release (Dravel Amber 2.28, English)."},
        {"a file in place of the folder", (root / "plain-file").string(),
         "plain-file is a file, not a folder: choose the folder that holds Dravel.exe."},
        {"the game's program in place of its folder",
         (fs::path(FIXTURE_INSTALLATION) / "Dravel.exe").string(),
         "Dravel.exe is a file, not a folder: choose the folder that holds Dravel.exe."},
        {"a folder that is not there", (root / "nowhere").string(), "Dravel.exe is missing in this folder."},
        {"a FIFO in place of a library", fifo.string(), "pellix2.dll is missing in this folder."},
    };
    for (const Row& row : rows)
        EXPECT_EQ(verify_game_folder(row.folder), row.message) << row.label;
}

// Where the profile may lie against the game folder, as the paths resolve: a link or a ".." does not
// hide a profile inside the installation.
TEST(LauncherPaths, TheProfileAgainstTheInstallation) {
    fixtures::TemporaryFolder root;
    const fs::path game = copy_installation(root / "game");
    // This folder has to exist for the row with "..", which steps into it and back out to the
    // game.
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(game, root / "link");
    const std::string inside = "Private profile must be outside the installation";
    const std::string around = "Private profile must not contain the installation";
    struct Row {
        const char* label;
        std::string folder, profile, refusal;
    } rows[] = {
        {"beside it", game.string(), (root / "profile").string(), ""},
        {"a sibling whose name begins alike", game.string(), (root / "game2").string(), ""},
        {"inside it", game.string(), (game / "profile").string(), inside},
        {"inside it, deeper and not there yet", game.string(), (game / "a" / "b").string(), inside},
        {"the installation itself, with a '/'", game.string(), game.string() + "/", inside},
        {"inside it through a link", game.string(), (root / "link" / "profile").string(), inside},
        {"inside it through '..'", game.string(), (root / "elsewhere" / ".." / "game" / "p").string(),
         inside},
        {"around it", game.string(), root.path().string(), around},
        {"around the folder a link names", (root / "link").string(), root.path().string(), around},
        {"no folder chosen", "", (game / "profile").string(), ""},
        {"a folder that is not there", (root / "gone").string(), (root / "gone" / "profile").string(), ""},
    };
    // Whole path components are compared: "game2" begins with "game" but is a sibling, so it is
    // allowed. Links and ".." are resolved even when the last part, such as "profile", does not
    // exist yet. An empty or absent game folder gives no refusal, even for a profile placed under
    // it.
    for (const Row& row : rows)
        EXPECT_EQ(profile_refusal(row.folder, row.profile), row.refusal) << row.label;
}

TEST(LauncherPaths, LocationsAtStartUp) {
    fixtures::TemporaryFolder root;
    const fs::path bundle = root / "Dravel.app" / "Contents";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "Resources");
    fs::create_directories(root / "usr" / "bin");
    fs::create_directories(root / "usr" / "share" / "dravel");
    fs::create_directories(root / "plain");
    // A bundle's MacOS folder leads to Resources beside it and a bin folder to share/dravel beside
    // it; a folder with neither is its own resource directory.
    EXPECT_EQ(resource_directory_for((bundle / "MacOS").string()), (bundle / "Resources").string());
    EXPECT_EQ(resource_directory_for((root / "usr" / "bin").string()),
              (root / "usr" / "share" / "dravel").string());
    EXPECT_EQ(resource_directory_for((root / "plain").string()), (root / "plain").string());

    {
        ScopedVariable profile("DRAVEL_PROFILE", nullptr), cc("CC", nullptr),
            chosen("DRAVEL_LAUNCHER_CC", nullptr);
        EXPECT_EQ(profile_directory("/home/u/.local/share/Dravel Native/Dravel Amber//"),
                  "/home/u/.local/share/Dravel Native/Dravel Amber");
        EXPECT_EQ(module_directory("/home/u/.local/share/Dravel Native/Dravel Amber"),
                  "/home/u/.local/share/Dravel Native/game-module");
        // Trailing slashes are dropped, but the root must keep its only one or it would become an
        // empty path.
        EXPECT_EQ(profile_directory("/"), "/");
        EXPECT_EQ(compiler_options((root / "plain").string()), " --cc 'cc'");
        fs::create_directories(root / "plain" / "zig");
        std::ofstream(root / "plain" / "zig" / "zig") << "";
        // The compiler here is a command of two words, the quoted path and cc. That command is
        // quoted once more as the value of --cc, so each inner apostrophe becomes '\''. The file
        // is empty: its presence is enough to add the option, after the plain cc.
        EXPECT_EQ(compiler_options((root / "plain").string()),
                  " --cc 'cc' --cc ''\\''" + (root / "plain" / "zig" / "zig").string() + "'\\'' cc'");
    }
    {
        ScopedVariable profile("DRAVEL_PROFILE", "/p/profile/"), chosen("DRAVEL_LAUNCHER_CC", "clang -O1");
        EXPECT_EQ(profile_directory("/ignored"), "/p/profile/") << "DRAVEL_PROFILE is used unchanged";
        // The module lies beside the profile, however the profile's path ends.
        for (const char* profile : {"/p/profile", "/p/profile/", "/p/profile//"})
            EXPECT_EQ(module_directory(profile), "/p/game-module") << profile;
        // A relative profile without a parent gives a bare name, so no slash may be put before it.
        EXPECT_EQ(module_directory("profile/"), "game-module");
        EXPECT_EQ(module_directory("/"), "/game-module");
        // The zig file from the block above is still there, yet a compiler named in
        // DRAVEL_LAUNCHER_CC is the only one offered.
        EXPECT_EQ(compiler_options((root / "plain").string()), " --cc 'clang -O1'");
        const LauncherPaths paths = launcher_paths("ignored", "");
        EXPECT_EQ(paths.executable, fs::read_symlink("/proc/self/exe").string());
        EXPECT_EQ(paths.start_program, fs::path(paths.executable).parent_path().string() + "/dravel-amber");
        EXPECT_EQ(paths.settings_file, "/p/profile/Settings.cfg");
        EXPECT_EQ(paths.module_directory, "/p/game-module") << "a trailing slash changes no folder";
        EXPECT_EQ(paths.interpreter.empty(), false);
    }
}

TEST(LauncherPaths, TheGameFolderSearch) {
    fixtures::TemporaryFolder root;
    const fs::path home = root / "home";
    copy_installation(home / "GOG Games" / "Dravel Amber");
    const fs::path chosen = copy_installation(root / "chosen");
    ScopedVariable home_variable("HOME", home.c_str()), amber("DRAVEL_AMBER_DIR", nullptr);
    EXPECT_EQ(find_game_folder(chosen.string() + " \r\n"), chosen.string()) << "the remembered folder first";
    // The remembered folder does not exist, so the search goes on to the installation under HOME.
    EXPECT_EQ(find_game_folder((root / "gone").string()), (home / "GOG Games" / "Dravel Amber").string());
    {
        // With nothing remembered, the variable wins over the copy that is still under HOME.
        ScopedVariable first("DRAVEL_AMBER_DIR", chosen.c_str());
        EXPECT_EQ(find_game_folder(""), chosen.string());
    }
    // This second setting of HOME hides the installation, which leaves the search with no folder
    // to find.
    ScopedVariable nowhere("HOME", (root / "empty").c_str());
    EXPECT_EQ(find_game_folder((root / "gone").string()), (root / "gone").string())
        << "nothing found: the remembered folder stays, and the check says what is wrong";

    const fs::path fonts = root / "fonts";
    fs::create_directories(fonts / "FONT");
    // The FONT folder alone is not enough; once the file is in it, even empty, its path is
    // returned.
    EXPECT_EQ(find_game_font(fonts.string()), "");
    std::ofstream(fonts / "FONT" / "CAROLING.TTF") << "";
    EXPECT_EQ(find_game_font(fonts.string()), (fonts / "FONT" / "CAROLING.TTF").string());
    EXPECT_EQ(find_game_font(""), "");
}

TEST(LauncherPaths, TheFolderChooser) {
    fixtures::TemporaryFolder root;
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    {
        ScopedVariable path("PATH", bin.c_str());
        // Three results must stay apart: nullopt when no chooser can be run, "" when the user
        // cancels, and otherwise the folder.
        EXPECT_EQ(choose_game_folder(), std::nullopt) << "no chooser installed";
    }
    std::ofstream(bin / "zenity") << "#!/bin/sh\nprintf '/games/Dravel Amber//\\n'\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    // The script's folder comes first, so that it is run in place of any zenity installed on the
    // machine.
    ScopedVariable path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(choose_game_folder(), "/games/Dravel Amber");
    // Writing to the existing file keeps the execute permission given above, and the temporary
    // stream closes it before the chooser runs.
    std::ofstream(bin / "zenity") << "#!/bin/sh\necho /\n";
    EXPECT_EQ(choose_game_folder(), "/");
    std::ofstream(bin / "zenity") << "#!/bin/sh\nexit 1\n";
    EXPECT_EQ(choose_game_folder(), "") << "cancelled";
}

} // namespace
} // namespace dravel::launcher
