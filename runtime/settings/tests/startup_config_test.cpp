// The start-up configuration as a value: tables of settings texts, environments and window hosts
// (or none) give its switches, sizes, options and log lines.
#include "runtime/settings/startup_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace dravel {
namespace {

using Lines = std::vector<std::string>;

// A window host whose display is of the given size and rate; it counts the questions asked and
// keeps, in order, what it was told and asked.
struct FakeHost {
    // The defaults differ from what a start without a host gives, 1024x768 and 60, so a result
    // shows whether the host's answer was used.
    int32_t width = 1920, height = 1080, hz = 144;
    int size_questions = 0, rate_questions = 0;
    std::vector<std::string> calls;
    // The callbacks hold this, so the FakeHost must outlive the HostDisplay and stay where it is.
    // They are given by position: size, rate, then the setting the host is told.
    HostDisplay display() {
        return {[this] {
                    ++size_questions;
                    calls.push_back("size");
                    return std::pair{width, height};
                },
                [this] {
                    ++rate_questions;
                    calls.push_back("rate");
                    return hz;
                },
                [this](int32_t setting) { calls.push_back("setting " + std::to_string(setting)); }};
    }
};

// The cases fill this by position and leave off the tail, so a new field belongs at the end and
// needs a default. A null host stands for the start without a window.
struct Given {
    std::string settings;
    std::map<std::string, std::string> environment = {};
    FakeHost* host = nullptr;
    std::string program = "/opt/dravel";
    std::set<std::string> folders = {}; // the folders that exist
};

StartupConfig configure(const Given& setup) {
    StartupInputs inputs;
    inputs.settings = setup.settings;
    inputs.environment = Environment(setup.environment);
    // Declared outside the if because inputs.host keeps its address until configure_startup
    // returns.
    HostDisplay display;
    if (setup.host) {
        display = setup.host->display();
        inputs.host = &display;
    }
    inputs.profile = "/profile";
    inputs.program_directory = setup.program;
    // Folders exist only if the set names them, compared as exact strings. The disk is not
    // touched, so the tests can use paths such as /usr/local without depending on the machine.
    inputs.is_directory = [folders = setup.folders](const std::string& path) {
        return folders.count(path) > 0;
    };
    return configure_startup(inputs);
}

TEST(StartupConfig, DefaultsOfAnEmptyFileWithoutAHost) {
    const StartupConfig config = configure({});
    EXPECT_EQ(config.settings_path, "/profile/Settings.cfg");
    EXPECT_EQ(config.shared_stash_archive, "/profile/shared-stash-texture03.pak");
    // display and hidpi are expected to be empty, not 0 or false: neither is decided without a
    // window host, even though a value could be read from the settings.
    EXPECT_FALSE(config.town_portal || config.region_kills || config.shared_stash || config.auto_pickup ||
                 config.gamepad || config.display || config.hidpi || config.texture_pack);
    EXPECT_FALSE(config.resolution.enabled);
    EXPECT_EQ(config.frame_limit, 60);
    EXPECT_EQ(config.display_hz, 0);
    EXPECT_EQ(config.quest_rune_mode, 0u);
    EXPECT_EQ(config.fix_bugs_mode, 0u);
    EXPECT_FALSE(config.show_fps);
    EXPECT_TRUE(config.no_vblank_wait);
    EXPECT_EQ(config.render_scale, 1u);
    EXPECT_TRUE(config.add_on_log.empty());
    EXPECT_TRUE(config.display_log.empty());
    // The one line a default start writes. It appears because the key is absent, which is also why
    // no_vblank_wait is true above.
    EXPECT_EQ(config.feature_log, Lines{"WAITRETRACE default=0"});
    EXPECT_TRUE(config.menu_backdrops_log.empty());
    EXPECT_TRUE(config.texture_log.empty());
}

// A switch takes the variable whenever it is set, even to the empty string; otherwise the key.
TEST(StartupConfig, FeatureSwitches) {
    // Declared before the table, whose gamepad cases keep its address.
    FakeHost host;
    // Each case brings its own check, so it looks just at the fields its settings concern.
    struct Case {
        const char* label;
        Given setup;
        std::function<void(const StartupConfig&)> check;
    };
    // QUEST_RUNES is off for exactly "0": "00" is on with mode 1, and "trace" is mode 2. The inset
    // trace goes by the first character instead, so "0n" turns it off, and it also needs HD mode.
    // An empty variable still beats the file: it switches AUTO_PICKUP off although the file says
    // 1.
    const std::vector<Case> cases = {
        {"an empty variable turns auto pick-up off over the file",
         {"AUTO_PICKUP:1\n", {{"DRAVEL_AUTO_PICKUP", ""}}},
         [](const StartupConfig& c) { EXPECT_FALSE(c.auto_pickup); }},
        {"auto pick-up with trace",
         {"AUTO_PICKUP:trace\n"},
         [](const StartupConfig& c) {
             // The outer value says whether the feature is on and the inner one whether it traces.
             // The assertion guards the dereference; a failure leaves only this lambda, and the
             // remaining cases still run.
             ASSERT_TRUE(c.auto_pickup);
             EXPECT_TRUE(*c.auto_pickup);
             EXPECT_EQ(c.feature_log[0], "AUTO_PICKUP on");
         }},
        {"quest runes trace is mode 2",
         {"QUEST_RUNES:trace\n"},
         [](const StartupConfig& c) { EXPECT_EQ(c.quest_rune_mode, 2u); }},
        {"quest runes 00 is on",
         {"QUEST_RUNES:00\n"},
         [](const StartupConfig& c) { EXPECT_EQ(c.quest_rune_mode, 1u); }},
        {"quest runes 0 is off",
         {"QUEST_RUNES:0\n"},
         [](const StartupConfig& c) { EXPECT_EQ(c.quest_rune_mode, 0u); }},
        {"the variable wins over the file",
         {"FIX_BUGS:0\n", {{"DRAVEL_FIX_BUGS", "yes"}}},
         [](const StartupConfig& c) { EXPECT_EQ(c.fix_bugs_mode, 3u); }},
        {"show fps", {"SHOW_FPS:1\n"}, [](const StartupConfig& c) { EXPECT_TRUE(c.show_fps); }},
        {"a town portal key of F13 is refused",
         {"TOWN_PORTAL:1\nTOWN_PORTAL_KEY:F13\nLANGUAGE : de\n"},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.town_portal);
             // F13 is refused, so the key falls back to F7, 0x76, which the log prints in decimal
             // as 118. The refusal is logged before the feature's own line.
             EXPECT_EQ(c.town_portal->key, 0x76);
             EXPECT_EQ(c.town_portal->language, "de");
             EXPECT_EQ(c.town_portal->save_dir, "/profile/SAVE");
             EXPECT_EQ(c.add_on_log, (Lines{"TOWN_PORTAL_KEY_IGNORED 'F13' is not F1..F12; F7 is used",
                                            "TOWN_PORTAL on key=118"}));
         }},
        {"the portal's key and survey mode from the variables",
         {"TOWN_PORTAL:1\nTOWN_PORTAL_KEY:F2\n",
          {{"DRAVEL_TOWN_PORTAL", "survey"}, {"DRAVEL_TOWN_PORTAL_KEY", " f 12 "}}},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.town_portal);
             // Both variables replace the file's values, and survey switches the feature on
             // without trace. Blanks inside the key name are dropped, so " f 12 " is F12: 0x70 +
             // 11 = 0x7B, logged as 123.
             EXPECT_TRUE(c.town_portal->survey);
             EXPECT_FALSE(c.town_portal->trace);
             EXPECT_EQ(c.town_portal->key, 0x7B);
             EXPECT_EQ(c.add_on_log, Lines{"TOWN_PORTAL on key=123"});
         }},
        {"an empty key variable is F7 without a refusal",
         {"TOWN_PORTAL:trace\nTOWN_PORTAL_KEY:F3\n", {{"DRAVEL_TOWN_PORTAL_KEY", ""}}},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.town_portal);
             EXPECT_TRUE(c.town_portal->trace);
             // The empty variable hides the file's F3 instead of letting it through, and an empty
             // key name means F7. Since that is no refusal, there is no line about an ignored key.
             EXPECT_EQ(c.add_on_log, Lines{"TOWN_PORTAL on key=118"});
         }},
        {"an empty portal variable turns it off",
         {"TOWN_PORTAL:1\n", {{"DRAVEL_TOWN_PORTAL", ""}}},
         [](const StartupConfig& c) { EXPECT_FALSE(c.town_portal); }},
        {"region kills and the shared stash",
         {"PERSIST_REGION_KILLS:trace\nSHARED_STASH:1\n"},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.region_kills && c.shared_stash);
             EXPECT_TRUE(c.region_kills->trace);
             EXPECT_FALSE(c.shared_stash->trace);
             EXPECT_EQ(c.shared_stash->save_dir, "/profile/SAVE");
             EXPECT_EQ(c.add_on_log, Lines{"PERSIST_REGION_KILLS on"})
                 << "the stash logs once its archive is built";
         }},
        {"the gamepad needs a window host",
         {"GAMEPAD:1\n"},
         [](const StartupConfig& c) { EXPECT_FALSE(c.gamepad); }},
        {"the gamepad at the HD size",
         {"GAMEPAD:trace\nHD_WIDTH:1600\nHD_HEIGHT:900\nWAITRETRACE:1\n", {}, &host},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.gamepad);
             EXPECT_TRUE(c.gamepad->trace);
             EXPECT_EQ(c.gamepad->width, 1600u);
             EXPECT_EQ(c.gamepad->height, 900u);
             // WAITRETRACE in the settings keeps its default line out of the log, which leaves the
             // two lines that need a window host.
             EXPECT_EQ(c.feature_log, (Lines{"GAMEPAD on", "HIDPI off render_scale=1"}));
         }},
        {"the gamepad at the game's size",
         {"GAMEPAD:1\n", {}, &host},
         [](const StartupConfig& c) {
             ASSERT_TRUE(c.gamepad);
             // With HD mode off the gamepad works in the game's own 1024x768, not in the 1920x1080
             // of the fake display.
             EXPECT_EQ(c.gamepad->width, 1024u);
             EXPECT_EQ(c.gamepad->height, 768u);
         }},
        {"WAITRETRACE present waits for the vertical blank",
         {"WAITRETRACE:0\n"},
         [](const StartupConfig& c) {
             // The key's presence alone asks for the wait, so even a value of 0 turns it on. The
             // log is empty because the default line is written only when the key is absent.
             EXPECT_FALSE(c.no_vblank_wait);
             EXPECT_TRUE(c.feature_log.empty());
         }},
        {"inset trace only in HD mode",
         {"", {{"DRAVEL_INSET_TRACE", "1"}}},
         [](const StartupConfig& c) { EXPECT_FALSE(c.inset_trace); }},
        {"inset trace",
         {"HD_WIDTH:1280\nHD_HEIGHT:720\n", {{"DRAVEL_INSET_TRACE", "yes"}}},
         [](const StartupConfig& c) { EXPECT_TRUE(c.inset_trace); }},
        {"inset trace off by a leading 0",
         {"HD_WIDTH:1280\nHD_HEIGHT:720\n", {{"DRAVEL_INSET_TRACE", "0n"}}},
         [](const StartupConfig& c) { EXPECT_FALSE(c.inset_trace); }},
    };
    for (const Case& c : cases) {
        // The checks inside the lambdas carry no label, so the trace adds the case's name to their
        // failures.
        SCOPED_TRACE(c.label);
        c.check(configure(c.setup));
    }
}

