// Frame pacing: WaitForVerticalBlank returns on a fixed grid of frame periods counted from the
// clock's start, so a late frame skips to the next grid point and the phase never drifts. The wait
// sleeps to a millisecond before the deadline, then yields the processor until it is reached.
#pragma once

#include "platform/steady_clock.h"

#include <cstdint>
#include <functional>

namespace dravel {

struct PacingClock {
    int64_t start = 0;  // steady-clock nanoseconds
    uint32_t rate = 60; // frames per second
};

// What pacing asks of time: the steady clock in nanoseconds, a sleep until a time on it, a yield.
struct PacingTime {
    std::function<int64_t()> now;
    std::function<void(int64_t)> sleep_until;
    std::function<void()> yield;
};

// The steady clock of the host, an absolute sleep on it and sched_yield.
PacingTime steady_pacing_time();

// The first grid point after `now`: start + ceil(k * 10^9 / rate) for the smallest such k.
int64_t pacing_deadline(const PacingClock& clock, int64_t now);

// Waits for the next grid point; returns the clock's time at the return.
int64_t pace(const PacingClock& clock, const PacingTime& time);

} // namespace dravel
