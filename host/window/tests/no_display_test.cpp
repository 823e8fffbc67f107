// Without a display the host still runs commands; the first one that needs video fails with a
// message that says why, and so does every later one, without a crash or a hang. It is a failure of
// the machine's set-up, not a guest fault, so it is not a GuestFault (which would carry a register dump
// out of the game's call).
#include "fixtures/test_support.h"
#include "host/testing/host_harness.h"
#include "host/window/display_reach.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace dravel {
namespace {

using testing::with_host;

struct BlindCase {
    const char* label;
    std::optional<std::string> display;
    std::optional<std::string> wayland_display;
    std::string message; // the whole message; "%X" stands for the cause of a failed X connection
};

// Which of the two a missing X server gives depends on libxcb's order of tries (a socket in the
// abstract namespace, then the file /tmp/.X11-unix/X<number>).
bool is_message(const std::string& given, const std::string& expected) {
    for (const char* cause : {"Connection refused", "No such file or directory"}) {
        std::string text = expected;
        if (const size_t at = text.find("%X"); at != std::string::npos) text.replace(at, 2, cause);
        if (given == text) return true;
    }
    return false;
}

TEST(NoDisplay, VideoCommandsFailWithAPlainMessageThatSaysWhy) {
    const fixtures::TemporaryFolder scratch("dravel-no-display");
    const std::string missing_socket = (scratch / "wayland-9").string();
    const std::string start =
        "SDL video initialization failed: no display to open windows on (SDL found only "
        "its offscreen driver; ";
    const BlindCase cases[] = {
        {"no display variable at all", std::nullopt, std::nullopt,
         start + "is DISPLAY or WAYLAND_DISPLAY set?)"},
        {"both empty", "", "", start + "is DISPLAY or WAYLAND_DISPLAY set?)"},
        {"an X display with no server", ":987", std::nullopt,
         start + "the X server of DISPLAY=:987 cannot be reached: %X)"},
        {"a Wayland socket that is not there", std::nullopt, missing_socket,
         start + "the Wayland compositor of WAYLAND_DISPLAY=" + missing_socket +
             " cannot be reached: No such file or directory)"},
        {"both named, neither there", ":987", missing_socket,
         start +
             "the X server of DISPLAY=:987 cannot be reached: %X; the Wayland "
             "compositor of WAYLAND_DISPLAY=" +
             missing_socket + " cannot be reached: No such file or directory)"},
    };
    const fixtures::ScopedVariable no_driver("SDL_VIDEODRIVER", nullptr);
    for (const BlindCase& row : cases) {
        SCOPED_TRACE(row.label);
        const fixtures::ScopedVariable display("DISPLAY", row.display);
        const fixtures::ScopedVariable wayland("WAYLAND_DISPLAY", row.wayland_display);
        WindowHost host;
        ::testing::internal::CaptureStderr();
        std::string first, second;
        bool guest_fault = false;
        int ran = 0;
        auto failure = [&](const auto& action) {
            try {
                action();
            } catch (const GuestFault& fault) {
                guest_fault = true;
                return std::string(fault.what());
            } catch (const std::runtime_error& plain) {
                return std::string(plain.what());
            }
            return std::string("no failure");
        };
        with_host(host, [&] {
            host.submit([&] { ++ran; });
            first = failure([&] { host.display_size(); });
            second = failure([&] { host.create_window("Dravel", 0, 0, 640, 480, false, {}, 0, 0); });
            host.submit([&] { ++ran; });
        });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(guest_fault);
        EXPECT_TRUE(is_message(first, row.message)) << first;
        EXPECT_EQ(second, first);
        EXPECT_EQ(ran, 2);
        EXPECT_EQ(err.find("SDL_VIDEO driver="), std::string::npos) << err;
    }
}

// A socket that is there but that nobody listens on any more (a compositor that has gone) is refused,
// and a relative WAYLAND_DISPLAY is looked for under XDG_RUNTIME_DIR, as Wayland's clients look.
TEST(NoDisplay, AWaylandSocketNobodyListensOnIsRefused) {
    const fixtures::TemporaryFolder scratch("dravel-no-display");
    const std::string path = (scratch / "wayland-7").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(listener);
    EXPECT_EQ(unreachable_displays(nullptr, "wayland-7", scratch.path().c_str()),
              "the Wayland compositor of WAYLAND_DISPLAY=wayland-7 cannot be reached: Connection refused");
    EXPECT_EQ(
        unreachable_displays(nullptr, "wayland-7", nullptr),
        "the Wayland compositor of WAYLAND_DISPLAY=wayland-7 cannot be reached: XDG_RUNTIME_DIR is not set");
}

} // namespace
} // namespace dravel
