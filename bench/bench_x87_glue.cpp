// Nanoseconds per call of the x87 and SSE glue, each beside the bare library call it wraps and the
// host instruction doing the same work, measured in the same run. The glue's own share (the status
// record from the control word or MXCSR, the status-word or MXCSR update, pending) should stay below
// the arithmetic: at most twice the library call.
#include "bench/bench_support.h"
#include "runtime/cpu/x86.h"
#include "runtime/x87/x87.h"
#include "softfloat/softfloat.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace dravel;
using bench::Image80;
using bench::value;

// Double precision, nearest, every exception masked: the control word the game runs with.
constexpr uint16_t control_word = 0x027F;
constexpr uint32_t mxcsr = 0x1F80;
constexpr int operand_count = 256;

// Ordinary game values: magnitudes between 2^-20 and 2^20, full significands, both signs.
struct Operands {
    Image80 a[operand_count], b[operand_count];
    uint32_t fa[operand_count], fb[operand_count];
    Operands() {
        uint64_t s = 0x9E3779B97F4A7C15ull;
        auto next = [&] {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            return s;
        };
        for (int i = 0; i < operand_count; ++i) {
            a[i] = {next() | 0x8000000000000000ull,
                    uint16_t((next() & 1) << 15 | (0x3FFF - 20 + next() % 41))};
            b[i] = {next() | 0x8000000000000000ull,
                    uint16_t((next() & 1) << 15 | (0x3FFF - 20 + next() % 41))};
            fa[i] = uint32_t((next() & 1) << 31 | (127 - 20 + next() % 41) << 23 | (next() & 0x7FFFFF));
            fb[i] = uint32_t((next() & 1) << 31 | (127 - 20 + next() % 41) << 23 | (next() & 0x7FFFFF));
        }
    }
};
const Operands ops;

X86 guest_state() {
    X86 x{};
    x.cw = control_word;
    x.tag = 0xFFFF;
    x.mxcsr = mxcsr;
    return x;
}

using Library80 = extFloat80M (*)(extFloat80M, extFloat80M, softfloat_status_t*);
using Library32 = uint32_t (*)(uint32_t, uint32_t, softfloat_status_t*);

void x87_glue(benchmark::State& state, uint32_t op) {
    X86 x = guest_state();
    int i = 0;
    for (auto _ : state) {
        extFloat80M z = x87_binary_soft(&x, value(ops.a[i]), value(ops.b[i]), op);
        benchmark::DoNotOptimize(z);
        i = (i + 1) & (operand_count - 1);
    }
    benchmark::DoNotOptimize(x.sw);
}