// The order of the lines where every switch is on.
TEST(StartupConfig, EverySwitchOnLogsInOrder) {
    FakeHost host;
    // The window host is needed for the gamepad and HiDPI lines; without it both would be missing
    // from the log.
    const StartupConfig config = configure(
        {"TOWN_PORTAL:1\nPERSIST_REGION_KILLS:1\nSHARED_STASH:1\nSHOW_FPS:1\nAUTO_PICKUP:1\nQUEST_RUNES:1\n"
         "FIX_BUGS:1\nGAMEPAD:1\nRENDER_SCALE:2\n",
         {},
         &host});
    // The shared stash is on as well but writes no line here.
    EXPECT_EQ(config.add_on_log, (Lines{"TOWN_PORTAL on key=118", "PERSIST_REGION_KILLS on"}));
    // WAITRETRACE is left out of the settings on purpose, so its default line shows its place
    // between the gamepad and HiDPI.
    EXPECT_EQ(config.feature_log, (Lines{"SHOW_FPS on", "AUTO_PICKUP on", "QUEST_RUNES on", "FIX_BUGS on",
                                         "GAMEPAD on", "WAITRETRACE default=0", "HIDPI on render_scale=2"}));
    // A render scale other than 1 is enough for the summary line, even without a texture pack; the
    // unset folders are printed as "-".
    EXPECT_EQ(config.texture_log,
              Lines{"HD_OPTIONS render_scale=2 texture_pack=- texture_upscale=0 texture_dump=-"});
    EXPECT_EQ(config.render_scale, 2u);
    EXPECT_EQ(config.hidpi, true);
}

