// The launcher's window, frame loop and main page, in process under a display of its own.
#include "launcher/app/tests/launcher_app_fixture.h"

#include "fixtures/hold_area.h"
#include "fixtures/scenario_area.h"
#include "fixtures/window_area.h"
#include "fixtures/window_close.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dravel::launcher {
namespace {

using namespace app_test;
namespace fs = std::filesystem;

const auto* const font_folder = testing::AddGlobalTestEnvironment(new ui_test::FontFolder);

constexpr SDL_Color card_border{66, 80, 82, 255}, good{146, 208, 124, 255}, bad{236, 126, 104, 255};

TEST_F(LauncherTest, TheVerifiedFixture) {
    start();
    frame();
    EXPECT_EQ(app->verification, "");
    EXPECT_EQ(app->state.game_folder, game.string());
    EXPECT_EQ(app->scale, 1.0f) << "X11 has no high density";
    // The installation card is 132 high; the settings card follows 14 below it.
    EXPECT_TRUE(same(picture.at(500, 92), card_border)) << text_of(picture.at(500, 92));
    EXPECT_TRUE(same(picture.at(500, 92 + 131), card_border)) << text_of(picture.at(500, 223));
    EXPECT_FALSE(same(picture.at(500, 92 + 132), card_border));
    EXPECT_TRUE(same(picture.at(500, 238), card_border));
    EXPECT_TRUE(any_pixel(290, 188, 500, 208, good)) << "Dravel Amber 2.28 found";
    SettingsFile current;
    for (const auto& [key, value] : app->values.values)
        current.set(key, value);
    EXPECT_EQ(summary_chips(summary(current, app->values.size, app->state.fullscreen)),
              (std::vector<std::string>{"Fullscreen", "The display's size", "FPS at the display's rate",
                                        "Render 2x", "HD textures 2x"}));
    EXPECT_EQ(app->status, "Saved when you first press Play.");
    // The Game item is selected, Play is enabled (its accent fill), the hint line is there.
    EXPECT_TRUE(same(picture.at(18, 266), colours::accent));
    EXPECT_GT(picture.at(30, 540).r, 200);
}

TEST_F(LauncherTest, NoFolderFound) {
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_AMBER_DIR", nullptr));
    start();
    frame();
    EXPECT_EQ(app->state.game_folder, "");
    EXPECT_EQ(app->verification, "Choose the folder of your Dravel Amber installation.");
    EXPECT_TRUE(same(picture.at(500, 92 + card_height() - 1), card_border));
    EXPECT_TRUE(any_pixel(276, 146, 400, 166, colours::text_disabled)) << "(none)";
    EXPECT_TRUE(any_pixel(290, 188, 760, 208, bad));
    // Play is disabled.
    EXPECT_LT(picture.at(30, 540).r, 60);
}

TEST_F(LauncherTest, AChangedAnimationLibrary) {
    {
        std::fstream file(game / "skelda.dll", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.put('\x5A');
    }
    start();
    frame();
    EXPECT_EQ(app->verification,
              "skelda.dll is not the supported version (Dravel Amber 2.28, English, GOG release).");
    const int height = card_height();
    EXPECT_GT(height, 132);
    EXPECT_TRUE(same(picture.at(500, 92 + height - 1), card_border));
    EXPECT_FALSE(same(picture.at(500, 92 + height), card_border));
    EXPECT_TRUE(same(picture.at(500, 92 + height + 14), card_border)) << "the settings card";
}

TEST_F(LauncherTest, EditingTheFolderField) {
    start();
    frame();
    click(300, 150);
    ASSERT_TRUE(app->editing);
    frame();
    EXPECT_TRUE(same(picture.at(400, 138), colours::accent)) << "the field's border while editing";
    type("/a");
    type("\xC3\xA9");
    type("\xE2\x82\xAC");
    EXPECT_EQ(app->edit_buffer, game.string() + "/a\xC3\xA9\xE2\x82\xAC");
    key(SDLK_BACKSPACE);
    EXPECT_EQ(app->edit_buffer, game.string() + "/a\xC3\xA9");
    key(SDLK_BACKSPACE);
    EXPECT_EQ(app->edit_buffer, game.string() + "/a");
    key(SDLK_LEFT); // consumed
    key(SDLK_ESCAPE);
    EXPECT_FALSE(app->editing);
    EXPECT_EQ(app->edit_buffer, game.string());
    EXPECT_EQ(app->state.game_folder, game.string());

    // A folder typed with a trailing space: stored trimmed, checked, and remembered at once.
    const fs::path other = copy_installation(root / "other game");
    click(300, 150);
    for (size_t i = game.string().size(); i > 0; --i)
        key(SDLK_BACKSPACE);
    EXPECT_EQ(app->edit_buffer, "");
    type(other.string() + " ");
    key(SDLK_RETURN);
    EXPECT_FALSE(app->editing);
    EXPECT_EQ(app->state.game_folder, other.string());
    EXPECT_EQ(app->edit_buffer, other.string() + " ");
    EXPECT_EQ(app->verification, "");
    EXPECT_EQ(fixtures::read_file((profile() / "game-path").string()), other.string() + "\n");

    click(300, 150);
    type("/missing");
    key(SDLK_KP_ENTER);
    EXPECT_EQ(app->verification, "Dravel.exe is missing in this folder.");
}

TEST(LauncherMouse, WindowPointsToUnits) {
    struct Case {
        int x, y, w, h, ux, uy;
    };
    for (const Case& c :
         {Case{400, 300, 800, 600, 400, 300}, Case{799, 599, 1600, 1200, 399, 299},
          Case{3, 3, 400, 300, 6, 6}, Case{1, 1, 0, 0, 800, 600}, Case{-2, -2, 800, 600, -2, -2}})
        EXPECT_EQ(logical_mouse(c.x, c.y, c.w, c.h), std::make_pair(c.ux, c.uy)) << c.x << "," << c.y;
}

TEST_F(LauncherTest, RemovingTheLastCharacter) {
    struct Case {
        std::string before, after;
    };
    for (const Case& c : {Case{"ab", "a"}, Case{"a\xC3\xA9", "a"}, Case{"a\xE2\x82\xAC", "a"}, Case{"", ""},
                          Case{"\x80\x80", ""}, Case{"\xC3", ""}, Case{"a\xF0\x9F\x98\x80", "a"}}) {
        std::string text = c.before;
        remove_last_character(text);
        EXPECT_EQ(text, c.after) << c.before;
    }
}

// Browse on a system without a folder chooser says so in the card, and that the folder can be typed;
// the note goes once a folder is typed.
TEST_F(LauncherTest, BrowseWithoutAChooserSaysTheFolderCanBeTyped) {
    fs::remove(root / "bin" / "zenity");
    variables.push_back(std::make_unique<ScopedVariable>("PATH", (root / "bin").c_str()));
    start();
    frame();
    const int height = card_height();
    EXPECT_FALSE(any_pixel(290, 212, 760, 236, colours::text_normal)) << "no note before Browse";
    click(700, 150);
    frame();
    EXPECT_TRUE(app->no_chooser);
    EXPECT_FALSE(app->editing);
    EXPECT_EQ(app->state.game_folder, game.string()) << "the folder stays";
    // The card grows by the note's lines, which lie below the check's.
    const int lines = int(app->ui->wrap(no_chooser_note, 470, body_font).size());
    ASSERT_GE(lines, 1);
    const int grown = height + 4 + 20 * lines;
    EXPECT_TRUE(same(picture.at(500, 92 + grown - 1), card_border))
        << text_of(picture.at(500, 92 + grown - 1));
    EXPECT_FALSE(same(picture.at(500, 92 + grown), card_border));
    EXPECT_TRUE(any_pixel(290, 212, 760, 232, colours::text_normal)) << "the note";
    click(300, 150);
    key(SDLK_RETURN);
    frame();
    EXPECT_FALSE(app->no_chooser);
    EXPECT_TRUE(same(picture.at(500, 92 + height - 1), card_border));
}

TEST_F(LauncherTest, BrowseChosenAndCancelled) {
    const fs::path other = copy_installation(root / "browsed");
    start();
    frame();
    click(300, 150);
    type("/typed");
    const std::string message = app->verification;
    chooser("");
    click(700, 150);
    EXPECT_FALSE(app->editing) << "a cancelled chooser ends the edit";
    EXPECT_FALSE(app->no_chooser) << "a chooser was found";
    EXPECT_EQ(app->state.game_folder, game.string());
    EXPECT_EQ(app->verification, message);
    chooser(other.string() + "/");
    click(700, 150);
    EXPECT_EQ(app->state.game_folder, other.string());
    EXPECT_EQ(app->edit_buffer, other.string());
    EXPECT_EQ(fixtures::read_file((profile() / "game-path").string()), other.string() + "\n");
}

TEST_F(LauncherTest, PlayShowsTheBuildAndItsErrors) {
    recipe("gated");
    start();
    frame();
    click(116, 552);
    ASSERT_TRUE(app->build.running);
    while (true) {
        {
            std::lock_guard lock(app->build.mutex);
            if (app->build.done_count == 1 && app->build.total_count == 3) break;
        }
        frame();
    }
    frame();
    // Settings and Browse are grey, Play reads "Building...".
    EXPECT_TRUE(same(picture.at(16 + 16 + 9, 292 + 11 + 4), colours::text_disabled));
    EXPECT_TRUE(any_pixel(652, 138, 768, 172, disabled_button_text));
    const int y3 = app->build_card_top;
    // The bar at 1/3: a fill of 166 units from x 266.
    EXPECT_GT(picture.at(266 + 160, y3 + 46).r, 200) << text_of(picture.at(426, y3 + 46));
    EXPECT_LT(picture.at(266 + 170, y3 + 48).r, 40) << text_of(picture.at(436, y3 + 48));
    // A click on Settings while building does nothing.
    click(100, 310);
    EXPECT_EQ(app->page, 0);
    write_text(module_directory() / "go", "");
    while (app->frame()) {
    }
    EXPECT_TRUE(app->ready);
}

TEST_F(LauncherTest, FourOfSixErrorsAndARetry) {
    recipe("six_errors");
    start();
    frame();
    click(116, 552);
    until_built();
    ASSERT_TRUE(app->build.failed);
    const int y3 = app->build_card_top;
    EXPECT_TRUE(same(picture.at(500, y3 + 119), {150, 70, 56, 255})) << "a card 120 high";
    for (int line = 0; line < 4; ++line)
        EXPECT_TRUE(any_pixel(264, y3 + 40 + 18 * line, 400, y3 + 54 + 18 * line, bad)) << line;
    EXPECT_FALSE(any_pixel(264, y3 + 112, 400, y3 + 119, bad)) << "no fifth line";
    click(116, 552);
    EXPECT_TRUE(app->build.running || app->build.done);
    EXPECT_FALSE(app->build.done && !app->build.failed);
    until_built();
    EXPECT_TRUE(app->build.failed);
}

TEST_F(LauncherTest, CountsPastTheTotalKeepTheBarInTheCard) {
    struct Case {
        int done, total, fill;
    };
    for (const Case& c : {Case{1, 3, 166}, Case{0, 0, 0}, Case{3, 3, 500}, Case{7, 3, 500},
                          Case{2000000000, 1, 500}, Case{-5, 3, 0}, Case{1, 1000, 0}})
        EXPECT_EQ(progress_fill(c.done, c.total), c.fill) << c.done << "/" << c.total;
    recipe("past_total");
    start();
    frame();
    click(116, 552);
    until_built();
    EXPECT_FALSE(app->build.failed);
}

TEST_F(LauncherTest, TheStartProgramGetsTheArgumentsAndTheScreenSizeRule) {
    struct Case {
        const char* label;
        ScreenSize size;
        const char* hd_auto;
    };
    for (const Case& c : {Case{"following the display", {0, 0, true}, "HD_AUTO=unset"},
                          Case{"the game's own size", {0, 0, false}, "HD_AUTO=0"}}) {
        fs::remove(root / "started.txt");
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                start();
                app->values.size = c.size;
                frame();
                click(116, 552);
                return app->run();
            },
            99);
        ASSERT_TRUE(end.exited) << c.label;
        EXPECT_EQ(end.status, 7) << c.label;
        EXPECT_EQ(fixtures::read_file((root / "started.txt").string()),
                  "--profile\n" + profile().string() + "\n--fullscreen\n" + game.string() +
                      "\n--\n--game-module\n" +
                      (module_directory() / fs::path(FIXTURE_MODULE).filename()).string() + "\n" + c.hd_auto +
                      "\n")
            << c.label;
    }
}

