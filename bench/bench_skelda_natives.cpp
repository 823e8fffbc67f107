// The animation natives through the fixture's loop, beside the same loop on the translated functions
// (the natives' entries put back for the row) in the same run; the fill and the copy beside host
// memset and memcpy of the same bytes; a call the wrapper declines beside the translated function.
#include "animation/natives/natives.h"
#include "animation/testing/skelda_machine.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace dravel;
using namespace dravel::skelda;

std::unique_ptr<test::SkeldaMachine> machine;
uint32_t data = 0;
constexpr uint32_t calls_per_iteration = 256;

// Stable inputs: rotations, unit quaternions, small positions, a track of ten knots.
void prepare() {
    test::SkeldaMachine& m = *machine;
    data = m.control.heap->allocate(0x20000);
    const float rotation[9] = {0.36f, 0.48f, -0.8f, -0.8f, 0.6f, 0.0f, 0.48f, 0.64f, 0.6f};
    for (uint32_t block = 0; block < 8; ++block) {
        const uint32_t at = data + 0x100 * block;
        // Position-first and orientation-first transforms share the layout of their matrix.
        m.f(at + 0) = 0.5f;
        m.f(at + 4) = -0.25f;
        m.f(at + 8) = 0.125f;
        m.f(at + 12) = 0.5f;
        m.f(at + 16) = 0.5f;
        m.f(at + 20) = 0.5f;
        m.f(at + 24) = 0.5f;
        for (uint32_t i = 0; i < 9; ++i)
            m.f(at + 28 + 4 * i) = rotation[i];
    }
    const uint32_t track = data + 0x1000;
    for (uint32_t set = 0; set < 3; ++set) {
        m.w(track + track_knot_count(set)) = 10;
        m.w(track + track_knot_pointer(set)) = track + 0x100 + 0x40 * set;
        for (uint32_t i = 0; i < 10; ++i)
            m.f(track + 0x100 + 0x40 * set + 4 * i) = float(i);
    }
    for (uint32_t curve = 0; curve < 3; ++curve) {
        const uint32_t offset = track_position_curve + 16 * curve, controls = track + 0x200 + 0x400 * curve;
        m.w(track + offset + curve_degree) = 3;
        m.w(track + offset + curve_knot_set) = curve;
        m.w(track + offset + curve_controls) = controls;
        for (uint32_t i = 0; i < 90; ++i)
            m.f(controls + 4 * i) = float(i % 7) / 7 - 0.4f;
    }
}

struct Row {
    uint32_t index;
    uint32_t self;
    std::vector<uint32_t> words;
};

Row row_case(uint32_t index) {
    const uint32_t a = data, b = data + 0x100, c = data + 0x200, d = data + 0x300;
    const double t = 4.25;
    uint64_t tb;
    std::memcpy(&tb, &t, 8);
    switch (index) {
    case 2:
        return {2, 0, {a + 28, b}};
    case 3:
        return {3, 0, {a + 28, b + 28, c + 28}};
    case 4:
        return {4, 0, {a + 28, b + 28, c + 28}};
    case 5:
        return {5, 0, {c + 28, a + 28, b + 28}};
    case 6:
        return {6, 0, {c + 28, a + 12}};
    case 7:
        return {7, 0, {d, a}};
    case 10:
        return {10, c, {b}};
    case 11:
        return {11, d, {a}};
    case 13:
        return {13, data + 0x1000, {uint32_t(tb), uint32_t(tb >> 32), 0, data + 0x400}};
    case 8:
        return {8, 0, {data + 0x8000, 0x5A, 4096}};
    default:
        return {9, 0, {data + 0x8000, data + 0xA000, 4096}};
    }
}

// The loop over one row, with its native or with its translated function in the entry.
void run_row(benchmark::State& state, uint32_t index, bool natives, uint16_t cw = 0x027F) {
    const Row row = row_case(index);
    const uint32_t address = skelda::rows[index].address;
    SkeldaFunction wrapper = nullptr;
    if (!natives) wrapper = machine->control.replace_entry(address, *skelda_natives[index].original);
    for (auto _ : state) {
        machine->default_x87();
        machine->control.x86.cw = cw;
        machine->loop(address, calls_per_iteration, row.self, row.words);
    }
    if (wrapper) machine->control.replace_entry(address, wrapper);
    state.SetItemsProcessed(int64_t(state.iterations()) * calls_per_iteration);
}

void host_bytes(benchmark::State& state, bool copy) {
    uint8_t* dst = machine->memory.host(data + 0x8000);
    const uint8_t* src = machine->memory.host(data + 0xA000);
    for (auto _ : state) {
        for (uint32_t i = 0; i < calls_per_iteration; ++i) {
            if (copy)
                std::memcpy(dst, src, 4096);
            else
                std::memset(dst, 0x5A, 4096);
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * calls_per_iteration);
}

} // namespace

int main(int argc, char** argv) {
    machine = std::make_unique<test::SkeldaMachine>(FIXTURE_INSTALLATION, FIXTURE_MODULE);
    machine->install(nullptr);
    prepare();
    for (uint32_t index : {2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u, 13u, 8u, 9u}) {
        const std::string name = "row" + std::to_string(index);
        benchmark::RegisterBenchmark((name + "/native").c_str(), run_row, index, true, uint16_t(0x027F));
        benchmark::RegisterBenchmark((name + "/translated").c_str(), run_row, index, false, uint16_t(0x027F));
        if (index == 8) benchmark::RegisterBenchmark("row8/host_memset", host_bytes, false);
        if (index == 9) benchmark::RegisterBenchmark("row9/host_memcpy", host_bytes, true);
    }
    // A call the wrapper leaves to the translated function: 64-bit precision.
    benchmark::RegisterBenchmark("row2/declined_cw037f", run_row, 2u, true, uint16_t(0x037F));
    benchmark::RegisterBenchmark("row2/translated_cw037f", run_row, 2u, false, uint16_t(0x037F));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    machine.reset();
    return 0;
}
