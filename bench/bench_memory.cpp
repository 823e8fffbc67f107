// The checked guest accessors beside a raw host load and store of the same bytes.
#include "runtime/memory/memory.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr uint32_t base = 0x20000000;
constexpr uint32_t span = 0x10000; // 16 pages, so the accesses walk several page bytes
constexpr uint32_t mask = span - 4;

dravel::Memory& guest() {
    static auto instance = [] {
        auto memory = std::make_unique<dravel::Memory>(0);
        memory->reserve(base, span, "heap");
        memory->commit(base, span, 3, "heap");
        return memory;
    }();
    return *instance;
}

// The address sequence: a stride that touches a new page every few accesses.
inline uint32_t next(uint32_t offset) {
    return (offset + 0x1234) & mask;
}

void BM_checked_load32(benchmark::State& state) {
    auto& memory = guest();
    uint32_t offset = 0, sum = 0;
    for (auto _ : state) {
        sum += memory.load32(base + offset);
        offset = next(offset);
    }
    benchmark::DoNotOptimize(sum);
}

void BM_checked_store32(benchmark::State& state) {
    auto& memory = guest();
    uint32_t offset = 0;
    for (auto _ : state) {
        memory.store32(base + offset, offset);
        offset = next(offset);
    }
    benchmark::ClobberMemory();
}

void BM_check(benchmark::State& state) {
    auto& memory = guest();
    uint32_t offset = 0;
    for (auto _ : state) {
        memory.check(base + offset, 4, 3);
        offset = next(offset);
        benchmark::DoNotOptimize(offset);
    }
}

// The reference: the same accesses straight into host memory.
void BM_raw_load32(benchmark::State& state) {
    std::vector<uint8_t> bytes(span);
    uint32_t offset = 0, sum = 0;
    for (auto _ : state) {
        uint32_t value;
        std::memcpy(&value, bytes.data() + offset, 4);
        sum += value;
        offset = next(offset);
    }
    benchmark::DoNotOptimize(sum);
}

void BM_raw_store32(benchmark::State& state) {
    std::vector<uint8_t> bytes(span);
    uint32_t offset = 0;
    for (auto _ : state) {
        std::memcpy(bytes.data() + offset, &offset, 4);
        offset = next(offset);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_raw_load32);
BENCHMARK(BM_checked_load32);
BENCHMARK(BM_raw_store32);
BENCHMARK(BM_checked_store32);
BENCHMARK(BM_check);

} // namespace

BENCHMARK_MAIN();
