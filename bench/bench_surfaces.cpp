// A surface's Unlock as the game makes it: the guest bytes taken into the host image and the written
// rectangle handed to the renderer (converted to RGBA8 on the host thread), for a whole 1024 x 768
// X8R8G8B8 surface (goal: within 1.5x of the reference) and a 32 x 32 rectangle of it (goal: within
// 2x); beside a bare renderer upload of the same RGBA8 bytes. Each side ends when the host thread has
// done the upload.
#include "bench/bench_window.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/render/renderer.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

namespace {

using namespace dravel;

WindowHost* host = nullptr;
std::optional<user_test::UserMachine> machine;
std::optional<DirectDraw> ddraw;
uint32_t surface = 0, window = 0, description = 0, rect = 0;
constexpr uint32_t width = 1024, height = 768;

uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments) {
    arguments.insert(arguments.begin(), object);
    return machine->call_address(machine->memory.load32(machine->memory.load32(object) + 4 * slot),
                                 arguments);
}

void unlock_rectangle(benchmark::State& state, int32_t side) {
    const int32_t words[4] = {0, 0, side, side};
    machine->memory.write(rect, words, sizeof words);
    for (auto _ : state) {
        com(surface, 25, {side == int32_t(width) ? 0 : rect, description, 1, 0});
        com(surface, 32, {0});
        host->render(window, [](Renderer&) {});
    }
}

void unlock_whole(benchmark::State& state) {
    unlock_rectangle(state, width);
}
BENCHMARK(unlock_whole)->Unit(benchmark::kMicrosecond);

void reference_upload_whole(benchmark::State& state) {
    const std::vector<uint8_t> rgba(size_t(width) * height * 4, 0x40);
    for (auto _ : state)
        host->render(window, [&](Renderer& renderer) { renderer.upload(surface, rgba, 0, 0, 0, 0); });
}
BENCHMARK(reference_upload_whole)->Unit(benchmark::kMicrosecond);

void unlock_32(benchmark::State& state) {
    unlock_rectangle(state, 32);
}
BENCHMARK(unlock_32)->Unit(benchmark::kMicrosecond);

void reference_upload_32(benchmark::State& state) {
    const std::vector<uint8_t> rgba(32 * 32 * 4, 0x40);
    for (auto _ : state)
        host->render(window, [&](Renderer& renderer) { renderer.upload(surface, rgba, 0, 0, 32, 32); });
}
BENCHMARK(reference_upload_32)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    WindowHost window_host;
    host = &window_host;
    const int status = bench::run_on_window_host(argc, argv, "bench_surfaces", window_host, [] {
        machine.emplace(host);
        machine->register_class("Bench");
        const uint32_t hwnd = machine->create_window("Bench", 0, 0, 640, 480);
        ddraw.emplace(machine->control, machine->loader, &machine->menu, host);
        ddraw->bind();
        const uint32_t out = machine->scratch(4), iid = machine->scratch(16);
        machine->memory.write(iid, iid_idirectdraw7.data(), 16);
        machine->call("ddraw.dll", "DirectDrawCreateEx", {0, out, iid, 0});
        const uint32_t adapter = machine->memory.load32(out);
        com(adapter, 20, {hwnd, 8});
        description = machine->scratch(124);
        rect = machine->scratch(16);
        const uint32_t head[4] = {124, 7, height, width};
        machine->memory.write(description, head, sizeof head);
        machine->memory.store32(description + 104, 0x40);
        com(adapter, 6, {description, out, 0});
        surface = machine->memory.load32(out);
        window = ddraw->surface(surface).window;
        machine->memory.store32(description, 124);
        // The renderer surface exists before the figures are taken.
        com(surface, 25, {0, description, 1, 0});
        com(surface, 32, {0});
    });
    ddraw.reset();
    machine.reset();
    return status;
}
