// SHA-256 throughput on one 64 MiB file, beside coreutils' sha256sum on the same file in the same run.
#include "runtime/sha256/sha256.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t file_size = 64u << 20;

// The file is written once per run and removed at exit.
const fs::path& test_file() {
    static const fs::path path = [] {
        std::string name = (fs::temp_directory_path() / "dravel-bench-sha256-XXXXXX").string();
        int descriptor = mkstemp(name.data());
        if (descriptor < 0) std::abort();
        std::vector<uint8_t> bytes(file_size);
        std::mt19937_64 random(7);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t value = random();
            for (int k = 0; k < 8; ++k)
                bytes[i + size_t(k)] = uint8_t(value >> (8 * k));
        }
        FILE* file = fdopen(descriptor, "wb");
        if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
        std::fclose(file);
        std::atexit([] { fs::remove(test_file()); });
        return fs::path(name);
    }();
    return path;
}

void read_whole(std::vector<uint8_t>& buffer) {
    buffer.resize(file_size);
    std::ifstream file(test_file(), std::ios::binary);
    file.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(buffer.size()));
    if (file.gcount() != std::streamsize(buffer.size())) std::abort();
}

// What the loader and the launcher do: read the file whole, then hash it.
void BM_ReadAndHostSha256(benchmark::State& state) {
    std::vector<uint8_t> buffer;
    read_whole(buffer); // the buffer's pages are in place before the clock runs
    for (auto _ : state) {
        read_whole(buffer);
        benchmark::DoNotOptimize(dravel::host_sha256(buffer.data(), buffer.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// The reference: coreutils' sha256sum on the same file, process start included.
void BM_Sha256sumCommand(benchmark::State& state) {
    const std::string command = "sha256sum '" + test_file().string() + "'";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[256];
        while (pipe && std::fgets(line, sizeof line, pipe))
            benchmark::DoNotOptimize(line);
        if (!pipe || pclose(pipe) != 0) {
            state.SkipWithError("sha256sum failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// Hashing alone, per engine, on the file's bytes in memory.
void BM_HashInMemory(benchmark::State& state) {
    const auto engine = static_cast<dravel::Sha256Engine>(state.range(0));
    if (!dravel::sha256_engine_available(engine)) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    std::vector<uint8_t> buffer;
    read_whole(buffer);
    for (auto _ : state)
        benchmark::DoNotOptimize(dravel::host_sha256_with(engine, buffer.data(), buffer.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
    state.SetLabel(engine == dravel::Sha256Engine::portable  ? "portable"
                   : engine == dravel::Sha256Engine::x86_sha ? "x86 SHA extensions"
                                                             : "ARMv8 SHA-2");
}

BENCHMARK(BM_ReadAndHostSha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashInMemory)
    ->Arg(int(dravel::Sha256Engine::portable))
    ->Arg(int(dravel::Sha256Engine::x86_sha))
    ->Arg(int(dravel::Sha256Engine::arm_sha2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// The file is written before the first measurement.
int main(int argc, char** argv) {
    test_file();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
