// The fixture game's frame loop on a 1024 x 768 window, 300 frames without its frame pacing (the
// adapter answers the game's WaitForVerticalBlank at once): the device's scene drawn through the COM
// calls of translated code, each frame blitted onto the primary and presented (goal: within 1.3x of
// the reference); beside the same scene drawn and presented through the window's renderer directly,
// in the same run: the same surfaces made and destroyed, and per frame the clear, one batch of the
// same three draws, the copy onto the primary and the present posted to the main thread. Both wait
// for the main thread at the end.
#include "bench/bench_window.h"
#include "fixtures/frame_area.h"
#include "fixtures/test_support.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/render/draw_batch.h"
#include "host/render/renderer.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace dravel;

// Times two ways of drawing the same 300 frames: guest code calling the emulated device, and
// direct calls on the window's renderer. main fills the shared globals (machine, ddraw, hwnd,
// window) in its setup callback, and frame_loop hands the whole loop to the guest in one invoke.
// reference_renderer_frames builds its batch once with scene_batch and posts the frames to the
// main thread. Both end an iteration with a blocking render on the window, so queued drawing is
// charged to the iteration that queued it.
constexpr uint32_t width = 1024, height = 768, frames = 300;

WindowHost* host = nullptr;
std::optional<user_test::UserMachine> machine;
std::optional<DirectDraw> ddraw;
uint32_t hwnd = 0, window = 0;

