// Controller play in the menus, the free cursor and movies: an SDL virtual controller driven on the
// host's main thread, stand-in interface trees in guest memory, presents made by the test on its own
// clock, and what the game would get read back from the host's input queue.
#include "addons/gamepad/gamepad_play.h"
#include "fixtures/installation.h"
#include "fixtures/pe_writer.h"
#include "fixtures/ui_tree.h"
#include "host/testing/host_harness.h"
#include "host/testing/virtual_pad.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

namespace ui = game::ui;
using fixtures::UiTree;

constexpr int64_t millisecond = 1'000'000;
int64_t test_now = 0;
int64_t test_clock() {
    return test_now;
}
bool movie_on = false;
bool movie_test() {
    return movie_on;
}

constexpr uint32_t game_screen = 0xC;

using Said = std::vector<std::string>;

class Play : public ::testing::Test {
  protected:
    explicit Play(int32_t width = 1024, int32_t height = 768)
        : thread(memory, 1, {}, 0), control(memory, thread), tree(memory), width(width), height(height),
          play(
              host, [this](const std::string& line) { lines.push_back(line); }, true, width, height) {
        window = tree.klass({".?AVcUI_Window2@@"});
        button = tree.klass({".?AVcUI_Button2@@", ".?AVcUI_Window2@@"});
        main_menu = tree.klass({".?AVcUI_MainMenu@@", ".?AVcUI_Window2@@"});
        game_menu = tree.klass({".?AVcUI_EscMenu@@", ".?AVcUI_Window2@@"});
        play.use_clock(test_clock);
        play.use_movie_test(movie_test);
        test_now = 5000 * millisecond;
        movie_on = false;
    }
    void run(const std::function<void()>& body) {
        testing::with_host(host, [&] {
            pads.watch(host.create_window("pad", 0, 0, width, height, false, {}, 0, 0));
            host.enable_gamepad();
            attach();
            body();
            apply([&] {
                SDL_JoystickClose(joystick);
                SDL_JoystickDetachVirtual(0);
            });
        });
    }
    void apply(const std::function<void()>& change) { pads.apply(change); }
    void attach() {
        joystick = pads.attach("Virtual Pad");
        ASSERT_NE(joystick, nullptr);
        apply([&] {
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
            SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
        });
        // A controller reports once something changed: the guide button, which plays no part.
        apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 1); });
        apply([&] { SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_GUIDE, 0); });
    }
    // Holds exactly these buttons.
    void hold(uint32_t buttons) {
        pads.set(joystick, buttons);
        ASSERT_TRUE(host.gamepad_state().connected);
        ASSERT_EQ(host.gamepad_state().buttons, buttons);
    }
    void disconnect() {
        apply([&] {
            SDL_JoystickClose(joystick);
            SDL_JoystickDetachVirtual(0);
        });
        ASSERT_FALSE(host.gamepad_state().connected);
    }
    // One present, `ms` after the last, and what the game got from it.
    Said present(int64_t ms = 16) {
        test_now += ms * millisecond;
        play.present(control);
        Said got;
        for (HostEvent event; host.take_event(event);)
            if (std::string text = testing::pad_said(event); !text.empty()) got.push_back(text);
        return got;
    }
    size_t count(const std::string& line) const { return std::count(lines.begin(), lines.end(), line); }

    // The front end's main menu with three buttons, one under the other, centred at x 512: the fixture
    // executable's own tree, copied where the loader maps it.
    uint32_t front_menu() {
        static const fixtures::PeImage executable = fixtures::write_pe(fixtures::fixture_executable_spec());
        fixtures::map_executable_ui(memory, executable);
        return memory.load32(ui::root_cell);
    }

    WindowHost host;
    testing::VirtualPads pads{host};
    SDL_Joystick* joystick = nullptr;
    Memory memory{0};
    Thread thread;
    Control control;
    UiTree tree;
    uint32_t window, button, main_menu, game_menu;
    std::vector<std::string> lines;
    int32_t width, height;
    GamepadPlay play;
};

