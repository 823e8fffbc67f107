// Unpacking a 1024 x 768 surface to RGBA8 and packing it back, per format, beside a plain memory copy
// of the RGBA8 bytes (the larger side of either conversion).
#include "graphics/pixels/pixel_format.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

constexpr uint32_t width = 1024, height = 768;

dravel::PixelImage surface(dravel::PixelFormat format) {
    const uint32_t bpp = dravel::describe(format).bits / 8;
    dravel::PixelImage image{width, height, width * bpp, format,
                             std::vector<uint8_t>(size_t(width) * height * bpp)};
    std::mt19937 random(3);
    for (uint8_t& byte : image.bytes)
        byte = uint8_t(random());
    return image;
}

void BM_unpack(benchmark::State& state) {
    const dravel::PixelImage image = surface(dravel::PixelFormat(state.range(0)));
    dravel::unpack(image); // the format's table is built outside the timing
    for (auto _ : state) {
        std::vector<uint8_t> rgba = dravel::unpack(image);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * width * height * 4);
}

void BM_pack(benchmark::State& state) {
    dravel::PixelImage image = surface(dravel::PixelFormat(state.range(0)));
    const std::vector<uint8_t> rgba = dravel::unpack(image);
    for (auto _ : state) {
        dravel::pack(image, rgba);
        benchmark::DoNotOptimize(image.bytes.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * width * height * 4);
}

// The reference: the RGBA8 bytes copied into a buffer made for each copy, as unpack makes its result.
void BM_memcpy_rgba(benchmark::State& state) {
    const std::vector<uint8_t> from(size_t(width) * height * 4, 1);
    for (auto _ : state) {
        std::vector<uint8_t> to(from.size());
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * width * height * 4);
}

} // namespace

BENCHMARK(BM_memcpy_rgba);
BENCHMARK(BM_unpack)->DenseRange(0, 4)->ArgName("format");
BENCHMARK(BM_pack)->DenseRange(0, 4)->ArgName("format");
BENCHMARK_MAIN();
