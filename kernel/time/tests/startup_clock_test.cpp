#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "kernel/time/startup_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using kernel_test::KernelMachine;
using kernel_test::KernelOptions;

KernelOptions scaled(uint32_t scale) {
    KernelOptions options;
    options.environment = [scale](StartupEnvironment& environment) { environment.time_scale = scale; };
    return options;
}

TEST(StartupTimeScale, TheCounterRunsFourTimesAsFastFromItsFirstReading) {
    KernelMachine machine(scaled(4));
    // Each reading is bracketed by host readings, so the counter's advance between two readings must
    // lie between four times the inner and four times the outer host interval.
    const uint64_t outer_start = monotonic_nanoseconds();
    const uint64_t first = machine.startup.counter();
    const uint64_t inner_start = monotonic_nanoseconds();
    while (monotonic_nanoseconds() - inner_start < 2000000) {
        // Two milliseconds of host time, observed rather than slept.
    }
    const uint64_t inner_end = monotonic_nanoseconds();
    const uint64_t second = machine.startup.counter();
    const uint64_t outer_end = monotonic_nanoseconds();
    EXPECT_GE(second - first, 4 * (inner_end - inner_start));
    EXPECT_LE(second - first, 4 * (outer_end - outer_start));
}

TEST(StartupTimeScale, ScalesBelowTwoMeanRealTime) {
    for (uint32_t scale : {0u, 1u}) {
        SCOPED_TRACE(scale);
        KernelMachine machine(scaled(scale));
        const uint64_t before = monotonic_nanoseconds();
        const uint64_t reading = machine.startup.counter();
        const uint64_t after = monotonic_nanoseconds();
        EXPECT_LE(before, reading);
        EXPECT_LE(reading, after);
    }
}

// A reading that another thread made before this one began is never ahead of it.
TEST(StartupTimeScale, ReadingsOnTwoThreadsNeverGoBackwards) {
    KernelMachine machine(scaled(4));
    const Startup& startup = machine.startup;
    std::atomic<uint64_t> latest{0};
    std::atomic<int> backwards{0};
    auto reader = [&] {
        uint64_t own = 0;
        for (int i = 0; i < 1000; ++i) {
            const uint64_t seen = latest.load(std::memory_order_acquire);
            const uint64_t now = startup.counter();
            if (now < seen || now < own) backwards.fetch_add(1);
            own = now;
            uint64_t expected = seen;
            while (expected < now &&
                   !latest.compare_exchange_weak(expected, now, std::memory_order_acq_rel)) {
            }
        }
    };
    std::thread first(reader), second(reader);
    first.join();
    second.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(latest.load(), 0u);
}

} // namespace
} // namespace dravel
