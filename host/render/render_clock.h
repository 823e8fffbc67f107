// The steady clock the renderer reads (flush pacing, the frame counter, timing windows), through
// one function that tests may replace with a clock of their own.
#pragma once

#include <cstdint>

namespace dravel {

using RenderClock = int64_t (*)();

// Nanoseconds of the renderer's clock.
int64_t render_now_ns();
// Replaces the clock (null restores the steady clock); main thread, between renderer calls.
void set_render_clock(RenderClock clock);

} // namespace dravel
