// GPU skinning on the guest thread: 200 taken deformations of 2000-vertex meshes (the hook writes a
// sparse subset) beside the same deformations done on the processor, and the accepted draws of
// those buffers, whose heap allocations are counted.
#include "bench/bench_allocations.h"
#include "graphics/skin/gpu_skin.h"
#include "graphics/skin/skin_exchange.h"
#include "runtime/memory/memory.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

using namespace dravel;

constexpr uint32_t meshes = 200, n = 2000, bones = 32, base = 0x10000000;
// Meshes lie two strides (0x20000) apart. 2000 positions of 12 bytes end at 0x5EC0, below
// strided_at; more than 2709 vertices would run into it.
constexpr uint32_t stride_of_mesh = 0x10000, binding_at = 0, positions_at = 0x100, strided_at = 0x8000;

// This and rows stay zero until guest() fills them, so each benchmark calls guest() first.
std::vector<float> mesh_template(size_t(template_floats) * n);
std::vector<float> rows(size_t(bones) * 12);

// Every mesh gets the same vertices, whichever is asked for. The count must not exceed n, or the
// copy reads past the template.
bool bench_template(uint32_t, uint32_t count, float* out) {
    std::memcpy(out, mesh_template.data(), sizeof(float) * template_floats * count);
    return true;
}

// Built on the first call and shared by all three benchmarks afterwards, so the setup falls
// outside their timed loops.
Memory& guest() {
    static auto memory = [] {
        auto m = std::make_unique<Memory>(0);
        m->reserve(base, meshes * stride_of_mesh * 2, "bench");
        m->commit(base, meshes * stride_of_mesh * 2, page_read | page_write, "bench");
        for (uint32_t v = 0; v < n; ++v) {
            float* t = &mesh_template[size_t(template_floats) * v];
            t[0] = std::cos(0.01f * v), t[1] = std::sin(0.01f * v), t[2] = 0.001f * v;
            t[3] = 0, t[4] = 0, t[5] = 1;
            // Four different bones for each vertex, all below 32, so the rows are never overrun:
            // vertex 30 gets 30, 5, 12 and 19.
            for (int i = 0; i < 4; ++i)
                t[6 + i] = float((v + 7 * i) % bones);
            // The weights add up to 1.
            t[10] = 0.4f, t[11] = 0.3f, t[12] = 0.2f, t[13] = 0.1f;
        }
        for (uint32_t b = 0; b < bones; ++b) {
            // Three rows of four: the identity, with a shift along x in the fourth column, 0.31
            // for bone 31.
            const float r[12] = {1, 0, 0, 0.01f * b, 0, 1, 0, 0, 0, 0, 1, 0};
            std::memcpy(&rows[12 * b], r, sizeof r);
        }
        for (uint32_t k = 0; k < meshes; ++k) {
            const uint32_t mesh = base + 2 * k * stride_of_mesh;
            m->store32(mesh + binding_at + 12, bones);
            m->store32(mesh + binding_at + 28, k);
            // The address of the positions and their stride of 12 bytes, which the draw is given
            // through strided_at.
            const uint32_t words[4] = {mesh + positions_at, 12, 0, 0};
            m->write(mesh + strided_at, words, sizeof words);
        }
        return m;
    }();
    return *memory;
}

// The deformations on the processor, written into guest memory as the deform native does.
void BM_processor_deformations(benchmark::State& state) {
    Memory& memory = guest();
    for (auto _ : state)
        for (uint32_t k = 0; k < meshes; ++k) {
            const uint32_t positions = base + 2 * k * stride_of_mesh + positions_at;
            for (uint32_t v = 0; v < n; ++v) {
                float p[3], q[3];
                // Both p and q are computed, but only p is written to the guest.
                GpuSkin::skin_vertex(&mesh_template[size_t(template_floats) * v], rows.data(), p, q);
                std::memcpy(memory.base() + positions + 12 * v, p, 12);
            }
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * meshes);
}

// The same deformations taken by the GPU skinning: asked, then reported with the bones.
void BM_taken_deformations(benchmark::State& state) {
    Memory& memory = guest();
    skelda_skin_template_fn = bench_template;
    // Not named again here: the loop works through the global skelda_skin_take and
    // skelda_skin_hook. The template function is set before it and cleared only after the last
    // deformation.
    GpuSkin skin(memory);
    for (auto _ : state)
        for (uint32_t k = 0; k < meshes; ++k) {
            const uint32_t mesh = base + 2 * k * stride_of_mesh;
            // The answer has to be passed on to the hook, so the question comes first.
            const bool taken = skelda_skin_take(mesh + binding_at, n);
            skelda_skin_hook(mesh + binding_at, mesh + positions_at, 0, n, 0, rows.data(), bones, taken);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * meshes);
    skelda_skin_template_fn = nullptr;
}

// Accepted draws of the taken buffers, each after its deformation; allocations counted per draw
// once the renderer meshes exist.
void BM_accepted_draws(benchmark::State& state) {
    Memory& memory = guest();
    skelda_skin_template_fn = bench_template;
    GpuSkin skin(memory);
    // Kept outside the round, so that storage they have grown can serve the next draw; out is
    // reset before each one.
    GpuSkin::Draw out;
    DecodedVertices decoded;
    auto round = [&] {
        for (uint32_t k = 0; k < meshes; ++k) {
            const uint32_t mesh = base + 2 * k * stride_of_mesh;
            // The take call is an argument, so it finishes before the hook's body starts, the same
            // order as in BM_taken_deformations.
            skelda_skin_hook(mesh + binding_at, mesh + positions_at, 0, n, 0, rows.data(), bones,
                             skelda_skin_take(mesh + binding_at, n));
            out.reset();
            benchmark::DoNotOptimize(skin.draw(memory, 0x002, mesh + strided_at, n, decoded, out));
        }
    };
    // One round outside the timing, run before the allocation count is read, so that first-use
    // allocations are left out.
    round();
    uint64_t draws = 0;
    const uint64_t before = allocations.load();
    for (auto _ : state) {
        round();
        draws += meshes;
    }
    // With 3 iterations there are 600 draws, so 1200 allocations would show as 2. The fallback to
    // 1 avoids dividing by zero when no iteration ran.
    state.counters["allocations_per_draw"] = double(allocations.load() - before) / double(draws ? draws : 1);
    // Read from skin, which also saw the untimed round, so it can exceed the draws counted above
    // by up to 200.
    state.counters["skinned_draws"] = double(skin.skinned_draws);
    skelda_skin_template_fn = nullptr;
}

BENCHMARK(BM_processor_deformations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_taken_deformations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_accepted_draws)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
