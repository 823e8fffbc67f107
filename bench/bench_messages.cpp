// The message loop's costs. PeekMessageA on an empty queue, the call the game makes every frame,
// beside an empty handler registered with the same arguments. And the road of one key: an SDL key
// event stamped as the main thread queues it (the input observer) to the window procedure of a guest
// waiting in GetMessageA, beside a bare condition-variable hand-over between two host threads in
// the same run; both report their median and 99th percentile.
#include "bench/bench_window.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/testing/harness.h"
#include "user/testing/user_harness.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using dravel::user_test::UserMachine;
using Clock = std::chrono::steady_clock;

// Points at main's local object; main sets it before the benchmarks run.
dravel::WindowHost* host = nullptr;

// Calls a guest function by its token. Arguments are pushed from last to first, so the first ends
// up at the lowest address, as stdcall expects. The callee must remove them: nothing here does,
// and a function that left them would move the stack further at every iteration.
uint32_t guest_call(X86* cpu, uint32_t token, std::initializer_list<uint32_t> arguments) {
    for (auto it = arguments.end(); it != arguments.begin();)
        dravel::harness::push(cpu, *--it);
    dravel::harness::call(cpu, token, 0x00401000);
    return cpu->eax;
}

void peek_empty_queue(benchmark::State& state) {
    UserMachine machine(host);
    machine.register_class("bench");
    machine.create_window("bench", 0, 0, 64, 64, dravel::ws_popup);
    // Room for a 32-bit MSG: seven fields of four bytes.
    const uint32_t msg = machine.scratch(28);
    const uint32_t peek = machine.loader.resolve("user32.dll", "PeekMessageA");
    X86* cpu = &machine.control.x86;
    for (auto _ : state)
        benchmark::DoNotOptimize(guest_call(cpu, peek, {msg, 0, 0, 0, 1}));
}
BENCHMARK(peek_empty_queue);

void reference_empty_handler(benchmark::State& state) {
    UserMachine machine(host);
    const uint32_t msg = machine.scratch(28);
    // An import nothing else serves, registered with PeekMessageA's shape.
    const uint32_t token = machine.loader.resolve("user32.dll", "MessageBoxA");
    // The five arguments must match the five pushed below, since they decide how much a stdcall
    // return removes. The handler does nothing, which leaves only the cost of the call itself.
    machine.control.host(
        token, dravel::Signature::of(dravel::Convention::stdcall, dravel::ReturnChannel::eax, 5),
        [](dravel::Control&, const std::vector<uint64_t>&) { return dravel::Result{}; },
        "user32.dll!MessageBoxA");
    X86* cpu = &machine.control.x86;
    for (auto _ : state)
        benchmark::DoNotOptimize(guest_call(cpu, token, {msg, 0, 0, 0, 1}));
}
BENCHMARK(reference_empty_handler);

constexpr int samples = 1000;

// Sorts in place and must not get an empty vector. With 1000 samples the median is element 500,
// the upper of the two middle ones, and the 99th percentile is element 990, the tenth largest.
void report(benchmark::State& state, std::vector<double>& microseconds) {
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

// One key at a time goes round: the typist thread enqueues it on the host, the observer stamps it,
// and the guest loop on this thread dispatches it to the procedure, which takes the time and
// raises handled to release the typist.
void key_to_waiting_procedure(benchmark::State& state) {
    UserMachine machine(host);
    std::atomic<int64_t> stamp{0};
    std::atomic<int> handled{0};
    std::vector<double> latencies;
    latencies.reserve(samples);
    machine.procedures[0] = [&](uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
        if (message == dravel::wm::keydown) {
            // The clock is read in microseconds and the stamp is in nanoseconds: 5030 less
            // 5,000,000 / 1000 gives 30.
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count() -
                double(stamp.load()) / 1000.0);
            handled.fetch_add(1);
            return 0u;
        }
        return machine.def_window_proc(hwnd, message, wparam, lparam);
    };
    machine.register_class("bench");
    const uint32_t hwnd = machine.create_window("bench", 0, 0, 64, 64, dravel::ws_popup);
    // The SDL event needs the native window's id, not the guest handle.
    const uint32_t window = machine.menu.native_window(hwnd);
    host->set_input_observer([&](const dravel::HostEvent& event) {
        if (event.kind == dravel::host_event::key_down)
            stamp.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                            .count());
        return false;
    });
    const uint32_t msg = machine.scratch(28);
    for (auto _ : state) {
        latencies.clear();
        handled.store(0);
        std::thread typist([&] {
            for (int i = 0; i < samples; ++i) {
                host->enqueue([window] {
                    SDL_Event event{};
                    event.type = SDL_KEYDOWN;
                    event.key.windowID = window;
                    event.key.state = SDL_PRESSED;
                    event.key.keysym.sym = SDLK_a;
                    event.key.keysym.scancode = SDL_SCANCODE_A;
                    SDL_PushEvent(&event);
                });
                // Waits until key i is handled. There is a single stamp, so a second key on its
                // way would overwrite the first one's time.
                while (handled.load() <= i)
                    std::this_thread::yield();
            }
        });
        // The last key raises handled inside DispatchMessageA, so the loop ends before another
        // GetMessageA could wait for a message that never comes.
        while (handled.load() < samples) {
            machine.user32("GetMessageA", {msg, 0, 0, 0});
            machine.user32("DispatchMessageA", {msg});
        }
        typist.join();
    }
    // The observer refers to the local stamp and the host outlives this function, so it has to be
    // removed before returning.
    host->set_input_observer({});
    report(state, latencies);
}
// One iteration already holds 1000 keys. Real time is used because most of the road is waiting,
// which this thread's processor time would miss.
BENCHMARK(key_to_waiting_procedure)->Iterations(1)->UseRealTime();

// The same exchange with one mutex and one condition variable for both directions. The mutex
// guards the stamp and both counters, so plain integers suffice.
void reference_condition_hand_over(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t stamped = 0;
    int sent = 0, taken = 0;
    std::vector<double> latencies;
    latencies.reserve(samples);
    for (auto _ : state) {
        latencies.clear();
        sent = taken = 0;
        std::thread sender([&] {
            for (int i = 0; i < samples; ++i) {
                {
                    std::lock_guard lock(mutex);
                    stamped =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                            .count();
                    sent = i + 1;
                }
                changed.notify_all();
                std::unique_lock lock(mutex);
                // Holds the next stamp back until this one has been read, as the typist's wait
                // does above.
                changed.wait(lock, [&] { return taken > i; });
            }
        });
        for (int i = 0; i < samples; ++i) {
            std::unique_lock lock(mutex);
            // The counter makes an early notification harmless: if the sender was faster, sent is
            // already above i and the wait returns at once.
            changed.wait(lock, [&] { return sent > i; });
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count() -
                double(stamped) / 1000.0);
            taken = i + 1;
            // Unlocked before notifying, so the woken sender does not run straight into a held
            // mutex.
            lock.unlock();
            changed.notify_all();
        }
        sender.join();
    }
    report(state, latencies);
}
BENCHMARK(reference_condition_hand_over)->Iterations(1)->UseRealTime();

} // namespace

// The host is made here and outlives the whole run, as the benchmarks reach it through the global
// pointer.
int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    host = &window_host;
    return dravel::bench::run_on_window_host(argc, argv, "bench_messages", window_host, [] {});
}
