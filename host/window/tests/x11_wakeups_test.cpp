// The handler the host puts in place as SDL's video starts: a message to a window that is gone no
// longer ends the process (SDL's wake-up of the loop's wait meets such a window when another thread
// wakes the loop as the main thread destroys it), while the host runs and after SDL has closed its
// connections, and every other error still reaches the handler that was there before. The server's
// own answers are the oracle. A program of its own: the test puts a handler of its own in place first.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) would rewrite the words of its headers.
#include <X11/Xlib.h>
#include <X11/Xproto.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

// The errors that reached the handler in place before the host's video: request codes.
std::vector<int> passed_on;

int record(Display*, XErrorEvent* error) {
    passed_on.push_back(error->request_code);
    return 0;
}

// On a connection of the test's own: a message to a window that is gone, then a map of it. Only the
// map's error is passed on.
void send_and_map_a_gone_window(const char* when) {
    SCOPED_TRACE(when);
    passed_on.clear();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const Window gone = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(display, gone);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = gone;
    message.xclient.message_type = XInternAtom(display, "_SDL_WAKEUP", False);
    message.xclient.format = 8;
    XSendEvent(display, gone, False, NoEventMask, &message);
    XSync(display, False);
    EXPECT_EQ(passed_on, std::vector<int>{}) << "the message to the gone window was passed on";
    XMapWindow(display, gone);
    XSync(display, False);
    EXPECT_EQ(passed_on, std::vector<int>{X_MapWindow});
    XCloseDisplay(display);
}

TEST(X11Wakeups, AMessageToAWindowThatIsGoneLeavesTheProcessRunning) {
    XSetErrorHandler(record);
    std::string driver;
    {
        WindowHost host;
        testing::with_host(host, [&] {
            host.create_window("wake", 0, 0, 64, 64, false, {}, 0, 0);
            host.submit([&] { driver = SDL_GetCurrentVideoDriver(); });
            if (driver == "x11") send_and_map_a_gone_window("while the host runs");
        });
    }
    if (driver != "x11") GTEST_SKIP() << "SDL draws through " << driver << ", not X11";
    send_and_map_a_gone_window("after the host's video has ended");
}

} // namespace
} // namespace dravel