TEST(StartupConfig, ScreenSizeAndTheDisplay) {
    // size_questions shows that the display is asked only when its answer can matter, which a
    // correct size alone would not prove.
    struct Case {
        const char* label;
        std::string settings;
        std::map<std::string, std::string> environment;
        bool with_host;
        int32_t display_width, display_height;
        bool enabled;
        int32_t width, height;
        Lines log;
        int size_questions;
    };
    // The display's size is used when the settings give no valid HD size, DRAVEL_FULLSCREEN is on,
    // DRAVEL_HD_AUTO is not 0 and there is a window host. 1280x720 then becomes 1366x768. "1yes"
    // counts as on, and an empty DRAVEL_HD_AUTO does not switch the automatic size off. A refused
    // HD_WIDTH counts as no size, so its message comes first and the automatic line after it. A
    // 1024x768 display is asked once but logs nothing.
    const std::vector<Case> cases = {
        {"from the file",
         "HD_WIDTH:1920\nHD_HEIGHT:1080\n",
         {{"DRAVEL_FULLSCREEN", "1"}},
         true,
         1280,
         720,
         true,
         1920,
         1080,
         {},
         0},
        {"from the display in full screen",
         "",
         {{"DRAVEL_FULLSCREEN", "1"}},
         true,
         1280,
         720,
         true,
         1366,
         768,
         {"HD_MODE_AUTO display=1280x720"},
         1},
        {"a display of the game's size leaves it off",
         "",
         {{"DRAVEL_FULLSCREEN", "1yes"}},
         true,
         1024,
         768,
         false,
         1024,
         768,
         {},
         1},
        {"not in a window", "", {{"DRAVEL_FULLSCREEN", "0"}}, true, 1280, 720, false, 1024, 768, {}, 0},
        {"full screen unset", "", {}, true, 1280, 720, false, 1024, 768, {}, 0},
        {"DRAVEL_HD_AUTO=0 keeps the game's size",
         "",
         {{"DRAVEL_FULLSCREEN", "1"}, {"DRAVEL_HD_AUTO", "0"}},
         true,
         1920,
         1200,
         false,
         1024,
         768,
         {},
         0},
        {"an empty DRAVEL_HD_AUTO does not",
         "",
         {{"DRAVEL_FULLSCREEN", "1"}, {"DRAVEL_HD_AUTO", ""}},
         true,
         1920,
         1200,
         true,
         1920,
         1200,
         {"HD_MODE_AUTO display=1920x1200"},
         1},
        {"no window host in the strict start",
         "",
         {{"DRAVEL_FULLSCREEN", "1"}},
         false,
         1280,
         720,
         false,
         1024,
         768,
         {},
         0},
        {"a refused size, then the display",
         "HD_WIDTH:20000\nHD_HEIGHT:1080\n",
         {{"DRAVEL_FULLSCREEN", "1"}},
         true,
         1280,
         720,
         true,
         1366,
         768,
         {"HD_MODE_IGNORED HD_WIDTH '20000' is not an integer 0..16384; ignored",
          "HD_MODE_AUTO display=1280x720"},
         1},
    };
    for (const Case& c : cases) {
        // A fresh host for each case, so the question count starts at zero.
        FakeHost host;
        host.width = c.display_width;
        host.height = c.display_height;
        const StartupConfig config = configure({c.settings, c.environment, c.with_host ? &host : nullptr});
        EXPECT_EQ(config.resolution.enabled, c.enabled) << c.label;
        EXPECT_EQ(config.resolution.width, c.width) << c.label;
        EXPECT_EQ(config.resolution.height, c.height) << c.label;
        EXPECT_EQ(config.display_log, c.log) << c.label;
        EXPECT_EQ(host.size_questions, c.size_questions) << c.label;
    }

    FakeHost host;
    // No full screen is needed for this: the display setting is passed on whenever there is a
    // window host.
    EXPECT_EQ(configure({"DISPLAY:2\n", {}, &host}).display, 2);
    EXPECT_EQ(configure({"DISPLAY:2\n"}).display, std::nullopt) << "no window host, no display setting";
}

