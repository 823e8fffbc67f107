// Reading texture archives that declare huge pictures over short streams, beside a benign archive of
// exactly the same bytes (the same stream, declaring the picture it fills), in the same run: the cost
// must follow the bytes, not the declared sizes.
#include "graphics/pak/tests/pak_builder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace dravel;

constexpr uint32_t slots = 4000;

void read_archive(benchmark::State& state, uint16_t width, uint16_t height) {
    const std::vector<uint8_t> bytes = pak_builder::shared_entry_archive(slots, width, height);
    for (auto _ : state) {
        TexturePakStats stats;
        uint32_t seen = 0;
        texture_pak_parse(bytes.data(), bytes.size(), "bench.pak",
                          [&](uint32_t, const char*, const PixelImage&, uint32_t) { ++seen; }, stats, nullptr,
                          false, {});
        benchmark::DoNotOptimize(seen);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
    state.counters["archive_bytes"] = double(bytes.size());
}

// The reference: the same bytes, each entry declaring the 16 x 16 picture its stream fills.
void BM_TexturePakBenign(benchmark::State& state) {
    read_archive(state, 16, 16);
}
void BM_TexturePakDeclares8192x8192(benchmark::State& state) {
    read_archive(state, 8192, 8192);
}
void BM_TexturePakDeclares65535x16383(benchmark::State& state) {
    read_archive(state, 65535, 16383);
}

// The most the stream may reach by its length: allocated, inflated as far as it goes, refused.
void BM_TexturePakDeclaresTheMostItsStreamMayReach(benchmark::State& state) {
    const size_t stream = pak_builder::zlib_entry("CRAFTED.TGA", 16, 16).data.size();
    read_archive(state, 256, uint16_t(stream * texture_inflate_ratio_limit / 512));
}

BENCHMARK(BM_TexturePakBenign)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturePakDeclaresTheMostItsStreamMayReach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturePakDeclares8192x8192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TexturePakDeclares65535x16383)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
