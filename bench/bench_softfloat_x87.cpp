// Nanoseconds per operation of the 80-bit functions dravel-native imports, each beside the bare host x87
// instruction on the same operands in the same run. Both sides run the same dependency chain, so each figure
// is a latency, and the host's operands stay on the x87 stack for the whole loop:
// - a binary operation feeds its result back as its first operand, x = op(x, b), over four second operands in
//   ST(1) to ST(4) that bring x back to where it started (+p, -p, +q, -q for sums; p, 1/p, q, 1/q for
//   products and quotients), so the host loop is the four instructions and nothing else;
// - an operation whose result cannot be its own operand takes one of four fixed operands with a false
//   dependency on the previous result: on the host FCMOV, which reads the old ST(0) even when it moves, on
//   the library side an AND with zero and an OR with the operand;
// - a conversion to memory is timed with its way back (FSTP m32 then FLD m32, FISTP m64 then FILD m64), the
// only
//   way to chain it, and the library makes the same two calls.
// The control word is loaded once before the host loop; the library builds its status record from it for
// every call and reads its flags, as the glue does.
#include "bench/bench_support.h"
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace dravel;
using bench::register_x87_pair;

// Double precision, round to nearest, every exception masked: the control word the game runs with.
constexpr uint16_t control_word = 0x027F;

// Ordinary game values: magnitudes between 2^-20 and 2^20, full significands, both signs.
struct Operands {
    extFloat80M x0;
    extFloat80M sums[4], scales[4], fixed[4], positive[4];
    extFloat80M scale = i32_to_extF80(7); // FSCALE's exponent
    Operands() {
        uint64_t s = 0x1234567;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s;
        };
        auto ordinary = [&](bool negative) {
            return extFloat80M{next() | 0x8000000000000000ull,
                               uint16_t(uint16_t(negative) << 15 | (0x3FFF - 20 + next() % 41))};
        };
        auto negate = [](extFloat80M v) {
            return extFloat80M{v.significand, uint16_t(v.sign_exponent ^ 0x8000)};
        };
        softfloat_status_t st{};
        st.rounding_precision = 80;
        auto reciprocal = [&](extFloat80M v) { return extF80_div(i32_to_extF80(1), v, &st); };
        x0 = ordinary(false);
        const extFloat80M p = ordinary(false), q = ordinary(true);
        const extFloat80M s4[4] = {p, negate(p), q, negate(q)}, m4[4] = {p, reciprocal(p), q, reciprocal(q)};
        for (int j = 0; j < 4; ++j) {
            sums[j] = s4[j];
            scales[j] = m4[j];
            fixed[j] = ordinary(j & 1);
            positive[j] = ordinary(false);
        }
    }
};
const Operands ops;

enum class Set { sums, scales };
const extFloat80M* chain_operands(Set set) {
    return set == Set::sums ? ops.sums : ops.scales;
}

// ---- Library side ----

template <extFloat80M (*F)(extFloat80M, extFloat80M, softfloat_status_t*)>
void soft_chain(benchmark::State& state, uint16_t cw, Set set) {
    const extFloat80M* b = chain_operands(set);
    const extFloat80M operand[4] = {b[0], b[1], b[2], b[3]};
    bench::soft_chain(
        state, ops.x0, [cw] { return testing::status_for_control_word(cw); },
        [&operand](extFloat80M x, int j, softfloat_status_t& st) { return F(x, operand[j], &st); });
}

// The merged chains: body(operand, j, st) gives the next x from fixed operand j.
template <typename Body>
void soft_merged(benchmark::State& state, uint16_t cw, const extFloat80M* fixed, Body body) {
    const bench::FalseDependency after;
    const extFloat80M a[4] = {fixed[0], fixed[1], fixed[2], fixed[3]};
    bench::soft_chain(
        state, ops.x0, [cw] { return testing::status_for_control_word(cw); },
        [&](extFloat80M x, int j, softfloat_status_t& st) { return body(after(a[j], x), j, st); });
}

// ---- Host side ----

#if defined(__x86_64__)
using bench::HostStack;

// x = op(x, ST(j)) for the four operands in ST(1) to ST(4).
#define DRAVEL_HOST_CHAIN(name, insn)                                                                        \
    void name(benchmark::State& state, uint16_t cw, Set set) {                                               \
        HostStack host(cw, chain_operands(set), 4, ops.x0);                                                  \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile(insn " %%st(1), %%st\n\t" insn " %%st(2), %%st\n\t" insn " %%st(3), %%st\n\t" insn  \
                              " %%st(4), %%st" ::);                                                          \
        }                                                                                                    \
    }
