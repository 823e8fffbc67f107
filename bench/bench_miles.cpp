// The sound library on the game's hot paths. A sample's status asked through the dispatcher while 64
// voices play on a device that drains in real time, beside an empty host handler of the same
// signature called the same way: what the library adds is its look for end events (no lock when none
// wait) and one look at the mixer. A 10 s PCM WAVE loaded into a sample, beside decode_wav_s16 of the
// same bytes.
#include "fixtures/sound_area.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/cpu/control.h"
#include "runtime/images/loader.h"
#include "runtime/testing/harness.h"
#include "sound/decode/wav.h"
#include "sound/miles/miles.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

namespace {

using namespace dravel;

// A token no import uses, for the empty handler.
constexpr uint32_t empty_token = 0xF0FF8010;
constexpr uint32_t return_address = 0x00401000;

// A device that plays its queue at 44.1 kHz on the steady clock.
struct RealtimeDevice {
    std::mutex mutex;
    double queued_frames = 0;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    void drain() {
        const auto now = std::chrono::steady_clock::now();
        queued_frames =
            std::max(0.0, queued_frames - std::chrono::duration<double>(now - last).count() * 44100);
        last = now;
    }
    AudioDevice device() {
        return AudioDevice{
            [] { return std::string(); },
            [] {},
            [](uint32_t, std::string&) { return uint32_t(2); },
            [](uint32_t) {},
            [this](uint32_t, const void*, uint32_t bytes) {
                std::lock_guard lock(mutex);
                drain();
                queued_frames += bytes / 4;
                return int32_t(0);
            },
            [this](uint32_t) {
                std::lock_guard lock(mutex);
                drain();
                return uint32_t(queued_frames) * 4;
            },
            [](uint32_t) {},
            [] { return true; },
        };
    }
};

struct Library {
    Library() : miles(machine.control, machine.loader, device.device(), nullptr, [](const std::string&) {}) {
        miles.bind();
        machine.call(miles_dll, "_AIL_startup@0", {});
        driver = machine.call(miles_dll, "_AIL_open_digital_driver@16", {44100, 16, 2, 1});
        status_token = machine.loader.resolve(miles_dll, "_AIL_sample_status@4");
        machine.control.host(
            empty_token, Signature::of(Convention::stdcall, ReturnChannel::eax, 1),
            [](Control&, const std::vector<uint64_t>&) { return Result{0}; }, "bench!empty");
    }
    // A stdcall of one argument through the dispatcher, as translated code makes it.
    uint32_t call(uint32_t token, uint32_t argument) {
        X86& cpu = machine.control.x86;
        harness::push(&cpu, argument);
        harness::call(&cpu, token, return_address);
        return cpu.eax;
    }

    kernel_test::KernelMachine machine;
    RealtimeDevice device;
    Miles miles;
    uint32_t driver = 0;
    uint32_t status_token = 0;
};

std::vector<int16_t> tone(size_t frames) {
    std::vector<int16_t> samples(2 * frames);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(std::lround(8000 * std::sin(double(i) * 0.01)));
    return samples;
}

// Made at its first use and destroyed when the program ends, which also removes the kernel
// machine's folder.
Library& library() {
    static const std::unique_ptr<Library> shared = [] {
        auto made = std::make_unique<Library>();
        // 64 voices looping, a second of 22,050 Hz each, so that every one interpolates.
        const std::vector<uint8_t> image = fixtures::pcm_wave(tone(22050), 2, 22050);
        const uint32_t at = made->machine.scratch(uint32_t(image.size()));
        made->machine.memory.write(at, image.data(), image.size());
        for (int v = 0; v < 64; ++v) {
            const uint32_t sample =
                made->machine.call(miles_dll, "_AIL_allocate_sample_handle@4", {made->driver});
            made->machine.call(miles_dll, "_AIL_set_sample_file@12", {sample, at, 0});
            made->machine.call(miles_dll, "_AIL_set_sample_loop_count@8", {sample, 0});
            made->machine.call(miles_dll, "_AIL_start_sample@4", {sample});
        }
        return made;
    }();
    return *shared;
}

void BM_sample_status(benchmark::State& state) {
    Library& lib = library();
    const uint32_t sample = mixer_first_id;
    for (auto _ : state)
        benchmark::DoNotOptimize(lib.call(lib.status_token, sample));
}

void BM_empty_handler(benchmark::State& state) {
    Library& lib = library();
    for (auto _ : state)
        benchmark::DoNotOptimize(lib.call(empty_token, mixer_first_id));
}

// 10 s of 44.1 kHz stereo.
const std::vector<uint8_t>& long_wave() {
    static const std::vector<uint8_t> image = fixtures::pcm_wave(tone(441000), 2, 44100);
    return image;
}

void BM_load_sample(benchmark::State& state) {
    Library& lib = library();
    const std::vector<uint8_t>& image = long_wave();
    const uint32_t at = lib.machine.scratch(uint32_t(image.size()));
    lib.machine.memory.write(at, image.data(), image.size());
    const uint32_t sample = lib.machine.call(miles_dll, "_AIL_allocate_sample_handle@4", {lib.driver});
    for (auto _ : state)
        benchmark::DoNotOptimize(lib.machine.call(miles_dll, "_AIL_set_sample_file@12", {sample, at, 0}));
    lib.machine.call(miles_dll, "_AIL_release_sample_handle@4", {sample});
    lib.machine.control.heap->free(at);
}

void BM_decode_wav(benchmark::State& state) {
    const std::vector<uint8_t>& image = long_wave();
    uint32_t channels = 0, rate = 0;
    for (auto _ : state) {
        // A new buffer each time, as a sample's samples are.
        std::vector<int16_t> out;
        benchmark::DoNotOptimize(decode_wav_s16(image.data(), image.size(), out, channels, rate));
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

BENCHMARK(BM_empty_handler)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_sample_status)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_decode_wav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_load_sample)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
