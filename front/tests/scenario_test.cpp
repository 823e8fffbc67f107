// The windowed run's scenarios, run as a user runs them (scripts/run --windowed --scenario NAME): the
// fixture game's frames drive the stand-in world and the add-ons through real presents, and what the
// world went through comes back in fixture-world.txt.
#include "addons/region_kills/region_kills.h"
#include "addons/shared_stash/shared_stash.h"
#include "addons/town_portal/town_portal.h"
#include "fixtures/scenario_run.h"
#include "fixtures/stash_area.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace dravel {
namespace {

using fixtures::record_field;

std::set<std::string> ids(const std::string& list) {
    std::set<std::string> result;
    std::istringstream in(list);
    for (std::string id; std::getline(in, id, ',');)
        if (id != "-") result.insert(id);
    return result;
}

size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
    return size_t(std::count(lines.begin(), lines.end(), line));
}

size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(start); }));
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// The records of fixture-world.txt by phase, in order.
struct Phase {
    std::string name;
    std::vector<std::string> records;
    std::string first(const std::string& key) const { return record_field(records.front(), key); }
    std::string last(const std::string& key) const { return record_field(records.back(), key); }
};

std::vector<Phase> phases_of(const std::vector<std::string>& world) {
    std::vector<Phase> phases;
    for (const std::string& line : world) {
        const std::string phase = record_field(line, "phase");
        if (phase.empty()) continue;
        if (phases.empty() || phases.back().name != phase) phases.push_back({phase, {}});
        phases.back().records.push_back(line);
    }
    return phases;
}

class Scenario : public ::testing::Test {
  protected:
    fixtures::ScenarioRun run(const char* module, const std::string& scenario,
                              const std::vector<std::string>& environment,
                              const std::function<void(pid_t)>& while_running = {}) {
        return fixtures::run_scenario(DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, module, folder, scenario,
                                      environment, while_running);
    }
    fixtures::TemporaryFolder folder{"dravel-scenario"};
};

// The profile's folders whose names are "save" in any letter case.
std::vector<std::string> save_folders(const std::filesystem::path& profile) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(profile)) {
        std::string name = entry.path().filename().string();
        std::string lowered = name;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (lowered == "save") names.push_back(name);
    }
    return names;
}

// The save folder as an earlier run of the game made it, writing Save\GAME03.PAK: the game's opens
// of SAVE\... find it, and the add-ons' files must lie in it too.
void make_save_folder(const std::filesystem::path& profile) {
    std::filesystem::create_directories(profile / "Save");
}

void expect_the_game_went_on(const fixtures::ScenarioRun& run) {
    EXPECT_EQ(run.result.status, int(fixtures::windowed_exit_code)) << run.result.err;
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
}

// The quest-rune and fix-bugs modes as the game's code found them after each present of a scenario
// with a network phase: the switches' modes, and 0 and 0 while the network byte is set.
void expect_modes_reach_the_game(const std::vector<std::string>& world, const std::string& quest_runes,
                                 const std::string& fix_bugs) {
    size_t network = 0, alone = 0;
    for (const std::string& record : world) {
        if (record_field(record, "phase").empty()) continue;
        const bool in_network = record_field(record, "network") == "1";
        ++(in_network ? network : alone);
        EXPECT_EQ(record_field(record, "quest_runes"), in_network ? "0" : quest_runes) << record;
        EXPECT_EQ(record_field(record, "fix_bugs"), in_network ? "0" : fix_bugs) << record;
    }
    EXPECT_GT(network, 0u);
    EXPECT_GT(alone, 0u);
}

