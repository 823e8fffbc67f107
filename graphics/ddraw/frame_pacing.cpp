/*
 * Turns a clock's start and rate into the next point of its frame grid and waits there through the
 * time functions passed in, which lets a simulated clock stand in for the host's.
 */
#include "graphics/ddraw/frame_pacing.h"

#include <cerrno>
#include <ctime>
#include <sched.h>

namespace dravel {

namespace {

constexpr int64_t second = 1'000'000'000;
constexpr int64_t early_wake = 1'000'000; // the sleep ends a millisecond before the deadline

} // namespace

PacingTime steady_pacing_time() {
    return PacingTime{
        steady_nanoseconds,
        [](int64_t until) {
            const timespec target{time_t(until / second), long(until % second)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
            }
        },
        [] { sched_yield(); },
    };
}

int64_t pacing_deadline(const PacingClock& clock, int64_t now) {
    const int64_t rate = clock.rate ? clock.rate : 60;
    const int64_t elapsed = now > clock.start ? now - clock.start : 0;
    // Whole periods passed since the start, plus one.
    const int64_t n = (elapsed / second) * rate + ((elapsed % second) * rate) / second + 1;
    // Rounding up keeps the deadline later than now: at rate 60 from start 0, now = 0 gives
    // 16'666'667, and now = 16'666'667 gives n = 2 and 33'333'334.
    return clock.start + (n / rate) * second + ((n % rate) * second + rate - 1) / rate;
}

int64_t pace(const PacingClock& clock, const PacingTime& time) {
    int64_t now = time.now();
    const int64_t deadline = pacing_deadline(clock, now);
    if (deadline - now - early_wake > 0) time.sleep_until(deadline - early_wake);
    while ((now = time.now()) < deadline)
        time.yield();
    return now;
}

} // namespace dravel
