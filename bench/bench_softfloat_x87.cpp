// Nanoseconds per operation of the soft-float functions that dravel-native imports, each beside the host x87
// doing the same work in the same run: load the operands, run the instruction, read the status word and store
// the result. The soft side builds its status record from the control word for every call, as the glue does.
#include "softfloat/softfloat.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace dravel;

// Double precision, round to nearest, every exception masked: the control word the game runs with.
constexpr uint16_t control_word = 0x027F;

softfloat_status_t status_from_cw(uint16_t cw) {
    static constexpr uint8_t precision[4] = {32, 80, 64, 80};
    softfloat_status_t st{};
    st.rounding_mode = uint8_t((cw >> 10) & 3);
    st.exception_masks = uint8_t(cw & 0x3F);
    st.rounding_precision = precision[(cw >> 8) & 3];
    return st;
}

constexpr int operand_count = 256;

struct Operands {
    extFloat80M a[operand_count], b[operand_count];
    uint32_t f32[operand_count];
    uint64_t f64[operand_count];
    int64_t i64[operand_count];
    Operands() {
        uint64_t s = 0x1234567;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s;
        };
        for (int i = 0; i < operand_count; ++i) {
            // Ordinary game values: magnitudes between 2^-20 and 2^20, full significands, both signs.
            a[i] = {next() | 0x8000000000000000ull, uint16_t((next() >> 63) << 15 | (0x3FFF - 20 + next() % 41))};
            b[i] = {next() | 0x8000000000000000ull, uint16_t((next() >> 63) << 15 | (0x3FFF - 20 + next() % 41))};
            f32[i] = uint32_t(0x3F800000 + (next() >> 40) - 0x00800000 * 4);
            f64[i] = 0x3FF0000000000000ull + (next() >> 12);
            i64[i] = int64_t(next()) >> (next() % 40);
        }
    }
};
const Operands ops;

struct Image80 {
    uint64_t significand;
    uint16_t sign_exponent;
    uint16_t pad[3];
};
Image80 image(extFloat80M v) { return {v.significand, v.sign_exponent, {0, 0, 0}}; }

struct HostOperands {
    Image80 a[operand_count], b[operand_count];
    HostOperands() {
        for (int i = 0; i < operand_count; ++i) {
            a[i] = image(ops.a[i]);
            b[i] = image(ops.b[i]);
        }
    }
};
const HostOperands host_ops;

// ---- Soft side ----

