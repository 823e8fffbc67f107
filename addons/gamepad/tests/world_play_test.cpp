// Controller play in the world over the fixture installation mapped as the run maps it and the stand-in
// world of the fixture game module: a virtual controller on the host's main thread, presents made by
// the test on its own clock from the game's main loop, what the game gets read back from the host's
// input queue and the commands its functions got from the stand-in's list.
#include "addons/gamepad/gamepad_play.h"
#include "fixtures/ui_area.h"
#include "fixtures/ui_tree.h"
#include "fixtures/world_game.h"
#include "host/testing/host_harness.h"
#include "host/testing/virtual_pad.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace world = fixtures::world;
namespace play = game::play;
using Said = std::vector<std::string>;

constexpr int64_t millisecond = 1'000'000;
int64_t test_now = 0;
int64_t test_clock() {
    return test_now;
}
bool no_movie() {
    return false;
}

constexpr uint32_t hero_id = 1;

class WorldPlay : public ::testing::Test {
  protected:
    explicit WorldPlay(const char* module = FIXTURE_MODULE, int32_t window_width = 1024,
                       int32_t window_height = 768)
        : game(FIXTURE_INSTALLATION, module), width(window_width), height(window_height) {
        play.use_clock(test_clock);
        play.use_movie_test(no_movie);
        test_now = 5000 * millisecond;
        stage().show_world_screen();
        stage().place_hero_in_cell(10, 20);
        stage().set_hero_screen_offset(0, 0); // the hero at the screen's centre, (512, 384)
        on_screen = {{hero_id, 492, 364, 40, 40}};
        stage().set_on_screen(on_screen);
    }
    world::StandInWorld& stage() { return *game.stage; }
    Memory& memory() { return game.memory; }

    void run(const std::function<void()>& body) {
        testing::with_host(host, [&] {
            pads.watch(host.create_window("pad", 0, 0, width, height, false, {}, 0, 0));
            host.enable_gamepad();
            joystick = pads.attach("Virtual Pad");
            ASSERT_NE(joystick, nullptr);
            set({});
            pads.apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 1); });
            pads.apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 0); });
            present(); // into the world
            body();
            pads.apply([&] {
                SDL_JoystickClose(joystick);
                SDL_JoystickDetachVirtual(0);
            });
        });
    }
    struct Pad {
        uint32_t buttons = 0;
        float lx = 0, ly = 0, rx = 0, ry = 0;
    };
    void set(const Pad& pad) { pads.set(joystick, pad.buttons, pad.lx, pad.ly, pad.rx, pad.ry); }
    void hold(uint32_t buttons) { set({buttons}); }
    Said present(int64_t ms = 16) {
        test_now += ms * millisecond;
        game.present([&](Control& control) { play.present(control); });
        Said got;
        events.clear();
        for (HostEvent event; host.take_event(event);)
            if (std::string text = testing::pad_said(event); !text.empty()) {
                got.push_back(text);
                events.push_back(event);
            }
        return got;
    }
    bool left_bit() {
        uint16_t word;
        memory().read(stage().cursor(), &word, 2);
        return word & play::mouse_left_held;
    }
    size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }
    // A press and a release, a present each, and what the game got from both.
    Said tap(uint32_t buttons) {
        hold(buttons);
        Said said = present();
        hold(0);
        for (const std::string& line : present())
            said.push_back(line);
        return said;
    }
    // The executable's interface tree as the loader mapped it, its root over the game's screen.
    fixtures::FixtureUi executable_game() {
        fixtures::UiTree layout;
        const fixtures::FixtureUi front = fixtures::fixture_front_end(layout);
        memory().store32(game::ui::root_cell, front.root);
        memory().store32(front.root + game::ui::root_screen, fixtures::ui_area::game_screen);
        return front;
    }
    void set_shown(uint32_t object, bool shown) {
        const uint32_t state = memory().load32(object + game::ui::state);
        memory().store32(object + game::ui::state,
                         shown ? state | game::ui::state_shown : state & ~game::ui::state_shown);
    }
    void show(uint32_t id, int32_t cx, int32_t cy) {
        on_screen.push_back({id, cx - 20, cy - 20, 40, 40});
        stage().set_on_screen(on_screen);
    }

    world::WorldGame game;
    WindowHost host;
    testing::VirtualPads pads{host};
    SDL_Joystick* joystick = nullptr;
    std::vector<world::StandInWorld::OnScreen> on_screen;
    std::vector<std::string> lines;
    std::vector<HostEvent> events; // the last present's, those it said
    int32_t width = 1024, height = 768;
    GamepadPlay play{host, [this](const std::string& line) { lines.push_back(line); }, true, width, height};
};

