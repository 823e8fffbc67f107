// The cost of the run lock: an uncontended acquire and release and a yield with nobody waiting
// (what every recomp_yield pays) beside a plain std::mutex lock/unlock; and the hand-over between
// two guest threads that both yield, beside a mutex-and-condition-variable ping-pong between two
// threads measured in the same run. A hand-over counts only when the other thread really takes
// its turn: both report how many turns the partner got per hand-back (1 when they alternate) and
// the median, 99th percentile and largest time from giving the turn up to the other thread
// having it.
#include "bench/bench_support.h"
#include "runtime/threads/scheduler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using dravel::Scheduler;
using Clock = std::chrono::steady_clock;

using dravel::bench::reference_mutex_lock_unlock;
BENCHMARK(reference_mutex_lock_unlock);

void scheduler_acquire_release(benchmark::State& state) {
    Scheduler scheduler;
    for (auto _ : state) {
        scheduler.acquire();
        scheduler.release();
    }
}
BENCHMARK(scheduler_acquire_release);

void scheduler_yield_alone(benchmark::State& state) {
    Scheduler scheduler;
    scheduler.acquire();
    for (auto _ : state)
        scheduler.yield();
    scheduler.release();
}
BENCHMARK(scheduler_yield_alone);

// The times from one thread giving its turn up to the other having it, in nanoseconds, and the
// turns the partner took; written only by the thread whose turn it is.
struct Turns {
    Clock::time_point given_up;
    std::vector<double> latencies;
    uint64_t partner_turns = 0;
    uint64_t main_turns = 0;

    void arrived() {
        latencies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - given_up).count());
    }
    void report(benchmark::State& state) {
        state.counters["partner_turns_per_yield"] = double(partner_turns) / double(state.iterations());
        if (latencies.empty()) return;
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double fraction) { return latencies[size_t(fraction * double(latencies.size() - 1))]; };
        state.counters["median_us"] = at(0.5) / 1000;
        state.counters["p99_us"] = at(0.99) / 1000;
        state.counters["max_us"] = latencies.back() / 1000;
    }
};

// One iteration: the turn goes to the other thread, which takes it and gives it back.
void reference_condvar_ping_pong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable turn;
    int holder = 0;
    bool done = false;
    Turns turns;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [&] { return holder == 1 || done; });
            if (done) return;
            turns.arrived();
            turns.partner_turns += 1;
            turns.given_up = Clock::now();
            holder = 0;
            lock.unlock();
            turn.notify_one();
            lock.lock();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        turns.given_up = Clock::now();
        holder = 1;
        lock.unlock();
        turn.notify_one();
        lock.lock();
        turn.wait(lock, [&] { return holder == 0; });
        turns.arrived();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    turn.notify_one();
    partner.join();
    turns.report(state);
}
BENCHMARK(reference_condvar_ping_pong)->UseRealTime();

// One iteration: the main thread's yield hands the run lock to the partner, which takes its turn
// and yields it back. Both only ever yield, as two guest threads running recomp_yield do.
void scheduler_hand_over(benchmark::State& state) {
    Scheduler scheduler;
    std::atomic<bool> done{false};
    std::atomic<bool> partner_queued{false};
    Turns turns;
    scheduler.acquire();
    std::thread partner([&] {
        partner_queued = true;
        scheduler.acquire();
        turns.arrived();
        turns.partner_turns += 1;
        uint64_t main_turns = turns.main_turns;
        while (!done.load(std::memory_order_relaxed)) {
            turns.given_up = Clock::now();
            scheduler.yield();
            // A turn only when the main thread had one since: a yield that kept the lock is none.
            if (turns.main_turns == main_turns) continue;
            turns.arrived();
            turns.partner_turns += 1;
            main_turns = turns.main_turns;
        }
        scheduler.release();
    });
    // Measured only once the partner waits for its first turn.
    while (!partner_queued || scheduler.queued() == 0)
        std::this_thread::yield();
    for (auto _ : state) {
        turns.main_turns += 1;
        const uint64_t partner_turns = turns.partner_turns;
        turns.given_up = Clock::now();
        scheduler.yield();
        // A yield that kept the lock handed nothing over.
        if (turns.partner_turns != partner_turns) turns.arrived();
    }
    done = true;
    // The partner sees done at its next turn and leaves with the lock.
    scheduler.release();
    partner.join();
    turns.report(state);
}
BENCHMARK(scheduler_hand_over)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