void frame_loop(benchmark::State& state) {
    for (auto _ : state) {
        const Result result = machine->control.invoke(
            fixtures::frames_main, Signature::of(Convention::stdcall, ReturnChannel::eax, 4),
            {hwnd, width, height, frames});
        // Any value but 1 ends the run, so a loop that drew nothing cannot pass for a fast one.
        if (result.value != 1) throw std::runtime_error("the frame loop did not draw its frames");
        host->render(window, [](Renderer&) {});
    }
    // The library multiplies this by the iterations and divides by real time, giving frames per
    // second: iterations of 0.5 s read as 600.
    state.counters["frames"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(frame_loop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scene's batch as the device fills it: one state for the textured quad and the lit pair, one
// with lighting off for the strided pair.
DrawBatch scene_batch(uint32_t target, uint32_t texture) {
    DrawBatch batch;
    RenderState lit = default_render_state(width, height);
    lit.render_states[7] = 1;
    lit.render_states[22] = 1;
    lit.render_states[139] = 0;
    lit.stage_states[0][16] = 1;
    lit.material.diffuse[0] = lit.material.diffuse[2] = lit.material.diffuse[3] = 1;
    // A reference into lit, so the light must be complete before unlit is copied from lit below.
    DeviceLight& light = lit.lights[0];
    light.type = 3;
    light.diffuse[0] = light.diffuse[1] = light.diffuse[2] = light.diffuse[3] = 1;
    light.direction[2] = 1;
    light.enabled = true;
    RenderState unlit = lit;
    unlit.render_states[137] = 0;
    // Items pick their state by position in this list: 0 is lit, 1 is unlit.
    batch.states = {lit, unlit};

    const fixtures::FrameScene scene = fixtures::frame_scene(int32_t(width), int32_t(height));
    // Gives the corners as top left, top right, bottom left, bottom right, the order that the
    // texture coordinates and indices in add rely on. With clip set, pixels become -1 to 1 with y
    // turned upwards: x 512 gives 0, y 0 gives 1 and y 768 gives -1.
    auto corners = [](const fixtures::FrameRect& r, bool clip) {
        std::vector<std::array<float, 2>> points;
        for (auto [x, y] :
             {std::pair{r.left, r.top}, {r.right, r.top}, {r.left, r.bottom}, {r.right, r.bottom}})
            points.push_back(clip ? std::array{float(2.0 * x / width - 1), float(1 - 2.0 * y / height)}
                                  : std::array{float(x), float(y)});
        return points;
    };
    auto add = [&](uint32_t state, bool rhw, const std::vector<std::array<float, 2>>& points, bool indexed,
                   uint32_t texture_id, float red, float green, float blue) {
        DrawItem item;
        item.target = target;
        item.state = state;
        item.primitive = indexed ? 4 : 5;
        // Taken before the vertices are pushed, so the three items start at 0, 4 and 8.
        item.first_vertex = uint32_t(batch.vertices.size());
        item.vertex_count = 4;
        item.rhw = rhw;
        // False for the lit pair alone, although its vertices are still given a colour.
        item.diffuse = !indexed || state == 1;
        item.textures[0] = texture_id;
        for (size_t i = 0; i < points.size(); ++i) {
            RenderVertex v;
            v.position[0] = points[i][0];
            v.position[1] = points[i][1];
            v.position[2] = 0.5f;
            v.normal[2] = -1;
            v.diffuse[0] = red;
            v.diffuse[1] = green;
            v.diffuse[2] = blue;
            // The low bit of i is u and the high bit is v, so corners 0 to 3 get (0,0), (1,0),
            // (0,1) and (1,1).
            v.uv0[0] = float(i % 2);
            v.uv0[1] = float(i / 2);
            batch.vertices.push_back(v);
        }
        if (indexed) {
            item.first_index = uint32_t(batch.indices.size());
            item.index_count = 6;
            // Two triangles that share the edge 1-2 and wind the same way. Both indexed items push
            // the same 0 to 3, so the indices count from the item's first_vertex.
            for (uint16_t index : {0, 1, 2, 2, 1, 3})
                batch.indices.push_back(index);
        }
        batch.items.push_back(item);
    };
    add(0, true, corners(scene.textured, false), false, texture, 1, 1, 1);
    add(0, false, corners(scene.lit, true), true, 0, 1, 1, 1);
    add(1, false, corners(scene.strided, true), true, 0, 0, 1, 0);
    return batch;
}

void reference_renderer_frames(benchmark::State& state) {
    constexpr uint32_t primary = 0xB0000001, back = 0xB0000002, depth = 0xB0000003, texture = 0xB0000004;
    // The batch names its surfaces by id alone, so one batch serves all iterations while the
    // surfaces are made and destroyed around it.
    const DrawBatch batch = scene_batch(back, texture);
    std::vector<uint8_t> texels;
    for (uint32_t i = 0; i < 16 * 16; ++i)
        texels.insert(texels.end(), {0x30, 0xC0, 0x60, 0xFF});
    for (auto _ : state) {
        // Posted work may run after this call returns and holds batch and texels by reference.
        // Both are declared outside the loop, and the blocking render below ends the iteration
        // before they can go.
        host->render_posted(window, [&](Renderer& renderer) {
            renderer.create_surface(primary, width, height, RenderFormat::colour, 1);
            renderer.create_surface(back, width, height, RenderFormat::colour, 1);
            renderer.create_surface(depth, width, height, RenderFormat::depth, 1);
            renderer.attach_depth(back, depth);
            renderer.create_surface(texture, 16, 16, RenderFormat::colour, 1);
            renderer.upload(texture, texels, 0, 0, 16, 16);
        });
        for (uint32_t frame = 0; frame < frames; ++frame)
            host->render_posted(window, [&](Renderer& renderer) {
                renderer.clear(back, 3, 0xFF000000 | fixtures::frame_clear_colour, 1.0f, 0, 0, 0, 0, 0);
                renderer.draw(batch);
                renderer.copy(primary, 0, 0, back, 0, 0, width, height, true);
                renderer.present(primary, 0, 0, width, height, 0, 0, 0, 0, 0, 0, nullptr);
            });
        // Surfaces go in the reverse order of their creation, which frees the four ids for the
        // next iteration to create again.
        host->render(window, [&](Renderer& renderer) {
            for (uint32_t id : {texture, depth, back, primary})
                renderer.destroy_surface(id);
        });
    }
    state.counters["frames"] =
        benchmark::Counter(double(frames), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(reference_renderer_frames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    WindowHost window_host;
    host = &window_host;
    const int status = bench::run_on_window_host(argc, argv, "bench_frame_loop", window_host, [] {
        machine.emplace(host);
        machine->register_class("Bench");
        hwnd = machine->create_window("Bench", 0, 0, width, height);
        window = machine->menu.native_window(hwnd);
        ddraw.emplace(machine->control, machine->loader, &machine->menu, host);
        ddraw->bind();
        ddraw->no_wait_retrace = true;
        const std::string executable = fixtures::read_file(machine->installation / "Dravel.exe");
        // The module is chosen by the hash of the installed executable. Its functions must be
        // registered before frame_loop invokes frames_main.
        register_generated(machine->control,
                           *load_game_module(FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(),
                                                                                         executable.end()))));
    });
    // ddraw was built on the machine's control, loader and menu, so it goes first. Both are
    // globals that were given window_host, a local of main, and must be gone before main returns.
    ddraw.reset();
    machine.reset();
    return status;
}
