// The windowed run's scenarios, run as a user runs them (scripts/run --windowed --scenario NAME): the
// fixture game's frames drive the stand-in world and the add-ons through real presents, and what the
// world went through comes back in fixture-world.txt.
#include "fixtures/scenario_run.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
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
                              const std::vector<std::string>& environment) {
        return fixtures::run_scenario(DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, module, folder, scenario,
                                      environment);
    }
    fixtures::TemporaryFolder folder{"dravel-scenario"};
};

void expect_the_game_went_on(const fixtures::ScenarioRun& run) {
    EXPECT_EQ(run.result.status, int(fixtures::windowed_exit_code)) << run.result.err;
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), "PROCESS_EXIT code=" + std::to_string(fixtures::windowed_exit_code));
}

// Loot round the hero, the cursor, the drop, a busy hero, a network game, presents from elsewhere,
// the bag filling, the hero going away and back: what is taken, when, and what is not.
TEST_F(Scenario, PickUpTakesWhatIsReachableOnlyFromTheMainLoopsPresents) {
    const auto result = run(FIXTURE_MODULE, "pickup", {"DRAVEL_AUTO_PICKUP=trace"});
    expect_the_game_went_on(result);
    const std::string log = joined(result.log);
    EXPECT_EQ(count_lines(result.log, "AUTO_PICKUP on"), 1u) << log;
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

// The take-up faults: the pick-up says so once and is off; the game goes on to its end.
TEST_F(Scenario, PickUpWhoseTakeUpFaultsSwitchesOffAndTheGameGoesOn) {
    const auto result = run(FIXTURE_MODULE_TAKE_UP_FAULTS, "pickup", {"DRAVEL_AUTO_PICKUP=on"});
    expect_the_game_went_on(result);
    const std::string log = joined(result.log);
    EXPECT_EQ(count_starting(result.log, "AUTO_PICKUP_DISABLED Guest access outside IA-32 address range"), 1u)
        << log;
    EXPECT_EQ(count_starting(result.log, "AUTO_PICKUP_DISABLED"), 1u) << log;
    EXPECT_EQ(count_lines(result.log, "AUTO_PICKUP first item"), 0u) << log;
    ASSERT_FALSE(result.world.empty());
    EXPECT_EQ(result.world.back(), "scenario pickup ended");
    EXPECT_EQ(record_field(result.world[result.world.size() - 2], "bag"), "-");
}

} // namespace
} // namespace dravel