TEST_F(WorldPlay, TheMappedExecutablesFrontEndTakesTheFocus) {
    // The executable's interface tree as the loader mapped it; its root is where the tree code that wrote
    // the executable puts it.
    fixtures::UiTree layout;
    memory().store32(game::ui::root_cell, fixtures::fixture_front_end(layout).root);
    run([&] {
        EXPECT_EQ(count("GAMEPAD_TRACE ui menus stops=3 windows=0 512,300 512,400 512,500"), 1u);
        EXPECT_EQ(present(), (Said{"move 512,300"})) << "the focus on the top button";
        hold(pad::start);
        EXPECT_EQ(present(), (Said{"move 512,300", "key 13"}));
        hold(0);
        EXPECT_EQ(present(), (Said{"key up 13"}));
    });
}

// The front end's window procedure in the fixture game module, given each message the host queue holds
// as the window system gives it (points mapped from the window into the picture), at the picture's own
// size and in the HD presentation's inset: the controller's clicks and keys change the game's screens.
struct WindowSize {
    int32_t width, height;
};

class FrontEndProcedure : public WorldPlay, public ::testing::WithParamInterface<WindowSize> {
  protected:
    FrontEndProcedure() : WorldPlay(FIXTURE_MODULE, GetParam().width, GetParam().height) {
        if (width != 1024) play.set_inset(true, InsetView{0, 0, width, height, true, 0, 1024, 768});
        fixtures::UiTree layout;
        front = fixtures::fixture_front_end(layout);
        root = front.root;
        memory().store32(game::ui::root_cell, root);
    }
    // One present: what the procedure kept of the messages it was given, "MESSAGE x,y -> screen" (keys
    // with their code in place of the point).
    Said present_to_procedure() {
        present();
        namespace area = fixtures::ui_area;
        const uint32_t first = memory().load32(area::record);
        for (const HostEvent& event : events) {
            uint32_t message = 0, wparam = 0;
            int32_t x = int32_t(int64_t(event.x) * 1024 / width),
                    y = int32_t(int64_t(event.y) * 768 / height);
            switch (event.kind) {
            case host_event::mouse_move:
                message = 0x200, wparam = event.buttons & 1;
                break;
            case host_event::button_down:
            case host_event::button_up:
                if (event.code != 1) continue;
                message = event.kind == host_event::button_down ? 0x201 : 0x202;
                break;
            case host_event::key_down:
            case host_event::key_up:
                message = event.kind == host_event::key_down ? 0x100 : 0x101, wparam = uint32_t(event.code);
                x = y = 0;
                break;
            default:
                continue;
            }
            const uint32_t lparam = uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF);
            game.control.invoke(area::procedure, Signature::of(Convention::stdcall, ReturnChannel::eax, 4),
                                {0x10001, message, wparam, lparam});
        }
        Said kept;
        const uint32_t last = memory().load32(area::record);
        for (uint32_t i = first; i < last; ++i) {
            const uint32_t at = area::record_entries + i * area::record_entry_bytes;
            const uint32_t message = memory().load32(at), lparam = memory().load32(at + 8);
            const std::string name = message == 0x200   ? "MOUSEMOVE"
                                     : message == 0x201 ? "LBUTTONDOWN"
                                     : message == 0x202 ? "LBUTTONUP"
                                     : message == 0x100 ? "KEYDOWN"
                                                        : "KEYUP";
            const std::string said = message >= 0x200 ? std::to_string(int16_t(lparam & 0xFFFF)) + "," +
                                                            std::to_string(int16_t(lparam >> 16))
                                                      : std::to_string(memory().load32(at + 4));
            kept.push_back(name + " " + said + " -> " + std::to_string(memory().load32(at + 12)));
        }
        return kept;
    }
    uint32_t screen() { return memory().load32(root + game::ui::root_screen); }
    bool shown(uint32_t object) { return memory().load32(object + game::ui::state) & game::ui::state_shown; }
    // A held, its click sent after the pointer's three still presents, and let go: what was kept.
    Said click() {
        hold(pad::a);
        Said kept;
        for (int i = 0; i < 5; ++i) {
            if (i == 4) hold(0);
            for (const std::string& message : present_to_procedure())
                kept.push_back(message);
        }
        return kept;
    }

    fixtures::FixtureUi front;
    uint32_t root = 0;
};