// A game started from the profile has its module mapped: Play in a second launcher must not rewrite
// it under the game. The game (the fixture runtime's windowed start on a copy of the module, where the
// build writes it) waits in its message loop while the launcher's Play is refused with the reason; the
// module stays the file the game mapped, and the game ends as it always does once its window is
// closed. A build in place would have cut the module short under the game (the recipe names a short
// one), which the game meets at its next step. Once the game has ended, Play builds again.
TEST_F(LauncherTest, PlayWhileTheGameRunsFromTheProfileLeavesItsModuleAlone) {
    const fs::path module = module_directory() / fs::path(FIXTURE_MODULE).filename();
    fs::create_directories(module_directory());
    fs::copy_file(FIXTURE_MODULE, module);
    // An hour back: a rewrite within the same second shows all the same.
    fs::last_write_time(module, fs::last_write_time(module) - std::chrono::hours(1));
    struct stat before {};
    ASSERT_EQ(::stat(module.c_str(), &before), 0);
    const fs::path rebuilt = root / "rebuilt" / module.filename();
    fs::create_directories(rebuilt.parent_path());
    write_text(rebuilt, "a module cut short");
    std::ofstream(root / "source" / "recipe.json.gz")
        << "{\"variant\": \"success\", \"module\": \"" << rebuilt.string() << "\"}";
    fs::create_directories(profile());

    bool played = false, closed = false;
    std::string refusal;
    const fixtures::ProgramResult run = fixtures::run_program(
        FIXTURE_NATIVE,
        {"--assets", FIXTURE_INSTALLATION, "--profile", profile().string(), "--game-module", module.string()},
        root.path().string(), {},
        {"SDL_AUDIODRIVER=dummy", "DRAVEL_SKELDA_THREADS=0",
         "DRAVEL_PROFILE=", std::string(fixtures::hold_variable) + "=loop"},
        [&](pid_t id) {
            if (!played &&
                fixtures::read_file((profile() / fixtures::scenario_cue_text).string()).rfind("loop", 0) ==
                    0) {
                played = true;
                start();
                frame();
                click(116, 552);
                until_built();
                EXPECT_TRUE(app->build.failed);
                std::lock_guard lock(app->build.mutex);
                refusal = app->build.error;
            }
            if (played && !closed) closed = fixtures::request_window_close(fixtures::window_title_text, id);
        });
    ASSERT_TRUE(played) << run.out << run.err;
    EXPECT_TRUE(closed);
    EXPECT_EQ(refusal, "the game is running from this profile: close the game, then press Play");
    struct stat after {};
    ASSERT_EQ(::stat(module.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the module was written";
    EXPECT_EQ(run.status, int(fixtures::windowed_exit_code)) << run.err;
    EXPECT_NE(run.out.find("PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code)),
              std::string::npos)
        << run.out;

    // The game has ended: the profile is free for a build.
    click(116, 552);
    until_built();
    EXPECT_FALSE(app->build.failed) << app->build.error;
    EXPECT_EQ(fixtures::read_file(module.string()), "a module cut short");
}

// A profile inside the installation, or one that holds it, takes nothing: the launcher refuses it in
// dravel-native's words, on the main page and in the status line, Play stays off, and neither a change
// nor Play writes a byte into the installation (nor, for one around it, into the profile).
TEST_F(LauncherTest, AProfileInsideTheInstallationOrAroundItTakesNothing) {
    const auto files = [](const fs::path& folder) {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            found[entry.path().string()] = entry.is_regular_file() ? fixtures::read_file(entry.path()) : "";
        return found;
    };
    // The paths made, changed or gone between two looks.
    const auto changed = [](const std::map<std::string, std::string>& before,
                            const std::map<std::string, std::string>& after) {
        std::vector<std::string> paths;
        for (const auto& [path, bytes] : after)
            if (!before.contains(path) || before.at(path) != bytes) paths.push_back(path);
        for (const auto& [path, bytes] : before)
            if (!after.contains(path)) paths.push_back(path);
        return paths;
    };
    const fs::path around = root / "around";
    const fs::path held = copy_installation(around / "game");
    struct Case {
        const char* label;
        fs::path profile, installation, watched;
        std::string refusal;
    };
    const Case cases[] = {
        {"inside", game / "profile", game, game, "Private profile must be outside the installation"},
        {"the installation itself", game, game, game, "Private profile must be outside the installation"},
        {"around", around, held, around, "Private profile must not contain the installation"},
    };
    for (const Case& c : cases) {
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_PROFILE", c.profile.c_str()));
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_AMBER_DIR", c.installation.c_str()));
        const auto before = files(c.watched);
        start();
        frame();
        EXPECT_EQ(app->state.game_folder, c.installation.string()) << c.label;
        EXPECT_EQ(app->verification, c.refusal) << c.label;
        EXPECT_TRUE(any_pixel(290, 188, 760, 228, bad)) << c.label << ": the refusal in the card";
        EXPECT_EQ(app->status, c.refusal) << c.label << ": no save is promised";
        // Play is off; the folder confirmed again is a change that saves.
        click(116, 552);
        EXPECT_FALSE(app->build.running || app->build.done) << c.label;
        click(300, 150);
        key(SDLK_RETURN);
        EXPECT_EQ(app->status, c.refusal) << c.label;
        app.reset();
        EXPECT_EQ(changed(before, files(c.watched)), std::vector<std::string>{}) << c.label;
        EXPECT_FALSE(fs::exists(c.profile.parent_path() / "game-module")) << c.label;
    }
}

TEST_F(LauncherTest, QuitDuringABuildWaitsForTheTool) {
    recipe("gated");
    start();
    frame();
    click(116, 552);
    ASSERT_TRUE(app->build.running);
    std::raise(SIGTERM); // SDL turns it into its quit event
    EXPECT_FALSE(app->frame());
    EXPECT_TRUE(app->quit);
    write_text(module_directory() / "go", "");
    EXPECT_EQ(app->finish(), 0) << "no game after a quit, even when the build succeeded";
    EXPECT_TRUE(app->build.done);
    EXPECT_FALSE(app->build.failed);
}

TEST_F(LauncherTest, TheTitleFontOfTheFolder) {
    // The game's font draws the title in its 29-unit class; a font that cannot draw it gives way to the
    // standard title class instead of ending the start.
    fs::create_directories(game / "font");
    fs::copy_file(fs::path(FIXTURE_INSTALLATION) / "font" / "CAROLING.TTF", game / "font" / "CAROLING.TTF");
    start();
    EXPECT_EQ(app->title_font_path, (game / "font" / "CAROLING.TTF").string());
    EXPECT_EQ(app->ui->text_texture("Dravel Native", title_font).height,
              ui_test::coverage_of(u"D", 29).height);
    app.reset();
    write_broken_title_font(game / "font" / "CAROLING.TTF");
    start();
    frame();
    EXPECT_EQ(app->ui->text_texture("Dravel Native", title_font).height,
              ui_test::coverage_of(u"D", 24, 700).height);
}

TEST_F(LauncherTest, LogoFromTheIcon) {
    start();
    frame();
    EXPECT_TRUE(app->icon.pixels.empty()) << "no icon beside the test, none in its source root";
    const Pixel without = picture.at(116, 94);
    app.reset();
    fs::create_directories(root / "source" / "data" / "icons");
    fs::copy_file(DRAVEL_ICON, root / "source" / "data" / "icons" / "dravel-native-512.png");
    start();
    frame();
    ASSERT_EQ(app->icon.width, 512);
    EXPECT_GT(picture.at(116, 94).r, 200) << "the icon's gold in the middle of the logo";
    EXPECT_LT(without.r, 60);
    // The logo is the icon averaged in boxes: opaque gold in, transparent corners out.
    const std::vector<uint32_t> logo = logo_pixels(app->icon, 132);
    EXPECT_EQ(logo[0] >> 24, 0u);
    EXPECT_EQ(logo[66 * 132 + 66] >> 24, 255u);
}

TEST_F(LauncherTest, ScriptedMode) {
    struct Case {
        const char* text;
        std::vector<std::pair<int, int>> points;
    };
    for (const Case& c :
         {Case{"3,4 5 ,7\t8,9x", {{3, 4}, {0, 7}, {8, 9}}}, Case{"", {}}, Case{"nothing", {}}})
        EXPECT_EQ(parse_clicks(c.text), c.points) << c.text;

    const fs::path shot = root / "shot.bmp";
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_SNAPSHOT", shot.c_str()));
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_CLICKS", "300,150 10,10 20,20"));
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_PAGE", "Settings"));
    start();
    EXPECT_EQ(app->page, 0) << "only \"settings\" opens the settings page";
    EXPECT_TRUE(frame());
    EXPECT_TRUE(frame());
    EXPECT_TRUE(frame()); // frame 2 clicks into the field
    EXPECT_TRUE(app->editing);
    EXPECT_TRUE(frame());
    EXPECT_TRUE(frame());
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_FALSE(frame()); // frame 5 is saved
    EXPECT_EQ(app->finish(), 0);
    const std::string bmp = fixtures::read_file(shot.string());
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(*reinterpret_cast<const int32_t*>(&bmp[18]), 800);
    EXPECT_EQ(std::abs(*reinterpret_cast<const int32_t*>(&bmp[22])), 600);
}

TEST_F(LauncherTest, ScriptedSnapshotThatCannotBeSaved) {
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_SNAPSHOT",
                                                         (root / "missing" / "shot.bmp").c_str()));
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_PAGE", "settings"));
    start();
    EXPECT_EQ(app->page, 1);
    while (app->frame()) {
    }
    EXPECT_EQ(app->frame_number, 3) << "without clicks frame 2 is the picture";
    EXPECT_EQ(app->finish(), 1);
}

// A run with DRAVEL_PROFILE writes nothing under the home folder, the data folder or the working folder.
// The graphics library's shader cache goes to XDG_CACHE_HOME, a folder of its own here.
TEST_F(LauncherTest, AProfileOfItsOwnLeavesHomeDataAndTheWorkingFolderAlone) {
    struct Case {
        const char* label;
        bool data_folder; // XDG_DATA_HOME set, else the preference folder would lie under HOME
    };
    for (const Case& c : {Case{"XDG_DATA_HOME set", true}, Case{"HOME alone", false}}) {
        const fs::path base = root / (c.data_folder ? "with-data" : "home-alone");
        const fs::path home = base / "home", data = base / "data", work = base / "work";
        for (const fs::path& folder : {home, data, work})
            fs::create_directories(folder);
        const fs::path shot = base / "shot.bmp";
        // A click on the display mode's stepper: a change, saved at once.
        std::vector<std::string> environment = {"HOME=" + home.string(),
                                                "DRAVEL_PROFILE=" + (base / "profile").string(),
                                                "XDG_CACHE_HOME=" + (base / "cache").string(),
                                                "DRAVEL_LAUNCHER_SNAPSHOT=" + shot.string(),
                                                "DRAVEL_LAUNCHER_PAGE=settings",
                                                "DRAVEL_LAUNCHER_CLICKS=700,150"};
        if (c.data_folder) environment.push_back("XDG_DATA_HOME=" + data.string());
        const fixtures::ProgramResult result =
            fixtures::run_program(LAUNCHER_FIXTURE, {}, base.string(), work.string(), environment);
        ASSERT_EQ(result.status, 0) << c.label << ": " << result.err;
        ASSERT_TRUE(fs::exists(shot)) << c.label;
        EXPECT_EQ(fixtures::read_file((base / "profile" / "launcher.cfg").string()), "fullscreen=0\nfit=1\n")
            << c.label;
        EXPECT_TRUE(fs::exists(base / "profile" / "Settings.cfg")) << c.label;
        for (const fs::path& folder : {home, data, work}) {
            std::vector<std::string> written;
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                written.push_back(entry.path().string());
            EXPECT_TRUE(written.empty()) << c.label << ": " << testing::PrintToString(written);
        }
    }
}

TEST_F(LauncherTest, TheProgramsFailuresAtStart) {
    struct Case {
        const char* label;
        std::vector<std::string> environment;
        bool title_font; // the game folder holds the game's title font
        std::string message;
    };
    const fs::path empty = root / "no-fonts";
    fs::create_directories(empty);
    const std::string no_font = "dravel-launcher: no usable font for the launcher's text (Arial or a font in "
                                "its place): no font found";
    const Case cases[] = {
        {"no font", {"DRAVEL_FONT_DIRS=" + empty.string()}, false, no_font},
        // The title font is not what is missing: only the text font is named.
        {"no font but the title font", {"DRAVEL_FONT_DIRS=" + empty.string()}, true, no_font},
        {"no display", {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER="}, false, "dravel-launcher: "},
    };
    for (const Case& c : cases) {
        fs::remove_all(game / "font");
        if (c.title_font) {
            fs::create_directories(game / "font");
            fs::copy_file(fs::path(FIXTURE_INSTALLATION) / "font" / "CAROLING.TTF",
                          game / "font" / "CAROLING.TTF");
        }
        const fixtures::ProgramResult result =
            fixtures::run_program(LAUNCHER_FIXTURE, {}, root.path().string(), {}, c.environment);
        EXPECT_EQ(result.status, 1) << c.label << ": " << result.err;
        // One line of the launcher's own, the one that says what is wrong.
        std::vector<std::string> said;
        size_t start = 0;
        while (start < result.err.size()) {
            const size_t end = std::min(result.err.find('\n', start), result.err.size());
            if (result.err.compare(start, 17, "dravel-launcher: ") == 0)
                said.push_back(result.err.substr(start, end - start));
            start = end + 1;
        }
        ASSERT_EQ(said.size(), 1u) << c.label << ": " << result.err;
        EXPECT_EQ(said[0].rfind(c.message, 0), 0u) << c.label << ": " << said[0];
    }
}

} // namespace
} // namespace dravel::launcher
