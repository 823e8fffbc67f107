// The present hook over the fixture installation and its stand-in world: each add-on that exists
// takes its turn, and the option cells follow the network flag.
#include "fixtures/world_area.h"
#include "front/add_ons.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/images/game_module.h"
#include "runtime/images/loader.h"
#include "runtime/images/module_table.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/fixture_images.h"
#include "runtime/threads/thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace world = fixtures::world;

// Builds the game's side of each test: the fixture installation mapped into memory, its modules,
// the generated code and a small world with one object to pick up. Each test makes its own AddOns
// and calls the hooks on it.
class PresentHook : public ::testing::Test {
  protected:
    PresentHook() : loader(memory), thread(memory, 1, {}, 0), control(memory, thread) {
        test::map_installation(loader, memory, FIXTURE_INSTALLATION);
        test::add_modules(control, loader);
        register_generated(control, *load_game_module(FIXTURE_MODULE, dravel_modules[0].sha256));
        stage.emplace(memory, *control.heap);
        // Bit 3 of the mask goes with the 3 that the object below is added with; the hero stands
        // at 5, 5 in the cell at 0, 0, and 100 is the value the bag is later expected to hold.
        stage->set_candidate_types(1u << 3);
        stage->place_hero(5, 5);
        stage->add_object(stage->add_cell(0, 0), 100, 3);
        // The present of the game's main loop.
        control.x86.esp -= 0x100;
        // With esp lowered by 0x100 first, this lands 0xf8 bytes below the old stack pointer,
        // clear of what lies at and above it.
        memory.store32(control.x86.esp + 8, game::main_loop_present_return);
    }

    // The order of these members matters: loader and thread are built from memory, and control
    // from memory and thread.
    Memory memory{0};
    Loader loader;
    Thread thread;
    Control control;
    // Filled in the constructor's body, since it needs control's heap.
    std::optional<world::StandInWorld> stage;
    std::vector<std::string> lines;
};

TEST_F(PresentHook, EachAddOnThatExistsTakesItsTurn) {
    AddOns add_ons;
    // Made while add_ons is still empty and called again after auto_pickup is set, so the hook has
    // to look at add_ons on each call.
    const std::function<void()> hook = add_on_present_hook(add_ons);
    hook();
    EXPECT_TRUE(stage->bag().empty());
    add_ons.auto_pickup =
        std::make_unique<AutoPickup>([this](const std::string& line) { lines.push_back(line); }, false);
    hook();
    EXPECT_EQ(stage->bag(), std::vector<uint32_t>{100});
    EXPECT_EQ(lines, std::vector<std::string>{"AUTO_PICKUP first item"});
}

TEST_F(PresentHook, TheInsetCallbackReachesControllerPlay) {
    AddOns add_ons;
    EXPECT_FALSE(add_on_inset_callback(add_ons)) << "nothing to call without controller play";
    WindowHost host;
    add_ons.gamepad = std::make_unique<GamepadPlay>(
        host, [this](const std::string& line) { lines.push_back(line); }, true, 2048, 1536);
    const auto callback = add_on_inset_callback(add_ons);
    ASSERT_TRUE(callback);
    callback(true, InsetView{0, 0, 2048, 1536, true, 0, 1024, 768});
    EXPECT_TRUE(add_ons.gamepad->ui.inset_on);
    // The 1024x768 source fills a 2048x1536 box at 0,0, so the scale is 2 and x 100 in the picture
    // becomes 200 in the window.
    EXPECT_EQ(add_ons.gamepad->ui.client(100, 50).x, 200);
    EXPECT_EQ(lines,
              std::vector<std::string>{"GAMEPAD_TRACE inset on source_x=0 1024x768 box=0,0+2048x1536"});
    add_on_present_hook(add_ons)(); // no controller: nothing to do
    EXPECT_FALSE(add_ons.gamepad->disabled());
}

TEST_F(PresentHook, TheFileObserverReachesEachWatcherOfTheSaves) {
    AddOns add_ons;
    EXPECT_FALSE(add_on_file_observer(add_ons)) << "nothing to watch: no observer";
    add_ons.auto_pickup = std::make_unique<AutoPickup>([](const std::string&) {}, false);
    // Automatic pickup alone does not count as a watcher of the saves.
    EXPECT_FALSE(add_on_file_observer(add_ons));
    const auto log = [this](const std::string& line) { lines.push_back(line); };
    add_ons.town_portal =
        std::make_unique<TownPortal>(log, TownPortal::Options{true, false, 0x76, "", "/none"});
    add_ons.region_kills = std::make_unique<RegionKills>(log, RegionKills::Options{true, "/none"});
    // Asked for again once the watchers exist, as the empty function returned before cannot reach
    // them.
    const auto observer = add_on_file_observer(add_ons);
    ASSERT_TRUE(observer);
    observer("/profile/SAVE/GAME03.PAK", false);
    observer("/profile/SAVE/other.txt", false);
    present_add_ons(add_ons, control);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "TOWN_PORTAL_TRACE loaded GAME03: no portal"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "REGION_KILLS_TRACE started over (GAME03 has no counts)"),
              lines.end());
}

} // namespace
} // namespace dravel