TEST_P(FrontEndProcedure, ClicksAndKeysFromTheControllerChangeTheGamesScreens) {
    run([&] {
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,300 -> 3"})) << "the focus on the top button";
        hold(pad::down);
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,400 -> 3"}));
        hold(0);
        present_to_procedure();
        hold(pad::up);
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,300 -> 3"}));
        EXPECT_EQ(click(),
                  (Said{"MOUSEMOVE 512,300 -> 3", "LBUTTONDOWN 512,300 -> 3", "LBUTTONUP 512,300 -> 12"}))
            << "the top button opens the game";
        EXPECT_EQ(screen(), fixtures::ui_area::game_screen);
        present_to_procedure();
        EXPECT_EQ(count("GAMEPAD_TRACE context world"), 1u) << "into the world by the click";
        // In the game START answers as Escape, which opens the game menu; controller play follows it
        // onto the menu's first button, and its second goes back to the front end.
        hold(pad::start);
        EXPECT_EQ(present_to_procedure(), (Said{"KEYDOWN 27 -> 12"})) << "Escape opens the game menu";
        hold(0);
        EXPECT_EQ(present_to_procedure(), (Said{"KEYUP 27 -> 12"}));
        EXPECT_TRUE(shown(front.game_menu));
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,314 -> 12"})) << "the menu's first button";
        present_to_procedure();
        hold(pad::down);
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,414 -> 12"}));
        EXPECT_EQ(click(),
                  (Said{"MOUSEMOVE 512,414 -> 12", "LBUTTONDOWN 512,414 -> 12", "LBUTTONUP 512,414 -> 3"}))
            << "the second button leaves the game";
        EXPECT_FALSE(shown(front.game_menu));
        present_to_procedure();
        EXPECT_EQ(present_to_procedure(), (Said{"MOUSEMOVE 512,300 -> 3"})) << "back on the top button";
        present_to_procedure();
        hold(pad::b);
        Said escaped = present_to_procedure();
        hold(0);
        for (const std::string& kept : present_to_procedure())
            escaped.push_back(kept);
        EXPECT_EQ(escaped, (Said{"KEYDOWN 27 -> 3", "KEYUP 27 -> 3"})) << "Escape on the front end leaves it";
        hold(pad::start);
        EXPECT_EQ(present_to_procedure(), (Said{"KEYDOWN 13 -> 12"})) << "Return opens the game";
        hold(0);
        EXPECT_EQ(present_to_procedure(), (Said{"KEYUP 13 -> 12"}));

        // A shown message box takes the keys first: Escape closes it, and the game menu stays closed.
        memory().store32(front.message_box + game::ui::state, game::ui::state_shown | game::ui::state_active);
        present_to_procedure();
        present_to_procedure();
        hold(pad::b);
        Said keys;
        for (const std::string& kept : present_to_procedure())
            if (kept.starts_with("KEY")) keys.push_back(kept);
        EXPECT_EQ(keys, (Said{"KEYDOWN 27 -> 12"}));
        EXPECT_FALSE(shown(front.message_box));
        EXPECT_FALSE(shown(front.game_menu));
        hold(0);
        present_to_procedure();
    });
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrontEndProcedure,
                         ::testing::Values(WindowSize{1024, 768}, WindowSize{2048, 1536}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(WorldPlay, TheLeftStickWalksAheadOfTheHeroAndCentredItStops) {
    run([&] {
        EXPECT_EQ(count("GAMEPAD_TRACE context world"), 1u);
        set({0, 1.0f, 0});
        EXPECT_EQ(present(), (Said{"move 672,384"})) << "160 ahead of the hero";
        EXPECT_EQ(stage().commands(), (Said{"walk 672,384"})) << "the world point under the pointer";
        EXPECT_TRUE(left_bit());
        EXPECT_EQ(count("GAMEPAD_TRACE walk"), 1u);
        // The hero does not move: after 200 ms it gets the walk again.
        present(100);
        EXPECT_EQ(stage().commands().size(), 1u);
        present(100);
        EXPECT_EQ(stage().commands(), (Said{"walk 672,384", "walk 672,384"}));
        // It moves: no walk at the next test.
        stage().advance(5);
        present(200);
        EXPECT_EQ(stage().commands().size(), 2u);
        set({});
        present();
        EXPECT_EQ(stage().commands(), (Said{"walk 672,384", "walk 672,384", "stop"}));
        EXPECT_FALSE(left_bit());
        EXPECT_EQ(count("GAMEPAD_TRACE walk stop"), 1u);
    });
}

// The world's own frames: the hero walks while the game's button bit is held and the view's
// on-screen list is rebuilt from the world each frame, so the pointer held ahead of the hero follows
// it; centring the stick stops it where it is.
TEST_F(WorldPlay, TheWorldsFramesWalkTheHeroAndRebuildTheScreenFromTheWorld) {
    stage().place_hero(2000, 1500);
    stage().set_view_origin(2000 - 512, 1500 - 384);
    const uint32_t enemy = stage().add_creature(50, true);
    stage().place_object(enemy, 2000 + 400, 1500 + 300);
    stage().step(0, 1024, 768);
    run([&] {
        set({0, 1.0f, 0});
        EXPECT_EQ(present(), (Said{"move 672,384"}));
        EXPECT_EQ(stage().commands(), (Said{"walk 2160,1500"})) << "the world point under the pointer";
        for (int frame = 0; frame < 12; ++frame) {
            stage().step(8, 1024, 768);
            present();
        }
        const int32_t x = int32_t(memory().load32(stage().hero() + game::hero::world_x));
        EXPECT_EQ(x, 2000 + 12 * 8) << "8 a frame toward the walk's point";
        EXPECT_EQ(int32_t(memory().load32(stage().hero() + game::hero::world_y)), 1500);
        // The list followed: the hero's entry moved with it, the enemy's stayed.
        const uint32_t list = memory().load32(stage().view() + play::view_list);
        EXPECT_EQ(memory().load32(stage().view() + play::view_list + 4), list + 2 * play::entry_bytes);
        EXPECT_EQ(int32_t(memory().load32(list + 4)), 492 + 12 * 8);
        EXPECT_EQ(memory().load32(list + play::entry_bytes), 50u);
        EXPECT_EQ(int32_t(memory().load32(list + play::entry_bytes + 4)), 912 - 20);
        EXPECT_EQ(int32_t(memory().load32(list + play::entry_bytes + 8)), 684 - 20);
        for (const std::string& command : stage().commands())
            EXPECT_TRUE(command.starts_with("walk ")) << command;
        set({});
        present();
        EXPECT_EQ(stage().commands().back(), "stop");
        EXPECT_FALSE(left_bit());
        stage().step(8, 1024, 768);
        EXPECT_EQ(int32_t(memory().load32(stage().hero() + game::hero::world_x)), x)
            << "stopped where it was";
    });
}

TEST_F(WorldPlay, AttackLocksOnAnEnemyAndLetsGoWhenItLeaves) {
    stage().add_creature(50, true);
    show(50, 912, 384); // 400 away
    run([&] {
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"move 912,384", "down 1"}));
        EXPECT_EQ(count("GAMEPAD_TRACE target 50"), 1u);
        on_screen.pop_back();
        stage().set_on_screen(on_screen);
        EXPECT_EQ(present(), (Said{"move 912,384", "up 1"})) << "the second sending, then the button";
        EXPECT_EQ(count("GAMEPAD_TRACE target gone"), 1u);
        show(50, 900, 384);
        EXPECT_EQ(present(100), Said{}) << "no new search within 150 ms";
        EXPECT_EQ(present(50), (Said{"move 900,384", "down 1"}));
        hold(0);
        EXPECT_EQ(present(), (Said{"move 900,384", "up 1"}));
    });
}

