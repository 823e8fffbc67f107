// The automatic pick-up over the fixture installation mapped as the run maps it and the fixture game
// module's stand-in world: the presents come from the test, on a guest stack whose words say whether
// the game's main loop made them, and the throttle reads the test's clock.
#include "addons/auto_pickup/auto_pickup.h"
#include "fixtures/world_area.h"
#include "runtime/cpu/control.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace world = fixtures::world;

// AddOnClock is a plain function pointer and can't capture a fixture, so the time is a global that
// the fixture's constructor sets anew for each test.
int64_t test_now = 0;
int64_t test_clock() {
    return test_now;
}
constexpr int64_t millisecond = 1'000'000;

// Item types of the stand-in: 3 and 5 are loot, 9 is scenery.
constexpr uint32_t loot = 3, other_loot = 5, scenery = 9;

class PickupWorld : public ::testing::Test {
  protected:
    explicit PickupWorld(const char* module = FIXTURE_MODULE)
        : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(module, dravel_modules[0].sha256));
        stage = std::make_unique<world::StandInWorld>(memory, *control.heap);
        // Bit n of the mask stands for type n: 8 + 32 = 40 for types 3 and 5, leaving bit 9, the
        // scenery, clear.
        stage->set_candidate_types(1u << loot | 1u << other_loot);
        stage->place_hero_in_cell(10, 20);
        pickup.use_clock(test_clock);
        // The add-on's last tick starts at 0, so at 1000 ms the first present is already past the
        // interval.
        test_now = 1000 * millisecond;
        stack_top = control.x86.esp;
    }

    // One present; the main loop's return address lies at the given word from esp (none: -1).
    void present(int word = 40) {
        // 80 words are filled, more than the 64 looked at, so a return address can also be put
        // just outside the window. Refilling them at each present keeps one left by an earlier
        // call from matching.
        const uint32_t frame = (stack_top - 0x800) & ~15u;
        for (uint32_t i = 0; i < 80; ++i)
            memory.store32(frame + 4 * i, 0x12345678);
        if (word >= 0) memory.store32(frame + 4 * uint32_t(word), game::main_loop_present_return);
        control.x86.esp = frame;
        pickup.present(control);
        control.x86.esp = stack_top;
    }
    // A present after the throttle's interval, so that it ticks when it may.
    void tick(int word = 40) {
        // Exactly the interval: the throttle refuses only a smaller difference.
        test_now += 100 * millisecond;
        present(word);
    }

    // Remembers the record of each coordinate pair, so that several items of one cell join the
    // same chain instead of making a second record.
    uint32_t cell(int32_t x, int32_t y) {
        for (auto [key, record] : cells)
            if (key == std::pair{x, y}) return record;
        cells.push_back({{x, y}, stage->add_cell(x, y)});
        return cells.back().second;
    }
    // Returns the object's address, not its id. Ids count up from 100, so a test that needs an id
    // reads next_id before the call or uses id_of after it.
    uint32_t item(int32_t x, int32_t y, uint32_t type = loot, uint32_t flags = 0) {
        return stage->add_object(cell(x, y), next_id++, type, flags);
    }
    uint32_t id_of(uint32_t object) { return memory.load32(object + game::object::id); }
    size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }

    // The order of these members matters: loader, thread and control are built on memory, and
    // pickup writes to lines through its log function.
    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
    std::unique_ptr<world::StandInWorld> stage;
    std::vector<std::string> lines;
    AutoPickup pickup{[this](const std::string& line) { lines.push_back(line); }, true};
    std::vector<std::pair<std::pair<int32_t, int32_t>, uint32_t>> cells;
    uint32_t next_id = 100;
    uint32_t stack_top = 0;
};

