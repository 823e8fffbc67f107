// DrawPrimitive of a pre-transformed 4-vertex quad through its COM thunk as translated code calls it,
// inside one scene with the state reused between draws (goal: under 250 ns a draw), beside AddRef of
// the same device through the same kind of COM call. The batch goes to the host thread as it fills.
#include "bench/bench_window.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <optional>
#include <vector>

namespace {

using namespace dravel;

// Both benchmarks drive objects that the set-up lambda in main builds once. The machine and
// DirectDraw are optionals so that they can be built there and torn down by hand while main's
// WindowHost still exists.
WindowHost* host = nullptr;
std::optional<user_test::UserMachine> machine;
std::optional<DirectDraw> ddraw;
uint32_t device = 0, quad = 0;

// The object's first word holds the address of its method table, and each slot there is 4 bytes:
// slot 25 is read at table + 100. The object itself goes in front of the arguments as the method's
// this.
uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments) {
    arguments.insert(arguments.begin(), object);
    return machine->call_address(machine->memory.load32(machine->memory.load32(object) + 4 * slot),
                                 arguments);
}

void draw_primitive(benchmark::State& state) {
    // Slots 5 and 6 of IDirect3DDevice7 are BeginScene and EndScene; they stay outside the loop,
    // so only slot 25, DrawPrimitive, is timed.
    com(device, 5, {});
    for (auto _ : state)
        benchmark::DoNotOptimize(com(device, 25, {5, 0x1C4, quad, 4, 0}));
    com(device, 6, {});
    state.counters["state_changes"] = double(ddraw->state_changes);
}
BENCHMARK(draw_primitive);

void reference_add_ref(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(com(device, 1, {}));
    // The AddRef calls had no matching Release, so the count is put back by hand.
    ddraw->devices.at(device).refcount = 1;
}
BENCHMARK(reference_add_ref);

} // namespace

int main(int argc, char** argv) {
    WindowHost window_host;
    host = &window_host;
    const int status = bench::run_on_window_host(argc, argv, "bench_device", window_host, [] {
        machine.emplace(host);
        machine->register_class("Bench");
        const uint32_t hwnd = machine->create_window("Bench", 0, 0, 640, 480);
        ddraw.emplace(machine->control, machine->loader, &machine->menu, host);
        ddraw->bind();
        Memory& memory = machine->memory;
        // Each creating call below answers through out, so its pointer must be loaded before the
        // next one overwrites it.
        const uint32_t out = machine->scratch(4), iid = machine->scratch(16), hal = machine->scratch(16);
        memory.write(iid, iid_idirectdraw7.data(), 16);
        memory.write(hal, iid_hal_device.data(), 16);
        machine->call("ddraw.dll", "DirectDrawCreateEx", {0, out, iid, 0});
        const uint32_t adapter = memory.load32(out);
        com(adapter, 20, {hwnd, 8});
        memory.write(iid, iid_idirect3d7.data(), 16);
        com(adapter, 0, {iid, out});
        const uint32_t d3d7 = memory.load32(out);
        const uint32_t d = machine->scratch(124);
        const uint32_t head[4] = {124, 7, 256, 256};
        memory.write(d, head, sizeof head);
        memory.store32(d + 104, 0x2040);
        com(adapter, 6, {d, out, 0});
        const uint32_t target = memory.load32(out);
        com(d3d7, 4, {hal, target, out});
        device = memory.load32(out);
        com(device, 20, {7, 0});
        quad = machine->scratch(4 * 32);
        const float corners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
        uint32_t at = quad;
        for (const auto& c : corners) {
            for (float f : {c[0], c[1], 0.5f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}) {
                memory.store32(at, std::bit_cast<uint32_t>(f));
                at += 4;
            }
            // at has already moved 32 bytes on, so at - 16 is byte 16 of this vertex, its diffuse
            // colour: for the first vertex, quad + 16.
            memory.store32(at - 16, 0xFFFFFFFF);
        }
    });
    // DirectDraw was given the machine's control, loader and menu, so it goes first.
    ddraw.reset();
    machine.reset();
    return status;
}