// A name that is none of the scenarios (a typing slip, or a line left empty) ends the game at once, before
// its window exists, with status 2 and the names there are; the game is not played without it.
TEST_F(Scenario, AnUnknownNameEndsTheGameAtOnceWithTheScenariosThereAre) {
    for (const char* name : {"pickupp", ""}) {
        const auto result = run(FIXTURE_MODULE, name, {});
        EXPECT_EQ(result.result.status, 2) << name << ": " << result.result.err;
        ASSERT_FALSE(result.log.empty()) << name;
        EXPECT_EQ(result.log.back(), "PROCESS_EXIT code=2") << name;
        EXPECT_NE(result.result.err.find("scenario " + std::string(name) +
                                         ": no such scenario; the scenarios are pickup, play, portal, "
                                         "portal_row, stash, survey, ui\n"),
                  std::string::npos)
            << name << ": " << result.result.err;
        EXPECT_FALSE(std::filesystem::exists(folder / "profile" / fixtures::window_log_text))
            << name << ": the window's part ran";
        EXPECT_TRUE(result.world.empty()) << name << ": " << joined(result.world);
    }
}

// Loot round the hero, the cursor, the drop, a busy hero, a network game, presents from elsewhere,
// the bag filling, the hero going away and back: what is taken, when, and what is not. The quest
// runes (with trace) and the bug fixes are on beside it and reach the game's code.
TEST_F(Scenario, PickUpTakesWhatIsReachableOnlyFromTheMainLoopsPresents) {
    const auto result = run(FIXTURE_MODULE, "pickup",
                            {"DRAVEL_AUTO_PICKUP=trace", "DRAVEL_QUEST_RUNES=trace", "DRAVEL_FIX_BUGS=1"});
    expect_the_game_went_on(result);
    const std::string log = joined(result.log);
    EXPECT_EQ(count_lines(result.log, "AUTO_PICKUP on"), 1u) << log;
    expect_modes_reach_the_game(result.world, "2", "3");
    EXPECT_EQ(count_lines(result.log, "AUTO_PICKUP first item"), 1u) << log;
    EXPECT_EQ(count_starting(result.log, "AUTO_PICKUP_DISABLED"), 0u) << log;
    // Each note once where it changes; a note repeated on the next tick is not logged again.
    std::vector<std::string> notes;
    for (const std::string& line : result.log)
        if (line.starts_with("AUTO_PICKUP_TRACE ")) notes.push_back(line);
    EXPECT_EQ(std::adjacent_find(notes.begin(), notes.end()), notes.end()) << log;
    for (const char* note :
         {"AUTO_PICKUP_TRACE item on the cursor", "AUTO_PICKUP_TRACE hero busy: action 3",
          "AUTO_PICKUP_TRACE network game", "AUTO_PICKUP_TRACE not the main loop's present"})
        EXPECT_GE(count_lines(result.log, note), 1u) << note << "\n" << log;
    EXPECT_EQ(
        count_lines(result.log, "AUTO_PICKUP_TRACE cell 10,10: 9 cells, 5 objects, 4 items, 3 accepted"), 1u)
        << log;
    EXPECT_EQ(
        count_lines(result.log,
                    "AUTO_PICKUP_TRACE cell 10,10: 9 cells, 3 objects, 2 items, 0 accepted, after a drop"),
        1u)
        << log;

    const std::string world = joined(result.world);
    ASSERT_EQ(result.world.front(), "scenario pickup") << world;
    ASSERT_EQ(result.world.back(), "scenario pickup ended") << world;
    const std::vector<Phase> phases = phases_of(result.world);
    std::map<std::string, const Phase*> by_name;
    for (const Phase& phase : phases)
        by_name[phase.name] = &phase;
    const std::vector<std::string> order = {"loot",      "cursor", "cursor_home", "drop", "busy", "network",
                                            "elsewhere", "main",   "full",        "stay", "away", "back"};
    ASSERT_EQ(phases.size(), order.size()) << world;
    for (size_t i = 0; i < order.size(); ++i)
        ASSERT_EQ(phases[i].name, order[i]) << world;
    const auto& loot = *by_name["loot"];
    EXPECT_EQ(ids(loot.last("bag")), (std::set<std::string>{"101", "102", "103"})) << world;
    EXPECT_EQ(loot.last("take_up_calls"), "3");
    // Nothing taken while an item hangs on the cursor, after the drop, while the hero is busy, in a
    // network game or from a present that is not the main loop's; the item the hero could reach then
    // is taken at the first tick of the main loop's presents.
    for (const char* name : {"cursor", "cursor_home", "drop", "busy", "network", "elsewhere"})
        for (const std::string& record : by_name[name]->records) {
            EXPECT_EQ(record_field(record, "bag"), loot.last("bag")) << record;
            EXPECT_EQ(record_field(record, "take_up_calls"), "3") << record;
        }
    for (const std::string& record : by_name["cursor"]->records)
        EXPECT_TRUE(ids(record_field(record, "lying")).contains("104")) << record;
    for (const std::string& record : by_name["elsewhere"]->records)
        EXPECT_EQ(record_field(record, "present"), "elsewhere") << record;
    const auto& main = *by_name["main"];
    EXPECT_TRUE(ids(main.last("bag")).contains("104")) << world;
    EXPECT_EQ(main.last("take_up_calls"), "4");
    // The bag has room for one of the two last items: the other is tried once, not again while the
    // hero stays, not while it is away, and once more when it has come back.
    const auto& full = *by_name["full"];
    EXPECT_EQ(ids(full.last("bag")).size(), 5u) << world;
    EXPECT_EQ(full.last("take_up_calls"), "6") << world;
    EXPECT_EQ(by_name["stay"]->last("take_up_calls"), "6") << world;
    EXPECT_EQ(by_name["away"]->last("take_up_calls"), "6") << world;
    EXPECT_EQ(by_name["back"]->last("take_up_calls"), "7") << world;
    // Every reachable item taken but the dropped one (and the one that did not fit); never what was
    // out of reach, scenery, or what the hero may not take.
    const std::set<std::string> bag = ids(phases.back().last("bag"));
    const std::set<std::string> lying = ids(phases.back().last("lying"));
    for (const char* id : {"101", "102", "103", "104"})
        EXPECT_TRUE(bag.contains(id)) << id << "\n" << world;
    EXPECT_NE(bag.contains("105"), bag.contains("106")) << world;
    for (const char* id : {"170", "160", "150", "151"}) {
        EXPECT_FALSE(bag.contains(id)) << id << "\n" << world;
        EXPECT_TRUE(lying.contains(id)) << id << "\n" << world;
    }
}

