// A frame of the fixture game's ground, a 3 x 3 sector view with overlay layers of one and two
// textures, drawn through the fixture game module: by the ground cache, beside the game's own path
// (every tile's quads built and submitted one by one) in the same run. The time is the guest
// thread's (the CPU column); the counters give the cache's draws and the groups they draw per frame.
#include "bench/bench_window.h"
#include "fixtures/terrain_area.h"
#include "fixtures/test_support.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/ground/ground_mesh.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace dravel;
namespace area = fixtures::terrain;

constexpr uint32_t width = 640, height = 480;

WindowHost* host = nullptr;
std::optional<user_test::UserMachine> machine;
std::optional<DirectDraw> ddraw;
std::unique_ptr<fixtures::terrain::StandInTerrain> terrain;
uint32_t device = 0;

// Calls a COM method the way a guest would: the object goes in front as the first argument, and
// its first word leads to the method table. Entries are four bytes, so slot 20 is read at offset
// 80.
uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments) {
    arguments.insert(arguments.begin(), object);
    return machine->call_address(machine->memory.load32(machine->memory.load32(object) + 4 * slot),
                                 arguments);
}

// Copies the 16 bytes into guest memory, because the callee takes an address there.
uint32_t guid(const Guid& bytes) {
    const uint32_t at = machine->scratch(16);
    machine->memory.write(at, bytes.data(), 16);
    return at;
}

void frame() {
    // Nothing here presents, so the count is advanced by hand to make each call a new frame.
    ++ddraw->presents;
    machine->call_address(area::draw_frame, {terrain->terrain(), device});
}

// A null cache selects the game's own path.
void frames(benchmark::State& state, GroundMesh* cache) {
    ground_mesh_register(cache);
    frame(); // the cache builds its sectors once
    // Read from ddraw and not from the parameter, which may be null.
    GroundMesh* g = ddraw->ground_mesh.get();
    // Taken after the warm-up frame, so that building the sectors does not enter the averages.
    const uint64_t draws = g->stat_draws, groups = g->stat_groups;
    for (auto _ : state)
        frame();
    const double n = double(state.iterations());
    state.counters["draws_per_frame"] = double(g->stat_draws - draws) / n;
    state.counters["groups_per_frame"] = double(g->stat_groups - groups) / n;
    // Puts the cache back, so a null registration does not outlast this benchmark.
    ground_mesh_register(ddraw->ground_mesh.get());
}

void ground_cache(benchmark::State& state) {
    frames(state, ddraw->ground_mesh.get());
}
BENCHMARK(ground_cache)->Unit(benchmark::kMillisecond);

void reference_own_quads(benchmark::State& state) {
    frames(state, nullptr);
}
BENCHMARK(reference_own_quads)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    WindowHost window_host;
    host = &window_host;
    const int status = bench::run_on_window_host(argc, argv, "bench_ground", window_host, [] {
        machine.emplace(host);
        machine->register_class("Bench");
        const uint32_t hwnd = machine->create_window("Bench", 0, 0, int32_t(width), int32_t(height));
        ddraw.emplace(machine->control, machine->loader, &machine->menu, host);
        ddraw->bind();
        const std::string executable = fixtures::read_file(machine->installation / "Dravel.exe");
        register_generated(machine->control,
                           *load_game_module(FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(),
                                                                                         executable.end()))));
        Memory& memory = machine->memory;
        // One guest word receives every returned pointer, so it must be read before the next call
        // overwrites it.
        const uint32_t out = machine->scratch(4);
        machine->call("ddraw.dll", "DirectDrawCreateEx", {0, out, guid(iid_idirectdraw7), 0});
        const uint32_t adapter = memory.load32(out);
        com(adapter, 20, {hwnd, 8});
        com(adapter, 0, {guid(iid_idirect3d7), out});
        const uint32_t d3d7 = memory.load32(out);
        // Fills a 124-byte surface description in guest memory. The eight format words take
        // offsets 72 to 103, and caps follows at 104.
        const auto make = [&](uint32_t w, uint32_t h, const std::vector<uint32_t>& format, uint32_t caps) {
            const uint32_t d = machine->scratch(124);
            // Height comes before width in this structure, the reverse of the parameters.
            const uint32_t head[4] = {124, 0x1007, h, w};
            memory.write(d, head, sizeof head);
            memory.write(d + 72, format.data(), 4 * format.size());
            memory.store32(d + 104, caps);
            com(adapter, 6, {d, out, 0});
            return memory.load32(out);
        };
        const uint32_t target = make(width, height, {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0}, 0x2040);
        com(d3d7, 4, {guid(iid_hal_device), target, out});
        device = memory.load32(out);
        com(device, 20, {7, 0});
        terrain = std::make_unique<fixtures::terrain::StandInTerrain>(memory, *machine->control.heap);
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t texture =
                make(16, 16, {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, 0x1000);
            const uint32_t d = machine->scratch(124);
            memory.store32(d, 124);
            // Locks the texture. The description then holds the row pitch at offset 16 and the
            // pixel address at 36, which are valid until the unlock in slot 32.
            com(texture, 25, {0, d, 1, 0});
            const uint32_t pitch = memory.load32(d + 16), bits = memory.load32(d + 36);
            // Rows step by the returned pitch, which need not be 64 bytes. The colour sum peaks at
            // 0xE21FB, for i 7 and x and y 15, so it never reaches the alpha byte 0x80.
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    memory.store32(bits + y * pitch + 4 * x,
                                   0x80000000u | (i * 0x1F3A5u + x * 8 + y * 0x800));
            com(texture, 32, {0});
            terrain->set_texture(i, texture, uint16_t(i % 3));
        }
        terrain->set_device(device, width, height);
        // Grid tile (96, 96) in the middle of the screen at an eighth of the size: 160 rows of 55 tiles
        // across all nine sectors.
        terrain->set_view(float(width) * 4, float(height) * 4 - 24.0f * 192, 8.0f, 112, 160, -54, 55);
    });
    // Torn down in reverse order of construction: the terrain uses the machine's memory and heap,
    // and ddraw its control and menu. All three must go while window_host still exists.
    terrain.reset();
    ddraw.reset();
    machine.reset();
    return status;
}
