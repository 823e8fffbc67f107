// SHA-256 of one 256 MiB image file: the loader's digest from the file's mapping and the launcher's
// digest while reading, beside `openssl dgst -sha256` on the same file (process start included)
// and OpenSSL reading and hashing it in this process; the former way of the loader (a zero-filled
// copy of the whole file, then the digest) for comparison. The counters anon_mib and mapped_mib
// give the memory of this process that the digest adds while it runs: a copy of the file shows in
// anon_mib, the file's own pages in mapped_mib. Then the hashing alone, per engine, on a buffer of
// the same size (beyond every cache, so each run hashes bytes fresh from memory) beside OpenSSL on
// that buffer.
#include "runtime/images/loader.h"
#include "runtime/sha256/sha256.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr size_t file_size = 256u << 20;

// The file is written once per run, at its first use, and removed when the program ends. The
// removal belongs to the object that holds the path: a handler registered while the path was being
// made would run after the path itself was gone.
struct ScratchFile {
    fs::path path;
    ~ScratchFile() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

const fs::path& test_file() {
    static const ScratchFile file{[] {
        std::string name = (fs::temp_directory_path() / "dravel-bench-sha256-XXXXXX").string();
        int descriptor = mkstemp(name.data());
        if (descriptor < 0) std::abort();
        std::vector<uint8_t> bytes(size_t(1) << 20);
        std::mt19937_64 random(7);
        FILE* file = fdopen(descriptor, "wb");
        if (!file) std::abort();
        for (size_t written = 0; written < file_size; written += bytes.size()) {
            for (size_t i = 0; i < bytes.size(); i += 8) {
                uint64_t value = random();
                std::memcpy(bytes.data() + i, &value, 8);
            }
            if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
        }
        std::fclose(file);
        return fs::path(name);
    }()};
    return file.path;
}

// This process's resident memory from /proc/self/status, in KiB: anonymous, and file-backed
// together with shared memory.
struct Resident {
    long anon = 0;
    long mapped = 0;
};

Resident resident() {
    Resident result;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        long value = 0;
        if (std::sscanf(line.c_str(), "RssAnon: %ld", &value) == 1) result.anon = value;
        if (std::sscanf(line.c_str(), "RssFile: %ld", &value) == 1) result.mapped += value;
        if (std::sscanf(line.c_str(), "RssShmem: %ld", &value) == 1) result.mapped += value;
    }
    return result;
}

// The growth of resident memory at the moment a digest has been computed.
struct Growth {
    double anon_kib = 0, mapped_kib = 0;
    void add(const Resident& before, const Resident& during) {
        anon_kib += double(during.anon - before.anon);
        mapped_kib += double(during.mapped - before.mapped);
    }
    void report(benchmark::State& state) const {
        const double runs = double(state.iterations());
        state.counters["anon_mib"] = anon_kib / 1024 / runs;
        state.counters["mapped_mib"] = mapped_kib / 1024 / runs;
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
    }
};

// What Loader::map_file does before it parses: the file mapped, the digest from the mapping.
void BM_LoaderDigestFromMapping(benchmark::State& state) {
    Growth growth;
    for (auto _ : state) {
        const Resident before = resident();
        dravel::ImageFile file(test_file().string());
        const dravel::Sha256Digest digest = dravel::host_sha256(file.map(test_file().string()), file.size());
        state.PauseTiming();
        growth.add(before, resident());
        benchmark::DoNotOptimize(digest);
        state.ResumeTiming();
    }
    growth.report(state);
}

// What the launcher's installation check does: the digest while reading, in pieces.
void BM_FileDigestWhileReading(benchmark::State& state) {
    Growth growth;
    for (auto _ : state) {
        const Resident before = resident();
        const std::optional<dravel::Sha256Digest> digest = dravel::host_sha256_file(test_file().string());
        state.PauseTiming();
        growth.add(before, resident());
        if (!digest) state.SkipWithError("the file could not be hashed");
        benchmark::DoNotOptimize(digest);
        state.ResumeTiming();
    }
    growth.report(state);
}

// The former way of the loader, for comparison: a zero-filled copy of the whole file, then the
// digest of the copy.
void BM_ReadImageThenDigest(benchmark::State& state) {
    Growth growth;
    for (auto _ : state) {
        const Resident before = resident();
        std::vector<uint8_t> bytes = dravel::read_image(test_file().string());
        const dravel::Sha256Digest digest = dravel::host_sha256(bytes.data(), bytes.size());
        state.PauseTiming();
        growth.add(before, resident());
        benchmark::DoNotOptimize(digest);
        bytes = {};
        state.ResumeTiming();
    }
    growth.report(state);
}

// The reference: `openssl dgst -sha256` on the same file, a whole process.
void BM_OpensslDgstCommand(benchmark::State& state) {
    const std::string command = "openssl dgst -sha256 '" + test_file().string() + "'";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        while (pipe && std::fgets(line, sizeof line, pipe))
            benchmark::DoNotOptimize(line);
        if (!pipe || pclose(pipe) != 0) {
            state.SkipWithError("openssl dgst failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// The reference in this process: OpenSSL reading the file in pieces as host_sha256_file does.
void BM_OpensslDigestWhileReading(benchmark::State& state) {
    std::unique_ptr<uint8_t[]> piece(new uint8_t[256u << 10]);
    for (auto _ : state) {
        int fd = open(test_file().c_str(), O_RDONLY | O_CLOEXEC);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
        ssize_t got;
        while ((got = read(fd, piece.get(), 256u << 10)) > 0)
            EVP_DigestUpdate(context, piece.get(), size_t(got));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        close(fd);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// coreutils' sha256sum on the same file, process start included.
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

// A buffer of the file's size, filled once; every run hashes all of it again.
const std::vector<uint8_t>& memory_buffer() {
    static const std::vector<uint8_t> buffer = [] {
        std::vector<uint8_t> bytes(file_size);
        std::mt19937_64 random(8);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            uint64_t value = random();
            std::memcpy(bytes.data() + i, &value, 8);
        }
        return bytes;
    }();
    return buffer;
}

// Hashing alone, per engine.
void BM_HashInMemory(benchmark::State& state) {
    const auto engine = static_cast<dravel::Sha256Engine>(state.range(0));
    if (!dravel::sha256_engine_available(engine)) {
        state.SkipWithError("engine not available on this processor");
        return;
    }
    const std::vector<uint8_t>& buffer = memory_buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(dravel::host_sha256_with(engine, buffer.data(), buffer.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
    state.SetLabel(engine == dravel::Sha256Engine::portable  ? "portable"
                   : engine == dravel::Sha256Engine::x86_sha ? "x86 SHA extensions"
                                                             : "ARMv8 SHA-2");
}

// The reference: OpenSSL on the same buffer.
void BM_OpensslInMemory(benchmark::State& state) {
    const std::vector<uint8_t>& buffer = memory_buffer();
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(buffer.data(), buffer.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}

// A few runs each: a run takes a fifth of a second, and the machine is shared.
BENCHMARK(BM_LoaderDigestFromMapping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_FileDigestWhileReading)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_OpensslDgstCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_OpensslDigestWhileReading)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_ReadImageThenDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_HashInMemory)
    ->Arg(int(dravel::Sha256Engine::x86_sha))
    ->Arg(int(dravel::Sha256Engine::arm_sha2))
    ->Arg(int(dravel::Sha256Engine::portable))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1);
BENCHMARK(BM_OpensslInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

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