// The library call alone, with the status record a caller must build anyway.
void x87_library(benchmark::State& state, Library80 f) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st{};
        st.rounding_precision = 64;
        st.exception_masks = 0x3F;
        extFloat80M z = f(value(ops.a[i]), value(ops.b[i]), &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

// The instruction on the host unit: both operands loaded, the operation, the status word read and the
// result stored, as translated code keeps them in guest registers. The control word is loaded once.
template <int Op> void x87_host(benchmark::State& state) {
#if defined(__x86_64__)
    const uint16_t cw = control_word;
    asm volatile("fninit\n\tfldcw %0" : : "m"(cw));
    int i = 0;
    for (auto _ : state) {
        Image80 z;
        uint16_t sw;
#define DRAVEL_HOST(insn)                                                                                    \
    asm volatile("fldt %[b]\n\tfldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstp %%st(0)"          \
                 : [z] "=m"(z), [sw] "=m"(sw)                                                                \
                 : [a] "m"(ops.a[i]), [b] "m"(ops.b[i])                                                      \
                 : "memory")
        if constexpr (Op == x87_add) DRAVEL_HOST("fadd %%st(1), %%st");
        if constexpr (Op == x87_multiply) DRAVEL_HOST("fmul %%st(1), %%st");
        if constexpr (Op == x87_divide) DRAVEL_HOST("fdiv %%st(1), %%st");
#undef DRAVEL_HOST
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(sw);
        i = (i + 1) & (operand_count - 1);
    }
    asm volatile("fninit");
#else
    state.SkipWithError("the host x87 exists only on x86-64");
#endif
}

void simd_glue(benchmark::State& state, uint32_t op) {
    X86 x = guest_state();
    int i = 0;
    for (auto _ : state) {
        uint32_t z = simd_float(&x, ops.fa[i], ops.fb[i], op, false);
        benchmark::DoNotOptimize(z);
        i = (i + 1) & (operand_count - 1);
    }
    benchmark::DoNotOptimize(x.mxcsr);
}

void simd_library(benchmark::State& state, Library32 f) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st{};
        st.exception_masks = 0x3F;
        uint32_t z = f(ops.fa[i], ops.fb[i], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

uint32_t compare_as_mask(uint32_t a, uint32_t b, softfloat_status_t* st) {
    return f32_compare(a, b, true, st) == compare_equal ? 0xFFFFFFFFu : 0;
}

// The instruction on the host's SSE unit, MXCSR loaded once; its flags collect in MXCSR as the
// glue's collect in the guest's.
template <int Op> void simd_host(benchmark::State& state) {
#if defined(__x86_64__)
    int i = 0;
    for (auto _ : state) {
        uint32_t z;
#define DRAVEL_SSE(insn)                                                                                     \
    asm volatile("movd %[a], %%xmm0\n\tmovd %[b], %%xmm1\n\t" insn "\n\tmovd %%xmm0, %[z]"                   \
                 : [z] "=&r"(z)                                                                              \
                 : [a] "r"(ops.fa[i]), [b] "r"(ops.fb[i])                                                    \
                 : "xmm0", "xmm1")
        if constexpr (Op == simd_add) DRAVEL_SSE("addss %%xmm1, %%xmm0");
        if constexpr (Op == simd_multiply) DRAVEL_SSE("mulss %%xmm1, %%xmm0");
        if constexpr (Op == simd_equal) DRAVEL_SSE("cmpeqss %%xmm1, %%xmm0");
#undef DRAVEL_SSE
        benchmark::DoNotOptimize(z);
        i = (i + 1) & (operand_count - 1);
    }
#else
    state.SkipWithError("the host SSE unit exists only on x86-64");
#endif
}

void register_all() {
    struct Binary {
        const char* name;
        uint32_t op;
        Library80 library;
        void (*host)(benchmark::State&);
    };
    const Binary binaries[] = {
        {"add", x87_add, extF80_add, x87_host<x87_add>},
        {"mul", x87_multiply, extF80_mul, x87_host<x87_multiply>},
        {"div", x87_divide, extF80_div, x87_host<x87_divide>},
    };
    for (const Binary& b : binaries) {
        const std::string base = std::string("x87_binary_soft/") + b.name;
        const uint32_t op = b.op;
        const Library80 library = b.library;
        benchmark::RegisterBenchmark((base + "/glue").c_str(),
                                     [op](benchmark::State& s) { x87_glue(s, op); });
        benchmark::RegisterBenchmark((base + "/library").c_str(),
                                     [library](benchmark::State& s) { x87_library(s, library); });
        benchmark::RegisterBenchmark((base + "/host").c_str(), b.host);
    }
    struct Scalar {
        const char* name;
        uint32_t op;
        Library32 library;
        void (*host)(benchmark::State&);
    };
    const Scalar scalars[] = {
        {"add", simd_add, f32_add, simd_host<simd_add>},
        {"mul", simd_multiply, f32_mul, simd_host<simd_multiply>},
        {"compare_equal", simd_equal, compare_as_mask, simd_host<simd_equal>},
    };
    for (const Scalar& s : scalars) {
        const std::string base = std::string("simd_float/") + s.name;
        const uint32_t op = s.op;
        const Library32 library = s.library;
        benchmark::RegisterBenchmark((base + "/glue").c_str(),
                                     [op](benchmark::State& st) { simd_glue(st, op); });
        benchmark::RegisterBenchmark((base + "/library").c_str(),
                                     [library](benchmark::State& st) { simd_library(st, library); });
        benchmark::RegisterBenchmark((base + "/host").c_str(), s.host);
    }
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    return bench::run_benchmarks(argc, argv);
}