TEST_F(WorldPlay, AttackUsesAnObjectOnceOrAHidingPlaceOrHitsInPlace) {
    stage().add_object(0, 60, 9);
    show(60, 712, 384); // a thing 200 away
    run([&] {
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"move 712,384", "down 1", "up 1"}));
        EXPECT_EQ(count("GAMEPAD_TRACE use 60"), 1u);
        EXPECT_EQ(count("GAMEPAD_TRACE candidate id=60 class=? distance=200"), 1u);
        EXPECT_EQ(present(200), (Said{"move 712,384"})) << "once for the press";
        hold(0);
        EXPECT_EQ(present(), Said{});

        // Without it, a hiding place in the next cell takes the hero's command.
        on_screen.pop_back();
        stage().set_on_screen(on_screen);
        stage().make_hiding_place(stage().add_cell(11, 20), 3);
        stage().set_places(5);
        hold(pad::a);
        EXPECT_EQ(present(), Said{});
        EXPECT_EQ(stage().commands(), (Said{"place 11,20"}));
        EXPECT_EQ(count("GAMEPAD_TRACE hiding place 3 at cell 1,0"), 1u);
        hold(0);
        present();

        // A place whose index is beyond the table counts as none: the attack goes in place.
        stage().set_places(3);
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"move 512,464", "key 17", "down 1"})) << "80 ahead, facing down";
        EXPECT_EQ(count("GAMEPAD_TRACE in place"), 1u);
        hold(0);
        EXPECT_EQ(present(), (Said{"move 512,464", "up 1", "key up 17"}));
        hold(pad::x);
        EXPECT_EQ(present(), (Said{"down 3"})) << "a combat art in place holds no Ctrl";
        hold(0);
        EXPECT_EQ(present(), (Said{"up 3"}));
        EXPECT_EQ(stage().commands().size(), 1u);
    });
}