// The take-up faults: the pick-up says so once and is off; the game goes on to its end. The quest
// runes are on beside it (without trace) and the bug fixes off: their cell is left alone.
TEST_F(Scenario, PickUpWhoseTakeUpFaultsSwitchesOffAndTheGameGoesOn) {
    const auto result =
        run(FIXTURE_MODULE_TAKE_UP_FAULTS, "pickup", {"DRAVEL_AUTO_PICKUP=on", "DRAVEL_QUEST_RUNES=1"});
    expect_the_game_went_on(result);
    expect_modes_reach_the_game(result.world, "1", "0");
    const std::string log = joined(result.log);
    EXPECT_EQ(count_starting(result.log, "AUTO_PICKUP_DISABLED Guest access outside IA-32 address range"), 1u)
        << log;
    EXPECT_EQ(count_starting(result.log, "AUTO_PICKUP_DISABLED"), 1u) << log;
    EXPECT_EQ(count_lines(result.log, "AUTO_PICKUP first item"), 0u) << log;
    ASSERT_FALSE(result.world.empty());
    EXPECT_EQ(result.world.back(), "scenario pickup ended");
    EXPECT_EQ(record_field(result.world[result.world.size() - 2], "bag"), "-");
}

// The keys the player presses, by xdotool into the game's window under the test's display, each when
// the scenario's cue asks for it.
class Keys {
  public:
    explicit Keys(const fixtures::TemporaryFolder& folder) : folder_(folder) {}
    void answer() {
        const std::string cue = fixtures::scenario_cue(folder_);
        if (cue.empty() || cue == last_) return;
        last_ = cue;
        cues.push_back(cue);
        // F7 held for a while (the key repeats), Shift+F7, or, for a refusal, one press and then F9,
        // which tells the scenario that the press is in (a refusal leaves no other mark on the game).
        const std::string keys = cue == "cast"     ? "keydown F7 sleep 0.5 keyup F7"
                                 : cue == "remove" ? "key shift+F7"
                                                   : "key F7 key F9";
        const auto sent =
            fixtures::run_command("xdotool search --sync --name 'Dravel Amber' windowfocus --sync " + keys);
        if (sent.status != 0) failures.push_back(cue + ": " + sent.output);
    }
    std::vector<std::string> cues, failures;

