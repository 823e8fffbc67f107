// ReadFile through the emulation, 64 KiB at a time over a 64 MiB file, beside plain host reads of the
// same file into a host buffer: the translated call, the dispatch, the handle lookup and the checks
// of the guest buffer are what the emulation adds.
#include "kernel/testing/kernel_harness.h"
#include "runtime/testing/harness.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace dravel;

constexpr uint32_t chunk = 64 * 1024;
constexpr uint64_t file_size = 64ull * 1024 * 1024;
constexpr uint32_t call_site = 0x00401000;

struct Fixture {
    Fixture() {
        std::ofstream file(machine.installation / "big.bin", std::ios::binary);
        std::string block(chunk, '\0');
        for (uint32_t i = 0; i < chunk; ++i)
            block[i] = char(i * 131 + 7);
        for (uint64_t done = 0; done < file_size; done += chunk)
            file.write(block.data(), chunk);
    }
    kernel_test::KernelMachine machine;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// One guest call of a kernel32 function by its token, as translated code makes it.
uint32_t guest_call(X86* cpu, uint32_t token, std::initializer_list<uint32_t> arguments) {
    for (auto it = arguments.end(); it != arguments.begin();)
        harness::push(cpu, *--it);
    harness::call(cpu, token, call_site);
    return cpu->eax;
}

void BM_ReadFileThroughTheEmulation(benchmark::State& state) {
    kernel_test::KernelMachine& machine = fixture().machine;
    X86* cpu = &machine.control.x86;
    const uint32_t create = machine.loader.resolve("kernel32.dll", "CreateFileA");
    const uint32_t read = machine.loader.resolve("kernel32.dll", "ReadFile");
    const uint32_t seek = machine.loader.resolve("kernel32.dll", "SetFilePointer");
    const uint32_t close = machine.loader.resolve("kernel32.dll", "CloseHandle");
    const uint32_t handle =
        guest_call(cpu, create, {machine.put_string("big.bin"), 0x80000000, 1, 0, 3, 0, 0});
    const uint32_t buffer = machine.scratch(chunk), count = machine.scratch(4);
    // Once through the file, so that both readers start from the host's cache.
    while (guest_call(cpu, read, {handle, buffer, chunk, count, 0}) && machine.memory.load32(count) != 0) {
    }
    guest_call(cpu, seek, {handle, 0, 0, 0});
    uint64_t bytes = 0;
    for (auto _ : state) {
        if (!guest_call(cpu, read, {handle, buffer, chunk, count, 0})) state.SkipWithError("ReadFile failed");
        uint32_t got = machine.memory.load32(count);
        bytes += got;
        if (got < chunk) guest_call(cpu, seek, {handle, 0, 0, 0});
    }
    guest_call(cpu, close, {handle});
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_ReadFileThroughTheEmulation);

// The reference: the same reads of the same file straight into a page-aligned host buffer.
void BM_HostRead(benchmark::State& state) {
    const std::string path = (fixture().machine.installation / "big.bin").string();
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, chunk)),
                                                       &std::free);
    while (::read(descriptor, buffer.get(), chunk) > 0) {
    }
    ::lseek(descriptor, 0, SEEK_SET);
    uint64_t bytes = 0;
    for (auto _ : state) {
        ssize_t got = ::read(descriptor, buffer.get(), chunk);
        if (got < 0) state.SkipWithError("read failed");
        bytes += uint64_t(got);
        if (got < ssize_t(chunk)) ::lseek(descriptor, 0, SEEK_SET);
        benchmark::DoNotOptimize(buffer.get());
    }
    ::close(descriptor);
    state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_HostRead);

} // namespace

BENCHMARK_MAIN();
