// How many voices one core mixes in real time: chunks of 1024 frames of N playing samples at 22,050 Hz
// (so every voice interpolates), beside a plain sum of N ready 44.1 kHz buffers of the same length.
#include "sound/mixer/mixer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

namespace {

constexpr double chunk_seconds = double(dravel::mixer_chunk_frames) / dravel::mixer_rate;

std::vector<int16_t> noise(size_t frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int16_t> pcm(2 * frames);
    for (int16_t& s : pcm)
        s = int16_t(int(random() % 2001) - 1000);
    return pcm;
}

// Real-time voices: how many voices of this cost fit into a chunk's own playing time on one core.
void report(benchmark::State& state, int64_t voices, std::chrono::steady_clock::time_point began) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.counters["realtime_voices"] = double(voices) * chunk_seconds * double(state.iterations()) / seconds;
}

void BM_mix(benchmark::State& state) {
    const int64_t voices = state.range(0);
    dravel::Mixer mixer([](const int16_t*, size_t) {}, [] { return size_t(1) << 20; });
    for (int64_t v = 0; v < voices; ++v) {
        const uint32_t id = mixer.create_sample();
        mixer.set_sample_pcm(id, noise(22050 * 20, uint32_t(v)), 22050);
        mixer.set_volume_pan(id, 0.5f, float(v % 11) / 10.0f);
        mixer.set_loops(id, 0);
        mixer.start(id);
    }
    std::vector<int16_t> out(2 * dravel::mixer_chunk_frames);
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        mixer.mix(out.data(), dravel::mixer_chunk_frames);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, voices, began);
}

// The reference: the same number of voices summed from buffers already at the output rate, with the
// same saturation at the end and no interpolation, gains or bookkeeping.
void BM_plain_sum(benchmark::State& state) {
    const int64_t voices = state.range(0);
    std::vector<std::vector<int16_t>> buffers;
    for (int64_t v = 0; v < voices; ++v)
        buffers.push_back(noise(44100 * 2, uint32_t(v)));
    std::vector<int32_t> acc(2 * dravel::mixer_chunk_frames);
    std::vector<int16_t> out(acc.size());
    size_t offset = 0;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::fill(acc.begin(), acc.end(), 0);
        for (const auto& buffer : buffers)
            for (size_t i = 0; i < acc.size(); ++i)
                acc[i] += buffer[offset + i];
        for (size_t i = 0; i < acc.size(); ++i)
            out[i] = int16_t(std::clamp(acc[i], -32768, 32767));
        offset = (offset + acc.size()) % (buffers[0].size() - acc.size());
        benchmark::DoNotOptimize(out.data());
    }
    report(state, voices, began);
}

} // namespace

BENCHMARK(BM_plain_sum)->Arg(256);
BENCHMARK(BM_mix)->Arg(64)->Arg(256)->Arg(512);
BENCHMARK_MAIN();