TEST_F(WorldPlay, TheWorldKeysAndTheirSecondColumnWithLt) {
    run([&] {
        struct Case {
            uint32_t button;
            bool lt;
            Said pressed, released;
        };
        const std::vector<Case> cases = {
            {pad::y, false, {"key 54"}, {"key up 54"}},
            {pad::b, false, {"key 55"}, {"key up 55"}},
            {pad::start, false, {"key 27"}, {"key up 27"}},
            {pad::left_shoulder, false, {"key 17"}, {"key up 17"}},
            {pad::a, true, {"key 48"}, {"key up 48"}},
            {pad::x, true, {"key 49"}, {"key up 49"}},
            {pad::y, true, {"key 50"}, {"key up 50"}},
            {pad::b, true, {"key 51"}, {"key up 51"}},
            {pad::right_shoulder, true, {"key 52"}, {"key up 52"}},
            {pad::right_trigger, true, {"key 53"}, {"key up 53"}},
            {pad::left_shoulder, true, {}, {}},
            {pad::up, true, {"key 81"}, {"key up 81"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.button);
            const uint32_t lt = c.lt ? pad::left_trigger : 0;
            hold(lt);
            EXPECT_EQ(present(), Said{}) << "LT alone does nothing";
            hold(lt | c.button);
            EXPECT_EQ(present(), c.pressed);
            hold(lt);
            EXPECT_EQ(present(), c.released);
        }
        hold(0);
        present();
        hold(pad::right_stick);
        EXPECT_EQ(present(), (Said{"key 9"})) << "Tab down";
        hold(0);
        EXPECT_EQ(present(), Said{});
        hold(pad::right_stick);
        EXPECT_EQ(present(), (Said{"key up 9"})) << "and up again";
        hold(pad::left_trigger);
        present();
        hold(pad::left_trigger | pad::right_stick);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE cursor mode on"), 1u);
        hold(0);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE context cursor"), 1u);
        hold(pad::left_trigger);
        present();
        hold(pad::left_trigger | pad::right_stick);
        present();
        hold(0);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE cursor mode off"), 1u);
        EXPECT_EQ(count("GAMEPAD_TRACE context world"), 2u);
    });
}

TEST_F(WorldPlay, TheSearchWeighsDistanceByTheAngleToTheAim) {
    stage().add_creature(50, true);
    stage().add_creature(51, true);
    stage().add_creature(52, false); // a friend
    stage().add_object(0, 60, 9);
    stage().add_creature(uint32_t(-7), true); // a negative id is never an enemy
    struct Case {
        const char* name;
        std::vector<world::StandInWorld::OnScreen> entries; // centres, beside the hero's own entry
        GamepadPlay::Target kind;
        float ax, ay;
        uint32_t id;
        float x, y;
    };
    auto at = [](uint32_t id, int32_t cx, int32_t cy) {
        return world::StandInWorld::OnScreen{id, cx, cy, 0, 0};
    };
    // From the hero at (512, 384): 51 at 100 to the right scores 100; 50 at (99, -50) is 110.9 away at
    // 26.8 degrees, 110.9 x (1 + 26.8 x 0.5 / 45) = 143.9; at (48, -28) it is 55.6 away at 30.3
    // degrees and scores 74.3.
    const std::vector<Case> cases = {
        {"the angle weighs", {at(50, 599, 334), at(51, 612, 384)}, GamepadPlay::enemy, 1, 0, 51, 612, 384},
        {"a nearer one at 30 degrees",
         {at(51, 612, 384), at(50, 560, 356)},
         GamepadPlay::enemy,
         1,
         0,
         50,
         560,
         356},
        {"beyond 45 degrees ties: the first",
         {at(51, 512, 484), at(50, 412, 384)},
         GamepadPlay::enemy,
         1,
         0,
         51,
         512,
         484},
        {"beyond 45 degrees, then nearer",
         {at(50, 512, 184), at(51, 512, 284), at(52, 612, 384)},
         GamepadPlay::enemy,
         1,
         0,
         51,
         512,
         284},
        {"no aim: distance alone",
         {at(50, 612, 384), at(51, 512, 334)},
         GamepadPlay::enemy,
         0,
         0,
         51,
         512,
         334},
        {"on the radius", {at(50, 962, 384)}, GamepadPlay::enemy, 1, 0, 50, 962, 384},
        {"beyond the radius", {at(50, 963, 384)}, GamepadPlay::enemy, 1, 0, 0, 0, 0},
        {"on the radius above", {at(50, 512, -66)}, GamepadPlay::enemy, 1, 0, 50, 512, -66},
        {"half a unit within", {{50, 961, 383, 1, 2}}, GamepadPlay::enemy, 1, 0, 50, 961.5f, 384},
        {"half a unit beyond", {{50, 962, 384, 1, 0}}, GamepadPlay::enemy, 1, 0, 0, 0, 0},
        {"beyond the radius to the left", {at(50, 61, 384)}, GamepadPlay::enemy, 1, 0, 0, 0, 0},
        {"friends and things are no enemies",
         {at(52, 600, 384), at(60, 600, 384)},
         GamepadPlay::enemy,
         1,
         0,
         0,
         0,
         0},
        {"a negative id is a thing",
         {at(uint32_t(-7), 700, 384), at(52, 800, 384)},
         GamepadPlay::thing,
         1,
         0,
         uint32_t(-7),
         700,
         384},
        {"things within 260", {at(60, 773, 384), at(52, 771, 384)}, GamepadPlay::thing, 1, 0, 52, 771, 384},
    };
    run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<world::StandInWorld::OnScreen> entries = {{hero_id, 512, 384, 0, 0}};
            entries.insert(entries.end(), c.entries.begin(), c.entries.end());
            stage().set_on_screen(entries);
            GamepadPlay::Aim aim;
            bool found = false;
            game.present([&](Control& control) { found = play.find(control, c.kind, c.ax, c.ay, aim); });
            EXPECT_EQ(found, c.id != 0);
            if (found) {
                EXPECT_EQ(aim.id, c.id);
                EXPECT_EQ(std::pair(aim.x, aim.y), std::pair(c.x, c.y));
            }
        }
        // The hero's own entry moves the centre of the search: 50 is 450 from it, 538 from the screen's.
        stage().set_on_screen({{hero_id, 600, 384, 0, 0}, {50, 1050, 384, 0, 0}});
        GamepadPlay::Aim aim;
        bool found = false;
        game.present([&](Control& control) { found = play.find(control, GamepadPlay::enemy, 1, 0, aim); });
        EXPECT_TRUE(found);
    });
}