TEST_F(Play, MainMenuFocusStepsClicksAndReturn) {
    front_menu();
    run([&] {
        EXPECT_EQ(present(), Said{}) << "the screen is read";
        EXPECT_EQ(present(), (Said{"move 512,300"})) << "the focus one present later";
        EXPECT_EQ(count("GAMEPAD_TRACE ui menus stops=3 windows=0 512,300 512,400 512,500"), 1u);
        hold(pad::start);
        EXPECT_EQ(present(), (Said{"move 512,300", "key 13"})) << "the pointer once more, then Return";
        hold(0);
        EXPECT_EQ(present(), (Said{"key up 13"}));
        hold(pad::down);
        EXPECT_EQ(present(), (Said{"move 512,400"})) << "a step at once";
        EXPECT_EQ(present(390), (Said{"move 512,400"})) << "only the pointer's second sending";
        EXPECT_EQ(present(10), (Said{"move 512,500"})) << "again after 400 ms";
        EXPECT_EQ(present(120), (Said{"move 512,500"})) << "nothing further down";
        hold(0);
        present();
        // A click right after a jump waits until the pointer has rested for three presents.
        hold(pad::up);
        EXPECT_EQ(present(), (Said{"move 512,400"}));
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"move 512,400"}));
        EXPECT_EQ(present(), Said{});
        EXPECT_EQ(present(), Said{});
        EXPECT_EQ(present(), (Said{"down 1"}));
        hold(0);
        EXPECT_EQ(present(), (Said{"up 1"}));
        hold(pad::a);
        EXPECT_EQ(present(), (Said{"down 1"})) << "at rest, at once";
        hold(pad::b);
        EXPECT_EQ(present(), (Said{"up 1", "key 27"}));
        hold(0);
        EXPECT_EQ(present(), (Said{"key up 27"}));
    });
}

TEST_F(Play, AMovieIsSkippedByAnEscapeTapAndHeldButtonsWaitForANewPress) {
    front_menu();
    run([&] {
        present();
        present();
        hold(pad::start);
        EXPECT_EQ(present(), (Said{"move 512,300", "key 13"}));
        movie_on = true;
        EXPECT_EQ(present(), (Said{"key up 13"})) << "the change of context lets go";
        EXPECT_EQ(count("GAMEPAD_TRACE context movie"), 1u);
        EXPECT_EQ(present(), Said{}) << "START held over the change does nothing";
        hold(pad::start | pad::y);
        EXPECT_EQ(present(), Said{}) << "Y does nothing in a movie";
        hold(pad::y);
        present();
        hold(pad::y | pad::a);
        const Said tap = present();
        ASSERT_FALSE(tap.empty());
        EXPECT_EQ(tap.front(), "key 27");
        movie_on = false;
        hold(0);
        present();
    });
}

TEST_F(Play, ADisconnectedControllerLetsGoOfEverything) {
    front_menu();
    run([&] {
        for (int i = 0; i < 4; ++i)
            present(); // the pointer rests on the focus for three presents
        hold(pad::start | pad::a);
        EXPECT_EQ(present(), (Said{"down 1", "key 13"}));
        disconnect();
        EXPECT_EQ(present(), (Said{"up 1", "key up 13"}));
        EXPECT_EQ(present(), Said{}) << "then nothing";
        attach();
    });
}

// The free pointer of the menus (no screen of stops is shown) follows the left stick at
// 900 x v^2 pixels a second, v being the tilt beyond the dead zone of 0.24 as a share of the rest:
// in 100 ms a full tilt moves it 90 pixels, half a tilt (v = 0.342) 10.5, a tilt inside the dead
// zone not at all.
TEST_F(Play, TheMenuPointerMovesWithTheSquareOfTheStickTilt) {
    run([&] {
        present();
        present();
        struct Case {
            const char* label;
            float radius;
            int moved;
        };
        // Full before half: the half tilt's fraction is left in the pointer's position last.
        const Case cases[] = {{"inside the dead zone", 0.2f, 0}, {"full", 1.0f, 90}, {"half", 0.5f, 11}};
        int x = -1, y = -1;
        auto last_move = [&](const Said& said) {
            for (const std::string& line : said)
                if (line.starts_with("move ")) std::sscanf(line.c_str(), "move %d,%d", &x, &y);
        };
        // The pointer's start: one step of the d-pad from where it rests.
        hold(pad::right);
        last_move(present());
        hold(0);
        last_move(present());
        ASSERT_GE(x, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            const int from_x = x, from_y = y;
            pads.set(joystick, 0, c.radius, 0);
            last_move(present(100));
            EXPECT_EQ(x - from_x, c.moved);
            EXPECT_EQ(y, from_y);
            pads.set(joystick, 0);
            last_move(present());
        }
    });
}

// Windows open in play: the cursor context, LB and RB step through the inventory's tabs, LT and RT
// through the windows, and a fault in the middle leaves nothing held. The windows are the fixture
// executable's own (the inventory at 600,100 with three tabs, the window in slot 3 at 50,100), shown
// over the game.
class Windows : public Play {
  protected:
    Windows() {
        root = front_menu();
        tree.set(root + ui::root_screen, game_screen);
        inventory = memory.load32(root + ui::root_slots + 4 * ui::inventory_slot);
        other = memory.load32(root + ui::root_slots + 4 * 3);
        for (uint32_t window : {inventory, other})
            tree.set(window + ui::state, ui::state_shown | ui::state_active);
    }
    uint32_t root, inventory, other;
};

