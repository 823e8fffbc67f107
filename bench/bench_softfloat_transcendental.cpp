// Nanoseconds per call of the x87 transcendental functions of the soft-float library, each beside the bare
// host instruction on the same operands in the same run. Both sides run one dependency chain, so each figure
// is a latency, and the host's operands stay on the x87 stack for the whole loop: each call takes one of four
// fixed operands with a false dependency on the previous result (on the host FCMOV, which reads the old ST(0)
// even when it moves; on the library side an AND with zero and an OR with the operand). The two-operand
// instructions get a register copy of their second operand (FLD ST(i), FXCH); FSINCOS and FPTAN pop what they
// push beyond one result. Operands lie inside each instruction's domain, as the game uses them.
#include "bench/bench_support.h"
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using namespace dravel;

// Round to nearest, 80-bit precision (at which the glue computes these functions), every exception masked.
constexpr uint16_t control_word = 0x037F;

enum Domain { unit_interval, angle, positive, near_zero, any };

// Four first operands per domain; the two-operand instructions use the first two with two second operands.
struct Operands {
    extFloat80M v[5][4];
    extFloat80M second[2];
    Operands() {
        uint64_t s = 0x9E3779B97F4A7C15ull;
        auto next = [&] {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            return s;
        };
        // Exponent range and whether the sign is random, per domain.
        const struct {
            int lo, hi;
            bool signed_;
        } shapes[5] = {{0x3FF0, 0x3FFE, true},
                       {0x3FF5, 0x4005, true},
                       {0x3FEB, 0x4013, false},
                       {0x3FF0, 0x3FFC, true},
                       {0x3FEB, 0x4013, true}};
        auto draw = [&](int d) {
            uint16_t sign = shapes[d].signed_ ? uint16_t((next() >> 63) << 15) : 0;
            int exp = shapes[d].lo + int(next() % uint64_t(shapes[d].hi - shapes[d].lo + 1));
            return extFloat80M{next() | 0x8000000000000000ull, uint16_t(sign | exp)};
        };
        for (int d = 0; d < 5; ++d)
            for (int j = 0; j < 4; ++j)
                v[d][j] = draw(d);
        second[0] = draw(any);
        second[1] = draw(any);
    }
};
const Operands ops;

// ---- Soft side ----

// body(operand, j, status) gives the next result from fixed operand j % period of the domain.
template <typename Body> void soft(benchmark::State& state, Domain d, int period, Body body) {
    const bench::FalseDependency after;
    const extFloat80M* a = ops.v[d];
    bench::soft_chain(
        state, a[0], [] { return testing::status_for_control_word(control_word); },
        [&](extFloat80M x, int j, softfloat_status_t& st) { return body(after(a[j % period], x), j, st); });
}

const auto soft_f2xm1 = [](extFloat80M a, int, softfloat_status_t& st) { return f2xm1(a, st); };
const auto soft_fsin = [](extFloat80M a, int, softfloat_status_t& st) {
    fsin(a, st);
    return a;
};
const auto soft_fcos = [](extFloat80M a, int, softfloat_status_t& st) {
    fcos(a, st);
    return a;
};
const auto soft_fptan = [](extFloat80M a, int, softfloat_status_t& st) {
    fptan(a, st);
    return a;
};
// The chain goes on with the cosine, which FSINCOS leaves in ST(0).
const auto soft_fsincos = [](extFloat80M a, int, softfloat_status_t& st) {
    extFloat80M sin, cos;
    fsincos(a, &sin, &cos, st);
    benchmark::DoNotOptimize(sin);
    return cos;
};
// Operand j & 1 of the domain with second operand j & 1, as on the host.
const auto soft_fpatan = [](extFloat80M a, int j, softfloat_status_t& st) {
    return fpatan(a, ops.second[j & 1], st);
};
const auto soft_fyl2x = [](extFloat80M a, int j, softfloat_status_t& st) {
    return fyl2x(a, ops.second[j & 1], st);
};
const auto soft_fyl2xp1 = [](extFloat80M a, int j, softfloat_status_t& st) {
    return fyl2xp1(a, ops.second[j & 1], st);
};

// ---- Host x87 side ----

#if defined(__x86_64__)

using bench::HostStack;

