/*
 * Checks the launcher's table of options and what is computed from it: the choice a stored value
 * selects, what a reset leaves in the settings, and the one-line summary. The larger tests list
 * their expectations as rows and run them through one loop. Settings texts go through parsed(), so
 * they take the path of a file's text. An empty value and an absent key mean the same: a reset
 * removes the line of an option whose default is empty.
 */
#include "launcher/core/options.h"

#include "launcher/core/state.h"
#include "launcher/core/tests/parsed_settings.h"

#include <gtest/gtest.h>

namespace dravel::launcher {
namespace {

// The rows repeat the table by hand, in its order, so a change to a key, label, choice, alias or
// default there needs the same change here.
TEST(OptionTable, TheTwelveRows) {
    struct Row {
        const char* key;
        Section section;
        const char* label;
        std::vector<std::pair<std::string, std::string>> choices;
        std::vector<std::string> aliases;
        const char* default_value;
    };
    // A switch is off when its value is empty. The rows list "0" as an alias, so a stored 0 shows
    // as Off without a third choice.
    const std::vector<std::pair<std::string, std::string>> off_on = {{"", "Off"}, {"1", "On"}};
    const Row rows[] = {
        {"FPS_LIMIT",
         Display,
         "Frame rate limit",
         {{"", "60 (original)"},
          {"75", "75"},
          {"90", "90"},
          {"120", "120"},
          {"144", "144"},
          {"165", "165"},
          {"240", "240"},
          {"auto", "Display"}},
         {"60"},
         "auto"},
        {"SHOW_FPS", Display, "FPS counter", off_on, {"0"}, ""},
        {"LEGACY_UI", Look, "Interface", {{"", "Dravel Netherhold"}, {"1", "Original Dravel"}}, {"0"}, ""},
        {"RENDER_SCALE",
         Graphics,
         "Render scale",
         {{"", "1x (off)"}, {"2", "2x"}, {"3", "3x"}, {"4", "4x"}},
         {"1"},
         "2"},
        {"TEXTURE_UPSCALE",
         Graphics,
         "HD textures",
         {{"", "Original"}, {"2", "2x upscale"}, {"3", "3x upscale"}, {"4", "4x upscale"}},
         {"0", "1"},
         "2"},
        {"AUTO_PICKUP", Gameplay, "Auto pick-up", off_on, {"0"}, ""},
        {"TOWN_PORTAL", Gameplay, "Town portal", off_on, {"0"}, ""},
        {"QUEST_RUNES", Gameplay, "Quest runes follow your build", off_on, {"0"}, ""},
        {"PERSIST_REGION_KILLS", Gameplay, "Keep region kill counters", off_on, {"0"}, ""},
        {"SHARED_STASH", Gameplay, "Shared stash", off_on, {"0"}, ""},
        {"FIX_BUGS", Gameplay, "Fix the original's bugs", off_on, {"0"}, ""},
        {"GAMEPAD", Gameplay, "Controller", off_on, {"0"}, ""},
    };
    // ASSERT ends the test on a difference; with EXPECT the loop would go on and could index past
    // the end of a shorter options().
    ASSERT_EQ(options().size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Option& option = options()[i];
        const Row& row = rows[i];
        EXPECT_EQ(option.key, row.key);
        EXPECT_EQ(option.section, row.section) << row.key;
        EXPECT_EQ(option.label, row.label) << row.key;
        ASSERT_EQ(option.choices.size(), row.choices.size()) << row.key;
        for (size_t c = 0; c < row.choices.size(); ++c) {
            EXPECT_EQ(option.choices[c].value, row.choices[c].first) << row.key;
            EXPECT_EQ(option.choices[c].label, row.choices[c].second) << row.key;
        }
        EXPECT_EQ(option.aliases, row.aliases) << row.key;
        EXPECT_EQ(option.default_value, row.default_value) << row.key;
        EXPECT_FALSE(option.help.empty()) << row.key;
        // The address is compared, so find_option has to return the table's own entry and not an
        // equal copy.
        EXPECT_EQ(find_option(row.key), &option);
    }
    EXPECT_EQ(options()[0].help,
              "The game's frame cap. Movement, animation and game logic keep their speed at any "
              "rate; a network game stays at 60. \"Display\" follows the screen's refresh rate.");
    // Keys must match by case, although values such as "AUTO" need not.
    EXPECT_EQ(find_option("fps_limit"), nullptr);
    EXPECT_STREQ(section_title(0), "Display");
    EXPECT_STREQ(section_title(3), "Gameplay");
    EXPECT_STREQ(section_title(4), "");
    EXPECT_STREQ(section_title(-1), "");
}

TEST(OptionTable, StoredValuesSelectChoices) {
    struct Row {
        const char* key;
        const char* stored;
        // The position in choices, or their number when none matches: 8 for FPS_LIMIT, 4 for
        // TEXTURE_UPSCALE, 2 for SHOW_FPS.
        size_t index;
    } rows[] = {
        {"FPS_LIMIT", "", 0},        {"FPS_LIMIT", "60", 0},       {"FPS_LIMIT", "060", 0},
        {"FPS_LIMIT", "AUTO", 7},    {"FPS_LIMIT", "0000075", 8},  {"FPS_LIMIT", "075", 1},
        {"FPS_LIMIT", "100", 8},     {"TEXTURE_UPSCALE", "1", 0},  {"TEXTURE_UPSCALE", "0", 0},
        {"TEXTURE_UPSCALE", "5", 4}, {"TEXTURE_UPSCALE", "02", 1}, {"SHOW_FPS", "1", 1},
        {"SHOW_FPS", "on", 2},       {"RENDER_SCALE", "1", 0},
    };
    // "060" equals the alias "60" as a number, and an alias stands for choice 0; "075" equals the
    // choice "75", index 1. "0000075" is too long to be a number and equals no choice as text, so
    // it gives 8. "on" gives 2 because labels are not searched.
    for (const Row& row : rows)
        EXPECT_EQ(find_option(row.key)->index_of(row.stored), row.index) << row.key << " = " << row.stored;
    EXPECT_TRUE(values_equal("000060", "60"));
    EXPECT_FALSE(values_equal("0000060", "60")) << "seven characters are not a number";
    EXPECT_TRUE(values_equal("Auto", "aUTO"));
    EXPECT_FALSE(values_equal("auto ", "auto"));
}

TEST(OptionTable, DefaultsAndLoadedValues) {
    SettingsFile settings =
        parsed("AUTO_PICKUP:1\nGFX32:0\nSHOW_FPS:1\nHD_WIDTH:1920\nHD_HEIGHT:1080\nFPS_LIMIT:144\n"
               "FIX_BUGS:1\nGAMEPAD:1\nLEGACY_UI:1\nQUEST_RUNES:1\nRENDER_SCALE:4\n"
               "SHARED_STASH:1\nTEXTURE_UPSCALE:4\nTOWN_PORTAL:1\nPERSIST_REGION_KILLS:1\n");
    LauncherState state;
    const OptionValues loaded = load_option_values(settings, state);
    EXPECT_EQ(loaded.values.size(), 12u);
    EXPECT_EQ(loaded.values.at("FPS_LIMIT"), "144");
    EXPECT_EQ(loaded.size, (ScreenSize{1920, 1080, false}));

    // The reset removes the nine options with an empty default and both HD lines, then leaves the
    // three other defaults in the form "KEY : value". GFX32 is not in the table, so its line stays
    // as it was typed.
    reset_to_defaults(settings);
    EXPECT_EQ(settings.lines, (std::vector<std::string>{"GFX32:0", "FPS_LIMIT : auto", "RENDER_SCALE : 2",
                                                        "TEXTURE_UPSCALE : 2"}));
    EXPECT_EQ(summary(settings, {0, 0, true}, true),
              "Fullscreen, the display's size, FPS at the display's refresh rate, render 2x, HD textures 2x");
}

TEST(OptionTable, Summaries) {
    struct Row {
        const char* label;
        std::string settings;
        ScreenSize size;
        bool fullscreen;
        const char* summary;
    } rows[] = {
        {"nothing set, the original size in a window",
         "GFX32:0\n",
         {0, 0, false},
         false,
         "Window, 1024 x 768 (original), 60 FPS"},
        {"fit in a window", "", {0, 0, true}, false, "Window, 1024 x 768, 60 FPS"},
        {"an unlisted frame rate and render scale",
         "FPS_LIMIT:100\nRENDER_SCALE:8\n",
         {1920, 1080, false},
         true,
         "Fullscreen, 1920 x 1080, 100 FPS, render 8x"},
        {"everything",
         "FPS_LIMIT:060\nSHOW_FPS:1\nLEGACY_UI:1\nTEXTURE_UPSCALE:3\nTEXTURE_PACK:/packs/a\n"
         "AUTO_PICKUP:1\nTOWN_PORTAL:1\nQUEST_RUNES:1\nPERSIST_REGION_KILLS:1\nSHARED_STASH:1\n"
         "FIX_BUGS:1\nGAMEPAD:1\n",
         {2560, 1440, false},
         false,
         "Window, 2560 x 1440, 60 FPS, FPS counter, original Dravel look, HD textures 3x, texture pack, auto "
         "pick-up, town portal, quest runes by build, kept region counters, shared stash, original bugs "
         "fixed, "
         "controller"},
        {"switches only at their first listed choice",
         "SHOW_FPS:2\nGAMEPAD:yes\n",
         {0, 0, false},
         false,
         "Window, 1024 x 768 (original), 60 FPS"},
    };
    // Fit in a window is 1024 x 768 without "(original)". Numbers the table does not list still
    // show, as 100 FPS and render 8x do, and "060" shows as 60. SHOW_FPS:2 and GAMEPAD:yes match
    // no choice and add nothing.
    for (const Row& row : rows)
        EXPECT_EQ(summary(parsed(row.settings), row.size, row.fullscreen), row.summary) << row.label;
}

} // namespace
} // namespace dravel::launcher
