// The menu backdrops' construction over 100 MB of generated archives (the hashing of every raw
// texture), beside reading the same files and FNV-hashing all their bytes; and a widened 256 x 256
// water floor and reflection, made on the guest thread when a menu first shows its water (under a
// frame, 16 ms, each).
#include "bench/bench_archives.h"
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/backdrops/wide_water.h"
#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_keys.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

std::vector<uint8_t> picture(uint32_t side, uint32_t seed) {
    std::vector<uint8_t> rgba(size_t(side) * side * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(i * 13 + i / 1021 + seed);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
    return rgba;
}

// Four archives of 25 MB of raw 256 x 256 textures, some named as menu tiles.
const bench::GeneratedArchives& archives() {
    static const bench::GeneratedArchives made(
        [](int a, int i) { return picture(256, uint32_t(a * 100 + i)); },
        [](int i) {
            return i < 12 ? "GUI_OPTION" + std::to_string(i + 1) + ".TGA" : 'T' + std::to_string(i);
        });
    return made;
}

void BM_menu_backdrops_construction(benchmark::State& state) {
    const bench::GeneratedArchives& files = archives();
    for (auto _ : state) {
        dravel::MenuBackdrops backdrops("", files.paths, {});
        benchmark::DoNotOptimize(backdrops.tiles.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 400 * 256 * 256 * 4);
}

void BM_read_and_fnv_reference(benchmark::State& state) {
    const bench::GeneratedArchives& files = archives();
    for (auto _ : state) {
        uint64_t all = 0;
        for (const std::string& path : files.paths) {
            const dravel::PakBytes file(path);
            all ^= dravel::texture_hash_bytes(dravel::texture_hash_basis, file.data(), size_t(file.size));
        }
        benchmark::DoNotOptimize(all);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 400 * 256 * 256 * 4);
}

void BM_wide_water(benchmark::State& state) {
    const bool floor = state.range(0) != 0;
    const std::vector<uint8_t> texture = picture(256, 3);
    for (auto _ : state) {
        std::vector<uint8_t> wide =
            dravel::wide_water_texture(texture, 256, 256, floor, nullptr, false, false);
        benchmark::DoNotOptimize(wide.data());
    }
}

} // namespace

BENCHMARK(BM_read_and_fnv_reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_menu_backdrops_construction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_wide_water)->ArgName("floor")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
