// Host input through the window host's pump: SDL events synthesised on the main thread come out
// as the window emulation's HostEvents and input state. A key of F12 pushed last marks the end of
// each batch, so that the test takes exactly what its own events made.
#include "host/input/host_event.h"
#include "host/testing/host_harness.h"
#include "host/testing/sdl_events.h"
#include "host/testing/window_size.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using testing::key;
using testing::text;
using testing::window_event;
using testing::with_host;

constexpr int32_t end_key = 123; // F12

SDL_Event motion(uint32_t window, int32_t x, int32_t y) {
    SDL_Event event{};
    event.type = SDL_MOUSEMOTION;
    event.motion.windowID = window;
    event.motion.x = x;
    event.motion.y = y;
    return event;
}

SDL_Event button(uint32_t window, bool down, uint8_t which, int32_t x, int32_t y) {
    SDL_Event event{};
    event.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    event.button.windowID = window;
    event.button.button = which;
    event.button.x = x;
    event.button.y = y;
    return event;
}

SDL_Event wheel(uint32_t window, float precise, uint32_t timestamp) {
    SDL_Event event{};
    event.type = SDL_MOUSEWHEEL;
    event.wheel.windowID = window;
    event.wheel.timestamp = timestamp;
    event.wheel.preciseY = precise;
    event.wheel.y = int32_t(precise);
    return event;
}

class InputEvents : public ::testing::Test {
  protected:
    // Pushes the events on the main thread, then the end marker, and takes every event before it
    // once the marker is queued. Its release follows, so that its key is not left held.
    std::vector<HostEvent> feed(const std::vector<SDL_Event>& sdl) {
        marker_down = marker_up = false;
        host.submit([&] {
            for (SDL_Event event : sdl)
                SDL_PushEvent(&event);
            SDL_Event end = key(window, true, SDLK_F12, SDL_SCANCODE_F12);
            SDL_PushEvent(&end);
        });
        wait_for(marker_down);
        std::vector<HostEvent> taken;
        for (HostEvent event; host.take_event(event);)
            taken.push_back(event);
        EXPECT_FALSE(taken.empty());
        if (!taken.empty()) {
            EXPECT_EQ(taken.back().code, end_key);
            taken.pop_back();
        }
        host.submit([&] {
            SDL_Event end = key(window, false, SDLK_F12, SDL_SCANCODE_F12);
            SDL_PushEvent(&end);
        });
        wait_for(marker_up);
        for (HostEvent event; host.take_event(event);)
            EXPECT_EQ(event.code, end_key);
        return taken;
    }

    // The observer sees an event under the host's lock just before the event is queued.
    void wait_for(const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!flag.load()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the end marker never came";
            std::this_thread::yield();
        }
    }

    // Runs the body on a guest thread with one hidden 640 x 480 window open. Hidden windows get
    // no events from the display server, so that only the test's own events arrive.
    void run(const std::function<void()>& body) {
        with_host(host, [&] {
            window = host.create_window("input", 0, 0, 640, 480, false, {}, 0, 0);
            host.set_input_observer([this](const HostEvent& event) {
                if ((event.kind == host_event::key_down || event.kind == host_event::key_up) &&
                    event.code == end_key) {
                    (event.kind == host_event::key_down ? marker_down : marker_up) = true;
                    return false;
                }
                return observer ? observer(event) : false;
            });
            // The synthesised mouse events are where the host's pointer is, so that the window's
            // cursor follows them.
            host.submit([&] { SDL_WarpMouseGlobal(0, 0); });
            body();
        });
    }

    WindowHost host;
    uint32_t window = 0;
    std::function<bool(const HostEvent&)> observer; // the test's own, behind the marker's
    std::atomic<bool> marker_down{false}, marker_up{false};
};

struct Expected {
    int32_t kind, x, y, code;
    uint32_t buttons;
    std::string text;
};

void expect_events(const std::vector<HostEvent>& got, const std::vector<Expected>& expected,
                   uint32_t window) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].kind, expected[i].kind);
        EXPECT_EQ(got[i].window, window);
        EXPECT_EQ(got[i].x, expected[i].x);
        EXPECT_EQ(got[i].y, expected[i].y);
        EXPECT_EQ(got[i].code, expected[i].code);
        EXPECT_EQ(got[i].buttons, expected[i].buttons);
        EXPECT_EQ(got[i].text, expected[i].text);
    }
}