TEST_F(PickupWorld, TakesTheLootOfTheNineCellsAndNothingElse) {
    // Ids are noted in the order the scan visits the cells, x running inside y. Cell 9,19 comes
    // first with id 100, and its even sum 28 makes it other_loot; cell 11,21 ends the list with id
    // 108.
    std::vector<uint32_t> reachable;
    for (int32_t y = 19; y <= 21; ++y)
        for (int32_t x = 9; x <= 11; ++x)
            reachable.push_back(next_id), item(x, y, (x + y) % 2 ? loot : other_loot);
    const uint32_t far = next_id;
    // Column 12 is two away from the hero's column 10, so this cell is not looked up and its item
    // is missing from the counts below.
    item(12, 20);
    item(10, 20, scenery);
    item(10, 20, loot, world::flag_untakeable);
    const uint32_t untouchable = item(11, 21);
    memory.store32(untouchable + game::object::state, game::object::state_untouchable);
    tick();
    std::vector<uint32_t> taken = stage->bag();
    EXPECT_EQ(taken, reachable) << "row by row from the upper left cell";
    EXPECT_EQ(std::find(taken.begin(), taken.end(), far), taken.end());
    EXPECT_EQ(pickup.picked(), 9u);
    EXPECT_EQ(count("AUTO_PICKUP first item"), 1u);
    // The 12 objects are the nine reachable ones, the scenery, the untakeable item and the
    // untouchable one. Scenery and the untouchable one are no candidates, which leaves 10 items,
    // and the untakeable one is refused, which leaves 9.
    EXPECT_EQ(count("AUTO_PICKUP_TRACE cell 10,20: 9 cells, 12 objects, 10 items, 9 accepted"), 1u);
    item(10, 20);
    tick();
    EXPECT_EQ(stage->bag().size(), 10u);
    EXPECT_EQ(count("AUTO_PICKUP first item"), 1u) << "only the first item of the run is said";
}

TEST_F(PickupWorld, TicksNoCloserThanATenthOfASecond) {
    item(10, 20);
    present();
    EXPECT_EQ(stage->bag().size(), 1u);
    item(10, 20);
    // At 99 ms the present is throttled; one more millisecond makes the difference exactly 100 ms
    // and the tick runs.
    test_now += 99 * millisecond;
    present();
    EXPECT_EQ(stage->bag().size(), 1u);
    test_now += 1 * millisecond;
    present();
    EXPECT_EQ(stage->bag().size(), 2u);
    // A present that is not the main loop's leaves the time of the last tick alone.
    item(10, 20);
    test_now += 100 * millisecond;
    present(-1);
    EXPECT_EQ(stage->bag().size(), 2u);
    present();
    EXPECT_EQ(stage->bag().size(), 3u);
}

TEST_F(PickupWorld, OnlyTheMainLoopsPresentWithinSixtyFourWordsTicks) {
    // Word 63 is the last one looked at and 64 the first beyond it, so these two cases pin the
    // edge of the window.
    for (auto [word, ticks] : {std::pair{0, true}, {63, true}, {64, false}, {70, false}, {-1, false}}) {
        SCOPED_TRACE(word);
        const size_t before = stage->bag().size();
        item(10, 20);
        tick(word);
        EXPECT_EQ(stage->bag().size(), before + (ticks ? 1 : 0));
        if (!ticks) tick(); // takes it, for the next case
    }
    // The three refusals are all logged although their text is the same, because the tick that
    // takes the item in between logs a cell note and so breaks the repetition.
    EXPECT_EQ(count("AUTO_PICKUP_TRACE not the main loop's present"), 3u);
}

// A present called near the top of its stack: the 64 words would run past the stack's end, where
// nothing may be read. The words that exist are looked at; the rest count as not the main loop's.
TEST_F(PickupWorld, APresentNearTheTopOfItsStackLooksAtTheWordsThereAre) {
    const uint8_t* pages = memory.page_table();
    // Walks up page by page from the stack's top to the first page that is not both committed and
    // readable; end is that page's first address.
    uint32_t end = stack_top & ~(guest_page_size - 1);
    while ((pages[end >> guest_page_shift] & (page_committed | page_read)) == (page_committed | page_read))
        end += guest_page_size;
    for (auto [word, ticks] : {std::pair{2, true}, {-1, false}}) {
        SCOPED_TRACE(word);
        const size_t before = stage->bag().size();
        item(10, 20);
        test_now += 100 * millisecond;
        // Only four words remain below the end. The return address at word 2 is found before the
        // end is reached; without it the search stops at the fifth word.
        const uint32_t frame = end - 16;
        for (uint32_t i = 0; i < 4; ++i)
            memory.store32(frame + 4 * i, i == uint32_t(word) ? game::main_loop_present_return : 0x12345678);
        control.x86.esp = frame;
        pickup.present(control);
        control.x86.esp = stack_top;
        EXPECT_EQ(stage->bag().size(), before + (ticks ? 1 : 0));
    }
    EXPECT_EQ(count("AUTO_PICKUP_TRACE not the main loop's present"), 1u);
    // Reading past the stack's end would raise an exception and switch the add-on off, so the
    // absence of this line shows that nothing was read there.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.starts_with("AUTO_PICKUP_DISABLED"); }),
              0);
}

