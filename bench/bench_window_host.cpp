// The window host's two costs that the game's threads feel: the round trip of an empty submission
// from a guest thread (goal: under 50 microseconds), beside a bare hand-over of a function to
// another thread and back through a mutex, a condition variable and a promise; and the upload of a
// 1024 x 768 32-bit surface (goal: at least 1 GB/s), beside a plain memory copy of the same bytes.
// As in the program, the main thread runs the host's loop and the benchmarks run on a guest thread.
#include "bench/host_bench_main.h"
#include "host/render/renderer.h"
#include "host/window/window_host.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

dravel::WindowHost* host = nullptr;
uint32_t window = 0;

constexpr uint32_t picture_width = 1024, picture_height = 768;
constexpr uint32_t surface_id = 1;

// One turn: the function goes to the partner thread, which runs it and fulfils the promise.
void reference_hand_over_round_trip(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable ready;
    std::function<void()> pending;
    bool done = false;
    int64_t turns = 0;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [&] { return pending || done; });
            if (done) return;
            std::function<void()> work = std::move(pending);
            pending = nullptr;
            lock.unlock();
            work();
            lock.lock();
        }
    });
    for (auto _ : state) {
        auto promise = std::make_shared<std::promise<void>>();
        std::future<void> finished = promise->get_future();
        {
            std::lock_guard lock(mutex);
            pending = [promise, &turns] {
                ++turns;
                promise->set_value();
            };
        }
        ready.notify_one();
        finished.get();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    ready.notify_one();
    partner.join();
    state.counters["turns"] = double(turns);
}
BENCHMARK(reference_hand_over_round_trip)->UseRealTime();

void submit_round_trip(benchmark::State& state) {
    int64_t turns = 0;
    for (auto _ : state)
        host->submit([&turns] { ++turns; });
    state.counters["turns"] = double(turns);
}
BENCHMARK(submit_round_trip)->UseRealTime();

void reference_memory_copy(benchmark::State& state) {
    const std::vector<uint8_t> source(size_t(picture_width) * picture_height * 4, 0x5A);
    std::vector<uint8_t> target(source.size());
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(reference_memory_copy)->UseRealTime();

void surface_upload(benchmark::State& state) {
    std::vector<uint8_t> picture(size_t(picture_width) * picture_height * 4);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 13);
    // GL has taken the caller's bytes when the upload returns; this is what a guest thread waits for.
    for (auto _ : state)
        host->render(window,
                     [&](dravel::Renderer& renderer) { renderer.upload(surface_id, picture, 0, 0, 0, 0); });
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(picture.size()));
}
BENCHMARK(surface_upload)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    host = &window_host;
    return dravel::bench::run_beside_host(argc, argv, window_host, "bench_window_host", [] {
        window = host->create_window("bench", 0, 0, 320, 240, false, {}, 0, 0);
        host->render(window, [](dravel::Renderer& renderer) {
            renderer.create_surface(surface_id, picture_width, picture_height, dravel::RenderFormat::colour,
                                    1);
        });
    });
}