// The host chooses its display at the first question it is asked, so it learns the DISPLAY key
// before the automatic HD size and the automatic frame limit ask for the display's size and rate;
// without the key it learns 0.
TEST(StartupConfig, TheDisplaySettingReachesTheHostBeforeAnyQuestion) {
    // Full screen without HD sizes makes the start ask for the display's size; FPS_LIMIT:auto
    // makes it ask for the rate.
    const std::map<std::string, std::string> full_screen = {{"DRAVEL_FULLSCREEN", "1"}};
    FakeHost host;
    configure({"FPS_LIMIT:auto\nDISPLAY : 2\n", full_screen, &host});
    // The whole list is compared, so a repeated question or a second setting would fail as well as
    // a wrong order.
    EXPECT_EQ(host.calls, (Lines{"setting 2", "size", "rate"}));
    FakeHost without_key;
    configure({"FPS_LIMIT:auto\n", full_screen, &without_key});
    EXPECT_EQ(without_key.calls, (Lines{"setting 0", "size", "rate"}));
    FakeHost no_question;
    // In a window with a fixed limit nothing has to be asked, yet the host is still told its
    // setting.
    configure({"DISPLAY:1\n", {}, &no_question});
    EXPECT_EQ(no_question.calls, Lines{"setting 1"});
}

