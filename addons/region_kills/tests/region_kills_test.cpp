// The region kill counters over the fixture installation and the fixture game module's stand-in
// world: the game's file opens come from the test as the emulated CreateFileA would give them.
#include "addons/region_kills/region_kills.h"
#include "fixtures/test_support.h"
#include "fixtures/world_game.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace world = fixtures::world;
using Row = RegionKills::Row;
using Rows = std::vector<Row>;

// The strings are spelled out in full because the format is what ends up on disk: a changed field
// order would make existing files unreadable.
TEST(RegionKillsText, DescribeAndFormat) {
    const Rows rows = {{0, 3, 25, 10, 1}, {4, 5, 12, 0, 0}};
    EXPECT_EQ(describe(rows), " 3=10/25* 5=0/12");
    EXPECT_EQ(RegionKills::format(7, 8, rows), "REGION_KILLS 1 7 8 2\n0 3 25 10 1\n4 5 12 0 0\n");
    EXPECT_EQ(RegionKills::format(7, 8, {}), "REGION_KILLS 1 7 8 0\n");
}

// Line breaks are plain white space to the parser, so the one-line text passes, and so does text
// behind the last row. The refused ones cover 33 rows, row index 32, flag 2, a wrong word, a wrong
// version, a missing second row, a negative word, a count of 2 to the power of 32 and an empty
// text.
TEST(RegionKillsText, ParseTakesOnlyAWholeCountsFile) {
    // A recognisable row that no text contains, to show that a refusal leaves the caller's rows
    // alone.
    const Rows before = {{1, 1, 1, 1, 1}};
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"REGION_KILLS 1 7 8 2\n0 3 25 10 1\n4 5 12 0 0\n", true},
        {"REGION_KILLS 1 7 8 2 0 3 25 10 1 4 5 12 0 0 and more text", true},
        {"REGION_KILLS 1 7 8 0\n", true},
        {"REGION_KILLS 1 7 8 33\n", false},
        {"REGION_KILLS 1 7 8 1\n32 3 25 10 1\n", false},
        {"REGION_KILLS 1 7 8 1\n0 3 25 10 2\n", false},
        {"REGION_KILL 1 7 8 1\n0 3 25 10 1\n", false},
        {"REGION_KILLS 2 7 8 0\n", false},
        {"REGION_KILLS 1 7 8 2\n0 3 25 10 1\n", false},
        {"REGION_KILLS 1 -7 8 0\n", false},
        {"REGION_KILLS 1 7 8 1\n0 3 25 4294967296 1\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Names the text in a failure message, as all cases share the same expectations.
        SCOPED_TRACE(c.text);
        Rows rows = before;
        uint32_t a = 0, b = 0;
        EXPECT_EQ(RegionKills::parse(c.text, a, b, rows), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(a, 7u);
        } else {
            EXPECT_EQ(rows, before) << "a refused file changes no row";
        }
    }
}

// Row 0 matches and takes 10 and its flag. Row 1 has total 10 against a saved 11 and starts over.
// Row 2 has two saved partners: the first wins and its 40 is cut to 12. Row 3 has no partner, so
// its live flag of 1 is cleared.
TEST(RegionKillsText, RestoreKeepsOnlyRowsOfTheSameRegionAndTotal) {
    const Rows current = {{0, 3, 25, 25, 0}, {1, 4, 10, 10, 0}, {2, 5, 12, 12, 0}, {3, 6, 9, 9, 1}};
    const Rows saved = {{0, 3, 25, 10, 1}, {1, 4, 11, 2, 1}, {2, 5, 12, 40, 0}, {2, 5, 12, 1, 1}};
    EXPECT_EQ(RegionKills::restore(current, saved),
              (Rows{{0, 3, 25, 10, 1}, {1, 4, 10, 10, 0}, {2, 5, 12, 12, 0}, {3, 6, 9, 9, 0}}));
}

