// The message queue over a running window host: host input (the controller's injected input, which
// the host queues at once, and SDL events pushed on the main thread) turned into messages, the
// message loop's handlers, and GetMessageA's sleep without the run lock.
#include "host/testing/host_harness.h"
#include "host/testing/sdl_events.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "user/testing/user_harness.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using testing::window_event;
using testing::with_host;
using user_test::UserMachine;
using Message = Menu::Message;

constexpr uint32_t vk_f12 = 0x7B;

SDL_Event f12(uint32_t window, bool down) {
    return testing::key(window, down, SDLK_F12, SDL_SCANCODE_F12);
}

class MessageQueue : public ::testing::Test {
  protected:
    // Runs the body on the guest side with one hidden popup window, whose procedure passes
    // everything on to DefWindowProcA.
    void run(const std::function<void(UserMachine&, uint32_t)>& body) {
        with_host(host, [&] {
            UserMachine machine(&host);
            machine.register_class("queue", 0, 8);
            const uint32_t hwnd = machine.create_window("queue", 0, 0, 640, 480, ws_popup);
            ASSERT_NE(hwnd, 0u);
            msg = machine.scratch(28);
            body(machine, hwnd);
        });
    }

    // Every message PeekMessageA removes now.
    std::vector<Message> peek_all(UserMachine& m) {
        std::vector<Message> taken;
        while (m.user32("PeekMessageA", {msg, 0, 0, 0, 1})) {
            Message message;
            m.memory.read(msg, &message, sizeof message);
            taken.push_back(message);
        }
        return taken;
    }

    // Pushes the SDL events on the main thread, then F12 down and up, and takes every message they
    // made; the F12 messages are left out.
    std::vector<Message> feed(UserMachine& m, uint32_t hwnd, const std::vector<SDL_Event>& events) {
        const uint32_t window = m.menu.native_window(hwnd);
        host.submit([&] {
            for (SDL_Event event : events)
                SDL_PushEvent(&event);
            SDL_Event down = f12(window, true), up = f12(window, false);
            SDL_PushEvent(&down);
            SDL_PushEvent(&up);
        });
        // Every event before the release is on the queue once GetMessageA has found the release.
        EXPECT_EQ(m.user32("GetMessageA", {msg, 0, wm::keyup, wm::keyup}), 1u);
        EXPECT_EQ(m.memory.load32(msg + 8), vk_f12);
        std::vector<Message> taken;
        for (const Message& message : peek_all(m))
            if (message.wparam != vk_f12 || message.message != wm::keydown) taken.push_back(message);
        return taken;
    }

    static std::vector<uint32_t> numbers(const std::vector<Message>& messages) {
        std::vector<uint32_t> result;
        for (const Message& m : messages)
            result.push_back(m.message);
        return result;
    }

    WindowHost host;
    uint32_t msg = 0;
};

TEST_F(MessageQueue, InjectedInputBecomesMessages) {
    run([&](UserMachine& m, uint32_t hwnd) {
        // A burst of moves leaves one WM_MOUSEMOVE where the first was, with the latest position.
        host.pad_pointer(1, 1);
        host.pad_key(0x70, true);
        host.pad_pointer(5, 6);
        host.pad_button(1, true);
        host.pad_button(1, false);
        host.pad_button(3, true);
        host.pad_wheel(-2);
        host.pad_key(0x70, false);
        host.pad_key(0x12, true);
        host.pad_key(0x12, false);
        const std::vector<Message> got = peek_all(m);
        ASSERT_EQ(numbers(got), (std::vector<uint32_t>{wm::mousemove, wm::keydown, wm::lbuttondown,
                                                       wm::lbuttonup, wm::rbuttondown, wm::mousewheel,
                                                       wm::keyup, wm::syskeydown, wm::syskeyup}));
        for (const Message& message : got)
            EXPECT_EQ(message.hwnd, hwnd);
        EXPECT_EQ(got[0].lparam, (6u << 16) | 5u);
        EXPECT_EQ(got[0].x, 5);
        EXPECT_EQ(got[1].wparam, 0x70u);
        EXPECT_EQ(got[1].lparam, 1u);
        EXPECT_EQ(got[2].wparam, 1u) << "MK_LBUTTON";
        EXPECT_EQ(got[3].wparam, 0u);
        EXPECT_EQ(got[4].wparam, 2u) << "MK_RBUTTON";
        EXPECT_EQ(got[5].wparam, uint32_t(-240) << 16);
        EXPECT_EQ(got[5].lparam, (6u << 16) | 5u) << "the wheel at the mouse's place";
        EXPECT_EQ(got[6].lparam, 0xC0000001u);
        EXPECT_EQ(got[7].wparam, 0x12u);
        EXPECT_EQ(m.user32("GetAsyncKeyState", {2}), 0x8000u);
        EXPECT_EQ(m.user32("GetAsyncKeyState", {1}), 0u);
        EXPECT_EQ(m.user32("GetAsyncKeyState", {300}), 0u);
        const uint32_t state = m.scratch(256);
        EXPECT_EQ(m.user32("GetKeyboardState", {state}), 1u);
        EXPECT_EQ(m.memory.load32(state), 0x00800000u) << "byte 2: the right button";
    });
}

