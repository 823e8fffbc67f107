// Nanoseconds per operation of the soft-float functions that dravel-native imports, each beside the host x87
// doing the same work in the same run: load the operands, run the instruction, read the status word and store
// the result. The soft side builds its status record from the control word for every call, as the glue does.
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace dravel;

// Double precision, round to nearest, every exception masked: the control word the game runs with.
constexpr uint16_t control_word = 0x027F;
constexpr int operand_count = 256;

// Ordinary game values: magnitudes between 2^-20 and 2^20, full significands, both signs. The 80-bit images
// are padded to 16 bytes for the host loads.
struct alignas(16) Image80 {
    uint64_t significand;
    uint16_t sign_exponent;
};
static_assert(sizeof(Image80) == 16);

struct Operands {
    Image80 a[operand_count], b[operand_count];
    uint32_t f32[operand_count];
    uint64_t f64[operand_count];
    int64_t i64[operand_count];
    int32_t i32[operand_count];
    int32_t scale[operand_count];
    Operands() {
        uint64_t s = 0x1234567;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s;
        };
        auto value = [&] {
            uint16_t se = uint16_t((next() >> 63) << 15 | (0x3FFF - 20 + next() % 41));
            return Image80{next() | 0x8000000000000000ull, se};
        };
        for (int i = 0; i < operand_count; ++i) {
            a[i] = value();
            b[i] = value();
            f32[i] = uint32_t(0x3C000000 + (next() >> 37));
            f64[i] = 0x3F80000000000000ull + (next() >> 10);
            i64[i] = int64_t(next()) >> (next() % 40);
            i32[i] = int32_t(i64[i]);
            scale[i] = int32_t(next() % 33) - 16;
        }
    }
};
const Operands ops;

extFloat80M value(const Image80& v) {
    return {v.significand, v.sign_exponent};
}