  private:
    const fixtures::TemporaryFolder& folder_;
    std::string last_;
};

// The portal cast with F7 when the hero is there, the arrival at the opened teleporter, the save
// beside SAVE/GAME03.PAK, the row back, the load (the portal comes back), another hero's load (no
// row), Shift+F7, the refusals; the kill counters saved and restored beside the same save, and none
// written in the network game. The profile's save folder is spelt Save: the files lie beside the
// save in it.
TEST_F(Scenario, TownPortalAndRegionKillsBesideTheSave) {
    make_save_folder(folder / "profile");
    Keys keys(folder);
    const auto result =
        run(FIXTURE_MODULE, "portal", {"DRAVEL_TOWN_PORTAL=trace", "DRAVEL_PERSIST_REGION_KILLS=trace"},
            [&](pid_t) { keys.answer(); });
    expect_the_game_went_on(result);
    EXPECT_TRUE(keys.failures.empty()) << joined(keys.failures);
    EXPECT_EQ(keys.cues, (std::vector<std::string>{"cast", "remove", "no_teleporter", "dead", "network"}));
    const std::string log = joined(result.log), world = joined(result.world);
    ASSERT_EQ(result.world.back(), "scenario portal ended") << world;
    for (const char* line :
         {"TOWN_PORTAL on key=118", "TOWN_PORTAL cast cell=2000,3000 layer=0 teleporter=3 opened=8",
          "TOWN_PORTAL_TRACE saved GAME03 with the portal", "TOWN_PORTAL back cell=2000,3000 layer=0",
          "TOWN_PORTAL removed", "TOWN_PORTAL_TRACE loaded GAME03: the portal belongs to another hero",
          "TOWN_PORTAL refused: no teleporter opened yet (mask 0)", "TOWN_PORTAL refused: the hero is dead",
          "TOWN_PORTAL refused: network game", "REGION_KILLS_TRACE saved GAME03 4=8/10 7=4/5 9=3/3",
          "REGION_KILLS_TRACE network game"})
        EXPECT_EQ(count_lines(result.log, line), 1u) << line << "\n" << log;
    // F7 held casts once; the load of the same hero's save brings the portal back, twice.
    EXPECT_EQ(count_starting(result.log, "TOWN_PORTAL cast "), 1u) << log;
    EXPECT_EQ(count_lines(result.log, "TOWN_PORTAL_TRACE arrived"), 2u) << "at the teleporter and back\n"
                                                                        << log;
    EXPECT_EQ(count_lines(result.log, "TOWN_PORTAL loaded GAME03 cell=2000,3000 layer=0"), 2u) << log;
    EXPECT_EQ(count_lines(result.log, "REGION_KILLS loaded GAME03 4=8/10 7=4/5 9=3/3"), 2u) << log;
    EXPECT_EQ(count_starting(result.log, "TOWN_PORTAL could not"), 0u) << log;

    // The row: shown with its label while the portal is set, hidden for the other hero and after
    // Shift+F7; no F7 reached the game's loop (Shift did).
    const std::vector<Phase> phases = phases_of(result.world);
    bool labelled = false;
    for (const Phase& phase : phases)
        for (const std::string& record : phase.records) {
            EXPECT_EQ(record_field(record, "keys").find("0x00000076"), std::string::npos) << record;
            labelled = labelled || record_field(record, "label") == "Your_portal";
            const bool hidden = (phase.name == "other" && &record != &phase.records.front()) ||
                                phase.name == "no_teleporter" || phase.name == "dead" ||
                                phase.name == "network";
            if (hidden) {
                EXPECT_EQ(record_field(record, "row"), "0") << record;
            }
        }
    EXPECT_TRUE(labelled) << world;

    EXPECT_EQ(save_folders(folder / "profile"), (std::vector<std::string>{"Save"}));
    const std::string saves = (folder / "profile" / "Save").string();
    EXPECT_EQ(fixtures::read_file(saves + "/GAME03.portal"),
              TownPortal::portal_line(1111, 2222, {2000, 3000, 0}));
    EXPECT_EQ(fixtures::read_file(saves + "/GAME03.regionkills"),
              RegionKills::format(1111, 2222, {{0, 4, 10, 8, 0}, {1, 7, 5, 4, 0}, {2, 9, 3, 3, 0}}));
    EXPECT_TRUE(std::filesystem::exists(saves + "/GAME04.PAK"));
    EXPECT_FALSE(std::filesystem::exists(saves + "/GAME04.regionkills")) << "a network game writes no file";
    EXPECT_FALSE(std::filesystem::exists(saves + "/GAME04.portal"));
}