TEST(StartupConfig, FrameLimit) {
    // display_hz is the rate the display reported and frame_limit the one in use: a 360 Hz display
    // gives 360 and 240. display_hz stays 0 when the rate was not asked for.
    struct Case {
        const char* label;
        std::string settings;
        std::map<std::string, std::string> environment;
        bool with_host;
        int32_t hz;
        int32_t frame_limit, display_hz;
        Lines log;
        int rate_questions;
    };
    // A fixed limit is logged only if it differs from 60, while an automatic one is logged at 60
    // too. Refused values get the prefix FPS_LIMIT_IGNORED, the file's before the variable's, and
    // the limit stays 60. Without a window host auto gives 60 with display_hz=0, whatever hz the
    // case names.
    const std::vector<Case> cases = {
        {"default", "", {}, true, 144, 60, 0, {}, 0},
        {"fixed 60 says nothing", "FPS_LIMIT:60\n", {}, true, 144, 60, 0, {}, 0},
        {"fixed", "FPS_LIMIT:120\n", {}, true, 144, 120, 0, {"FPS_LIMIT fps=120"}, 0},
        {"automatic",
         "FPS_LIMIT:auto\n",
         {},
         true,
         144,
         144,
         144,
         {"FPS_LIMIT fps=144 auto display_hz=144"},
         1},
        {"automatic at 60 Hz still says so",
         "FPS_LIMIT:auto\n",
         {},
         true,
         60,
         60,
         60,
         {"FPS_LIMIT fps=60 auto display_hz=60"},
         1},
        {"automatic on a display without a rate",
         "FPS_LIMIT:auto\n",
         {},
         true,
         0,
         60,
         0,
         {"FPS_LIMIT fps=60 auto display_hz=0"},
         1},
        {"automatic past the highest rate",
         "FPS_LIMIT:auto\n",
         {},
         true,
         360,
         240,
         360,
         {"FPS_LIMIT fps=240 auto display_hz=360"},
         1},
        {"automatic without a window host",
         "FPS_LIMIT:auto\n",
         {},
         false,
         144,
         60,
         0,
         {"FPS_LIMIT fps=60 auto display_hz=0"},
         0},
        {"refused values",
         "FPS_LIMIT:25\n",
         {{"DRAVEL_FPS_LIMIT", "fast"}},
         true,
         144,
         60,
         0,
         {"FPS_LIMIT_IGNORED FPS_LIMIT '25' is not auto or an integer 30..240; ignored",
          "FPS_LIMIT_IGNORED DRAVEL_FPS_LIMIT 'fast' is not auto or an integer 30..240; ignored"},
         0},
        {"an empty variable is none",
         "FPS_LIMIT:90\n",
         {{"DRAVEL_FPS_LIMIT", ""}},
         true,
         144,
         90,
         0,
         {"FPS_LIMIT fps=90"},
         0},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.hz = c.hz;
        const StartupConfig config = configure({c.settings, c.environment, c.with_host ? &host : nullptr});
        EXPECT_EQ(config.frame_limit, c.frame_limit) << c.label;
        EXPECT_EQ(config.display_hz, c.display_hz) << c.label;
        EXPECT_EQ(config.display_log, c.log) << c.label;
        // Only the automatic limit asks for the rate, and it asks once; its answer serves both the
        // limit and the log line.
        EXPECT_EQ(host.rate_questions, c.rate_questions) << c.label;
    }
}

TEST(StartupConfig, MenuPicturesCanvas) {
    struct Case {
        int32_t width, height;
        bool wide;
        int32_t canvas;
    };
    // The figures match half of what the width, scaled to a height of 768, has beyond 1024: 2560 *
    // 768 / 1440 is 1365, less 1024 is 341, and half of that is 170. The two widest sizes would
    // give 853 and are held to 406. 1280x720 has the same shape as 2560x1440 and is wide, yet gets
    // 0, so wide does not imply a canvas.
    const std::vector<Case> cases = {
        {2560, 1440, true, 170}, {3840, 1080, true, 406}, {1280, 1024, false, 0}, {1920, 1080, true, 170},
        {1024, 768, false, 0},   {1366, 768, true, 171},  {1280, 720, true, 0},   {5120, 1440, true, 406},
    };
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
        const StartupConfig config = configure(
            {"HD_WIDTH:" + std::to_string(c.width) + "\nHD_HEIGHT:" + std::to_string(c.height) + "\n"});
        // The settings alone must turn HD mode on, because no host is given. With HD mode off the
        // size under test would not be the one in use.
        ASSERT_TRUE(config.resolution.enabled) << label;
        EXPECT_EQ(config.wide, c.wide) << label;
        EXPECT_EQ(config.canvas, c.canvas) << label;
        // The function on its own must agree with the configured value.
        EXPECT_EQ(menu_canvas_width(c.width, c.height), c.canvas) << label;
    }
    const StartupConfig config = configure(
        {"HD_WIDTH:2560\nHD_HEIGHT:1440\nMENU_BACKGROUNDS:/m\n", {}, nullptr, "/opt/dravel", {"/m"}});
    // The number of pictures is handed in by the caller, so in HD mode the line is made separately
    // and the configuration's own log stays empty, as checked below.
    EXPECT_EQ(menu_backdrops_line(config, 12), "MENU_BACKGROUNDS dir=/m images=12 wide=1 canvas=170");
    EXPECT_TRUE(config.menu_backdrops_log.empty());
}

