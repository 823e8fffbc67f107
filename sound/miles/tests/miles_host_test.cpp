// The sound library over the real window host (SDL's dummy audio driver): when the host stops while
// sound plays (the player closed the window), the game's next call that needs the host meets the
// stop, and the library goes with the run's unwinding without a failure of its own.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/errors.h"
#include "sound/miles/miles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace dravel {
namespace {

TEST(MilesHost, AHostThatStopsMidSoundEndsTheRunWithoutTakingTheLibraryDown) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ::testing::internal::CaptureStderr();
    WindowHost host;
    bool stopped_call = false;
    std::vector<std::string> log;
    testing::with_host(host, [&] {
        kernel_test::KernelMachine machine;
        auto miles = std::make_unique<Miles>(
            machine.control, machine.loader, &host, [](const std::string& name) { return name; },
            [&log](const std::string& line) { log.push_back(line); });
        miles->bind();
        ASSERT_EQ(machine.call(miles_dll, "_AIL_startup@0", {}), 1u) << miles->last_error();
        const uint32_t driver = machine.call(miles_dll, "_AIL_open_digital_driver@16", {44100, 16, 2, 1});
        ASSERT_NE(driver, 0u) << miles->last_error();
        const uint32_t sample = machine.call(miles_dll, "_AIL_allocate_sample_handle@4", {driver});
        machine.call(miles_dll, "_AIL_set_sample_loop_count@8", {sample, 0});

        // The host's loop ends; the mixer still queues on the device it had.
        host.finish();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host.running())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        try {
            machine.call(miles_dll, "_AIL_shutdown@0", {});
        } catch (const HostStopped&) {
            stopped_call = true;
        }
        // What the run's unwinding does with it.
        miles.reset();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped_call);
    EXPECT_NE(err.find("SDL_AUDIO_OPEN device="), std::string::npos) << err;
    EXPECT_EQ(err.find("SDL_AUDIO_CLOSE"), std::string::npos) << err;
    EXPECT_EQ(log.size(), 1u);
}

} // namespace
} // namespace dravel