// Two used rows, 0 and 5, stand in the table with a gap between them, so a result that mixed up
// list position and row index would show.
class Kills : public ::testing::Test {
  protected:
    Kills() : game(FIXTURE_INSTALLATION, FIXTURE_MODULE) {
        stage().set_identity(1, 11, 22);
        stage().set_region(0, 3, 25, 25, 0);
        // This row starts out flagged, which makes the clearing of flags visible in the first
        // saved file.
        stage().set_region(5, 7, 12, 12, 1);
        std::filesystem::create_directories(save_dir());
    }
    world::StandInWorld& stage() { return *game.stage; }
    std::string save_dir() const { return (folder / "SAVE").string(); }
    std::string save() const { return save_dir() + "/GAME03.PAK"; }
    std::string counts() const { return save_dir() + "/GAME03.regionkills"; }
    void present() {
        game.present([this](Control& control) { kills.present(control); });
    }
    Rows table() { return read_table(game.memory); }
    bool logged(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Declaration order matters: kills takes its folder from this member and logs into lines, so
    // both must exist before it and outlive it.
    fixtures::TemporaryFolder folder{"dravel-kills"};
    world::WorldGame game;
    std::vector<std::string> lines;
    RegionKills kills{[this](const std::string& line) { lines.push_back(line); },
                      RegionKills::Options{true, (folder / "SAVE").string()}};
};

// Four kills take region 3 from 25 to 21 and one takes region 7 from 12 to 11; these numbers must
// appear in the file, in the log and, after the load, in the table.
TEST_F(Kills, ASaveKeepsTheCountsAndTheLoadPutsThemBack) {
    present();
    EXPECT_TRUE(logged("REGION_KILLS_TRACE started over (new game) 3=25/25 7=12/12"));
    EXPECT_EQ(game.memory.load32(stage().world() + world::world_prepared), 1u);
    for (int i = 0; i < 4; ++i)
        stage().kill_in_region(0);
    stage().kill_in_region(5);
    // Row 0 begins at the table's own address, so no row offset is needed.
    game.memory.store32(game::regions::table + game::regions::flag, 1);
    kills.file_opened(save(), true);
    // A new game started every flag over.
    EXPECT_EQ(fixtures::read_file(counts()),
              RegionKills::format(11, 22, {{0, 3, 25, 21, 1}, {5, 7, 12, 11, 0}}));
    EXPECT_TRUE(logged("REGION_KILLS_TRACE saved GAME03 3=21/25* 7=11/12"));

    // The game goes on, then loads the save: its counters come back at the next hero.
    stage().kill_in_region(0);
    kills.file_opened(save(), false);
    // A new id makes tick see another hero, while the unchanged words 11 and 22 let the file be
    // accepted.
    stage().set_identity(2, 11, 22);
    present();
    EXPECT_TRUE(logged("REGION_KILLS loaded GAME03 3=21/25* 7=11/12"));
    EXPECT_EQ(table(), (Rows{{0, 3, 25, 21, 1}, {5, 7, 12, 11, 0}}));
    // The same hero again: the preparation count must stay at 2.
    present();
    EXPECT_EQ(game.memory.load32(stage().world() + world::world_prepared), 2u) << "once per hero";

    // Another hero's save: the counters start over.
    kills.file_opened(save(), false);
    // One differing identity word, 99 instead of 11, is enough to refuse the counts.
    stage().set_identity(3, 99, 22);
    present();
    EXPECT_TRUE(logged("REGION_KILLS_TRACE started over (GAME03 counts of another hero) 3=25/25 7=12/12"));
}

TEST_F(Kills, ADamagedFileIsIgnoredAndTheCountersStartOver) {
    present();
    // The first refusal's note; the same note again is not repeated.
    std::ofstream(counts()) << "REGION_KILLS 1 11 22 33\n";
    kills.file_opened(save(), false);
    stage().set_identity(50, 11, 22);
    present();
    EXPECT_TRUE(logged("REGION_KILLS_TRACE started over (GAME03 unreadable) 3=25/25 7=12/12"));
    for (const char* text : {"REGION_KILLS 1 11 22 33\n", "REGION_KILLS 1 11 22 1\n32 3 25 1 0\n",
                             "REGION_KILLS 1 11 22 1\n0 3 25 1 2\n", "REGION_KILL 1 11 22 1\n0 3 25 1 0\n",
                             "REGION_KILLS 1 11 22 2\n0 3 25 1 0\n"}) {
        SCOPED_TRACE(text);
        lines.clear();
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the add-on reads it.
        std::ofstream(counts()) << text;
        // A count of 4 and a set flag differ from the expected 25 and 0, so values left untouched
        // would fail the check.
        stage().set_region(0, 3, 25, 4, 1);
        kills.file_opened(save(), false);
        // Each pass needs an id not seen in the previous one, or tick would return before reading
        // the file.
        stage().set_identity(game.memory.load32(stage().hero() + game::object::id) + 1, 11, 22);
        present();
        EXPECT_TRUE(logged("REGION_KILLS ignored " + counts() + ": not a counts file"));
        EXPECT_EQ(table(), (Rows{{0, 3, 25, 25, 0}, {5, 7, 12, 12, 0}}));
    }
    // No file at all is no failure.
    std::filesystem::remove(counts());
    lines.clear();
    kills.file_opened(save(), false);
    stage().set_identity(100, 11, 22);
    present();
    // Compares the whole log, so a refusal line for the missing file would fail the test.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "REGION_KILLS_TRACE started over (GAME03 has no counts) 3=25/25 7=12/12"});
}

// A written save during a network game must leave no file, and a save read then is forgotten at
// the next frame, before the hero with id 5 arrives.
TEST_F(Kills, ANetworkGameWritesNoFileAndForgetsTheSlot) {
    present();
    stage().set_network(true);
    kills.file_opened(save(), true);
    EXPECT_FALSE(std::filesystem::exists(counts()));
    kills.file_opened(save(), false);
    present();
    stage().set_network(false);
    stage().set_identity(5, 11, 22);
    present();
    EXPECT_TRUE(logged("REGION_KILLS_TRACE started over (new game) 3=25/25 7=12/12"));
}

TEST_F(Kills, AWriteStoppedBeforeTheRenameOrRefusedLeavesTheOldFileWhole) {
    present();
    const std::string old_text = RegionKills::format(11, 22, {{0, 3, 25, 1, 0}});
    std::ofstream(counts()) << old_text;
    for (ReplaceStep stop :
         {ReplaceStep::created, ReplaceStep::written, ReplaceStep::synced, ReplaceStep::closed}) {
        // The child ends inside the chosen step without unwinding or flushing, like a process that
        // is killed there. Returning 1 means the step was never reached, which fails the check on
        // the status.
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                replace_step_observer = [stop](ReplaceStep step, const std::string&, const std::string&) {
                    if (step == stop) ::_exit(0);
                };
                kills.file_opened(save(), true);
                return 1;
            },
            2);
        ASSERT_TRUE(end.exited && end.status == 0);
        EXPECT_EQ(fixtures::read_file(counts()), old_text);
    }
    // A folder that cannot take the file: said, and the add-on goes on.
    RegionKills elsewhere([this](const std::string& line) { lines.push_back(line); },
                          RegionKills::Options{false, (folder / "none" / "SAVE").string()});
    // The hero has to be seen first; with no hero the store returns before it tries to write.
    game.present([&](Control& control) { elsewhere.present(control); });
    elsewhere.file_opened(save(), true);
    EXPECT_TRUE(logged("REGION_KILLS could not write " + (folder / "none" / "SAVE").string() +
                       "/GAME03.regionkills"));
    EXPECT_FALSE(elsewhere.disabled());
}

} // namespace
} // namespace dravel