TEST(StartupConfig, MenuPicturesAndTexturePackFolders) {
    FakeHost host;
    struct Case {
        const char* label;
        Given setup;
        std::string menu_backgrounds;
        Lines feature_log;
        Lines menu_backdrops_log;
    };
    // The ending of the line written when a picture folder was found or given but HD mode is off.
    const std::string not_used =
        " not used: the pictures need HD mode (HD_WIDTH and HD_HEIGHT in Settings.cfg, or "
        "fullscreen on a display other than 1024x768)";
    // A given folder that exists wins even if the program has one of its own. Otherwise the places
    // tried are menu-backgrounds beside the program, in the bundle's Resources and in
    // ../share/dravel. A missing folder is reported only when another replaces it; with nothing
    // else to use, "/gone" stays without a message. With an empty program folder even an existing
    // relative "menu-backgrounds" is passed over, so the result cannot depend on the working
    // directory.
    const std::vector<Case> cases = {
        {"a given folder that exists",
         {"WAITRETRACE:1\nMENU_BACKGROUNDS:/pictures\n",
          {},
          nullptr,
          "/opt/dravel",
          {"/pictures", "/opt/dravel/menu-backgrounds"}},
         "/pictures",
         {},
         {"MENU_BACKGROUNDS dir=/pictures" + not_used}},
        {"the program's own folder when none is given",
         {"WAITRETRACE:1\n", {}, nullptr, "/opt/dravel", {"/opt/dravel/menu-backgrounds"}},
         "/opt/dravel/menu-backgrounds",
         {},
         {"MENU_BACKGROUNDS dir=/opt/dravel/menu-backgrounds" + not_used}},
        {"the program's own folder for a missing one",
         {"WAITRETRACE:1\nMENU_BACKGROUNDS:/gone\n",
          {},
          nullptr,
          "/opt/dravel",
          {"/opt/dravel/menu-backgrounds"}},
         "/opt/dravel/menu-backgrounds",
         {"MENU_BACKGROUNDS /gone does not exist; using /opt/dravel/menu-backgrounds"},
         {"MENU_BACKGROUNDS dir=/opt/dravel/menu-backgrounds" + not_used}},
        {"the application bundle's Resources",
         {"WAITRETRACE:1\nHD_WIDTH:1920\nHD_HEIGHT:1080\n",
          {},
          nullptr,
          "/Applications/Dravel.app/Contents/MacOS",
          {"/Applications/Dravel.app/Contents/Resources/menu-backgrounds"}},
         "/Applications/Dravel.app/Contents/Resources/menu-backgrounds",
         {},
         {}},
        {"an installed program's share folder",
         {"WAITRETRACE:1\n", {}, nullptr, "/usr/local/bin", {"/usr/local/share/dravel/menu-backgrounds"}},
         "/usr/local/share/dravel/menu-backgrounds",
         {},
         {"MENU_BACKGROUNDS dir=/usr/local/share/dravel/menu-backgrounds" + not_used}},
        {"a missing folder stays when there is nothing else",
         {"WAITRETRACE:1\nMENU_BACKGROUNDS:/gone\n", {}, nullptr, "/opt/dravel", {}},
         "/gone",
         {},
         {"MENU_BACKGROUNDS dir=/gone" + not_used}},
        {"an unknown program folder finds nothing",
         {"WAITRETRACE:1\n", {}, nullptr, "", {"menu-backgrounds"}},
         "",
         {},
         {}},
    };
    for (const Case& c : cases) {
        const StartupConfig config = configure(c.setup);
        EXPECT_EQ(config.hd_options.menu_backgrounds, c.menu_backgrounds) << c.label;
        // The cases set WAITRETRACE:1, so this log holds nothing but a message about a replaced
        // folder.
        EXPECT_EQ(config.feature_log, c.feature_log) << c.label;
        EXPECT_EQ(config.menu_backdrops_log, c.menu_backdrops_log) << c.label;
    }

    // A texture pack folder that does not exist becomes 2x upscaling of the game's textures.
    StartupConfig config = configure({"WAITRETRACE:1\nTEXTURE_PACK:/gone\n",
                                      {{"DRAVEL_TEXTURE_CACHE_MB", "lots"}},
                                      &host,
                                      "/opt/dravel",
                                      {}});
    EXPECT_EQ(config.feature_log,
              (Lines{"DRAVEL_TEXTURE_PACK /gone does not exist; upscaling the game's textures 2x",
                     "HIDPI off render_scale=1"}));
    ASSERT_TRUE(config.texture_pack);
    // The missing folder is cleared and upscaling takes its place, which works on the game's own
    // archives; that is why game_archives is true here and false for the real pack below.
    EXPECT_EQ(config.texture_pack->directory, "");
    EXPECT_EQ(config.texture_pack->upscale, 2);
    EXPECT_TRUE(config.texture_pack->game_archives);
    // The setting is in units of 1048576 bytes, and the refused "lots" falls back to 128 of them:
    // 134217728 bytes.
    EXPECT_EQ(config.texture_pack->cache_bytes, 128u * 1048576);
    EXPECT_EQ(config.texture_pack->index_path, "/profile/texture-upscale.index");
    // The refused cache size is logged before the summary. The summary shows the options after the
    // replacement, so it has no pack and an upscale of 2.
    EXPECT_EQ(
        config.texture_log,
        (Lines{"HD_OPTIONS_IGNORED DRAVEL_TEXTURE_CACHE_MB 'lots' is not an integer 1..65536; using 128",
               "HD_OPTIONS render_scale=1 texture_pack=- texture_upscale=2 texture_dump=-"}));

    // One that exists is used as it is; chosen upscaling keeps a missing one.
    config = configure({"WAITRETRACE:1\nTEXTURE_PACK:/packs\nHIDPI:0\nRENDER_SCALE:3\n",
                        {{"DRAVEL_TEXTURE_CACHE_MB", "512"}, {"DRAVEL_TEXTURE_DUMP", "/dump"}},
                        &host,
                        "/opt/dravel",
                        {"/packs"}});
    ASSERT_TRUE(config.texture_pack);
    EXPECT_EQ(config.texture_pack->directory, "/packs");
    EXPECT_EQ(config.texture_pack->upscale, 0);
    EXPECT_FALSE(config.texture_pack->game_archives);
    EXPECT_EQ(config.texture_pack->cache_bytes, 512u * 1048576);
    EXPECT_EQ(config.hd_options.texture_dump, "/dump");
    EXPECT_EQ(config.render_scale, 3u);
    EXPECT_EQ(config.hidpi, false);
    // The cause is named only when HiDPI was switched off while the render scale called for it. At
    // a scale of 1 the line ends after the scale.
    EXPECT_EQ(config.feature_log, Lines{"HIDPI off render_scale=3 (HIDPI : 0 or DRAVEL_HIDPI=0)"});
    EXPECT_EQ(config.texture_log,
              Lines{"HD_OPTIONS render_scale=3 texture_pack=/packs texture_upscale=0 texture_dump=/dump"});

    config = configure({"WAITRETRACE:1\nTEXTURE_PACK:/gone\nTEXTURE_UPSCALE:4\n", {}, nullptr, "", {}});
    ASSERT_TRUE(config.texture_pack);
    // Upscaling of 4 was asked for, so the replacement by 2x does not apply: the missing folder
    // stays and no message is written.
    EXPECT_EQ(config.texture_pack->directory, "/gone");
    EXPECT_EQ(config.texture_pack->upscale, 4);
    EXPECT_TRUE(config.feature_log.empty());

    // A dump alone makes no texture pack, but the summary names it.
    config = configure({"WAITRETRACE:1\n", {{"DRAVEL_TEXTURE_DUMP", "/dump"}}});
    // The dump folder still fills the summary line, although the render scale is 1 and no pack is
    // set up.
    EXPECT_FALSE(config.texture_pack);
    EXPECT_EQ(config.texture_log,
              Lines{"HD_OPTIONS render_scale=1 texture_pack=- texture_upscale=0 texture_dump=/dump"});
}