TEST_F(MessageQueue, TheInsetMapsEveryMouseMessage) {
    run([&](UserMachine& m, uint32_t) {
        m.menu.inset_on = true;
        m.menu.inset = InsetView{448, 0, 1024, 768, false, 0, 1024, 768};
        const std::pair<int32_t, int32_t> places[] = {{100, 0}, {1600, 0}, {960, 0}};
        std::vector<int32_t> mapped;
        for (auto [x, y] : places) {
            host.pad_pointer(x, y);
            const std::vector<Message> got = peek_all(m);
            ASSERT_EQ(got.size(), 1u);
            mapped.push_back(int32_t(got[0].lparam & 0xFFFF));
        }
        EXPECT_EQ(mapped, (std::vector<int32_t>{0, 1023, 512}));
        // Focus lost with buttons held: each is released at the mapped place, as every other mouse
        // message is, then the window is deactivated and loses the focus.
        host.pad_button(1, true);
        host.pad_button(2, true);
        peek_all(m);
        const std::vector<Message> lost =
            feed(m, m.menu.windows.begin()->first,
                 {window_event(m.menu.native_window(0), SDL_WINDOWEVENT_FOCUS_LOST)});
        ASSERT_EQ(numbers(lost),
                  (std::vector<uint32_t>{wm::lbuttonup, wm::mbuttonup, wm::activate, wm::killfocus}));
        EXPECT_EQ(lost[0].lparam, 512u);
        EXPECT_EQ(lost[1].lparam, 512u);
        EXPECT_EQ(lost[2].wparam, 0u);
        // SetCursorPos maps back into the window, and the move it queues maps to the place asked for.
        EXPECT_EQ(m.user32("SetCursorPos", {300, 200}), 1u);
        const std::vector<Message> moved = peek_all(m);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(moved[0].lparam, (200u << 16) | 300u);
        const uint32_t point = m.scratch(8);
        EXPECT_EQ(m.user32("GetCursorPos", {point}), 1u);
        EXPECT_EQ(m.memory.load32(point), 300u);
        EXPECT_EQ(m.memory.load32(point + 4), 200u);
    });
}

TEST_F(MessageQueue, SetCursorPosAfterTheUserClosedTheWindowIsNoFault) {
    run([&](UserMachine& m, uint32_t hwnd) {
        m.menu.inset_on = true;
        m.menu.inset = InsetView{448, 0, 1024, 768, false, 0, 1024, 768};
        host.pad_pointer(100, 0);
        peek_all(m);
        ASSERT_EQ(host.input_state().window, m.menu.native_window(hwnd));
        // A close as the window procedure takes it: the window goes, the pointer's window with it.
        EXPECT_EQ(m.user32("DestroyWindow", {hwnd}), 1u);
        EXPECT_EQ(m.user32("SetCursorPos", {300, 200}), 1u);
    });
}