// The teleporter list's extra row, in the profile's language: a hero loads a save whose portal file
// is its own, and the row shows the label (ó as the one code unit 0x00F3).
TEST_F(Scenario, TownPortalRowLabelFollowsTheLanguage) {
    for (auto [language, label] : {std::pair{"pl", "TwU+00F3j_portal"}, std::pair{"DE-de", "Dein_Portal"},
                                   std::pair{"Pl", "Your_portal"}}) {
        SCOPED_TRACE(language);
        fixtures::TemporaryFolder own{"dravel-scenario"};
        const auto saves = own / "profile" / "SAVE";
        std::filesystem::create_directories(saves);
        std::ofstream(saves / "GAME03.portal") << TownPortal::portal_line(1111, 2222, {2000, 3000, 0});
        std::ofstream(saves / "GAME03.PAK") << "save";
        std::ofstream(own / "profile" / "Settings.cfg") << "LANGUAGE:" << language << "\r\n";
        const auto result =
            fixtures::run_scenario(DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, FIXTURE_MODULE, own,
                                   "portal_row", {"DRAVEL_TOWN_PORTAL=on"});
        expect_the_game_went_on(result);
        EXPECT_EQ(count_lines(result.log, "TOWN_PORTAL loaded GAME03 cell=2000,3000 layer=0"), 1u)
            << joined(result.log);
        ASSERT_GE(result.world.size(), 2u);
        EXPECT_EQ(result.world.back(), "scenario portal_row ended");
        EXPECT_EQ(record_field(result.world[result.world.size() - 2], "label"), label)
            << joined(result.world);
        EXPECT_EQ(fixtures::read_file((saves / "GAME03.PAK").string()), "save")
            << "the profile's save is kept";
    }
}

// The README's command for the row, with the fresh profile scripts/run gives: the scenario brings the
// save and the portal file beside it that an earlier session with a portal leaves, and the row shows.
TEST_F(Scenario, TownPortalRowBringsItsSaveToAFreshProfile) {
    const auto result = run(FIXTURE_MODULE, "portal_row", {"DRAVEL_TOWN_PORTAL=1"});
    expect_the_game_went_on(result);
    EXPECT_EQ(result.result.err.find("did not reach its end"), std::string::npos) << result.result.err;
    EXPECT_EQ(count_lines(result.log, "TOWN_PORTAL loaded GAME03 cell=2000,3000 layer=0"), 1u)
        << joined(result.log);
    ASSERT_GE(result.world.size(), 2u);
    EXPECT_EQ(result.world.back(), "scenario portal_row ended") << joined(result.world);
    EXPECT_EQ(record_field(result.world[result.world.size() - 2], "label"), "Your_portal");
    // The portal file in the add-on's own words, beside a save of the game's.
    const auto saves = folder / "profile" / "SAVE";
    EXPECT_EQ(fixtures::read_file((saves / "GAME03.portal").string()),
              TownPortal::portal_line(1111, 2222, {2000, 3000, 0}));
    EXPECT_EQ(std::filesystem::file_size(saves / "GAME03.PAK"), 64u);
}