// Without a window host the display setting, the automatic size and rate, the gamepad and the HiDPI
// line are left out, and nothing asks a host.
TEST(StartupConfig, TheStrictStartSkipsWhatNeedsAWindowHost) {
    // Both starts get the same settings and variables, so a difference between them comes from the
    // host alone.
    const std::string settings = "DISPLAY:1\nFPS_LIMIT:auto\nGAMEPAD:1\nRENDER_SCALE:2\nWAITRETRACE:1\n";
    const std::map<std::string, std::string> environment = {{"DRAVEL_FULLSCREEN", "1"}};
    FakeHost host;
    const StartupConfig windowed = configure({settings, environment, &host});
    const StartupConfig strict = configure({settings, environment, nullptr});
    EXPECT_EQ(windowed.display, 1);
    EXPECT_TRUE(windowed.resolution.enabled);
    // 144 is the fake display's default rate, and its 1920x1080 is what turns HD mode on above.
    EXPECT_EQ(windowed.frame_limit, 144);
    EXPECT_TRUE(windowed.gamepad);
    EXPECT_EQ(windowed.hidpi, true);
    EXPECT_EQ(windowed.feature_log, (Lines{"GAMEPAD on", "HIDPI on render_scale=2"}));

    EXPECT_EQ(strict.display, std::nullopt);
    EXPECT_FALSE(strict.resolution.enabled);
    EXPECT_EQ(strict.frame_limit, 60);
    EXPECT_FALSE(strict.gamepad);
    EXPECT_EQ(strict.hidpi, std::nullopt);
    EXPECT_TRUE(strict.feature_log.empty());
    // The automatic limit is still logged without a host; the 0 shows that no rate was known and
    // that 60 is the fallback.
    EXPECT_EQ(strict.display_log, Lines{"FPS_LIMIT fps=60 auto display_hz=0"});
    // The render scale does not depend on the window host; only the HiDPI decision made from it is
    // left out.
    EXPECT_EQ(strict.render_scale, 2u);
}