template <extFloat80M (*F)(extFloat80M, extFloat80M, softfloat_status_t*)> void soft_binary(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = F(ops.a[i], ops.b[i], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_scale(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = extF80_scale(ops.a[i], i32_to_extF80(int32_t(i & 31) - 16), &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_sqrt(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M a = ops.a[i];
        a.sign_exponent &= 0x7FFF;
        extFloat80M z = extF80_sqrt(a, &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_round_to_int(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = extF80_roundToInt(ops.a[i], st.rounding_mode, true, &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_compare(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        int c = extF80_compare(ops.a[i], ops.b[i], 0, &st);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

template <typename T, T (*F)(extFloat80M, softfloat_status_t*)> void soft_store(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        T z = F(ops.a[i], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_to_i64(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        int64_t z = extF80_to_i64(ops.a[i], st.rounding_mode, true, &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_from_f32(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = f32_to_extF80(ops.f32[i], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_from_f64(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = f64_to_extF80(ops.f64[i], &st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_from_i32(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        extFloat80M z = i32_to_extF80(int32_t(ops.i64[i]));
        benchmark::DoNotOptimize(z);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_from_i64(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        extFloat80M z = i64_to_extF80(ops.i64[i]);
        benchmark::DoNotOptimize(z);
        i = (i + 1) & (operand_count - 1);
    }
}

// ---- Host x87 side ----

#if defined(__x86_64__)

struct HostState {
    HostState() { asm volatile("fninit\n\tfldcw %0" : : "m"(control_word)); }
    ~HostState() { asm volatile("fninit"); }
};

#define DRAVEL_HOST_BINARY(name, insn)                                                                     \
    void name(benchmark::State& state) {                                                                   \
        HostState host;                                                                                    \
        int i = 0;                                                                                         \
        Image80 z;                                                                                         \
        uint16_t sw;                                                                                       \
        for (auto _ : state) {                                                                             \
            asm volatile("fldt %[b]\n\tfldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstp %%st(0)" \
                         : [z] "=m"(z), [sw] "=m"(sw)                                                      \
                         : [a] "m"(host_ops.a[i]), [b] "m"(host_ops.b[i])                                  \
                         : "memory");                                                                      \
            benchmark::DoNotOptimize(z);                                                                   \
            benchmark::DoNotOptimize(sw);                                                                  \
            i = (i + 1) & (operand_count - 1);                                                             \
        }                                                                                                  \
    }
DRAVEL_HOST_BINARY(host_add, "fadd %%st(1), %%st")
DRAVEL_HOST_BINARY(host_sub, "fsub %%st(1), %%st")
DRAVEL_HOST_BINARY(host_mul, "fmul %%st(1), %%st")
DRAVEL_HOST_BINARY(host_div, "fdiv %%st(1), %%st")
#undef DRAVEL_HOST_BINARY

void host_scale(benchmark::State& state) {
    HostState host;
    int i = 0;
    Image80 z;
    uint16_t sw;
    for (auto _ : state) {
        int32_t n = int32_t(i & 31) - 16;
        asm volatile("fildl %[n]\n\tfldt %[a]\n\tfscale\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstp %%st(0)"
                     : [z] "=m"(z), [sw] "=m"(sw)
                     : [a] "m"(host_ops.a[i]), [n] "m"(n)
                     : "memory");
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(sw);
        i = (i + 1) & (operand_count - 1);
    }
}

#define DRAVEL_HOST_UNARY(name, prep, insn)                                                        \
    void name(benchmark::State& state) {                                                           \
        HostState host;                                                                            \
        int i = 0;                                                                                 \
        Image80 z;                                                                                 \
        uint16_t sw;                                                                               \
        for (auto _ : state) {                                                                     \
            asm volatile("fldt %[a]\n\t" prep insn "\n\tfnstsw %[sw]\n\tfstpt %[z]"                \
                         : [z] "=m"(z), [sw] "=m"(sw)                                              \
                         : [a] "m"(host_ops.a[i])                                                  \
                         : "memory");                                                              \
            benchmark::DoNotOptimize(z);                                                           \
            benchmark::DoNotOptimize(sw);                                                          \
            i = (i + 1) & (operand_count - 1);                                                     \
        }                                                                                          \
    }
DRAVEL_HOST_UNARY(host_sqrt, "fabs\n\t", "fsqrt")
DRAVEL_HOST_UNARY(host_round_to_int, "", "frndint")
#undef DRAVEL_HOST_UNARY

void host_compare(benchmark::State& state) {
    HostState host;
    int i = 0;
    uint16_t sw;
    for (auto _ : state) {
        asm volatile("fldt %[b]\n\tfldt %[a]\n\tfcompp\n\tfnstsw %[sw]"
                     : [sw] "=m"(sw)
                     : [a] "m"(host_ops.a[i]), [b] "m"(host_ops.b[i])
                     : "memory");
        benchmark::DoNotOptimize(sw);
        i = (i + 1) & (operand_count - 1);
    }
}

#define DRAVEL_HOST_STORE(name, type, insn)                                                        \
    void name(benchmark::State& state) {                                                           \
        HostState host;                                                                            \
        int i = 0;                                                                                 \
        type z;                                                                                    \
        uint16_t sw;                                                                               \
        for (auto _ : state) {                                                                     \
            asm volatile("fldt %[a]\n\t" insn " %[z]\n\tfnstsw %[sw]"                              \
                         : [z] "=m"(z), [sw] "=m"(sw)                                              \
                         : [a] "m"(host_ops.a[i])                                                  \
                         : "memory");                                                              \
            benchmark::DoNotOptimize(z);                                                           \
            benchmark::DoNotOptimize(sw);                                                          \
            i = (i + 1) & (operand_count - 1);                                                     \
        }                                                                                          \
    }
DRAVEL_HOST_STORE(host_to_f32, uint32_t, "fstps")
DRAVEL_HOST_STORE(host_to_f64, uint64_t, "fstpl")
DRAVEL_HOST_STORE(host_to_i64, int64_t, "fistpll")
#undef DRAVEL_HOST_STORE

#define DRAVEL_HOST_LOAD(name, field, insn)                                                        \
    void name(benchmark::State& state) {                                                           \
        HostState host;                                                                            \
        int i = 0;                                                                                 \
        Image80 z;                                                                                 \
        uint16_t sw;                                                                               \
        for (auto _ : state) {                                                                     \
            asm volatile(insn " %[a]\n\tfnstsw %[sw]\n\tfstpt %[z]"                                \
                         : [z] "=m"(z), [sw] "=m"(sw)                                              \
                         : [a] "m"(field)                                                          \
                         : "memory");                                                              \
            benchmark::DoNotOptimize(z);                                                           \
            benchmark::DoNotOptimize(sw);                                                          \
            i = (i + 1) & (operand_count - 1);                                                     \
        }                                                                                          \
    }
DRAVEL_HOST_LOAD(host_from_f32, ops.f32[i], "flds")
DRAVEL_HOST_LOAD(host_from_f64, ops.f64[i], "fldl")
DRAVEL_HOST_LOAD(host_from_i64, ops.i64[i], "fildll")
#undef DRAVEL_HOST_LOAD

void host_from_i32(benchmark::State& state) {
    HostState host;
    int i = 0;
    Image80 z;
    uint16_t sw;
    for (auto _ : state) {
        int32_t v = int32_t(ops.i64[i]);
        asm volatile("fildl %[a]\n\tfnstsw %[sw]\n\tfstpt %[z]" : [z] "=m"(z), [sw] "=m"(sw) : [a] "m"(v) : "memory");
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(sw);
        i = (i + 1) & (operand_count - 1);
    }
}

#define DRAVEL_PAIR(op, soft, host)                  \
    BENCHMARK(soft)->Name("x87/" op "/softfloat"); \
    BENCHMARK(host)->Name("x87/" op "/host")
#else
#define DRAVEL_PAIR(op, soft, host) BENCHMARK(soft)->Name("x87/" op "/softfloat")
#endif

DRAVEL_PAIR("add", soft_binary<extF80_add>, host_add);
DRAVEL_PAIR("sub", soft_binary<extF80_sub>, host_sub);
DRAVEL_PAIR("mul", soft_binary<extF80_mul>, host_mul);
DRAVEL_PAIR("div", soft_binary<extF80_div>, host_div);
DRAVEL_PAIR("sqrt", soft_sqrt, host_sqrt);
DRAVEL_PAIR("scale", soft_scale, host_scale);
DRAVEL_PAIR("round_to_int", soft_round_to_int, host_round_to_int);
DRAVEL_PAIR("compare", soft_compare, host_compare);
DRAVEL_PAIR("to_f32", (soft_store<uint32_t, extF80_to_f32>), host_to_f32);
DRAVEL_PAIR("to_f64", (soft_store<uint64_t, extF80_to_f64>), host_to_f64);
DRAVEL_PAIR("to_i64", soft_to_i64, host_to_i64);
DRAVEL_PAIR("from_f32", soft_from_f32, host_from_f32);
DRAVEL_PAIR("from_f64", soft_from_f64, host_from_f64);
DRAVEL_PAIR("from_i32", soft_from_i32, host_from_i32);
DRAVEL_PAIR("from_i64", soft_from_i64, host_from_i64);

} // namespace

BENCHMARK_MAIN();