DRAVEL_HOST_CHAIN(host_fadd, "fadd")
DRAVEL_HOST_CHAIN(host_fsub, "fsub")
DRAVEL_HOST_CHAIN(host_fmul, "fmul")
DRAVEL_HOST_CHAIN(host_fdiv, "fdiv")
#undef DRAVEL_HOST_CHAIN

// ST(0) = the fixed operand in ST(first + j) by FCMOVB (STC makes it move; x87 instructions leave the flags
// alone), then the step; with first = 2, ST(1) holds FSCALE's exponent.
#define DRAVEL_MOVE(j) "fcmovb %%st(" #j "), %%st\n\t"
#define DRAVEL_HOST_MERGED(name, first, body)                                                                \
    void name(benchmark::State& state, uint16_t cw, const extFloat80M* fixed) {                              \
        extFloat80M below[5];                                                                                \
        int count = 0;                                                                                       \
        if (first == 2) below[count++] = ops.scale;                                                          \
        for (int j = 0; j < 4; ++j)                                                                          \
            below[count++] = fixed[j];                                                                       \
        HostStack host(cw, below, count, ops.x0);                                                            \
        uint64_t scratch = 0;                                                                                \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile("stc\n\t" body : [m] "+m"(scratch) : : "cc", "memory");                             \
        }                                                                                                    \
        benchmark::DoNotOptimize(scratch);                                                                   \
    }
#define DRAVEL_FOUR(step, a0, a1, a2, a3)                                                                    \
    DRAVEL_MOVE(a0) step "\n\t" DRAVEL_MOVE(a1) step "\n\t" DRAVEL_MOVE(a2) step "\n\t" DRAVEL_MOVE(a3) step
DRAVEL_HOST_MERGED(host_fsqrt, 1, DRAVEL_FOUR("fsqrt", 1, 2, 3, 4))
DRAVEL_HOST_MERGED(host_frndint, 1, DRAVEL_FOUR("frndint", 1, 2, 3, 4))
DRAVEL_HOST_MERGED(host_fscale, 2, DRAVEL_FOUR("fscale", 2, 3, 4, 5))
DRAVEL_HOST_MERGED(host_fst32_fld32, 1, DRAVEL_FOUR("fstps %[m]\n\tflds %[m]", 1, 2, 3, 4))
DRAVEL_HOST_MERGED(host_fst64_fld64, 1, DRAVEL_FOUR("fstpl %[m]\n\tfldl %[m]", 1, 2, 3, 4))
DRAVEL_HOST_MERGED(host_fistp64_fild64, 1, DRAVEL_FOUR("fistpll %[m]\n\tfildll %[m]", 1, 2, 3, 4))
DRAVEL_HOST_MERGED(host_fistp32_fild32, 1, DRAVEL_FOUR("fistpl %[m]\n\tfildl %[m]", 1, 2, 3, 4))
#undef DRAVEL_FOUR
#undef DRAVEL_MOVE

// FCOMI sets the flags from ST(0) and the next operand; the next FCMOVNU (move when ordered) waits for them,
// so compare and move form the chain.
void host_fcomi(benchmark::State& state, uint16_t cw, const extFloat80M* fixed) {
    HostStack host(cw, fixed, 4, fixed[0]);
    while (state.KeepRunningBatch(4)) {
        asm volatile("fcomi %%st(2), %%st\n\tfcmovnu %%st(2), %%st\n\t"
                     "fcomi %%st(3), %%st\n\tfcmovnu %%st(3), %%st\n\t"
                     "fcomi %%st(4), %%st\n\tfcmovnu %%st(4), %%st\n\t"
                     "fcomi %%st(1), %%st\n\tfcmovnu %%st(1), %%st"
                     :
                     :
                     : "cc");
    }
}
#else
// No host x87 unit: register_x87_pair leaves the host rows out.
using Chain = void (*)(benchmark::State&, uint16_t, Set);
using Merged = void (*)(benchmark::State&, uint16_t, const extFloat80M*);
constexpr Chain host_fadd = nullptr, host_fsub = nullptr, host_fmul = nullptr, host_fdiv = nullptr;
constexpr Merged host_fsqrt = nullptr, host_frndint = nullptr, host_fscale = nullptr,
                 host_fst32_fld32 = nullptr, host_fst64_fld64 = nullptr, host_fistp64_fild64 = nullptr,
                 host_fistp32_fild32 = nullptr, host_fcomi = nullptr;
