// The draw batch's two costs. On the game thread: appending a 4-vertex pre-transformed quad with its
// state reused (goal: within 3x of the reference), beside copying its 128 bytes and pushing one item
// into reserved lists. On the main thread: expanding a full 512 KiB batch of code 0x1C4 (goal:
// within 2x), beside copying the expanded size into a fresh buffer. The batches go to a renderer
// that draws nothing, so that the figure is the batch's own.
#include "bench/bench_window.h"
#include "host/render/draw_batch.h"
#include "host/testing/null_renderer.h"
#include "host/window/window_host.h"

#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// main sets host before the benchmarks run, and the set-up lambda fills in window. append_quad
// needs both, while the other three benchmarks work on local data and touch neither.
dravel::WindowHost* host = nullptr;
uint32_t window = 0;

constexpr uint32_t quad_fvf = 0x1C4;
constexpr uint32_t quad_stride = 32;
constexpr size_t quad_bytes = 4 * quad_stride;

std::vector<uint8_t> quad_vertices() {
    std::vector<uint8_t> bytes(quad_bytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

void reference_copy_quad_and_push_item(benchmark::State& state) {
    const std::vector<uint8_t> quad = quad_vertices();
    std::vector<uint8_t> raw;
    std::vector<dravel::DrawItem> items;
    // Both lists get their full capacity up front, and clear keeps it, so the loop does not pay
    // for a reallocation. The batch's own item limit decides when the lists start over.
    raw.reserve(dravel::DrawBatch::item_limit * quad_bytes);
    items.reserve(dravel::DrawBatch::item_limit);
    for (auto _ : state) {
        if (items.size() == dravel::DrawBatch::item_limit) {
            items.clear();
            raw.clear();
        }
        const size_t at = raw.size();
        raw.resize(at + quad_bytes);
        std::memcpy(raw.data() + at, quad.data(), quad_bytes);
        dravel::DrawItem item;
        item.primitive = 5;
        item.vertex_count = 4;
        item.fvf = quad_fvf;
        item.raw_offset = uint32_t(at);
        items.push_back(item);
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(reference_copy_quad_and_push_item);

void append_quad(benchmark::State& state) {
    const std::vector<uint8_t> quad = quad_vertices();
    const dravel::RenderState device_state = dravel::default_render_state(1024, 768);
    // These two outlive the single draw: queue_device_state gets them again on each call, beside
    // the same device_state, so that a state already queued can be reused.
    bool state_queued = false;
    uint32_t queued_device = 0;
    for (auto _ : state)
        host->draw(window, [&](dravel::DrawBatch& batch) {
            dravel::DrawItem item;
            item.state = dravel::queue_device_state(batch, device_state, 1, state_queued, queued_device);
            item.target = 1;
            item.primitive = 5;
            item.textures[0] = 2;
            item.first_vertex = uint32_t(batch.vertices.size());
            item.vertex_count = 4;
            item.fvf = quad_fvf;
            // The offset is taken before raw grows, so it marks this quad's first byte: with two
            // such quads already in raw it is 256. An offset stays right when resize moves the
            // bytes, where a pointer would not.
            item.raw_offset = uint32_t(batch.raw.size());
            item.rhw = item.diffuse = item.specular = true;
            const size_t at = batch.raw.size();
            batch.raw.resize(at + quad_bytes);
            std::memcpy(batch.raw.data() + at, quad.data(), quad_bytes);
            batch.items.push_back(item);
        });
    host->submit([] {});
}
BENCHMARK(append_quad);

// 64 items of 256 vertices each: 16384 vertices, 512 KiB of raw bytes.
constexpr uint32_t full_items = 64, vertices_per_item = 256;
constexpr uint32_t full_vertices = full_items * vertices_per_item;

dravel::DrawBatch full_batch() {
    dravel::DrawBatch batch;
    batch.raw.resize(size_t(full_vertices) * quad_stride);
    for (uint32_t v = 0; v < full_vertices; ++v) {
        // Words 4 and 5 are only placeholders, overwritten below by the two colours at byte 16.
        // Vertex 1500 gets x = 476, y = 1 and a first texture coordinate of about 1.46.
        const float words[8] = {float(v % 1024), float(v / 1024), 0.5f, 1.0f, 0, 0, float(v) / 1024, 0.25f};
        std::memcpy(batch.raw.data() + size_t(v) * quad_stride, words, sizeof words);
        // v stays below 16384, so neither v nor v * 3 reaches the top byte, and the alpha there
        // keeps its value.
        const uint32_t colours[2] = {0xFF000000u | v, 0x80000000u | (v * 3)};
        std::memcpy(batch.raw.data() + size_t(v) * quad_stride + 16, colours, sizeof colours);
    }
    batch.items.resize(full_items);
    return batch;
}

// expand_raw_vertices takes the batch by reference and may change its items, so these input fields
// are written again before each pass. Item 3 starts at byte 3 * 256 * 32 = 24576.
void reset_items(dravel::DrawBatch& batch) {
    for (uint32_t i = 0; i < full_items; ++i) {
        dravel::DrawItem& item = batch.items[i];
        item.fvf = quad_fvf;
        item.raw_offset = i * vertices_per_item * quad_stride;
        item.vertex_count = vertices_per_item;
    }
}

void reference_copy_expanded_size(benchmark::State& state) {
    const std::vector<uint8_t> source(size_t(full_vertices) * sizeof(dravel::RenderVertex), 0x3C);
    for (auto _ : state) {
        // The new bytes are left uninitialised, so the reference pays for the allocation and the
        // copy but not for a zero fill.
        auto target = std::make_unique_for_overwrite<uint8_t[]>(source.size());
        std::memcpy(target.get(), source.data(), source.size());
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(reference_copy_expanded_size);

void expand_full_batch(benchmark::State& state) {
    dravel::DrawBatch batch = full_batch();
    for (auto _ : state) {
        reset_items(batch);
        dravel::expand_raw_vertices(batch);
        benchmark::DoNotOptimize(batch.vertices.data());
        benchmark::ClobberMemory();
    }
    // Throughput counts the expanded vertices, not the raw bytes read, so that it compares
    // directly with the reference's figure.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(full_vertices * sizeof(dravel::RenderVertex)));
}
BENCHMARK(expand_full_batch);

} // namespace

int main(int argc, char** argv) {
    dravel::WindowHost window_host;
    // The factory goes in before the set-up lambda creates the window, so that the window can get
    // the null renderer.
    window_host.set_renderer_factory(
        [](SDL_Window*) { return std::make_unique<dravel::testing::NullRenderer>(); });
    host = &window_host;
    return dravel::bench::run_on_window_host(argc, argv, "bench_draw_batch", window_host, [&] {
        window = window_host.create_window("bench", 0, 0, 320, 240, false, {}, 0, 0);
    });
}
