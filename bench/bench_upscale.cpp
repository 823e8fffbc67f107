// Upscaling a 256 x 256 texture by 2, opaque and with cut-outs, beside FFmpeg's swscale Lanczos on the
// same picture; and the texture index built over 100 MB of generated archives, beside reading them
// with an FNV pass over each picture alone.
#include "bench/bench_archives.h"
#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_pack.h"
#include "graphics/textures/texture_upscale.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

// Times the texture upscaler and the texture index build, each beside a reference that works on
// the same kind of input. One fixed-seed generator supplies the pictures: the upscaling runs use
// it directly, the archive runs through a set of archives made on first use and then shared.
// Inputs are prepared ahead of the timed loops, so generating them stays out of the figures.
constexpr uint32_t side = 256;

std::vector<uint8_t> texture(bool cut_outs) {
    std::vector<uint8_t> rgba(size_t(side) * side * 4);
    // The constant seed gives the same colours on every call, and the noise is drawn whatever
    // cut_outs says, so the two variants differ in alpha alone.
    std::mt19937 random(5);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &rgba[(size_t(y) * side + x) * 4];
            p[0] = uint8_t(x + (random() & 15));
            p[1] = uint8_t(y + (random() & 15));
            p[2] = uint8_t((x ^ y) + (random() & 15));
            // Cut-outs: a grid of round holes.
            const int dx = int(x % 32) - 16, dy = int(y % 32) - 16;
            // Each 32 x 32 cell has its hole around (16, 16): x = 25, y = 16 gives 81 and alpha 0,
            // while x = 26 gives 100 and stays 255.
            p[3] = cut_outs && dx * dx + dy * dy < 100 ? 0 : 255;
        }
    return rgba;
}

void BM_texture_upscale(benchmark::State& state) {
    const std::vector<uint8_t> rgba = texture(state.range(0) != 0);
    for (auto _ : state) {
        std::vector<uint8_t> out = dravel::texture_upscale(rgba, side, side, 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_swscale_lanczos_reference(benchmark::State& state) {
    const std::vector<uint8_t> rgba = texture(false);
    SwsContext* scaler = sws_getContext(int(side), int(side), AV_PIX_FMT_RGBA, int(2 * side), int(2 * side),
                                        AV_PIX_FMT_RGBA, SWS_LANCZOS, nullptr, nullptr, nullptr);
    // Double width and height make 512 x 512 x 4 = 1048576 bytes, reused by all iterations,
    // whereas texture_upscale returns a vector each time.
    std::vector<uint8_t> out(size_t(4) * side * side * 4);
    const uint8_t* source[4] = {rgba.data(), nullptr, nullptr, nullptr};
    const int source_pitch[4] = {int(side * 4), 0, 0, 0};
    uint8_t* target[4] = {out.data(), nullptr, nullptr, nullptr};
    const int target_pitch[4] = {int(side * 8), 0, 0, 0};
    for (auto _ : state) {
        sws_scale(scaler, source, source_pitch, 0, int(side), target, target_pitch);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(scaler);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Four archives of 25 MB: raw 256 x 256 pictures, each one distinct.
const bench::GeneratedArchives& archives() {
    static const bench::GeneratedArchives made(
        [](int a, int i) {
            std::vector<uint8_t> rgba = texture(false);
            // The generator repeats itself, so these two bytes alone keep the pictures apart; i
            // must stay below 256, or the byte wraps and pictures within an archive coincide.
            rgba[0] = uint8_t(i);
            rgba[1] = uint8_t(a);
            return rgba;
        },
        [](int i) { return 't' + std::to_string(i); });
    return made;
}

void BM_texture_index_build(benchmark::State& state) {
    const bench::GeneratedArchives& files = archives();
    // The pack's own lines would flood the figures.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    for (auto _ : state) {
        dravel::TexturePack pack("", false, 0, 2, files.paths, "");
        benchmark::DoNotOptimize(pack.pak_hashes.size());
    }
    (void)quiet;
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * 4 * side * side * 4);
}

void BM_pak_read_fnv_reference(benchmark::State& state) {
    const bench::GeneratedArchives& files = archives();
    for (auto _ : state) {
        uint64_t all = 0;
        for (const std::string& path : files.paths) {
            dravel::TexturePakStats stats;
            dravel::texture_pak_read(
                path,
                [&all](uint32_t, const char*, const dravel::PixelImage& image, uint32_t) {
                    // Folding every hash into one value that is consumed below keeps the hashing
                    // from being optimised away.
                    all ^= dravel::texture_hash(image);
                },
                stats, nullptr, false, nullptr);
        }
        benchmark::DoNotOptimize(all);
    }
    // 100 pictures x 4 archives x 262144 bytes = 104857600 per pass; this must follow the
    // archives' contents.
    state.SetBytesProcessed(int64_t(state.iterations()) * 100 * 4 * side * side * 4);
}

} // namespace

BENCHMARK(BM_texture_upscale)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_swscale_lanczos_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pak_read_fnv_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_texture_index_build)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
