// The cost of the game's waits through the whole emulated call: WaitForSingleObject on an event
// that is already signalled (the common case of the game's worker loops), beside a plain host
// mutex lock and unlock; and the hand-over between two guest threads through two auto-reset events
// (SetEvent wakes the other thread, which answers the same way), beside the same ping-pong between
// two host threads on a mutex and a condition variable, measured in the same run.
#include "bench/bench_support.h"
#include "fixtures/fixture_areas.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/testing/harness.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using dravel::kernel_test::KernelMachine;

using dravel::bench::reference_mutex_lock_unlock;
BENCHMARK(reference_mutex_lock_unlock);

// What translated code does for a call of an import: push the arguments, call through its token.
uint32_t guest_call(X86* cpu, uint32_t token, std::initializer_list<uint32_t> arguments) {
    for (auto it = arguments.end(); it != arguments.begin();)
        dravel::harness::push(cpu, *--it);
    dravel::harness::call(cpu, token, 0x00401000);
    return cpu->eax;
}

void wait_for_signalled_event(benchmark::State& state) {
    KernelMachine machine;
    const uint32_t event = machine.kernel32("CreateEventA", {0, 1, 1, 0});
    const uint32_t wait = machine.loader.resolve("kernel32.dll", "WaitForSingleObject");
    X86* cpu = &machine.control.x86;
    for (auto _ : state)
        benchmark::DoNotOptimize(guest_call(cpu, wait, {event, 0xFFFFFFFF}));
}
BENCHMARK(wait_for_signalled_event);

// One iteration: the turn goes to the other thread and comes back (two hand-overs).
void reference_mutex_hand_over(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable turn;
    int holder = 0;
    bool done = false;
    int64_t turns = 0;
    std::thread partner([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            turn.wait(lock, [&] { return holder == 1 || done; });
            if (done) return;
            turns += 1;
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
    if (turns != state.iterations()) state.SkipWithError("the partner missed turns");
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(reference_mutex_hand_over)->UseRealTime();

// The partner guest thread: waits for its event, counts its turn and sets the main thread's event,
// until the stop word is set.
struct HandOver {
    KernelMachine* machine;
    uint32_t wait_token, set_token;
    uint32_t mine, theirs, stop_word;
    int64_t turns = 0;
};
HandOver* hand_over = nullptr;

void partner(X86* cpu) {
    HandOver& h = *hand_over;
    for (;;) {
        guest_call(cpu, h.wait_token, {h.mine, 0xFFFFFFFF});
        if (h.machine->memory.load32(h.stop_word)) break;
        h.turns += 1;
        guest_call(cpu, h.set_token, {h.theirs});
    }
    cpu->eax = 0;
    dravel::harness::ret(cpu, 4);
}

void set_event_hand_over(benchmark::State& state) {
    KernelMachine machine;
    HandOver h{&machine,
               machine.loader.resolve("kernel32.dll", "WaitForSingleObject"),
               machine.loader.resolve("kernel32.dll", "SetEvent"),
               machine.kernel32("CreateEventA", {0, 0, 0, 0}),
               machine.kernel32("CreateEventA", {0, 0, 0, 0}),
               machine.scratch(4)};
    hand_over = &h;
    const uint32_t start = dravel::fixtures::fixture_area(dravel::fixtures::FixtureArea::threads) + 0xF00;
    machine.control.entry(start, partner, dravel::entry_call | dravel::entry_jump, "bench");
    const uint32_t thread = machine.kernel32("CreateThread", {0, 0, start, 0, 0, 0});
    X86* cpu = &machine.control.x86;
    for (auto _ : state) {
        guest_call(cpu, h.set_token, {h.mine});
        guest_call(cpu, h.wait_token, {h.theirs, 0xFFFFFFFF});
    }
    machine.memory.store32(h.stop_word, 1);
    machine.kernel32("SetEvent", {h.mine});
    machine.kernel32("WaitForSingleObject", {thread, 0xFFFFFFFF});
    if (h.turns != state.iterations()) state.SkipWithError("the partner missed turns");
    state.SetItemsProcessed(2 * state.iterations());
    hand_over = nullptr;
}
BENCHMARK(set_event_hand_over)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