#endif

// ---- The table ----

template <extFloat80M (*F)(extFloat80M, extFloat80M, softfloat_status_t*)>
void chain_row(const char* op, void (*host)(benchmark::State&, uint16_t, Set), Set set,
               uint16_t cw = control_word) {
    register_x87_pair(
        op, [cw, set](benchmark::State& s) { soft_chain<F>(s, cw, set); },
        [host, cw, set](benchmark::State& s) { host(s, cw, set); });
}

template <typename Body>
void merged_row(const char* op, const extFloat80M* fixed, Body body,
                void (*host)(benchmark::State&, uint16_t, const extFloat80M*), uint16_t cw = control_word) {
    register_x87_pair(
        op, [cw, fixed, body](benchmark::State& s) { soft_merged(s, cw, fixed, body); },
        [host, cw, fixed](benchmark::State& s) { host(s, cw, fixed); });
}

// The second call of a round trip gets a status record of its own, as the glue builds one per call.
softfloat_status_t fresh(uint16_t cw) {
    return testing::status_for_control_word(cw);
}

void register_all() {
    chain_row<extF80_add>("add", host_fadd, Set::sums);
    chain_row<extF80_sub>("sub", host_fsub, Set::sums);
    chain_row<extF80_mul>("mul", host_fmul, Set::scales);
    chain_row<extF80_div>("div", host_fdiv, Set::scales);
    // The square root at each precision: double (the game's own setting), single (what Direct3D sets) and
    // extended.
    auto sqrt = [](extFloat80M a, int, softfloat_status_t& st) { return extF80_sqrt(a, &st); };
    static const struct {
        const char* name;
        uint16_t cw;
    } precisions[] = {{"sqrt", 0x027F}, {"sqrt_single", 0x007F}, {"sqrt_extended", 0x037F}};
    for (const auto& p : precisions)
        merged_row(p.name, ops.positive, sqrt, host_fsqrt, p.cw);
    merged_row(
        "scale", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) { return extF80_scale(a, ops.scale, &st); },
        host_fscale);
    merged_row(
        "round_to_int", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) {
            return extF80_roundToInt(a, st.rounding_mode, true, &st);
        },
        host_frndint);
    // Operand j compared with operand j + 1, whose result picks the next operand: on the host through the
    // flags, here through the bits (the unordered case never happens, but the value waits for the compare).
    merged_row(
        "compare", ops.fixed,
        [](extFloat80M a, int j, softfloat_status_t& st) {
            extFloat80M next = ops.fixed[(j + 1) & 3];
            next.significand |= uint64_t(extF80_compare(a, next, 0, &st) == compare_unordered);
            return next;
        },
        host_fcomi);
    merged_row(
        "to_f32+from_f32", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) {
            uint32_t f = extF80_to_f32(a, &st);
            softfloat_status_t back = fresh(control_word);
            return f32_to_extF80(f, &back);
        },
        host_fst32_fld32);
    merged_row(
        "to_f64+from_f64", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) {
            uint64_t f = extF80_to_f64(a, &st);
            softfloat_status_t back = fresh(control_word);
            return f64_to_extF80(f, &back);
        },
        host_fst64_fld64);
    merged_row(
        "to_i64+from_i64", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) {
            return i64_to_extF80(extF80_to_i64(a, st.rounding_mode, true, &st));
        },
        host_fistp64_fild64);
    merged_row(
        "to_i32+from_i32", ops.fixed,
        [](extFloat80M a, int, softfloat_status_t& st) {
            return i32_to_extF80(extF80_to_i32(a, st.rounding_mode, true, &st));
        },
        host_fistp32_fild32);
}

} // namespace

int main(int argc, char** argv) {
    // Let the core reach its working clock and bind the library's symbols before the first figure.
    softfloat_status_t st = testing::status_for_control_word(control_word);
    extFloat80M sum = ops.x0;
    for (int i = 0; i < 20000000; ++i)
        sum = extF80_add(sum, ops.sums[i & 3], &st);
    benchmark::DoNotOptimize(sum);
    register_all();
    return bench::run_benchmarks(argc, argv);
}
