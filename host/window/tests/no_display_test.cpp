// Without a display the host still runs commands; the first one that needs video fails with a
// message that says why, and so does every later one, without a crash or a hang.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace dravel {
namespace {

using testing::thrown;
using testing::with_host;

TEST(NoDisplay, VideoCommandsFailWithAPlainMessage) {
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
        unsetenv(variable);
    WindowHost host;
    ::testing::internal::CaptureStderr();
    std::string first, second;
    int ran = 0;
    with_host(host, [&] {
        host.submit([&] { ++ran; });
        first = thrown<GuestFault>([&] { host.display_size(); });
        second = thrown<GuestFault>([&] { host.create_window("Dravel", 0, 0, 640, 480, false, {}, 0, 0); });
        host.submit([&] { ++ran; });
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first.rfind("SDL video initialization failed: ", 0), 0u) << first;
    EXPECT_NE(first.find("display"), std::string::npos) << first;
    EXPECT_EQ(second, first);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(err.find("SDL_VIDEO driver="), std::string::npos) << err;
}

} // namespace
} // namespace dravel