TEST_F(InputEvents, KeysBecomeVirtualKeysAndTheirBitsFollow) {
    run([&] {
        const auto got = feed({
            key(window, true, SDLK_a, SDL_SCANCODE_A),
            key(window, true, SDLK_a, SDL_SCANCODE_A, 0, true),
            key(window, true, SDLK_LSHIFT, SDL_SCANCODE_LSHIFT),
            key(window, true, SDLK_F13, SDL_SCANCODE_F13), // no virtual key: no event
            text(window, "\xC3\xA9"),
            key(window, false, SDLK_a, SDL_SCANCODE_A),
            // Keypad Enter with Alt held is plain Enter.
            key(window, true, SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, KMOD_LALT),
        });
        expect_events(got,
                      {
                          {host_event::key_down, SDL_SCANCODE_A, 0, 65, 0, ""},
                          {host_event::key_down, SDL_SCANCODE_A, 1, 65, 0, ""},
                          {host_event::key_down, SDL_SCANCODE_LSHIFT, 0, 16, 0, ""},
                          {host_event::text, 0, 0, 0, 0, "\xC3\xA9"},
                          {host_event::key_up, SDL_SCANCODE_A, 0, 65, 0, ""},
                          {host_event::key_down, SDL_SCANCODE_KP_ENTER, 0, 13, 0, ""},
                      },
                      window);
        const InputState state = host.input_state();
        EXPECT_EQ(state.window, window);
        EXPECT_FALSE(state.key_held(65));
        EXPECT_TRUE(state.key_held(16));
        EXPECT_TRUE(state.key_held(13));
        // Focus loss reports what was held and lets go of everything.
        host.submit([&] { SDL_WarpMouseGlobal(20, 30); });
        const auto lost = feed({
            motion(window, 20, 30),
            button(window, true, SDL_BUTTON_LEFT, 20, 30),
            window_event(window, SDL_WINDOWEVENT_FOCUS_LOST),
        });
        ASSERT_EQ(lost.size(), 3u);
        EXPECT_EQ(lost[2].kind, host_event::focus_lost);
        EXPECT_EQ(lost[2].buttons, mouse_left_bit);
        const InputState after = host.input_state();
        EXPECT_EQ(after.buttons, 0u);
        for (uint64_t word : after.keys)
            EXPECT_EQ(word, 0u);
    });
}