// One operand: ST(0) = a_j from ST(1 + j) by FCMOVB (STC makes it move; x87 instructions leave the flags
// alone), then the instruction (and the pop of what it pushes beyond one result).
#define DRAVEL_STEP1(j, insn) "fcmovb %%st(" #j "), %%st\n\t" insn "\n\t"
#define DRAVEL_HOST1(name, domain, insn)                                                                     \
    void name(benchmark::State& state) {                                                                     \
        HostStack host(control_word, ops.v[domain], 4, ops.v[domain][0]);                                    \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile("stc\n\t" DRAVEL_STEP1(1, insn) DRAVEL_STEP1(2, insn) DRAVEL_STEP1(3, insn)         \
                             DRAVEL_STEP1(4, insn)                                                           \
                         :                                                                                   \
                         :                                                                                   \
                         : "cc");                                                                            \
        }                                                                                                    \
    }
DRAVEL_HOST1(host_f2xm1, unit_interval, "f2xm1")
DRAVEL_HOST1(host_fsin, angle, "fsin")
DRAVEL_HOST1(host_fcos, angle, "fcos")
DRAVEL_HOST1(host_fsincos, angle, "fsincos\n\tfstp %%st(1)")
DRAVEL_HOST1(host_fptan, angle, "fptan\n\tfstp %%st(0)")

// Two operands, the stack holding x, a_0, a_1, b_0, b_1: push a copy of b_k (FLD ST(3 + k)), swap it under x,
// move a_k over x (FCMOVB from ST(2 + k) once the copy is pushed), then the instruction, which pops into the
// result.
#define DRAVEL_STEP2(b, a, insn)                                                                             \
    "fld %%st(" #b ")\n\tfxch %%st(1)\n\tfcmovb %%st(" #a "), %%st\n\t" insn "\n\t"
#define DRAVEL_HOST2(name, domain, insn)                                                                     \
    void name(benchmark::State& state) {                                                                     \
        const extFloat80M below[4] = {ops.v[domain][0], ops.v[domain][1], ops.second[0], ops.second[1]};     \
        HostStack host(control_word, below, 4, ops.v[domain][0]);                                            \
        while (state.KeepRunningBatch(4)) {                                                                  \
            asm volatile("stc\n\t" DRAVEL_STEP2(3, 2, insn) DRAVEL_STEP2(4, 3, insn)                         \
                             DRAVEL_STEP2(3, 2, insn) DRAVEL_STEP2(4, 3, insn)                               \
                         :                                                                                   \
                         :                                                                                   \
                         : "cc");                                                                            \
        }                                                                                                    \
    }
DRAVEL_HOST2(host_fpatan, any, "fpatan")
DRAVEL_HOST2(host_fyl2x, positive, "fyl2x")
DRAVEL_HOST2(host_fyl2xp1, near_zero, "fyl2xp1")
#undef DRAVEL_HOST1
#undef DRAVEL_HOST2
#undef DRAVEL_STEP1
#undef DRAVEL_STEP2
#else
// No host x87 unit: register_x87_pair leaves the host rows out.
using Host = void (*)(benchmark::State&);
constexpr Host host_f2xm1 = nullptr, host_fsin = nullptr, host_fcos = nullptr, host_fsincos = nullptr,
               host_fptan = nullptr, host_fpatan = nullptr, host_fyl2x = nullptr, host_fyl2xp1 = nullptr;
#endif

// period: 4 first operands for the one-operand instructions, 2 (each with its own second operand) for the
// others.
template <typename Body>
void pair(const char* op, Domain d, int period, Body body, void (*host)(benchmark::State&)) {
    bench::register_x87_pair(
        op, [d, period, body](benchmark::State& s) { soft(s, d, period, body); }, host);
}

void register_all() {
    pair("f2xm1", unit_interval, 4, soft_f2xm1, host_f2xm1);
    pair("fpatan", any, 2, soft_fpatan, host_fpatan);
    pair("fsin", angle, 4, soft_fsin, host_fsin);
    pair("fcos", angle, 4, soft_fcos, host_fcos);
    pair("fsincos", angle, 4, soft_fsincos, host_fsincos);
    pair("fptan", angle, 4, soft_fptan, host_fptan);
    pair("fyl2x", positive, 2, soft_fyl2x, host_fyl2x);
    pair("fyl2xp1", near_zero, 2, soft_fyl2xp1, host_fyl2xp1);
}

} // namespace

int main(int argc, char** argv) {
    register_all();
    return bench::run_benchmarks(argc, argv);
}
