// The animation library's models loop over 256 independent models of 40 bones: the original loop
// beside the loop on worker pools of 2, 4 and 6 threads (up to the host's count) in the same run, the
// planning alone, and a frame of two trivial models after the helpers went to sleep, on each pool.
// The threads counter of each row says how many guest CPUs it ran on.
#include "animation/pool/loops.h"
#include "animation/pool/pool.h"
#include "animation/testing/skelda_machine.h"
#include "animation/testing/thread_pools.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dravel;
using namespace dravel::skelda;

std::unique_ptr<test::SkeldaMachine> machine;
std::unique_ptr<test::ThreadPools> pools;
uint32_t big = 0, small = 0, stack_top = 0;

// A manager with count models of bones bones each, none linked.
uint32_t lay_out(uint32_t count, uint32_t bones) {
    test::SkeldaMachine& m = *machine;
    const uint32_t size = 0x100 + 16 * count + count * (128 + model_bone_size * bones);
    const uint32_t base = m.control.heap->allocate(size), head = base + manager_models, nodes = base + 0x100;
    std::mt19937 random(1);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    uint32_t next = nodes + 16 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t model = next, array = next + 128;
        next = array + model_bone_size * bones;
        m.w(model + model_bone_count) = bones;
        m.w(model + model_bones) = array;
        m.memory.host(model + model_bone_flag)[0] = 1;
        for (uint32_t b = 0; b < bones; ++b) {
            const uint32_t bone = array + model_bone_size * b;
            m.f(bone + 0) = value(random);
            m.f(bone + 4) = 0.5f;
            m.f(bone + 8) = 0.25f;
            // A rotation, so that the vectors keep their size frame after frame.
            const float r[9] = {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0.0f, 0.48f, 0.64f, 0.6f};
            for (uint32_t k = 0; k < 9; ++k)
                m.f(bone + 12 + 4 * k) = r[k];
            for (uint32_t k = 0; k < 3; ++k)
                m.f(bone + 48 + 4 * k) = value(random);
        }
        const uint32_t node = nodes + 16 * i;
        m.w(node + node_next) = i + 1 < count ? node + 16 : head;
        m.w(node + node_object) = model;
    }
    m.w(head + node_next) = count ? nodes : head;
    return base;
}

void frame(uint32_t manager, bool original) {
    machine->default_x87();
    g_bypass = original ? 1 : 0;
    pool_call(machine->control, stack_top, models_loop_fn, 0x00C0FFEE, manager, {});
    g_bypass = 0;
}

// threads 0: the original loop.
void models(benchmark::State& state, uint32_t threads) {
    if (threads) pools->use(threads);
    for (auto _ : state)
        frame(big, threads == 0);
    state.counters["threads"] = threads ? threads : 1;
}

// The plan alone, into a phase kept between calls as the replacement keeps its own.
void planning(benchmark::State& state) {
    Phase phase;
    phase.manager = big;
    for (auto _ : state)
        benchmark::DoNotOptimize(plan_models(machine->memory, phase));
}

// Two models of no bones, the helpers asleep on their condition variable since the last frame.
void trivial(benchmark::State& state, uint32_t threads) {
    if (threads) pools->use(threads);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        frame(small, threads == 0);
    }
    state.counters["threads"] = threads ? threads : 1;
}

} // namespace

int main(int argc, char** argv) {
    machine = std::make_unique<test::SkeldaMachine>(FIXTURE_INSTALLATION, FIXTURE_MODULE);
    machine->install(nullptr);
    if (!std::getenv("DRAVEL_SKELDA_THREADS")) ::setenv("DRAVEL_SKELDA_THREADS", "6", 1);
    install_skelda_threads(machine->control);
    if (!g_pool) return 1;
    pools = std::make_unique<test::ThreadPools>(machine->control);
    stack_top = machine->thread.stack_top() - 4096;
    big = lay_out(256, 40);
    small = lay_out(2, 0);
    const uint32_t host = std::max(std::thread::hardware_concurrency(), 1u);
    std::vector<uint32_t> counts;
    for (uint32_t n : {2u, 4u, 6u})
        if (n <= host) counts.push_back(n);
    // Wall time on every row: the pool's rows end when the last CPU is done.
    benchmark::RegisterBenchmark("models/256x40/original", models, 0u)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    for (uint32_t n : counts)
        benchmark::RegisterBenchmark(("models/256x40/pool_" + std::to_string(n)).c_str(), models, n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    benchmark::RegisterBenchmark("models/256x40/planning", planning)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    // A fixed count of frames: each waits 2 ms untimed for the helpers to fall asleep.
    benchmark::RegisterBenchmark("models/two_trivial/original", trivial, 0u)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(300);
    for (uint32_t n : counts)
        benchmark::RegisterBenchmark(("models/two_trivial/pool_woken_" + std::to_string(n)).c_str(), trivial,
                                     n)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Iterations(300);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
