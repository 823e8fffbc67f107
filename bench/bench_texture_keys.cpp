// The keys of a 256 x 256 32-bit texture, computed on every texture unlock: the quick key beside the
// byte-wise content hash and a plain memory copy of the same bytes.
#include "graphics/textures/texture_keys.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

// The generator's fixed seed gives each benchmark that calls this the same bytes, so their figures
// compare like with like.
dravel::PixelImage texture() {
    // A row is 256 pixels of 4 bytes, 1024 bytes, and 256 rows make 262144 bytes; the size of the
    // vector must follow any change to these dimensions.
    dravel::PixelImage image{256, 256, 1024, dravel::PixelFormat::A8R8G8B8, std::vector<uint8_t>(256 * 1024)};
    std::mt19937 random(7);
    for (uint8_t& byte : image.bytes)
        byte = uint8_t(random());
    return image;
}

void BM_texture_quick_key(benchmark::State& state) {
    // Built before the loop, so filling the image is not timed.
    const dravel::PixelImage image = texture();
    for (auto _ : state) {
        dravel::TextureKey key = dravel::texture_quick_key(image);
        benchmark::DoNotOptimize(key);
    }
    // Iterations times 262144 bytes gives a throughput comparable across the rows.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.bytes.size()));
}

void BM_texture_hash(benchmark::State& state) {
    const dravel::PixelImage image = texture();
    for (auto _ : state) {
        uint64_t hash = dravel::texture_hash(image);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.bytes.size()));
}

void BM_memcpy_reference(benchmark::State& state) {
    const dravel::PixelImage image = texture();
    std::vector<uint8_t> copy(image.bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), image.bytes.data(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.bytes.size()));
}

} // namespace

BENCHMARK(BM_texture_quick_key);
BENCHMARK(BM_texture_hash);
BENCHMARK(BM_memcpy_reference);

BENCHMARK_MAIN();
