// Nanoseconds per operation of the ten single-precision functions dravel-native imports, each beside the host
// SSE instruction doing the same work in the same run: clear the flags (load MXCSR), run the instruction and
// read MXCSR back. The soft side builds its status record from MXCSR for every call, as the glue does.
#include "softfloat/softfloat.h"
#include "softfloat/tests/sse_oracle.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace dravel;
using dravel::sse::status_from_mxcsr;

// Round to nearest, every exception masked, no flush: the game's setting.
constexpr uint32_t mxcsr = 0x1F80;

constexpr int operand_count = 256;

struct Operands {
    uint32_t a[operand_count], b[operand_count];
    int32_t i[operand_count];
    Operands() {
        uint64_t s = 0x9E3779B9;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s >> 16;
        };
        for (int k = 0; k < operand_count; ++k) {
            // Ordinary game values: magnitudes between 2^-20 and 2^20, full significands, both signs.
            a[k] = uint32_t((next() & 1) << 31 | (127 - 20 + next() % 41) << 23 | (next() & 0x7FFFFF));
            b[k] = uint32_t((next() & 1) << 31 | (127 - 20 + next() % 41) << 23 | (next() & 0x7FFFFF));
            i[k] = int32_t(next()) >> (next() % 31);
        }
    }
};
const Operands ops;

float as_float(uint32_t v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// ---- Soft side ----

template <uint32_t (*F)(uint32_t, uint32_t, softfloat_status_t*)> void soft_binary(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_mxcsr(mxcsr);
        uint32_t z = F(ops.a[k], ops.b[k], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        k = (k + 1) & (operand_count - 1);
    }
}
void soft_sqrt(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_mxcsr(mxcsr);
        uint32_t z = f32_sqrt(ops.a[k] & 0x7FFFFFFF, &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        k = (k + 1) & (operand_count - 1);
    }
}
void soft_compare(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_mxcsr(mxcsr);
        int c = f32_compare(ops.a[k], ops.b[k], false, &st);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(st.flags);
        k = (k + 1) & (operand_count - 1);
    }
}
void soft_to_i32(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_mxcsr(mxcsr);
        int32_t z = f32_to_i32(ops.a[k], st.rounding_mode, true, &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        k = (k + 1) & (operand_count - 1);
    }
}
void soft_from_i32(benchmark::State& state) {
    int k = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_mxcsr(mxcsr);
        uint32_t z = i32_to_f32(ops.i[k], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        k = (k + 1) & (operand_count - 1);
    }
}

// ---- Host SSE side ----

#define DRAVEL_HOST_BINARY(name, insn)                                                                       \
    void name(benchmark::State& state) {                                                                     \
        int k = 0;                                                                                           \
        uint32_t out;                                                                                        \
        for (auto _ : state) {                                                                               \
            float x = as_float(ops.a[k]), y = as_float(ops.b[k]);                                            \
            asm volatile("ldmxcsr %[in]\n\t" insn " %[y], %[x]\n\tstmxcsr %[out]"                            \
                         : [x] "+x"(x), [out] "=m"(out)                                                      \
                         : [y] "x"(y), [in] "m"(mxcsr));                                                     \
            benchmark::DoNotOptimize(x);                                                                     \
            benchmark::DoNotOptimize(out);                                                                   \
            k = (k + 1) & (operand_count - 1);                                                               \
        }                                                                                                    \
    }
DRAVEL_HOST_BINARY(host_addss, "addss")
DRAVEL_HOST_BINARY(host_subss, "subss")
DRAVEL_HOST_BINARY(host_mulss, "mulss")
DRAVEL_HOST_BINARY(host_divss, "divss")
DRAVEL_HOST_BINARY(host_minss, "minss")
DRAVEL_HOST_BINARY(host_maxss, "maxss")