// A scenario that stops short of its end is no pass: it says why on standard error and in the last
// line of fixture-world.txt, and the game, which goes on to its own end, ends with its own code
// instead of the usual 7.
TEST_F(Scenario, AScenarioShortOfItsEndSaysSoAndEndsWithItsOwnCode) {
    struct Case {
        const char* label;
        const char* scenario;
        std::string why;
    };
    const std::string no_row =
        "the loaded save SAVE/GAME03.PAK showed no portal row within 20 s (is TOWN_PORTAL "
        "on, and does GAME03.portal beside it give this hero a portal?)";
    const std::vector<Case> cases = {
        {"the row with the town portal off", "portal_row", no_row},
        {"no input for the screens", "ui",
         "no click and no key came to the game's window within 20 s (it waits for a mouse button and a key, "
         "each pressed and released)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fixtures::TemporaryFolder own{"dravel-scenario"};
        const auto result = fixtures::run_scenario(DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION,
                                                   FIXTURE_MODULE, own, c.scenario);
        const std::string line = "scenario " + std::string(c.scenario) + " did not reach its end: " + c.why;
        EXPECT_EQ(result.result.status, int(fixtures::scenario_unfinished_exit_code)) << result.result.err;
        EXPECT_NE(result.result.err.find(line + "\n"), std::string::npos) << result.result.err;
        EXPECT_EQ(result.result.err.find("RUN_FAILURE"), std::string::npos) << result.result.err;
        ASSERT_FALSE(result.log.empty());
        EXPECT_EQ(result.log.back(),
                  "PROCESS_EXIT code=" + std::to_string(fixtures::scenario_unfinished_exit_code));
        ASSERT_FALSE(result.world.empty());
        EXPECT_EQ(result.world.back(), line) << joined(result.world);
    }
}

// The world's own frames in the windowed run: the view's list is rebuilt from the world each frame
// (what is off the screen is not on it); with controller play on and no controller, nothing drives
// the hero, which stays where it stands.
TEST_F(Scenario, PlayRebuildsTheScreenFromTheWorldEachFrame) {
    const auto result = run(FIXTURE_MODULE, "play", {"DRAVEL_GAMEPAD=trace"});
    expect_the_game_went_on(result);
    EXPECT_NE(result.result.err.find("GAMEPAD on joysticks=0\n"), std::string::npos) << result.result.err;
    ASSERT_EQ(result.world.back(), "scenario play ended") << joined(result.world);
    size_t frames = 0;
    for (const std::string& line : result.world) {
        if (!line.starts_with("frame=")) continue;
        ++frames;
        EXPECT_EQ(record_field(line, "screen"), "1@492:364,50@892:364,51@292:464,60@492:214") << line;
        EXPECT_EQ(record_field(line, "hero"), "2000,1500") << line;
        EXPECT_EQ(record_field(line, "commands"), "-") << line;
    }
    EXPECT_EQ(frames, 60u);
}

// The player's pointer and keys in the windowed run, as the game's loop takes them: each click and key
// at its point in the picture's coordinates, which at the HD size are the window's (the scenario keeps
// the centred inset up, so the point lies inside it; one beside it would be held at the inset's edge).
TEST_F(Scenario, InputReachesTheGameAtItsPointInThePicture) {
    for (auto [settings, x, y] :
         {std::tuple{"", 300, 200}, std::tuple{"HD_WIDTH:1366\r\nHD_HEIGHT:768\r\n", 1000, 700}}) {
        SCOPED_TRACE(x);
        fixtures::TemporaryFolder own{"dravel-scenario"};
        std::filesystem::create_directories(own / "profile");
        std::ofstream(own / "profile" / "Settings.cfg") << settings;
        std::string sent;
        const auto result = fixtures::run_scenario(
            DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, FIXTURE_MODULE, own, "ui", {},
            [&, x = x, y = y](pid_t) {
                if (!sent.empty() || fixtures::scenario_cue(own) != "ui") return;
                sent = fixtures::run_command(
                           "xdotool search --sync --name 'Dravel Amber' windowfocus --sync mousemove " +
                           std::to_string(x) + " " + std::to_string(y) + " click 1 key Return")
                           .output;
                sent += "sent";
            });
        expect_the_game_went_on(result);
        EXPECT_EQ(sent, "sent");
        const std::string point = std::to_string(x) + "," + std::to_string(y);
        // From the move before the click on: the click beside the main menu's buttons leaves the front
        // end (screen bits 3), Return opens the game (12).
        std::vector<std::string> lines =
            fixtures::text_lines(fixtures::read_file((own / "profile" / "fixture-ui.txt").string()));
        const auto click = std::find(lines.begin(), lines.end(), "LBUTTONDOWN " + point + " screen=3");
        ASSERT_TRUE(click != lines.end() && click != lines.begin()) << joined(lines);
        EXPECT_EQ(std::vector<std::string>(click - 1, lines.end()),
                  (std::vector<std::string>{"MOUSEMOVE " + point + " screen=3",
                                            "LBUTTONDOWN " + point + " screen=3",
                                            "LBUTTONUP " + point + " screen=3",
                                            "KEYDOWN 0x0000000D screen=12", "KEYUP 0x0000000D screen=12"}));
    }
}

// A damaged counts file beside the save the hero loads is refused in plain words and the counters start
// over; the portal beside the same save still comes back.
TEST_F(Scenario, RegionKillsRefuseADamagedCountsFile) {
    // Two of the damaged forms (every form is a case of region_kills_test): a count past the rows, a wrong
    // word.
    for (const char* text : {"REGION_KILLS 1 1111 2222 33\n", "REGION_KILL 1 1111 2222 1\n0 3 25 1 0\n"}) {
        SCOPED_TRACE(text);
        fixtures::TemporaryFolder own{"dravel-scenario"};
        const auto saves = own / "profile" / "SAVE";
        std::filesystem::create_directories(saves);
        std::ofstream(saves / "GAME03.portal") << TownPortal::portal_line(1111, 2222, {2000, 3000, 0});
        std::ofstream(saves / "GAME03.regionkills") << text;
        std::ofstream(saves / "GAME03.PAK") << "save";
        const auto result = fixtures::run_scenario(
            DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, FIXTURE_MODULE, own, "portal_row",
            {"DRAVEL_TOWN_PORTAL=on", "DRAVEL_PERSIST_REGION_KILLS=trace"});
        expect_the_game_went_on(result);
        const std::string log = joined(result.log);
        EXPECT_EQ(count_lines(result.log, "REGION_KILLS ignored " + (saves / "GAME03.regionkills").string() +
                                              ": not a counts file"),
                  1u)
            << log;
        EXPECT_EQ(count_lines(result.log,
                              "REGION_KILLS_TRACE started over (GAME03 unreadable) 4=10/10 7=5/5 9=3/3"),
                  1u)
            << log;
        EXPECT_EQ(count_lines(result.log, "TOWN_PORTAL loaded GAME03 cell=2000,3000 layer=0"), 1u) << log;
        EXPECT_EQ(fixtures::read_file((saves / "GAME03.regionkills").string()), text) << "left as it was";
    }
}

// The town stash window's shared page: shown at the first click, saved at each change, hidden; the
// file holds exactly what is left on it, with the game's bytes, and another hero's show brings it back;
// a network game hides button and view. The profile's save folder is spelt Save: the file lies in it.
TEST_F(Scenario, SharedStashPageInTheGamesStashWindow) {
    make_save_folder(folder / "profile");
    const auto result = run(FIXTURE_MODULE, "stash", {"DRAVEL_SHARED_STASH=trace"});
    expect_the_game_went_on(result);
    const std::string log = joined(result.log), world = joined(result.world);
    ASSERT_EQ(result.world.back(), "scenario stash ended") << world;
    std::vector<std::string> stash_lines;
    for (const std::string& line : result.log)
        if (line.starts_with("SHARED_STASH ")) stash_lines.push_back(line);
    EXPECT_EQ(stash_lines,
              (std::vector<std::string>{"SHARED_STASH on", "SHARED_STASH button texture=7",
                                        "SHARED_STASH shown items=0", "SHARED_STASH saved items=1",
                                        "SHARED_STASH saved items=2", "SHARED_STASH saved items=3",
                                        "SHARED_STASH saved items=2", "SHARED_STASH hidden",
                                        "SHARED_STASH shown items=2", "SHARED_STASH hidden"}))
        << log;

    std::map<std::string, const Phase*> by_name;
    const std::vector<Phase> phases = phases_of(result.world);
    for (const Phase& phase : phases)
        by_name[phase.name] = &phase;
    ASSERT_EQ(phases.size(), 12u) << world;
    // The texture manager knows the button's picture from the PAK/texture03.pak the game read.
    EXPECT_EQ(by_name["closed"]->first("picture"), "found") << world;
    EXPECT_EQ(by_name["open"]->last("record"), "own");
    EXPECT_EQ(by_name["show"]->last("record"), "shared");
    EXPECT_EQ(by_name["show"]->last("view"), "32");
    EXPECT_EQ(by_name["from_bag"]->last("items"), "0:5:0x00001111,45:8:0x00002222") << world;
    EXPECT_EQ(by_name["hide"]->last("record"), "own");
    EXPECT_EQ(by_name["other"]->last("hero"), "9");
    EXPECT_EQ(by_name["other"]->last("items"), "0:5:0x00001111,45:8:0x00002222") << world;
    EXPECT_EQ(by_name["network"]->last("hook"), "0");
    EXPECT_EQ(by_name["network"]->last("record"), "own");

    EXPECT_EQ(save_folders(folder / "profile"), (std::vector<std::string>{"Save"}));
    const std::string text = fixtures::read_file((folder / "profile" / "Save" / "shared_stash.bin").string());
    std::vector<SharedStash::Item> items;
    std::string error;
    ASSERT_TRUE(SharedStash::decode({text.begin(), text.end()}, items, &error)) << error;
    EXPECT_EQ(items, (std::vector<SharedStash::Item>{{0, 5, fixtures::stash::item_image(0x1111, 40)},
                                                     {45, 8, fixtures::stash::item_image(0x2222, 300)}}));
}

// A damaged shared stash file in the windowed run: a doubled slot, a type the game cannot make and an
// item larger than the game's buffer are left out of the page, the rest is shown, and every record
// survives the scenario's saves and shows.
TEST_F(Scenario, SharedStashKeepsTheRecordsItCannotShow) {
    namespace area = fixtures::stash;
    using Items = std::vector<SharedStash::Item>;
    const Items damaged = {
        {150, 5, area::item_image(1, 40)},
        {150, 8, area::item_image(2, 40)},                // the same slot again
        {160, area::unmakeable, area::item_image(3, 40)}, // a type the game cannot make
        {170, 6, std::vector<uint8_t>(65537, 7)},         // more than the game's buffer
    };
    std::filesystem::create_directories(folder / "profile" / "SAVE");
    const std::vector<uint8_t> bytes = SharedStash::encode(damaged);
    std::ofstream(folder / "profile" / "SAVE" / "shared_stash.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const auto result = run(FIXTURE_MODULE, "stash", {"DRAVEL_SHARED_STASH=trace"});
    expect_the_game_went_on(result);
    const std::string log = joined(result.log);
    EXPECT_EQ(count_lines(result.log, "SHARED_STASH shown items=1"), 1u) << log;
    EXPECT_EQ(count_lines(result.log, "SHARED_STASH shown items=3"), 1u) << "the other hero's show\n" << log;
    EXPECT_EQ(count_lines(result.log, "SHARED_STASH_SKIPPED type 8: cell 150 not free"), 2u) << log;
    EXPECT_EQ(count_lines(result.log, "SHARED_STASH_SKIPPED an item of 65537 bytes"), 2u) << log;
    const std::string text = fixtures::read_file((folder / "profile" / "SAVE" / "shared_stash.bin").string());
    Items items;
    std::string error;
    ASSERT_TRUE(SharedStash::decode({text.begin(), text.end()}, items, &error)) << error;
    const Items expected = {damaged[0],
                            {0, 5, area::item_image(0x1111, 40)},
                            {45, 8, area::item_image(0x2222, 300)},
                            damaged[1],
                            damaged[2],
                            damaged[3]};
    auto sorted = [](Items list) {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
            return std::tie(a.slot, a.tag, a.bytes) < std::tie(b.slot, b.tag, b.bytes);
        });
        return list;
    };
    EXPECT_EQ(sorted(items), sorted(expected));
}

} // namespace
} // namespace dravel
