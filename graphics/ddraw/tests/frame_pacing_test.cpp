// Frame pacing on a clock of the test's: the sleep overruns, the yields take time, the game's work
// between frames varies; every wait must end on the fixed grid, within one yield, never before.
#include "graphics/ddraw/frame_pacing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace dravel {
namespace {

constexpr int64_t second = 1'000'000'000;

// ceil(k * 10^9 / rate): the k-th grid point after the start.
int64_t grid(int64_t start, int64_t k, int64_t rate) {
    return start + (k * second + rate - 1) / rate;
}

struct FakeTime {
    int64_t now = 0;
    int64_t yield_step = 20'000; // what one yield costs
    int64_t overrun = 0;         // how long the next sleep oversleeps
    uint64_t sleeps = 0, yields = 0;
    PacingTime time() {
        return {[this] { return now; },
                [this](int64_t until) {
                    ++sleeps;
                    if (until > now) now = until;
                    now += overrun;
                },
                [this] {
                    ++yields;
                    now += yield_step;
                }};
    }
};

TEST(FramePacing, DeadlinesLieOnTheGridAfterNow) {
    const PacingClock clock{1'000, 60};
    EXPECT_EQ(pacing_deadline(clock, 1'000), grid(1'000, 1, 60));
    // Exactly on a grid point: the next one, a whole period on.
    EXPECT_EQ(pacing_deadline(clock, grid(1'000, 5, 60)), grid(1'000, 6, 60));
    EXPECT_EQ(pacing_deadline(clock, grid(1'000, 5, 60) - 1), grid(1'000, 5, 60));
    // Five milliseconds past a grid point at 60 Hz: the next one, about 11.7 ms later.
    const int64_t late = grid(1'000, 10, 60) + 5'000'000;
    EXPECT_EQ(pacing_deadline(clock, late) - late, grid(1'000, 11, 60) - late);
    EXPECT_NEAR(double(pacing_deadline(clock, late) - late), 11'666'667.0, 1.0);
    // Far from the start: whole seconds and the rest are counted apart, nothing overflows.
    const int64_t day = 86'400 * second;
    EXPECT_EQ(pacing_deadline(PacingClock{0, 144}, day), grid(0, 86'400LL * 144 + 1, 144));
}

TEST(FramePacing, EveryReturnIsOnItsGridPointWithinOneYield) {
    std::mt19937 random(7);
    for (uint32_t rate : {30u, 60u, 75u, 120u, 144u, 165u, 240u}) {
        SCOPED_TRACE(rate);
        FakeTime fake;
        fake.now = 123'456'789;
        const PacingClock clock{fake.now, rate};
        const PacingTime time = fake.time();
        const int64_t period = second / rate;
        std::uniform_int_distribution<int64_t> work(period / 20, 3 * period);
        std::uniform_int_distribution<int64_t> overrun(0, 900'000);
        uint64_t wrong = 0;
        for (int frame = 0; frame < 100'000; ++frame) {
            // Work of 5 % to 300 % of the period, with a spike now and then.
            fake.now += frame % 997 == 0 ? 10 * period : work(random);
            fake.overrun = overrun(random);
            const int64_t called = fake.now;
            const int64_t expected = pacing_deadline(clock, called);
            const int64_t returned = pace(clock, time);
            // The expected point is a grid point, the first after the call.
            const int64_t k = ((expected - clock.start) * int64_t(rate)) / second;
            const bool on_grid =
                grid(clock.start, k, rate) == expected || grid(clock.start, k + 1, rate) == expected;
            if (!on_grid || returned < expected || returned >= expected + fake.yield_step ||
                expected - called > period + 1 || expected <= called)
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        // No drift: after 100 000 frames the grid is still the start's.
        EXPECT_EQ(pacing_deadline(clock, grid(clock.start, 5'000'000, rate)),
                  grid(clock.start, 5'000'001, rate));
    }
}

TEST(FramePacing, SleepsToAMillisecondBeforeTheDeadlineThenYields) {
    FakeTime fake;
    const PacingClock clock{0, 60};
    fake.now = 1;
    pace(clock, fake.time());
    EXPECT_EQ(fake.sleeps, 1u);
    // From a millisecond before the deadline to it, in yields of 20 us.
    EXPECT_EQ(fake.yields, 50u);
    // Less than a millisecond before the deadline: no sleep at all.
    fake.sleeps = fake.yields = 0;
    fake.now = grid(0, 2, 60) - 500'000;
    EXPECT_EQ(pace(clock, fake.time()), grid(0, 2, 60));
    EXPECT_EQ(fake.sleeps, 0u);
    EXPECT_EQ(fake.yields, 25u);
}

TEST(FramePacing, ACapChangeContinuesOnTheNewRatesGrid) {
    FakeTime fake;
    fake.yield_step = 1;
    PacingClock clock{0, 60};
    fake.now = 3 * second + 1;
    EXPECT_EQ(pace(clock, fake.time()), grid(0, 3 * 60 + 1, 60));
    clock.rate = 144;
    const int64_t returned = pace(clock, fake.time());
    EXPECT_EQ(returned, pacing_deadline(clock, grid(0, 3 * 60 + 1, 60)));
    EXPECT_EQ(returned, grid(0, 3 * 144 + 3, 144));
}

TEST(FramePacing, TheSteadyClockWaitsUntilTheDeadline) {
    const PacingTime time = steady_pacing_time();
    const PacingClock clock{time.now(), 240};
    for (int i = 0; i < 3; ++i) {
        const int64_t deadline = pacing_deadline(clock, time.now());
        EXPECT_GE(pace(clock, time), deadline);
    }
}

} // namespace
} // namespace dravel