TEST_F(MessageQueue, WindowEventsAndTextFromTheHost) {
    run([&](UserMachine& m, uint32_t hwnd) {
        const uint32_t window = m.menu.native_window(hwnd);
        m.menu.windows.at(hwnd).needs_paint = false;
        const std::vector<Message> got = feed(
            m, hwnd,
            {window_event(window, SDL_WINDOWEVENT_EXPOSED), window_event(window, SDL_WINDOWEVENT_EXPOSED),
             testing::text(window, "\xC3\xA9\xE2\x82\xAC"), testing::text(window, "\xE4\xB8\x80"),
             window_event(window, SDL_WINDOWEVENT_FOCUS_GAINED),
             window_event(window, SDL_WINDOWEVENT_CLOSE)});
        ASSERT_EQ(numbers(got), (std::vector<uint32_t>{wm::paint, wm::char_, wm::char_, wm::activate,
                                                       wm::setfocus, wm::close}));
        EXPECT_TRUE(m.menu.windows.at(hwnd).needs_paint);
        EXPECT_EQ(got[1].wparam, 0xE9u);
        EXPECT_EQ(got[2].wparam, 0x80u) << "the euro sign's Windows-1252 byte";
        EXPECT_EQ(got[3].wparam, 1u);
    });
}

TEST_F(MessageQueue, TheLoopsHandlers) {
    run([&](UserMachine& m, uint32_t hwnd) {
        // A quit: GetMessageA returns 0 with its code, once; a window filter never sees it.
        m.call("user32.dll", "PostQuitMessage", {5});
        EXPECT_EQ(m.user32("PeekMessageA", {msg, hwnd, 0, 0, 1}), 0u);
        EXPECT_EQ(m.user32("GetQueueStatus", {0xFF}), 0x00080008u);
        EXPECT_EQ(m.user32("GetMessageA", {msg, 0, 0, 0}), 0u);
        EXPECT_EQ(m.memory.load32(msg + 4), wm::quit);
        EXPECT_EQ(m.memory.load32(msg + 8), 5u);
        EXPECT_EQ(m.user32("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);
        // Bad windows.
        EXPECT_EQ(m.user32("PeekMessageA", {msg, 0xE1000050, 0, 0, 1}), 0u);
        EXPECT_EQ(m.last_error(), 1400u);
        EXPECT_EQ(m.user32("GetMessageA", {msg, 0xE1000050, 0, 0}), 0xFFFFFFFFu);
        EXPECT_EQ(m.last_error(), 1400u);
        EXPECT_EQ(call_fault([&] {
                      m.user32("PostMessageA", {0, 0x400, 0, 0});
                  }),
                  "unqualified PostMessage target");
        // A message of another thread's window is neither returned nor dropped.
        m.menu.windows.at(hwnd).owner_thread += 1;
        EXPECT_EQ(m.user32("PostMessageA", {hwnd, 0x400, 1, 2}), 1u);
        EXPECT_EQ(m.user32("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);
        EXPECT_EQ(m.menu.messages.size(), 1u);
        EXPECT_EQ(call_fault([&] {
                      m.user32("SendMessageA", {hwnd, 0x400, 0, 0});
                  }),
                  "unqualified cross-thread SendMessage");
        m.menu.windows.at(hwnd).owner_thread -= 1;
        EXPECT_EQ(m.user32("GetQueueStatus", {0xFF}), 0x00080008u);
        EXPECT_EQ(m.user32("PeekMessageA", {msg, 0, 0x401, 0x500, 1}), 0u) << "outside the range";
        EXPECT_EQ(m.user32("PeekMessageA", {msg, 0, 0x400, 0x400, 1}), 1u);
        EXPECT_EQ(m.memory.load32(msg + 8), 1u);
        // TranslateMessage: a control character goes to the front; a printable one comes as text.
        const uint32_t key = m.scratch(28);
        const uint32_t down[7] = {hwnd, wm::keydown, 0x0D, 0x001C0001, 0, 0, 0};
        m.memory.write(key, down, 28);
        m.user32("PostMessageA", {hwnd, 0x401, 0, 0});
        EXPECT_EQ(m.user32("TranslateMessage", {key}), 1u);
        ASSERT_EQ(m.menu.messages.size(), 2u);
        EXPECT_EQ(m.menu.messages.front().message, wm::char_);
        EXPECT_EQ(m.menu.messages.front().wparam, 13u);
        EXPECT_EQ(m.menu.messages.front().lparam, 0x001C0001u);
        m.memory.store32(key + 8, 'A');
        EXPECT_EQ(m.user32("TranslateMessage", {key}), 1u);
        m.memory.store32(key + 4, wm::syskeydown);
        EXPECT_EQ(m.user32("TranslateMessage", {key}), 0u);
        EXPECT_EQ(m.menu.messages.size(), 2u);
        m.memory.store32(key, 0);
        EXPECT_EQ(call_fault([&] { m.user32("DispatchMessageA", {key}); }),
                  "unqualified thread message dispatch");
        // Window longs.
        EXPECT_EQ(call_fault([&] {
                      m.user32("SetWindowLongA", {hwnd, uint32_t(-16), 0});
                  }),
                  "unqualified window-long mutation -16");
        EXPECT_EQ(m.user32("SetWindowLongA", {hwnd, uint32_t(-21), 7}), 0u);
        EXPECT_EQ(m.user32("SetWindowLongA", {hwnd, uint32_t(-21), 9}), 7u);
        EXPECT_EQ(m.user32("SetWindowLongA", {hwnd, 4, 0x1234}), 0u);
        EXPECT_EQ(m.user32("GetWindowLongA", {hwnd, 4}), 0x1234u);
        EXPECT_EQ(call_fault([&] {
                      m.user32("GetWindowLongA", {hwnd, 2});
                  }),
                  "unqualified window-long index 2");
        EXPECT_EQ(call_fault([&] {
                      m.user32("GetWindowLongA", {hwnd, 8});
                  }),
                  "unqualified window-long index 8");
        EXPECT_EQ(m.user32("GetWindowLongA", {hwnd, uint32_t(-16)}), ws_popup);
        EXPECT_EQ(call_fault([&] {
                      m.user32("GetWindowLongA", {0xE1000050, 0});
                  }),
                  "unqualified window-long target");
        // Destruction drops the window's messages.
        EXPECT_EQ(m.user32("DestroyWindow", {hwnd}), 1u);
        EXPECT_TRUE(m.menu.messages.empty());
    });
}

// GetMessageA gives up the run lock while it sleeps: another guest thread takes it, and its post,
// host input and the end of the host each end the wait.
TEST_F(MessageQueue, GetMessageSleepsWithoutTheRunLock) {
    run([&](UserMachine& m, uint32_t hwnd) {
        Scheduler& scheduler = m.control.shared().scheduler;
        auto other = [&](const std::function<void()>& action) {
            return std::thread([&scheduler, &m, action] {
                scheduler.acquire(); // only once the waiting thread has given the lock up
                action();
                (void)m;
                scheduler.release();
            });
        };
        std::thread poster = other([&] {
            const std::vector<uint64_t> args = {hwnd, 0x405, 3, 4};
            m.menu.call(MenuApi::PostMessageA, GuestArguments(args));
        });
        EXPECT_EQ(m.user32("GetMessageA", {msg, 0, 0, 0}), 1u);
        EXPECT_EQ(m.memory.load32(msg + 4), 0x405u);
        poster.join();

        std::thread typist = other([&] { host.pad_key(0x41, true); });
        EXPECT_EQ(m.user32("GetMessageA", {msg, 0, wm::keydown, wm::keydown}), 1u);
        EXPECT_EQ(m.memory.load32(msg + 8), 0x41u);
        typist.join();
        peek_all(m);
    });
}

// The host's loop fails while the guest waits: the wait ends with HostStopped instead of sleeping on.
TEST_F(MessageQueue, AHostThatStopsMidWaitEndsTheWait) {
    std::string stopped;
    std::thread guest([&] {
        UserMachine m(&host);
        m.register_class("queue");
        const uint32_t hwnd = m.create_window("queue", 0, 0, 64, 64, ws_popup);
        const uint32_t window = m.menu.native_window(hwnd);
        host.set_input_observer([](const HostEvent& event) -> bool {
            if (event.kind == host_event::key_down) throw std::runtime_error("the host fails");
            return false;
        });
        Scheduler& scheduler = m.control.shared().scheduler;
        std::thread breaker([&] {
            scheduler.acquire();
            host.submit([window] {
                SDL_Event down = f12(window, true);
                SDL_PushEvent(&down);
            });
            scheduler.release();
        });
        stopped = testing::thrown<HostStopped>([&] {
            m.menu.call(MenuApi::GetMessageA, GuestArguments({m.scratch(28), 0, 0, 0}));
        });
        breaker.join();
    });
    EXPECT_THROW(host.loop(), std::runtime_error);
    guest.join();
    EXPECT_EQ(stopped, "native window host stopped");
}

} // namespace
} // namespace dravel
