// The cost of the run lock: an uncontended acquire and release, a yield with nobody waiting (what
// every recomp_yield pays), and the hand-over between two guest threads, beside a plain std::mutex
// lock/unlock and a mutex-and-condition-variable ping-pong between two threads measured in the
// same run.
#include "runtime/threads/scheduler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using dravel::Scheduler;

void reference_mutex_lock_unlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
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

// One iteration: the turn goes to the other thread and comes back (two hand-overs).
void reference_condvar_ping_pong(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable turn;
    int holder = 0;
    bool done = false;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [&] { return holder == 1 || done; });
            if (done) return;
            holder = 0;
            turn.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock lock(mutex);
        holder = 1;
        turn.notify_all();
        turn.wait(lock, [&] { return holder == 0; });
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    turn.notify_all();
    partner.join();
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(reference_condvar_ping_pong)->UseRealTime();

// One iteration: yield hands the run lock to the partner, whose yield hands it back.
void scheduler_hand_over(benchmark::State& state) {
    Scheduler scheduler;
    std::atomic<bool> ran{false}, done{false};
    scheduler.acquire();
    std::thread partner([&] {
        scheduler.acquire();
        ran = true;
        while (!done)
            scheduler.yield();
        scheduler.release();
    });
    // Start measuring only once both threads take turns.
    while (!ran)
        scheduler.yield();
    for (auto _ : state)
        scheduler.yield();
    done = true;
    scheduler.release();
    partner.join();
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(scheduler_hand_over)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