TEST_F(PickupWorld, NothingIsTakenWhileTheGameIsBusyElsewhere) {
    // set switches one obstacle on or off, and note is the line expected while it is on. It is
    // null for the case that returns before anything can be noted.
    struct Case {
        const char* name;
        std::function<void(bool)> set;
        const char* note;
    };
    const uint32_t hero = stage->hero();
    // 0x10003 has 3 in its low 16 bits, above the idle limit of 2, so the upper half must be
    // masked away for the note to read 3. In the state case the action is 0 and bit 1 of the state
    // word alone makes the hero busy.
    const std::vector<Case> cases = {
        {"cursor", [&](bool on) { stage->hold_on_cursor(on); }, "AUTO_PICKUP_TRACE item on the cursor"},
        {"network", [&](bool on) { stage->set_network(on); }, "AUTO_PICKUP_TRACE network game"},
        {"action", [&](bool on) { memory.store32(hero + game::hero::action, on ? 0x10003 : 0); },
         "AUTO_PICKUP_TRACE hero busy: action 3"},
        {"state", [&](bool on) { memory.store32(hero + game::object::state, on ? 2 : 0); },
         "AUTO_PICKUP_TRACE hero busy: action 0"},
        {"out of the world", [&](bool on) { stage->set_in_world(!on); }, nullptr},
        {"no hero", [&](bool on) { memory.store32(stage->world() + world::world_hero, on ? 0 : hero); },
         "AUTO_PICKUP_TRACE no hero"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = stage->bag().size();
        const size_t logged = lines.size();
        item(10, 20, other_loot);
        c.set(true);
        // Two ticks with the same obstacle must leave a single line, since a repeated note is
        // dropped.
        tick();
        tick();
        EXPECT_EQ(stage->bag().size(), before);
        if (c.note)
            EXPECT_EQ(std::vector<std::string>(lines.begin() + logged, lines.end()),
                      std::vector<std::string>{c.note});
        else
            EXPECT_EQ(lines.size(), logged) << "one word read, nothing said";
        c.set(false);
        tick();
        // What lay there when the cursor let go counts as dropped from it and stays.
        EXPECT_EQ(stage->bag().size(), before + (c.note == cases[0].note ? 0 : 1));
        // The cursor case is told apart by its note's pointer. Its item was marked as dropped with
        // type other_loot; rewriting the type of the newest object to loot makes it count as
        // another object, so the next tick takes it and the case ends like the rest.
        if (c.note == cases[0].note) {
            uint32_t table = memory.load32(stage->world() + world::world_objects);
            uint32_t last =
                memory.load32(table + 4 * (memory.load32(stage->world() + world::world_count) - 1));
            memory.store32(last + game::object::type, loot);
            tick();
        }
        EXPECT_EQ(stage->bag().size(), before + 1);
    }
}

TEST_F(PickupWorld, WhatWasDroppedFromTheCursorStaysWhileWhatWasNearIsTaken) {
    // It is scanned by the first tick and enters the set of near ids although it can't be taken.
    // That later separates it from the items that are new after the drop.
    const uint32_t held = item(10, 20, loot, world::flag_untakeable); // near, not yet takeable
    const uint32_t held_id = id_of(held);
    const uint32_t first = next_id;
    item(9, 19);
    tick();
    EXPECT_EQ(stage->bag(), std::vector<uint32_t>{first});
    // An item hangs on the cursor at a present between two ticks and is dropped beside the hero.
    test_now += 50 * millisecond;
    stage->hold_on_cursor(true);
    // Only 50 ms after the last tick, so this present does not scan; it just records that the
    // cursor held something.
    present();
    stage->hold_on_cursor(false);
    const uint32_t dropped = item(10, 20);
    const uint32_t dropped_id = id_of(dropped);
    const uint32_t also_new = item(11, 21);
    memory.store32(held + world::object_flags, 0);
    test_now += 50 * millisecond;
    present();
    EXPECT_EQ(stage->bag(), (std::vector<uint32_t>{first, held_id}));
    // Cell 9,19 still counts as a cell though its item is gone. The three objects are held,
    // dropped and also_new, and only held was near before, so one is accepted.
    EXPECT_EQ(count("AUTO_PICKUP_TRACE cell 10,20: 3 cells, 3 objects, 3 items, 1 accepted, after a drop"),
              1u);
    // Every candidate new at the tick after the drop counts as dropped, and stays where it lies.
    tick();
    tick();
    EXPECT_EQ(stage->bag().size(), 2u);
    EXPECT_NE(id_of(also_new), 0u);
    // The same id with another type word is another object: it is taken.
    memory.store32(dropped + game::object::type, other_loot);
    tick();
    EXPECT_EQ(stage->bag(), (std::vector<uint32_t>{first, held_id, dropped_id}));
}

TEST_F(PickupWorld, AnItemThatDoesNotFitIsTriedOnceUntilTheHeroCameBack) {
    item(10, 20);
    const uint32_t second = item(10, 20);
    // With room for one, the first item goes in and the second attempt leaves its item on the
    // ground, hence two calls.
    stage->set_bag(1);
    tick();
    EXPECT_EQ(stage->bag().size(), 1u);
    EXPECT_EQ(stage->take_up_calls(), 2u);
    tick();
    tick();
    EXPECT_EQ(stage->take_up_calls(), 2u) << "it stayed: not tried again while in reach";
    // From cell 40,20 the scan no longer meets the second item, so its id leaves the set of stayed
    // items and one new attempt is allowed on return.
    stage->place_hero_in_cell(40, 20);
    tick();
    stage->place_hero_in_cell(10, 20);
    stage->set_bag(2);
    tick();
    EXPECT_EQ(stage->take_up_calls(), 3u);
    EXPECT_EQ(id_of(second), 0u);
    EXPECT_EQ(stage->bag().size(), 2u);
}

TEST_F(PickupWorld, ACellIsLookedAtUpToItsSixtyFourthObject) {
    // 65 scenery objects: the chain is cut after 64 visits.
    for (int i = 0; i < 65; ++i)
        item(10, 20, scenery);
    tick();
    EXPECT_EQ(count("AUTO_PICKUP_TRACE cell 10,20: 1 cells, 64 objects, 0 items, 0 accepted"), 1u);
    // A chain that loops on itself ends the same way.
    const uint32_t looping = item(9, 20, scenery);
    // The object names itself as its successor. It is visited 64 times, which with the 64 visits
    // in cell 10,20 gives 128.
    stage->set_next(looping, id_of(looping));
    tick();
    EXPECT_EQ(count("AUTO_PICKUP_TRACE cell 10,20: 2 cells, 128 objects, 0 items, 0 accepted"), 1u);
}

TEST_F(PickupWorld, ANoteRepeatedOnConsecutiveTicksIsLoggedOnce) {
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(lines, std::vector<std::string>{
                         "AUTO_PICKUP_TRACE cell 10,20: 0 cells, 0 objects, 0 items, 0 accepted"});
    stage->set_network(true);
    tick();
    stage->set_network(false);
    tick();
    // The three lines are the cell note, the network note and the cell note again: only the
    // immediately preceding note is compared.
    EXPECT_EQ(lines.size(), 3u) << "a note that came back after another is said again";
}

TEST_F(PickupWorld, WithoutTraceNothingIsNoted) {
    AutoPickup quiet([this](const std::string& line) { lines.push_back(line); }, false);
    quiet.use_clock(test_clock);
    item(10, 20);
    stage->set_network(true);
    test_now += 200 * millisecond;
    // This add-on is presented directly, not through the fixture's helper, so the return address
    // is put at word 0 of a lowered stack by hand. It stays there for both presents.
    control.x86.esp -= 0x100;
    memory.store32(control.x86.esp, game::main_loop_present_return);
    quiet.present(control);
    stage->set_network(false);
    test_now += 200 * millisecond;
    quiet.present(control);
    control.x86.esp = stack_top;
    // The network refusal is a note and vanishes without trace, while the first-item line goes
    // straight to the log and still appears.
    EXPECT_EQ(lines, std::vector<std::string>{"AUTO_PICKUP first item"});
}

// The same world over a game module whose take-up call faults, to drive an exception out of the
// middle of a tick.
class FaultingTakeUp : public PickupWorld {
  protected:
    FaultingTakeUp() : PickupWorld(FIXTURE_MODULE_TAKE_UP_FAULTS) {}
};

TEST_F(FaultingTakeUp, AFaultSwitchesThePickUpOffWithOneLine) {
    item(10, 20);
    // The scan succeeds and the item is accepted; the exception comes from the take-up call and
    // passes through tick to the catch in present_in_world.
    tick();
    ASSERT_TRUE(pickup.disabled());
    const std::vector<std::string> failures = [&] {
        std::vector<std::string> found;
        for (const std::string& line : lines)
            if (line.rfind("AUTO_PICKUP_DISABLED ", 0) == 0) found.push_back(line);
        return found;
    }();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find("Guest access outside IA-32 address range"), std::string::npos) << failures[0];
    // Once disabled, a present returns before it reads the guest, so further items and ticks add
    // neither lines nor loot.
    const size_t logged = lines.size();
    item(10, 20);
    tick();
    tick();
    EXPECT_EQ(lines.size(), logged);
    EXPECT_TRUE(stage->bag().empty());
}

} // namespace
} // namespace dravel