TEST(StartupConfig, AnUnreadableFileGivesTheDefaults) {
    // The settings text and the folder test are left as constructed, so the start has to manage
    // without either.
    StartupInputs inputs;
    inputs.profile = "/profile";
    inputs.environment = Environment({{"DRAVEL_SHOW_FPS", "1"}});
    const StartupConfig config = configure_startup(inputs);
    // The variables still apply when there is no settings text.
    EXPECT_TRUE(config.show_fps);
    EXPECT_TRUE(config.no_vblank_wait);
    EXPECT_FALSE(config.resolution.enabled);
}

TEST(StartupConfig, ForcedSettingsLines) {
    // One line for each changed key, in the order given, with a key listed twice logged twice. An
    // empty old value is printed as <empty> so that the line does not simply end after "was=".
    EXPECT_EQ(forced_settings_log(true, {{"GFX32", "0"}, {"COMPAT_VIDEO", ""}, {"GFX32", "missing"}},
                                  "/p/Settings.cfg"),
              (Lines{"SETTINGS_FORCED key=GFX32 was=0", "SETTINGS_FORCED key=COMPAT_VIDEO was=<empty>",
                     "SETTINGS_FORCED key=GFX32 was=missing"}));
    // A failure gives a single line that names the file instead of the keys.
    EXPECT_EQ(forced_settings_log(false, {}, "/p/Settings.cfg"),
              Lines{"SETTINGS_FORCE_FAILED path=/p/Settings.cfg"});
    // Success with nothing changed is silent.
    EXPECT_TRUE(forced_settings_log(true, {}, "/p/Settings.cfg").empty());
}

TEST(TownPortalKey, FunctionKeysOnly) {
    // The codes start at 0x70 for F1, so F10 is 0x70 + 9 = 0x79. Blanks are dropped wherever they
    // stand and the letter's case does not matter. One leading zero is allowed, but a third digit
    // is not, so "F07" is F7 and "F007" is refused. Empty text means F7, while text of blanks
    // alone is refused. A refusal gives 0, which is no function key's code, so the caller can
    // report it and choose the fallback itself.
    const std::vector<std::pair<std::string, int>> cases = {
        {"F1", 0x70},  {"f12", 0x7B},   {" F 7 ", 0x76}, {" f7\r", 0x76}, {"F07", 0x76},
        {"F01", 0x70}, {"F 1 0", 0x79}, {"", 0x76},      {"\t", 0},       {"   ", 0},
        {"\n", 0},     {"F13", 0},      {"F0", 0},       {"F00", 0},      {"7", 0},
        {"G1", 0},     {"F", 0},        {"F1x", 0},      {"FF1", 0},      {"F007", 0},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(town_portal_key(text), key) << "'" << text << "'";
}

TEST(ProgramDirectory, IsTheRunningProgramsFolder) {
    // The folder depends on where the test was built, so only its kind is checked. An absolute
    // path matters because the search for menu pictures starts from this folder and must not
    // change with the working directory.
    const std::string folder = program_directory();
    EXPECT_TRUE(std::filesystem::path(folder).is_absolute()) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
}

} // namespace
} // namespace dravel