TEST_F(InputEvents, AltReturnSwitchesFullscreenAndNeitherHalfReachesTheGame) {
    ::testing::internal::CaptureStderr();
    run([&] {
        const auto got = feed({
            key(window, true, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_RALT),
            key(window, true, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_RALT, true),
            key(window, false, SDLK_RETURN, SDL_SCANCODE_RETURN),
            key(window, false, SDLK_RETURN, SDL_SCANCODE_RETURN),
        });
        expect_events(got, {{host_event::key_up, SDL_SCANCODE_RETURN, 0, 13, 0, ""}}, window);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "SDL_FULLSCREEN id=" + std::to_string(window) + " fullscreen=1\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "the auto-repeat switches nothing";
}

TEST_F(InputEvents, MovesCollapseButtonsCountAndWheelsStep) {
    run([&] {
        const auto got = feed({
            motion(window, 1, 1),
            motion(window, 2, 2),
            motion(window, 3, 4),
            button(window, true, SDL_BUTTON_LEFT, 3, 4),
            motion(window, 5, 6),
            motion(window, 7, 8),
            button(window, true, SDL_BUTTON_RIGHT, 7, 8),
            button(window, true, SDL_BUTTON_MIDDLE, 7, 8),
            button(window, false, SDL_BUTTON_LEFT, 7, 8),
            wheel(window, 0.2f, 1000),
            wheel(window, 0.2f, 1050),
            wheel(window, -1.0f, 1350),
            window_event(window, SDL_WINDOWEVENT_MOVED, 15, 25),
            window_event(window, SDL_WINDOWEVENT_SIZE_CHANGED, 640, 480), // makes no event
            window_event(window, SDL_WINDOWEVENT_RESIZED, 640, 480),
        });
        const uint32_t all = mouse_left_bit | mouse_right_bit | mouse_middle_bit;
        expect_events(
            got,
            {
                {host_event::mouse_move, 3, 4, 0, 0, ""},
                {host_event::button_down, 3, 4, SDL_BUTTON_LEFT, mouse_left_bit, ""},
                {host_event::mouse_move, 7, 8, 0, mouse_left_bit, ""},
                {host_event::button_down, 7, 8, SDL_BUTTON_RIGHT, mouse_left_bit | mouse_right_bit, ""},
                {host_event::button_down, 7, 8, SDL_BUTTON_MIDDLE, all, ""},
                {host_event::button_up, 7, 8, SDL_BUTTON_LEFT, mouse_right_bit | mouse_middle_bit, ""},
                {host_event::wheel, 0, 1, 0, mouse_right_bit | mouse_middle_bit, ""},
                {host_event::wheel, 0, -1, 0, mouse_right_bit | mouse_middle_bit, ""},
                {host_event::moved, 15, 25, 0, mouse_right_bit | mouse_middle_bit, ""},
                {host_event::resized, 640, 480, 0, mouse_right_bit | mouse_middle_bit, ""},
            },
            window);
        const InputState state = host.input_state();
        EXPECT_EQ(state.x, 7);
        EXPECT_EQ(state.y, 8);
        EXPECT_EQ(state.buttons, mouse_right_bit | mouse_middle_bit);
    });
}

// The picture of a 1600 x 900 window whose game size is 1024 x 768 fills 1200 x 900 of it.
TEST_F(InputEvents, MousePositionsAreTheLogicalPictures) {
    run([&] {
        const uint32_t wide = host.create_window("wide", 0, 0, 1024, 768, false, {}, 0, 0);
        window = wide; // the end markers' window, the last of the input
        host.submit([&] { SDL_SetWindowSize(SDL_GetWindowFromID(wide), 1600, 900); });
        ASSERT_TRUE(testing::window_reaches_size(host, wide, 1600, 900));
        struct Case {
            int32_t x, y, logical_x, logical_y;
        };
        for (const Case& c : {Case{1000, 450, 682, 384}, Case{100, 10, 0, 8}, Case{1500, 450, 1023, 384}}) {
            host.submit([&] {
                int origin_x = 0, origin_y = 0;
                WindowHost::window_origin(SDL_GetWindowFromID(wide), origin_x, origin_y);
                SDL_WarpMouseGlobal(origin_x + c.x, origin_y + c.y);
            });
            const auto got = feed({motion(wide, c.x, c.y)});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].x, c.logical_x) << c.x << "," << c.y;
            EXPECT_EQ(got[0].y, c.logical_y) << c.x << "," << c.y;
        }
        // The game moves its cursor; the host's pointer stays where it is.
        const WindowState state = host.window_state(wide);
        host.set_cursor_pos(state.x + 100, state.y + 5000);
        HostEvent moved;
        ASSERT_TRUE(host.take_event(moved));
        EXPECT_EQ(moved.kind, host_event::mouse_move);
        EXPECT_EQ(moved.window, wide);
        EXPECT_EQ(moved.x, 100);
        EXPECT_EQ(moved.y, 767);
        EXPECT_EQ(host.input_state().y, 767);
    });
}

