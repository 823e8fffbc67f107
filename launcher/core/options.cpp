/*
 * Keeps one table of the game's settings and answers questions about stored values from it. A raw
 * string read from the settings file is matched to a choice by Option::index_of, which relies on
 * values_equal; summary_index turns an unlisted value into -1, and summary builds its text from
 * those indices. Loading and resetting walk the same table, so a new entry there is covered by
 * both, while summary names its keys itself and needs its own line for each.
 */
#include "launcher/core/options.h"

#include "launcher/core/state.h"

namespace dravel::launcher {

namespace {

// True for one to six ASCII digits, so a sign, a space or an empty text gives false. The length
// limit keeps std::stol in values_equal within range, where a long run of digits would make it
// throw.
bool digits(const std::string& text) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Off carries the empty value and so must come first. On is then index 1, the number summary tests
// for.
std::vector<Choice> off_on() {
    return {{"", "Off"}, {"1", "On"}};
}

// Each entry follows the field order of Option: key, section, label, help, choices, aliases,
// default. The default need not be the first choice: FPS_LIMIT resets to "auto", which is index 7,
// while its first choice stands for an absent key. A default should be one of the listed values or
// empty, or a reset would store a value that index_of reports as unlisted.
std::vector<Option> make_options() {
    return {
        {"FPS_LIMIT",
         Display,
         "Frame rate limit",
         "The game's frame cap. Movement, animation and game logic keep their speed at any rate; a network "
         "game "
         "stays at 60. \"Display\" follows the screen's refresh rate.",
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
        {"SHOW_FPS",
         Display,
         "FPS counter",
         "Shows the frames drawn per second in the top-left corner of the game.",
         off_on(),
         {"0"},
         ""},
        {"LEGACY_UI",
         Look,
         "Interface",
         "Original Dravel brings back the bronze frames with vines, the sunlit gate in the main menu, the "
         "dwarven "
         "hall behind the options and the old menu music. Both looks come from your installation.",
         {{"", "Dravel Netherhold"}, {"1", "Original Dravel"}},
         {"0"},
         ""},
        {"RENDER_SCALE",
         Graphics,
         "Render scale",
         "The 3D scene and the screen are drawn at a multiple of the screen size and filtered down: sharper "
         "models "
         "and edges, at that multiple squared in graphics work. On a Retina display 2x draws at the panel's "
         "own "
         "pixels.",
         {{"", "1x (off)"}, {"2", "2x"}, {"3", "3x"}, {"4", "4x"}},
         {"1"},
         "2"},
        {"TEXTURE_UPSCALE",
         Graphics,
         "HD textures",
         "The game's own textures upscaled in the background the first time they are used. They only show "
         "with a "
         "render scale of 2x or more.",
         {{"", "Original"}, {"2", "2x upscale"}, {"3", "3x upscale"}, {"4", "4x upscale"}},
         {"0", "1"},
         "2"},
        {"AUTO_PICKUP",
         Gameplay,
         "Auto pick-up",
         "The hero picks up the loot lying next to it while standing or walking, without a click. What it "
         "takes "
         "follows the game's own pick-up setting in the in-game Options. Items you drop stay where they are. "
         "Single player only, and not on horseback.",
         off_on(),
         {"0"},
         ""},
        {"TOWN_PORTAL",
         Gameplay,
         "Town portal",
         "F7 sends the hero to the nearest teleporter it has already opened and remembers the spot. The "
         "teleporters' list then has one more entry, Your portal, which brings the hero back. F7 again moves "
         "the "
         "portal, Shift+F7 removes it. TOWN_PORTAL_KEY in Settings.cfg picks another function key. Single "
         "player "
         "only.",
         off_on(),
         {"0"},
         ""},
        {"QUEST_RUNES",
         Gameplay,
         "Quest runes follow your build",
         "The rune a quest gives is more likely to be one of the combat arts you have raised: each art "
         "weighs its "
         "level plus one, so an art at level 9 comes ten times as often as one you have not learned yet, "
         "which "
         "still comes as before. An art at its highest level counts as not learned. Runes from enemies and "
         "chests "
         "are unchanged. Single player only.",
         off_on(),
         {"0"},
         ""},
        {"PERSIST_REGION_KILLS",
         Gameplay,
         "Keep region kill counters",
         "The regions' enemy counters (Tab, after the region's name) are saved with the save game instead of "
         "starting over each time the game starts or goes back to the main menu. Each hero keeps its own. "
         "Single "
         "player only.",
         off_on(),
         {"0"},
         ""},
        {"SHARED_STASH",
         Gameplay,
         "Shared stash",
         "The stash in town gets a button above its top left corner that switches between the hero's own "
         "stash "
         "and a shared one, the same for all your heroes: put an item there with one hero, take it out with "
         "another. Quest items stay with the hero. The shared stash is kept in SAVE/shared_stash.bin, never "
         "in a "
         "save game. Loading an older save of a hero brings back what the hero had then, so an item can "
         "exist "
         "twice. Single player only.",
         off_on(),
         {"0"},
         ""},
        {"FIX_BUGS",
         Gameplay,
         "Fix the original's bugs",
         "Fixes of mistakes in the original game. Quest rewards give runes of your own character: the "
         "original "
         "sometimes gives another character's rune, which cannot be read, and never some of your own. Chests "
         "and "
         "other objects no longer vanish after loading a save that holds a broken animation for them. Single "
         "player only.",
         off_on(),
         {"0"},
         ""},
        {"GAMEPAD",
         Gameplay,
         "Controller",
         "Play with a game controller (Xbox, PlayStation, Switch and others): the left stick walks, A "
         "attacks the "
         "nearest enemy in the stick's direction, X uses the combat art, the other buttons press the game's "
         "keys. "
         "In menus and windows the left stick moves the cursor, A and X click, B is Esc. Mouse and keyboard "
         "keep "
         "working. The bundle's README lists every button.",
         off_on(),
         {"0"},
         ""},
    };
}

} // namespace

// Both texts must pass digits() to be compared as numbers. "060" equals "60", but "0000060" has
// seven characters, is compared as text and differs from "60" by its length. "AUTO" equals "auto".
bool values_equal(const std::string& a, const std::string& b) {
    if (digits(a) && digits(b)) return std::stol(a) == std::stol(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only A to Z, so the result does not depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Aliases are tried before the choices, and the choices from index 1, because the first has the
// empty value that was handled above. For FPS_LIMIT, "060" matches the alias "60" and gives 0,
// "144" gives 4, and "100" gives 8, the number of choices. Callers must check for that last result
// before they use it as an index.
size_t Option::index_of(const std::string& value) const {
    if (value.empty()) return 0;
    for (const std::string& alias : aliases)
        if (values_equal(value, alias)) return 0;
    for (size_t i = 1; i < choices.size(); ++i)
        if (values_equal(value, choices[i].value)) return i;
    return choices.size();
}

// Built on the first call and kept until the program ends, so the pointers find_option returns
// into it stay valid. The table must stay unchanged for that to hold.
const std::vector<Option>& options() {
    static const std::vector<Option> table = make_options();
    return table;
}

// Null for a key outside the table, which includes HD_WIDTH, HD_HEIGHT and TEXTURE_PACK.
const Option* find_option(const std::string& key) {
    for (const Option& option : options())
        if (option.key == key) return &option;
    return nullptr;
}

// Takes a plain int, so a number outside the enum is possible and gives an empty title.
const char* section_title(int section) {
    switch (section) {
    case Display:
        return "Display";
    case Look:
        return "Look";
    case Graphics:
        return "Graphics";
    case Gameplay:
        return "Gameplay";
    default:
        return "";
    }
}

// Values are kept as read, not normalised, so an unlisted one remains available to the caller. The
// screen size is not in the table and is read separately; whether it fits the display comes from
// the launcher's state, not from an option.
OptionValues load_option_values(const SettingsFile& settings, const LauncherState& state) {
    OptionValues loaded;
    for (const Option& option : options())
        loaded.values[option.key] = settings.get(option.key);
    loaded.size = read_screen_size(settings, state.fit);
    return loaded;
}

// The size keys are cleared by name because the table does not hold them. TEXTURE_PACK and the
// launcher's own state, with its fit flag, are left as they are.
void reset_to_defaults(SettingsFile& settings) {
    for (const Option& option : options())
        settings.set(option.key, option.default_value);
    settings.set("HD_WIDTH", "");
    settings.set("HD_HEIGHT", "");
}

// An unknown key gives -1 as well, so a mistyped key looks the same as an unlisted value.
long summary_index(const SettingsFile& settings, const std::string& key) {
    const Option* option = find_option(key);
    if (!option) return -1;
    const size_t index = option->index_of(settings.get(key));
    return index == option->choices.size() ? -1 : long(index);
}

// Only reads the settings. The size and the fullscreen flag are passed in because neither is taken
// from `settings` here.
std::string summary(const SettingsFile& settings, const ScreenSize& size, bool fullscreen) {
    std::string text = fullscreen ? "Fullscreen" : "Window";
    if (size.width == 0 && size.fit)
        text += fullscreen ? ", the display's size" : ", 1024 x 768";
    else
        text += ", " + size.label();

    // An absent key, "60" and "060" give index 0 and read "60 FPS". "AUTO" finds the choice whose
    // value is "auto" and names the refresh rate. An unlisted "100" gives -1 and is shown as
    // stored, "100 FPS". The test for -1 must come first, since the index is used on the choices
    // right after it.
    const long fps = summary_index(settings, "FPS_LIMIT");
    if (fps != -1 && find_option("FPS_LIMIT")->choices[size_t(fps)].value == "auto")
        text += ", FPS at the display's refresh rate";
    else
        text += ", " + (fps == 0 ? std::string("60") : settings.get("FPS_LIMIT")) + " FPS";
    if (summary_index(settings, "SHOW_FPS") == 1) text += ", FPS counter";
    if (summary_index(settings, "LEGACY_UI") == 1) text += ", original Dravel look";
    // Compared with 0 rather than 1, because several choices are worth showing. The alias "1"
    // gives 0 and adds nothing, "3" adds "render 3x", and an unlisted "5" gives -1 and is shown as
    // "render 5x".
    if (summary_index(settings, "RENDER_SCALE") != 0)
        text += ", render " + settings.get("RENDER_SCALE") + "x";
    if (summary_index(settings, "TEXTURE_UPSCALE") != 0)
        text += ", HD textures " + settings.get("TEXTURE_UPSCALE") + "x";
    // Not an option of the table, so only its presence is tested.
    if (!settings.get("TEXTURE_PACK").empty()) text += ", texture pack";
    // The on/off options, in the order their parts appear in the text. Each key must match a table
    // entry, or its part would never be added.
    const std::pair<const char*, const char*> switches[] = {
        {"AUTO_PICKUP", ", auto pick-up"},
        {"TOWN_PORTAL", ", town portal"},
        {"QUEST_RUNES", ", quest runes by build"},
        {"PERSIST_REGION_KILLS", ", kept region counters"},
        {"SHARED_STASH", ", shared stash"},
        {"FIX_BUGS", ", original bugs fixed"},
        {"GAMEPAD", ", controller"},
    };
    // Only index 1, On, adds a part. "01" counts as On because it compares by value, while an
    // unlisted "yes" gives -1 and is left out.
    for (const auto& [key, part] : switches)
        if (summary_index(settings, key) == 1) text += part;
    return text;
}

} // namespace dravel::launcher