TEST_F(WorldPlay, AFaultInPlayLetsGoOfTheFightsButtonAndCtrl) {
    run([&] {
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"move 512,464", "key 17", "down 1"}));
        // The game frees its chat line under the present: a guest fault.
        memory().store32(memory().load32(game::ui::root_cell) + game::ui::root_chat, 0x7FF00000);
        EXPECT_EQ(present(), (Said{"move 512,464", "up 1", "key up 17"}));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("GAMEPAD_DISABLED ", 0), 0u) << lines.back();
        hold(0);
    });
}

// A portal choice box over the world: its rows are placed by the height of the game's font, which
// the game's font method gives for the executable's fonts, and the pointer goes to the first row.
TEST_F(WorldPlay, APortalBoxFocusesItsFirstRow) {
    const uint32_t root = memory().load32(game::ui::root_cell);
    const uint32_t box = game.control.heap->allocate(512);
    for (uint32_t offset = 0; offset < 512; offset += 4)
        memory().store32(box + offset, 0);
    memory().store32(box + game::ui::state, game::ui::state_shown);
    memory().store32(box + game::ui::x, 200);
    memory().store32(box + game::ui::y, 100);
    memory().store32(box + game::ui::size, 400 | 300u << 16);
    memory().store32(box + game::ui::box_mode, 5);
    memory().store32(box + game::ui::box_text_x, 220); // inside the box: absolute
    memory().store32(box + game::ui::box_text_y, 130);
    memory().store32(box + game::ui::box_text_width, 200);
    memory().store32(box + game::ui::box_portal_bits, 0x6);
    memory().store32(root + game::ui::root_message_box, box);
    run([&] {
        // The executable's font 3 is 18 high: rows i = 1 and 2 at 130 - 4 + (i + 1) x 22 + 9, 179 and
        // 201, x 220 + 100.
        present();
        EXPECT_EQ(present(), (Said{"move 320,179"}));
        EXPECT_EQ(count("GAMEPAD_TRACE ui message box stops=2 windows=0 320,179 320,201"), 1u);
        EXPECT_EQ(count("GAMEPAD_TRACE context cursor"), 1u);
        hold(pad::down);
        EXPECT_EQ(present(), (Said{"move 320,201"}));
        hold(0);
        present();
    });
}