// The soft side: body(i, status) computes one result from operand set i.
template <typename Body> void soft_loop(benchmark::State& state, uint16_t cw, Body body) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = testing::status_for_control_word(cw);
        auto z = body(i, st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

// The host side: body(i) runs one instruction sequence on the x87 set up with the same control word.
template <typename Body> void host_loop(benchmark::State& state, uint16_t cw, Body body) {
#if defined(__x86_64__)
    asm volatile("fninit\n\tfldcw %0" : : "m"(cw));
    int i = 0;
    for (auto _ : state) {
        body(i);
        i = (i + 1) & (operand_count - 1);
    }
    asm volatile("fninit");
#else
    (void)body;
    (void)cw;
    state.SkipWithError("the host x87 exists only on x86-64");
#endif
}

#if defined(__x86_64__)
// Loads a and b, runs the instruction on ST(0), reads the status word, stores ST(0) and pops both.
#define DRAVEL_HOST_BINARY(insn)                                                                             \
    [](int i) {                                                                                              \
        Image80 z;                                                                                           \
        uint16_t sw;                                                                                         \
        asm volatile("fldt %[b]\n\tfldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstp %%st(0)"      \
                     : [z] "=m"(z), [sw] "=m"(sw)                                                            \
                     : [a] "m"(ops.a[i]), [b] "m"(ops.b[i])                                                  \
                     : "memory");                                                                            \
        benchmark::DoNotOptimize(z);                                                                         \
        benchmark::DoNotOptimize(sw);                                                                        \
    }
// Loads one operand with `load`, runs `insn`, reads the status word and stores with `store`.
#define DRAVEL_HOST_UNARY(load, operand, insn, store, type)                                                  \
    [](int i) {                                                                                              \
        type z;                                                                                              \
        uint16_t sw;                                                                                         \
        asm volatile(load " %[a]\n\t" insn "fnstsw %[sw]\n\t" store " %[z]"                                  \
                     : [z] "=m"(z), [sw] "=m"(sw)                                                            \
                     : [a] "m"(operand)                                                                      \
                     : "memory");                                                                            \
        benchmark::DoNotOptimize(z);                                                                         \
        benchmark::DoNotOptimize(sw);                                                                        \
    }
#else
#define DRAVEL_HOST_BINARY(insn) [](int) {}
#define DRAVEL_HOST_UNARY(load, operand, insn, store, type) [](int) {}
#endif

template <typename Soft, typename Host>
void pair(const char* op, Soft soft, Host host, uint16_t cw = control_word) {
    benchmark::RegisterBenchmark((std::string("x87/") + op + "/softfloat").c_str(),
                                 [soft, cw](benchmark::State& s) { soft_loop(s, cw, soft); });
    benchmark::RegisterBenchmark((std::string("x87/") + op + "/host").c_str(),
                                 [host, cw](benchmark::State& s) { host_loop(s, cw, host); });
}

template <extFloat80M (*F)(extFloat80M, extFloat80M, softfloat_status_t*)> auto soft_binary() {
    return [](int i, softfloat_status_t& st) { return F(value(ops.a[i]), value(ops.b[i]), &st); };
}

void register_all() {
    pair("add", soft_binary<extF80_add>(), DRAVEL_HOST_BINARY("fadd %%st(1), %%st"));
    pair("sub", soft_binary<extF80_sub>(), DRAVEL_HOST_BINARY("fsub %%st(1), %%st"));
    pair("mul", soft_binary<extF80_mul>(), DRAVEL_HOST_BINARY("fmul %%st(1), %%st"));
    pair("div", soft_binary<extF80_div>(), DRAVEL_HOST_BINARY("fdiv %%st(1), %%st"));
    // The square root at each precision: double (the game's own setting), single (what Direct3D sets) and
    // extended.
    auto soft_sqrt = [](int i, softfloat_status_t& st) {
        extFloat80M a = value(ops.a[i]);
        a.sign_exponent &= 0x7FFF;
        return extF80_sqrt(a, &st);
    };
    pair("sqrt", soft_sqrt, DRAVEL_HOST_UNARY("fldt", ops.a[i], "fabs\n\tfsqrt\n\t", "fstpt", Image80));
    pair("sqrt_single", soft_sqrt, DRAVEL_HOST_UNARY("fldt", ops.a[i], "fabs\n\tfsqrt\n\t", "fstpt", Image80),
         0x007F);
    pair("sqrt_extended", soft_sqrt,
         DRAVEL_HOST_UNARY("fldt", ops.a[i], "fabs\n\tfsqrt\n\t", "fstpt", Image80), 0x037F);
    pair(
        "scale",
        [](int i, softfloat_status_t& st) {
            return extF80_scale(value(ops.a[i]), i32_to_extF80(ops.scale[i]), &st);
        },
        [](int i) {
#if defined(__x86_64__)
            Image80 z;
            uint16_t sw;
            asm volatile("fildl %[n]\n\tfldt %[a]\n\tfscale\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstp %%st(0)"
                         : [z] "=m"(z), [sw] "=m"(sw)
                         : [a] "m"(ops.a[i]), [n] "m"(ops.scale[i])
                         : "memory");
            benchmark::DoNotOptimize(z);
            benchmark::DoNotOptimize(sw);
#else
            (void)i;
#endif
        });
    pair(
        "round_to_int",
        [](int i, softfloat_status_t& st) {
            return extF80_roundToInt(value(ops.a[i]), st.rounding_mode, true, &st);
        },
        DRAVEL_HOST_UNARY("fldt", ops.a[i], "frndint\n\t", "fstpt", Image80));
    pair(
        "compare",
        [](int i, softfloat_status_t& st) {
            return extF80_compare(value(ops.a[i]), value(ops.b[i]), 0, &st);
        },
        [](int i) {
#if defined(__x86_64__)
            uint16_t sw;
            asm volatile("fldt %[b]\n\tfldt %[a]\n\tfcompp\n\tfnstsw %[sw]"
                         : [sw] "=m"(sw)
                         : [a] "m"(ops.a[i]), [b] "m"(ops.b[i])
                         : "memory");
            benchmark::DoNotOptimize(sw);
#else
            (void)i;
#endif
        });
    pair(
        "to_f32", [](int i, softfloat_status_t& st) { return extF80_to_f32(value(ops.a[i]), &st); },
        DRAVEL_HOST_UNARY("fldt", ops.a[i], "", "fstps", uint32_t));
    pair(
        "to_f64", [](int i, softfloat_status_t& st) { return extF80_to_f64(value(ops.a[i]), &st); },
        DRAVEL_HOST_UNARY("fldt", ops.a[i], "", "fstpl", uint64_t));
    pair(
        "to_i64",
        [](int i, softfloat_status_t& st) {
            return extF80_to_i64(value(ops.a[i]), st.rounding_mode, true, &st);
        },
        DRAVEL_HOST_UNARY("fldt", ops.a[i], "", "fistpll", int64_t));
    pair(
        "from_f32", [](int i, softfloat_status_t& st) { return f32_to_extF80(ops.f32[i], &st); },
        DRAVEL_HOST_UNARY("flds", ops.f32[i], "", "fstpt", Image80));
    pair(
        "from_f64", [](int i, softfloat_status_t& st) { return f64_to_extF80(ops.f64[i], &st); },
        DRAVEL_HOST_UNARY("fldl", ops.f64[i], "", "fstpt", Image80));
    pair(
        "from_i32", [](int i, softfloat_status_t&) { return i32_to_extF80(ops.i32[i]); },
        DRAVEL_HOST_UNARY("fildl", ops.i32[i], "", "fstpt", Image80));
    pair(
        "from_i64", [](int i, softfloat_status_t&) { return i64_to_extF80(ops.i64[i]); },
        DRAVEL_HOST_UNARY("fildll", ops.i64[i], "", "fstpt", Image80));
}

} // namespace

int main(int argc, char** argv) {
    // Let the core reach its working clock and bind the library's symbols before the first figure.
    softfloat_status_t st = testing::status_for_control_word(control_word);
    extFloat80M sum = value(ops.a[0]);
    for (int i = 0; i < 20000000; ++i)
        sum = extF80_add(sum, value(ops.b[i & (operand_count - 1)]), &st);
    benchmark::DoNotOptimize(sum);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
