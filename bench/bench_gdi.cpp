// BitBlt through the whole emulated call: a 1024 x 768 24-bit bitmap (a loading screen) onto a
// 32-bpp surface DC, beside a plain row conversion of the same bytes between the same guest blocks
// in the same run; and DrawTextA of a line in the game's font through the whole call beside the host
// font's rendering of the same line.
#include "host/fonts/font.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/harness.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using dravel::user_test::UserMachine;

constexpr uint32_t width = 1024, height = 768, source_pitch = width * 3, target_pitch = width * 4;

// A machine with the bitmap selected into a memory DC and a surface DC over a guest buffer.
struct Screens {
    UserMachine machine{nullptr};
    uint32_t bitmap_pixels = 0, surface = 0, memory_dc = 0, surface_pixels = 0;
    Screens() {
        const uint32_t block = machine.scratch(source_pitch * height);
        dravel::Menu::Bitmap bitmap{int32_t(width), int32_t(height), int32_t(source_pitch), 24, block, false};
        machine.menu.bitmaps.emplace(dravel::first_bitmap_handle, bitmap);
        bitmap_pixels = block;
        memory_dc = machine.call("gdi32.dll", "CreateCompatibleDC", {0});
        machine.call("gdi32.dll", "SelectObject", {memory_dc, dravel::first_bitmap_handle});
        surface_pixels = machine.scratch(target_pitch * height);
        surface = machine.menu.surface_dc(surface_pixels, width, height, target_pitch);
    }
};

// One guest call of the handler per iteration, its arguments pushed last to first.
void call_each_iteration(benchmark::State& state, UserMachine& machine, const char* dll, const char* name,
                         std::initializer_list<uint32_t> reversed) {
    const uint32_t token = machine.loader.resolve(dll, name);
    X86* cpu = &machine.control.x86;
    for (auto _ : state) {
        const uint32_t esp = cpu->esp;
        for (uint32_t value : reversed)
            dravel::harness::push(cpu, value);
        dravel::harness::call(cpu, token, 0x00401000);
        cpu->esp = esp;
        benchmark::DoNotOptimize(cpu->eax);
    }
}

void bitblt_loading_screen(benchmark::State& state) {
    Screens s;
    call_each_iteration(state, s.machine, "gdi32.dll", "BitBlt",
                        {0xCC0020u, 0u, 0u, s.memory_dc, height, width, 0u, 0u, s.surface});
    state.SetBytesProcessed(int64_t(state.iterations()) * source_pitch * height);
}
BENCHMARK(bitblt_loading_screen);

// The same conversion as plain code: each bottom-up row read, widened to 32 bits, written top-down.
void reference_row_conversion(benchmark::State& state) {
    Screens s;
    dravel::Memory& memory = s.machine.memory;
    std::vector<uint8_t> in(source_pitch), out(target_pitch);
    for (auto _ : state) {
        for (uint32_t r = 0; r < height; ++r) {
            memory.read(s.bitmap_pixels + (height - 1 - r) * source_pitch, in.data(), source_pitch);
            for (uint32_t c = 0; c < width; ++c) {
                std::memcpy(&out[c * 4], &in[c * 3], 3);
                out[c * 4 + 3] = 0;
            }
            memory.write(s.surface_pixels + r * target_pitch, out.data(), target_pitch);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * source_pitch * height);
}
BENCHMARK(reference_row_conversion);

// A 30-character line at 16 pixels in the installation's font, drawn into the surface DC.
const char line[] = "The gates of Carolingia opened";
static_assert(sizeof line == 31);

struct Lettering : Screens {
    uint32_t text = 0, rect = 0, font = 0;
    Lettering() {
        machine.call("gdi32.dll", "AddFontResourceA", {machine.put_string("font\\CAROLING.TTF")});
        const uint32_t logfont = machine.scratch(60);
        machine.memory.store32(logfont, 16);
        machine.memory.write(logfont + 28, "Carolingia", 10);
        font = machine.call("gdi32.dll", "CreateFontIndirectA", {logfont});
        machine.call("gdi32.dll", "SelectObject", {surface, font});
        machine.call("gdi32.dll", "SetBkMode", {surface, 1});
        text = machine.put_string(line);
        rect = machine.scratch(16);
        const int32_t box[4] = {10, 10, 600, 40};
        machine.memory.write(rect, box, 16);
    }
};

void draw_text_line(benchmark::State& state) {
    Lettering s;
    call_each_iteration(state, s.machine, "user32.dll", "DrawTextA",
                        {0x20u, s.rect, 0xFFFFFFFFu, s.text, s.surface});
}
BENCHMARK(draw_text_line);

// The host font's rendering of the same line, with the same font.
void reference_font_render(benchmark::State& state) {
    Lettering s;
    const dravel::Font& font = *s.machine.menu.fonts.at(s.font).font;
    const std::u16string text(std::begin(line), std::end(line) - 1);
    for (auto _ : state) {
        dravel::TextRun run = font.render(text);
        benchmark::DoNotOptimize(run.coverage.data());
    }
}
BENCHMARK(reference_font_render);

} // namespace

BENCHMARK_MAIN();