TEST_F(Windows, ShouldersSwitchTabsTriggersWindows) {
    run([&] {
        EXPECT_EQ(present(), (Said{"move 80,130"})) << "into the left-most window's top-most stop";
        EXPECT_EQ(count("GAMEPAD_TRACE context cursor"), 1u);
        hold(pad::right_trigger);
        // The pointer's second sending and the next one make one move in the host's queue.
        EXPECT_EQ(present(), (Said{"move 808,340"}))
            << "the next window by left + right: its centre, in its 32-pixel cell";
        hold(0);
        present();
        hold(pad::left_trigger);
        EXPECT_EQ(present(), (Said{"move 80,130"})) << "LT alone: the window before";
        hold(0);
        present();
        hold(pad::right_shoulder);
        present();
        EXPECT_EQ(present(), (Said{"move 860,112"})) << "the tab after the current one";
        EXPECT_EQ(present(), (Said{"move 860,112", "down 1"}));
        EXPECT_EQ(present(), (Said{"up 1"}));
        EXPECT_EQ(present(), (Said{"move 80,130"})) << "and back where the pointer was";
        hold(0);
        present();
        hold(pad::left_shoulder);
        present();
        EXPECT_EQ(present(), (Said{"move 660,112"}));
        hold(0);
        for (int i = 0; i < 4; ++i)
            present();
    });
}

TEST_F(Windows, AFaultWhileAClickAndTabAreHeldLeavesNeitherHeld) {
    run([&] {
        present();
        for (int i = 0; i < 3; ++i)
            present();
        hold(pad::right_stick);
        EXPECT_EQ(present(), (Said{"key 9"})) << "RSTICK toggles Tab";
        hold(pad::right_stick | pad::a);
        EXPECT_EQ(present(), (Said{"down 1"}));
        // The game frees the object in front: the focus word points at nothing mapped.
        tree.set(root + ui::root_focus, 0x7FF00000);
        EXPECT_EQ(present(), (Said{"up 1", "key up 9"}));
        ASSERT_EQ(lines.back().rfind("GAMEPAD_DISABLED ", 0), 0u) << lines.back();
        EXPECT_TRUE(play.disabled());
        hold(pad::b);
        EXPECT_EQ(present(), Said{}) << "off for the run";
        hold(0);
    });
}

// The HD presentation: the game's picture in an inset of a 2048 x 1536 window, every point mapped.
class PlayHd : public Play {
  protected:
    PlayHd() : Play(2048, 1536) {}
};

TEST_F(PlayHd, PointsOfThePictureAreMappedThroughTheInset) {
    front_menu();
    play.set_inset(true, InsetView{0, 0, 2048, 1536, true, 0, 1024, 768});
    run([&] {
        present();
        EXPECT_EQ(present(), (Said{"move 1024,600"})) << "(512, 300) of the picture";
        hold(pad::down);
        EXPECT_EQ(present(), (Said{"move 1024,800"}));
        hold(pad::a);
        for (int i = 0; i < 3; ++i)
            present();
        EXPECT_EQ(present(), (Said{"down 1"}));
        hold(0);
        EXPECT_EQ(present(), (Said{"up 1"}));
    });
}

// The executable's save list shown in place of its main menu.
TEST_F(Play, TheSaveListScrollsByTheWheelAtItsEnds) {
    const uint32_t root = front_menu();
    tree.set(memory.load32(root + ui::root_front_menus) + ui::state, ui::state_active);
    tree.set(memory.load32(root + ui::root_save_menu) + ui::state, ui::state_shown | ui::state_active);
    run([&] {
        present();
        EXPECT_EQ(present(), (Said{"move 512,175"})) << "the top record";
        auto step = [&](uint32_t direction) {
            hold(direction);
            Said got = present();
            hold(0);
            present();
            return got;
        };
        EXPECT_EQ(step(pad::up), (Said{"move 512,175"})) << "at the top, nothing above: the resending alone";
        EXPECT_EQ(step(pad::down), (Said{"move 512,235"}));
        EXPECT_EQ(step(pad::down), (Said{"move 512,295"}));
        EXPECT_EQ(step(pad::down), (Said{"move 512,355"}));
        EXPECT_EQ(step(pad::down), (Said{"wheel -1"})) << "on the last record the list scrolls";
        EXPECT_EQ(count("GAMEPAD_TRACE list scroll down"), 1u);
    });
}

} // namespace
} // namespace dravel
