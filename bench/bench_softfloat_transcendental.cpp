// Nanoseconds per call of the x87 transcendental functions of the soft-float library, each beside the host
// instruction doing the same work in the same run: load the operands, run the instruction, read the status
// word and store the results. Operands lie inside each instruction's domain, as the game uses them.
#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace dravel;

// Round to nearest, 80-bit precision (at which the glue computes these functions), every exception masked.
constexpr uint16_t control_word = 0x037F;

constexpr int operand_count = 256;

enum Domain { unit_interval, angle, positive, near_zero, any };

struct Operands {
    extFloat80M v[5][operand_count];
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
        for (int d = 0; d < 5; ++d)
            for (int i = 0; i < operand_count; ++i) {
                uint16_t sign = shapes[d].signed_ ? uint16_t((next() >> 63) << 15) : 0;
                int exp = shapes[d].lo + int(next() % uint64_t(shapes[d].hi - shapes[d].lo + 1));
                v[d][i] = {next() | 0x8000000000000000ull, uint16_t(sign | exp)};
            }
    }
};
const Operands ops;

// ---- Soft side ----

// One call of the library per iteration; Call is a captureless lambda taking the operand index and status.
template <typename Call> void soft(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = testing::status_for_control_word(control_word);
        auto z = Call{}(i, st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

struct Pair {
    extFloat80M first, second;
    int result;
};

using soft_f2xm1 = decltype([](int i, softfloat_status_t& st) { return f2xm1(ops.v[unit_interval][i], st); });
using soft_fpatan = decltype([](int i, softfloat_status_t& st) {
    return fpatan(ops.v[any][i], ops.v[any][i ^ 1], st);
});
using soft_fyl2x = decltype([](int i, softfloat_status_t& st) {
    return fyl2x(ops.v[positive][i], ops.v[any][i ^ 1], st);
});
using soft_fyl2xp1 = decltype([](int i, softfloat_status_t& st) {
    return fyl2xp1(ops.v[near_zero][i], ops.v[any][i ^ 1], st);
});
template <int (*F)(extFloat80M&, softfloat_status_t&)> struct InPlace {
    Pair operator()(int i, softfloat_status_t& st) const {
        Pair p{ops.v[angle][i], {}, 0};
        p.result = F(p.first, st);
        return p;
    }
};
using soft_fsincos = decltype([](int i, softfloat_status_t& st) {
    Pair p{};
    p.result = fsincos(ops.v[angle][i], &p.first, &p.second, st);
    return p;
});

// ---- Host x87 side ----

#if defined(__x86_64__)

struct Image80 {
    uint64_t significand;
    uint16_t sign_exponent;
    uint16_t pad[3];
};

struct HostOperands {
    Image80 v[5][operand_count];
    HostOperands() {
        for (int d = 0; d < 5; ++d)
            for (int i = 0; i < operand_count; ++i)
                v[d][i] = {ops.v[d][i].significand, ops.v[d][i].sign_exponent, {}};
    }
};
const HostOperands host_ops;

struct HostState {
    HostState() { asm volatile("fninit\n\tfldcw %0" : : "m"(control_word)); }
    ~HostState() { asm volatile("fninit"); }
};

// Load the operands (ST(1) = b when there are two), run the instruction, read the status word and store
// what it leaves on the stack.
#define DRAVEL_HOST(name, da, db, loads, insn, stores)                                                       \
    void name(benchmark::State& state) {                                                                     \
        HostState host;                                                                                      \
        int i = 0;                                                                                           \
        Image80 z, z2;                                                                                       \
        uint16_t sw;                                                                                         \
        for (auto _ : state) {                                                                               \
            asm volatile(loads "\n\t" insn "\n\tfnstsw %[sw]\n\t" stores                                     \
                         : [z] "=m"(z), [z2] "=m"(z2), [sw] "=m"(sw)                                         \
                         : [a] "m"(host_ops.v[da][i]), [b] "m"(host_ops.v[db][i ^ 1])                        \
                         : "memory");                                                                        \
            benchmark::DoNotOptimize(z);                                                                     \
            benchmark::DoNotOptimize(z2);                                                                    \
            benchmark::DoNotOptimize(sw);                                                                    \
            i = (i + 1) & (operand_count - 1);                                                               \
        }                                                                                                    \
    }
#define DRAVEL_ONE "fldt %[a]"
#define DRAVEL_TWO "fldt %[b]\n\tfldt %[a]"
DRAVEL_HOST(host_f2xm1, unit_interval, unit_interval, DRAVEL_ONE, "f2xm1", "fstpt %[z]")
DRAVEL_HOST(host_fsin, angle, angle, DRAVEL_ONE, "fsin", "fstpt %[z]")
DRAVEL_HOST(host_fcos, angle, angle, DRAVEL_ONE, "fcos", "fstpt %[z]")
DRAVEL_HOST(host_fsincos, angle, angle, DRAVEL_ONE, "fsincos", "fstpt %[z]\n\tfstpt %[z2]")
DRAVEL_HOST(host_fptan, angle, angle, DRAVEL_ONE, "fptan", "fstpt %[z]\n\tfstpt %[z2]")
DRAVEL_HOST(host_fpatan, any, any, DRAVEL_TWO, "fpatan", "fstpt %[z]")
DRAVEL_HOST(host_fyl2x, positive, any, DRAVEL_TWO, "fyl2x", "fstpt %[z]")
DRAVEL_HOST(host_fyl2xp1, near_zero, any, DRAVEL_TWO, "fyl2xp1", "fstpt %[z]")
#undef DRAVEL_ONE
#undef DRAVEL_TWO
#undef DRAVEL_HOST

#define DRAVEL_PAIR(op, soft, host)                                                                          \
    BENCHMARK(soft)->Name("x87/" op "/softfloat");                                                           \
    BENCHMARK(host)->Name("x87/" op "/host")
#else
#define DRAVEL_PAIR(op, soft, host) BENCHMARK(soft)->Name("x87/" op "/softfloat")
#endif

DRAVEL_PAIR("f2xm1", soft<soft_f2xm1>, host_f2xm1);
DRAVEL_PAIR("fpatan", soft<soft_fpatan>, host_fpatan);
DRAVEL_PAIR("fsin", soft<InPlace<fsin>>, host_fsin);
DRAVEL_PAIR("fcos", soft<InPlace<fcos>>, host_fcos);
DRAVEL_PAIR("fsincos", soft<soft_fsincos>, host_fsincos);
DRAVEL_PAIR("fptan", soft<InPlace<fptan>>, host_fptan);
DRAVEL_PAIR("fyl2x", soft<soft_fyl2x>, host_fyl2x);
DRAVEL_PAIR("fyl2xp1", soft<soft_fyl2xp1>, host_fyl2xp1);

} // namespace

BENCHMARK_MAIN();