void host_sqrtss(benchmark::State& state) {
    int k = 0;
    uint32_t out;
    for (auto _ : state) {
        float x = 0, y = as_float(ops.a[k] & 0x7FFFFFFF);
        asm volatile("ldmxcsr %[in]\n\tsqrtss %[y], %[x]\n\tstmxcsr %[out]"
                     : [x] "+x"(x), [out] "=m"(out)
                     : [y] "x"(y), [in] "m"(mxcsr));
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(out);
        k = (k + 1) & (operand_count - 1);
    }
}
void host_comiss(benchmark::State& state) {
    int k = 0;
    uint32_t out;
    for (auto _ : state) {
        float x = as_float(ops.a[k]), y = as_float(ops.b[k]);
        uint8_t below;
        asm volatile("ldmxcsr %[in]\n\tcomiss %[y], %[x]\n\tsetb %[below]\n\tstmxcsr %[out]"
                     : [below] "=&r"(below), [out] "=m"(out)
                     : [x] "x"(x), [y] "x"(y), [in] "m"(mxcsr)
                     : "cc");
        benchmark::DoNotOptimize(below);
        benchmark::DoNotOptimize(out);
        k = (k + 1) & (operand_count - 1);
    }
}
void host_cvtss2si(benchmark::State& state) {
    int k = 0;
    uint32_t out;
    for (auto _ : state) {
        float y = as_float(ops.a[k]);
        int32_t r;
        asm volatile("ldmxcsr %[in]\n\tcvtss2si %[y], %[r]\n\tstmxcsr %[out]"
                     : [r] "=&r"(r), [out] "=m"(out)
                     : [y] "x"(y), [in] "m"(mxcsr));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out);
        k = (k + 1) & (operand_count - 1);
    }
}
void host_cvtsi2ss(benchmark::State& state) {
    int k = 0;
    uint32_t out;
    for (auto _ : state) {
        float x = 0;
        int32_t r = ops.i[k];
        asm volatile("ldmxcsr %[in]\n\tcvtsi2ssl %[r], %[x]\n\tstmxcsr %[out]"
                     : [x] "+x"(x), [out] "=m"(out)
                     : [r] "r"(r), [in] "m"(mxcsr));
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(out);
        k = (k + 1) & (operand_count - 1);
    }
}

// Each library function beside its instruction.
BENCHMARK(soft_binary<f32_add>)->Name("f32_add/soft");
BENCHMARK(host_addss)->Name("f32_add/host_ADDSS");
BENCHMARK(soft_binary<f32_sub>)->Name("f32_sub/soft");
BENCHMARK(host_subss)->Name("f32_sub/host_SUBSS");
BENCHMARK(soft_binary<f32_mul>)->Name("f32_mul/soft");
BENCHMARK(host_mulss)->Name("f32_mul/host_MULSS");
BENCHMARK(soft_binary<f32_div>)->Name("f32_div/soft");
BENCHMARK(host_divss)->Name("f32_div/host_DIVSS");
BENCHMARK(soft_sqrt)->Name("f32_sqrt/soft");
BENCHMARK(host_sqrtss)->Name("f32_sqrt/host_SQRTSS");
BENCHMARK(soft_compare)->Name("f32_compare/soft");
BENCHMARK(host_comiss)->Name("f32_compare/host_COMISS");
BENCHMARK(soft_binary<f32_min>)->Name("f32_min/soft");
BENCHMARK(host_minss)->Name("f32_min/host_MINSS");
BENCHMARK(soft_binary<f32_max>)->Name("f32_max/soft");
BENCHMARK(host_maxss)->Name("f32_max/host_MAXSS");
BENCHMARK(soft_to_i32)->Name("f32_to_i32/soft");
BENCHMARK(host_cvtss2si)->Name("f32_to_i32/host_CVTSS2SI");
BENCHMARK(soft_from_i32)->Name("i32_to_f32/soft");
BENCHMARK(host_cvtsi2ss)->Name("i32_to_f32/host_CVTSI2SS");

} // namespace

BENCHMARK_MAIN();