// The game's coordinates are any 32-bit values: taking the window's place from one must not wrap.
TEST_F(InputEvents, CursorPositionsFarOutsideTheWindowClampToItsEdges) {
    run([&] {
        const uint32_t placed = host.create_window("placed", 150, 90, 320, 200, false, {}, 0, 0);
        host.show_window(placed, true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        WindowState state = host.window_state(placed);
        while ((state.x != 150 || state.y != 90) && std::chrono::steady_clock::now() < deadline) {
            host.submit([] { SDL_PumpEvents(); });
            state = host.window_state(placed);
        }
        ASSERT_EQ(state.x, 150);
        ASSERT_EQ(state.y, 90);
        for (HostEvent event; host.take_event(event);) {
        }
        window = placed; // the end markers' too, so that the input's window is this one
        feed({motion(placed, 10, 10)});
        host.set_cursor_pos(INT32_MIN, INT32_MIN + 1);
        HostEvent moved;
        ASSERT_TRUE(host.take_event(moved));
        EXPECT_EQ(moved.kind, host_event::mouse_move);
        EXPECT_EQ(moved.window, placed);
        EXPECT_EQ(moved.x, 0);
        EXPECT_EQ(moved.y, 0);
        EXPECT_EQ(host.input_state().x, 0);
    });
}

// The window the mouse was last over is closed: the game's cursor move then goes to a window that is
// left, and with none left it goes nowhere; neither stops the run.
TEST_F(InputEvents, CursorMovesAfterTheMouseWindowIsClosedGoToAWindowThatIsLeft) {
    run([&] {
        const uint32_t first = window;
        const uint32_t closed = host.create_window("closed", 0, 0, 320, 200, false, {}, 0, 0);
        window = closed; // the end markers' too, so that the input's window is this one
        feed({motion(closed, 10, 10)});
        ASSERT_EQ(host.input_state().window, closed);
        host.destroy_window(closed);
        host.set_cursor_pos(5, 6);
        HostEvent moved;
        ASSERT_TRUE(host.take_event(moved));
        EXPECT_EQ(moved.kind, host_event::mouse_move);
        EXPECT_EQ(moved.window, first);
        EXPECT_EQ(host.input_state().window, first);
        host.destroy_window(first);
        host.set_cursor_pos(5, 6);
        EXPECT_FALSE(host.take_event(moved)) << "a move with no window: " << moved.window;
    });
}

TEST_F(InputEvents, ObserverSeesFirstAndMaySwallowKeys) {
    run([&] {
        std::vector<int32_t> observed;
        std::atomic<int> woken{0};
        host.set_event_notifier([&] { ++woken; });
        // The observer runs on the main thread: it is set and cleared there.
        host.submit([&] {
            observer = [&](const HostEvent& event) {
                observed.push_back(event.kind);
                return event.code == 80; // P, the town portal's key
            };
        });
        const auto got = feed({
            key(window, true, SDLK_p, SDL_SCANCODE_P),
            key(window, false, SDLK_p, SDL_SCANCODE_P),
            key(window, true, SDLK_q, SDL_SCANCODE_Q),
            wheel(window, 1.0f, 10),
            text(window, "q"),
        });
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].code, 81);
        EXPECT_EQ(observed, (std::vector<int32_t>{host_event::key_down, host_event::key_up,
                                                  host_event::key_down, host_event::wheel}));
        EXPECT_FALSE(host.input_state().key_held(80));
        // The notifier is called after the lock is let go; a command comes after the pump's turn.
        host.submit([] {});
        // Each queued event woke the notifier once: three, the end marker's press and release.
        EXPECT_EQ(woken.load(), 5);
        host.set_event_notifier({});
        host.submit([&] { observer = nullptr; });
    });
}

TEST_F(InputEvents, AFullQueueDropsItsOldestEvents) {
    ::testing::internal::CaptureStderr();
    run([&] {
        // 300 alternating presses (none replaces another), B and the end marker: the 46 oldest go.
        std::vector<SDL_Event> many;
        for (int i = 0; i < 300; ++i)
            many.push_back(key(window, i % 2 == 0, SDLK_a, SDL_SCANCODE_A, 0, false));
        many.push_back(key(window, true, SDLK_b, SDL_SCANCODE_B));
        const auto got = feed(many);
        ASSERT_EQ(got.size(), WindowHost::event_limit - 1);
        EXPECT_EQ(got.front().kind, host_event::key_down) << "event 46, a press, is the oldest left";
        EXPECT_EQ(got.back().code, 66);
        feed(many);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "native input queue full: dropping oldest events\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line), err.rfind(line)) << "written once per host";
}

TEST_F(InputEvents, AQuitRequestClosesEveryWindow) {
    run([&] {
        const uint32_t second = host.create_window("second", 0, 0, 64, 64, false, {}, 0, 0);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        const auto got = feed({quit});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].kind, host_event::close);
        EXPECT_EQ(got[0].window, window);
        EXPECT_EQ(got[1].kind, host_event::close);
        EXPECT_EQ(got[1].window, second);
    });
}

TEST_F(InputEvents, GlobalMouseIsRelativeToTheChosenDisplay) {
    run([&] {
        SDL_Rect bounds{};
        host.submit([&] {
            SDL_GetDisplayBounds(0, &bounds);
            SDL_WarpMouseGlobal(bounds.x + 123, bounds.y + 45);
        });
        const ScreenPoint point = host.global_mouse();
        EXPECT_EQ(point.x, 123);
        EXPECT_EQ(point.y, 45);
    });
}

} // namespace
} // namespace dravel
