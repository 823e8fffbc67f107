// BitBlt through the whole emulated call: a 1024 x 768 24-bit bitmap (a loading screen) onto a
// 32-bpp surface DC, beside a plain row conversion of the same bytes between the same guest blocks
// in the same run.
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"
#include "runtime/testing/harness.h"
#include "user/testing/user_harness.h"

#include <benchmark/benchmark.h>

#include <cstring>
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

void bitblt_loading_screen(benchmark::State& state) {
    Screens s;
    const uint32_t token = s.machine.loader.resolve("gdi32.dll", "BitBlt");
    X86* cpu = &s.machine.control.x86;
    for (auto _ : state) {
        const uint32_t esp = cpu->esp;
        for (uint32_t value : {0xCC0020u, 0u, 0u, s.memory_dc, height, width, 0u, 0u, s.surface})
            dravel::harness::push(cpu, value);
        dravel::harness::call(cpu, token, 0x00401000);
        cpu->esp = esp;
        benchmark::DoNotOptimize(cpu->eax);
    }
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

} // namespace

BENCHMARK_MAIN();
