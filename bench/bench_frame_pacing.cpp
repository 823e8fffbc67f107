// Frame pacing as the game meets it: each frame 2 ms of work, a window clear-and-swap, then the wait
// WaitForVerticalBlank makes, at 60 and 144 frames a second; beside it the same frames paced by an
// absolute-deadline clock_nanosleep on the same grid. Counters: mean frame time against the period,
// median and 99th-percentile lateness past the grid point, and early frames (goal: none, the mean
// within 0.05 % of the period, the median under 20 us, the p99 within the reference's + 100 us).
#include "bench/bench_window.h"
#include "graphics/ddraw/frame_pacing.h"
#include "host/render/gl.h"
#include "host/render/renderer.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

namespace {

dravel::WindowHost* host = nullptr;
uint32_t window = 0;
constexpr int frames = 2000;
constexpr int64_t second = 1'000'000'000;

void work_and_swap() {
    const int64_t until = dravel::steady_nanoseconds() + 2'000'000;
    while (dravel::steady_nanoseconds() < until) {
    }
    host->render(window, [](dravel::Renderer&) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(SDL_GL_GetCurrentWindow());
    });
}

void sleep_until(int64_t deadline) {
    const timespec target{time_t(deadline / second), long(deadline % second)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

// Runs the frames with `wait` (given the clock, returning when it returned) and reports the counters.
template <class Wait> void paced(benchmark::State& state, Wait wait) {
    const uint32_t rate = uint32_t(state.range(0));
    for (auto _ : state) {
        const dravel::PacingClock clock{dravel::steady_nanoseconds(), rate};
        std::vector<int64_t> lateness;
        int64_t first = 0, last = 0, early = 0;
        for (int frame = 0; frame < frames; ++frame) {
            work_and_swap();
            const int64_t deadline = dravel::pacing_deadline(clock, dravel::steady_nanoseconds());
            const int64_t returned = wait(clock, deadline);
            early += returned < deadline;
            lateness.push_back(returned - deadline);
            if (frame == 0) first = returned;
            last = returned;
        }
        std::sort(lateness.begin(), lateness.end());
        const double period = double(second) / rate;
        state.counters["mean_frame_vs_period_%"] =
            100.0 * (double(last - first) / (frames - 1) - period) / period;
        state.counters["median_late_us"] = double(lateness[lateness.size() / 2]) / 1000;
        state.counters["p99_late_us"] = double(lateness[lateness.size() * 99 / 100]) / 1000;
        state.counters["early_frames"] = double(early);
    }
}

void wait_for_vertical_blank(benchmark::State& state) {
    const dravel::PacingTime time = dravel::steady_pacing_time();
    paced(state, [&](const dravel::PacingClock& clock, int64_t) { return dravel::pace(clock, time); });
}
BENCHMARK(wait_for_vertical_blank)->Arg(60)->Arg(144)->Iterations(1)->Unit(benchmark::kMillisecond);

void reference_clock_nanosleep(benchmark::State& state) {
    paced(state, [](const dravel::PacingClock&, int64_t deadline) {
        sleep_until(deadline);
        return dravel::steady_nanoseconds();
    });
}
BENCHMARK(reference_clock_nanosleep)->Arg(60)->Arg(144)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    host = &window_host;
    return dravel::bench::run_on_window_host(argc, argv, "bench_frame_pacing", window_host, [] {
        window = host->create_window("bench", 0, 0, 640, 480, true, {}, 0, 0);
    });
}
