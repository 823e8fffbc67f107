// The input that controller play injects into the host's queue: keys with their text, buttons,
// wheel steps, pointer moves and key taps that release themselves.
#include "host/input/host_event.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace dravel {
namespace {

using testing::with_host;

class PadInput : public ::testing::Test {
  protected:
    // The next queued event, waiting for it when it has yet to come (a tap's release).
    HostEvent next() {
        HostEvent event;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!host.take_event(event)) {
            EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "no event came";
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::yield();
        }
        return event;
    }
    WindowHost host;
};

TEST_F(PadInput, KeysTextButtonsAndWheelGoToTheFirstWindow) {
    with_host(host, [&] {
        host.create_window("first", 0, 0, 64, 64, false, {}, 0, 0);
        host.create_window("second", 0, 0, 64, 64, false, {}, 0, 0);
        // Injected input passes the observer by.
        host.set_input_observer([](const HostEvent&) { return true; });
        host.pad_key(65, true);
        HostEvent event = next();
        EXPECT_EQ(event.kind, host_event::key_down);
        EXPECT_EQ(event.code, 65);
        EXPECT_EQ(event.window, 1u) << "without input so far, the window of the smallest id";
        event = next();
        EXPECT_EQ(event.kind, host_event::text);
        EXPECT_EQ(event.text, "a");
        EXPECT_TRUE(host.input_state().key_held(65));
        host.pad_key(65, false);
        event = next();
        EXPECT_EQ(event.kind, host_event::key_up);
        HostEvent none;
        EXPECT_FALSE(host.take_event(none)) << "a release types nothing";
        EXPECT_FALSE(host.input_state().key_held(65));

        const std::pair<int32_t, std::string> typed[] = {{' ', " "}, {'7', "7"}, {'Z', "z"}};
        for (const auto& [key, text] : typed) {
            host.pad_key(key, true);
            next();
            EXPECT_EQ(next().text, text);
        }
        host.pad_key(13, true);
        next();
        EXPECT_FALSE(host.take_event(none)) << "Return types nothing";

        host.pad_button(1, true);
        host.pad_button(3, true);
        host.pad_button(2, true);
        host.pad_button(1, false);
        const uint32_t held[] = {mouse_left_bit, mouse_left_bit | mouse_right_bit,
                                 mouse_left_bit | mouse_right_bit | mouse_middle_bit,
                                 mouse_right_bit | mouse_middle_bit};
        for (uint32_t buttons : held)
            EXPECT_EQ(next().buttons, buttons);
        host.pad_wheel(-2);
        event = next();
        EXPECT_EQ(event.kind, host_event::wheel);
        EXPECT_EQ(event.y, -2);
        host.set_input_observer({});
    });
}

TEST_F(PadInput, PointerMovesCollapseAndStayInsideThePicture) {
    with_host(host, [&] {
        const uint32_t window = host.create_window("pad", 0, 0, 640, 480, false, {}, 0, 0);
        // A real move first, so that the window's cursor knows the picture's size.
        host.submit([&] {
            SDL_WarpMouseGlobal(10, 10);
            SDL_Event motion{};
            motion.type = SDL_MOUSEMOTION;
            motion.motion.windowID = window;
            motion.motion.x = motion.motion.y = 10;
            SDL_PushEvent(&motion);
        });
        EXPECT_EQ(next().kind, host_event::mouse_move);
        host.pad_pointer(300, 200);
        host.pad_pointer(5000, -3);
        HostEvent moved = next();
        EXPECT_EQ(moved.kind, host_event::mouse_move);
        EXPECT_EQ(moved.x, 639);
        EXPECT_EQ(moved.y, 0);
        HostEvent none;
        EXPECT_FALSE(host.take_event(none));
        host.pad_button(1, true);
        EXPECT_EQ(next().x, 639) << "a button goes where the pointer is";
        EXPECT_EQ(host.input_state().x, 639);
    });
}

// The window emulation replaces its notifier when it goes: a call of the old one still running on
// another thread is waited for, and the old one never runs again, so its owner may be destroyed.
TEST_F(PadInput, AReplacedNotifierIsNotRunningAndNeverRunsAgain) {
    with_host(host, [&] {
        host.create_window("first", 0, 0, 64, 64, false, {}, 0, 0);
        std::atomic<int> calls{0}, state{0}; // state 1: in the call, 2: the call may end
        host.set_event_notifier([&] {
            ++calls;
            state = 1;
            while (state.load() != 2)
                std::this_thread::yield();
        });
        const int32_t f1 = 0x70; // a key that types no text, so one event and one call
        std::thread presser([&] { host.pad_key(f1, true); });
        while (state.load() != 1)
            std::this_thread::yield();
        std::atomic<bool> replaced{false};
        std::thread replacer([&] {
            host.set_event_notifier({});
            replaced = true;
        });
        // Nothing to observe but that the replacement does not return: a while is given it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(replaced.load()) << "the call in flight is waited for";
        state = 2;
        replacer.join();
        presser.join();
        EXPECT_TRUE(replaced.load());
        host.pad_key(f1, false);
        EXPECT_EQ(calls.load(), 1) << "the old notifier runs no more";
        HostEvent event;
        while (host.take_event(event)) {
        }
    });
}

TEST_F(PadInput, AKeyTapReleasesItselfAfterItsDelay) {
    with_host(host, [&] {
        host.create_window("pad", 0, 0, 64, 64, false, {}, 0, 0);
        host.pad_key_tap(13, 100);
        const HostEvent down = next();
        EXPECT_EQ(down.kind, host_event::key_down);
        EXPECT_TRUE(host.input_state().key_held(13));
        const HostEvent up = next();
        EXPECT_EQ(up.kind, host_event::key_up);
        EXPECT_EQ(up.code, 13);
        EXPECT_EQ(up.x, 0);
        EXPECT_EQ(up.y, 0);
        EXPECT_GE(up.time - down.time, 100u);
        EXPECT_FALSE(host.input_state().key_held(13));
    });
}

} // namespace
} // namespace dravel