// The executable's own message box (at 200,100, its text at 20,30 inside it, 200 wide, the first two
// portals, an OK button at 150,260, 100 x 30) shown over the game. Its rows need the game's font 3:
// while the font list holds only three fonts the box has none, and once the list holds the fourth
// the rows lie where its 18-pixel line puts them.
TEST_F(WorldPlay, TheExecutablesMessageBoxPlacesItsRowsByTheExecutablesFont) {
    const fixtures::FixtureUi front = executable_game();
    set_shown(front.message_box, true);
    ASSERT_EQ(memory().load32(game::ui::font_list), front.font_list);
    ASSERT_EQ(fixtures::fixture_font_heights[3], 18);
    const uint32_t fonts_end = memory().load32(front.font_list + 4);
    memory().store32(front.font_list + 4, fonts_end - 4);
    run([&] {
        EXPECT_EQ(count("GAMEPAD_TRACE ui message box stops=1 windows=0 400,375"), 1u) << "no font 3";
        EXPECT_EQ(present(), (Said{"move 400,375"})) << "the OK button, the bottom-most stop";
        memory().store32(front.font_list + 4, fonts_end);
        // Rows 0 and 1 at 130 - 4 + (i + 1) x 22 + 9, x 220 + 100.
        hold(pad::up);
        EXPECT_EQ(present(), (Said{"move 320,179"})) << "the answer without a font was not kept";
        hold(0);
        present();
        hold(pad::up);
        EXPECT_EQ(present(), (Said{"move 320,157"}));
        hold(0);
        present();
    });
}

// The executable's chat line over the game: while it is open only RSTICK with LT held (the cursor
// mode) still acts beside the clicks; closed, the world's keys are back.
TEST_F(WorldPlay, TheExecutablesOpenChatLineTakesTheKeys) {
    const fixtures::FixtureUi front = executable_game();
    run([&] {
        EXPECT_EQ(count("GAMEPAD_TRACE context world"), 1u) << "the chat line is closed";
        EXPECT_EQ(tap(pad::y), (Said{"key 54", "key up 54"}));
        set_shown(front.chat_line, true);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE context cursor"), 1u);
        EXPECT_GE(count("GAMEPAD_TRACE chat line open"), 1u);
        EXPECT_GE(count("GAMEPAD_TRACE cursor: typing"), 1u);
        for (uint32_t button : {pad::y, pad::start, pad::right_stick, pad::left_shoulder, pad::right_trigger})
            EXPECT_EQ(tap(button), Said{}) << button;
        EXPECT_EQ(tap(pad::a), (Said{"down 1", "up 1"})) << "the left click stays";
        hold(pad::left_trigger);
        EXPECT_EQ(present(), Said{});
        hold(pad::left_trigger | pad::right_stick);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE cursor mode on"), 1u);
        hold(pad::left_trigger);
        present();
        hold(pad::left_trigger | pad::right_stick);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE cursor mode off"), 1u);
        hold(0);
        present();
        set_shown(front.chat_line, false);
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE context world"), 2u);
        EXPECT_EQ(tap(pad::y), (Said{"key 54", "key up 54"}));
    });
}

// The executable's edit control holding the focus: while the game types into it (its shown bit) and a
// screen of the interface is in front, the keys are the text's; over the world they are not.
TEST_F(WorldPlay, TheExecutablesFocusedEditControlTypesWhileAScreenIsShown) {
    const fixtures::FixtureUi front = executable_game();
    ASSERT_EQ(memory().load32(front.root + game::ui::root_focus), front.chat_edit);
    run([&] {
        set_shown(front.chat_edit, true);
        present();
        EXPECT_EQ(tap(pad::y), (Said{"key 54", "key up 54"})) << "nothing shown: the world";
        set_shown(front.slot_window, true);
        present();
        present();
        EXPECT_EQ(count("GAMEPAD_TRACE context cursor"), 1u);
        EXPECT_GE(count("GAMEPAD_TRACE cursor: typing"), 1u);
        EXPECT_EQ(tap(pad::y), Said{}) << "the window's keys are the text's";
        set_shown(front.chat_edit, false);
        present();
        EXPECT_GE(count("GAMEPAD_TRACE cursor: ui"), 1u);
        EXPECT_EQ(tap(pad::y), (Said{"key 54", "key up 54"}));
    });
}

class FaultingWorld : public WorldPlay {
  protected:
    FaultingWorld() : WorldPlay(FIXTURE_MODULE_COMMAND_FAULTS) {}
};

TEST_F(FaultingWorld, AFaultingCommandLeavesNoBitButtonOrKeyHeld) {
    run([&] {
        hold(pad::b | pad::right_stick);
        EXPECT_EQ(present(), (Said{"key 55", "key 9"}));
        set({pad::b | pad::right_stick, 1.0f, 0});
        EXPECT_EQ(present(), (Said{"move 672,384", "key up 55", "key up 9"}));
        EXPECT_FALSE(left_bit()) << "the walk's bit, set before the command, is let go";
        size_t disabled = 0;
        for (const std::string& line : lines)
            disabled += line.rfind("GAMEPAD_DISABLED ", 0) == 0;
        EXPECT_EQ(disabled, 1u);
        set({});
        EXPECT_EQ(present(), Said{});
    });
}

} // namespace
} // namespace dravel
