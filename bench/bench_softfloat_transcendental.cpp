// Nanoseconds per call of the x87 transcendental functions of the soft-float library, each beside the host
// instruction doing the same work in the same run: load the operands, run the instruction, read the status
// word and store the results. Operands lie inside each instruction's domain, as the game uses them.
#include "softfloat/softfloat.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using namespace dravel;

// Round to nearest, every exception masked; the glue computes these functions at 80-bit precision.
constexpr uint16_t control_word = 0x037F;

softfloat_status_t status_from_cw(uint16_t cw) {
    softfloat_status_t st{};
    st.rounding_mode = uint8_t((cw >> 10) & 3);
    st.exception_masks = uint8_t(cw & 0x3F);
    st.rounding_precision = 80;
    return st;
}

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
        } shapes[5] = {{0x3FF0, 0x3FFE, true}, {0x3FF5, 0x4005, true}, {0x3FEB, 0x4013, false},
                       {0x3FF0, 0x3FFC, true}, {0x3FEB, 0x4013, true}};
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

template <Domain D> void soft_f2xm1(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = f2xm1(ops.v[D][i], st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

template <extFloat80M (*F)(extFloat80M, extFloat80M, softfloat_status_t&), Domain DA, Domain DB>
void soft_binary(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = F(ops.v[DA][i], ops.v[DB][i], st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

template <int (*F)(extFloat80M&, softfloat_status_t&)> void soft_in_place(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M z = ops.v[angle][i];
        int r = F(z, st);
        benchmark::DoNotOptimize(z);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

void soft_fsincos(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        softfloat_status_t st = status_from_cw(control_word);
        extFloat80M s, c;
        int r = fsincos(ops.v[angle][i], &s, &c, st);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(c);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(st.flags);
        i = (i + 1) & (operand_count - 1);
    }
}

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
            for (int i = 0; i < operand_count; ++i) v[d][i] = {ops.v[d][i].significand, ops.v[d][i].sign_exponent, {}};
    }
};
const HostOperands host_ops;

struct HostState {
    HostState() { asm volatile("fninit\n\tfldcw %0" : : "m"(control_word)); }
    ~HostState() { asm volatile("fninit"); }
};

#define DRAVEL_HOST_UNARY(name, domain, insn)                                                      \
    void name(benchmark::State& state) {                                                           \
        HostState host;                                                                            \
        int i = 0;                                                                                 \
        Image80 z;                                                                                 \
        uint16_t sw;                                                                               \
        for (auto _ : state) {                                                                     \
            asm volatile("fldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]"                     \
                         : [z] "=m"(z), [sw] "=m"(sw)                                              \
                         : [a] "m"(host_ops.v[domain][i])                                          \
                         : "memory");                                                              \
            benchmark::DoNotOptimize(z);                                                           \
            benchmark::DoNotOptimize(sw);                                                          \
            i = (i + 1) & (operand_count - 1);                                                     \
        }                                                                                          \
    }
DRAVEL_HOST_UNARY(host_f2xm1, unit_interval, "f2xm1")
DRAVEL_HOST_UNARY(host_fsin, angle, "fsin")
DRAVEL_HOST_UNARY(host_fcos, angle, "fcos")
#undef DRAVEL_HOST_UNARY

// Two results on the stack afterwards.
#define DRAVEL_HOST_PUSHING(name, insn)                                                             \
    void name(benchmark::State& state) {                                                            \
        HostState host;                                                                             \
        int i = 0;                                                                                  \
        Image80 z, z2;                                                                              \
        uint16_t sw;                                                                                \
        for (auto _ : state) {                                                                      \
            asm volatile("fldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]\n\tfstpt %[z2]"       \
                         : [z] "=m"(z), [z2] "=m"(z2), [sw] "=m"(sw)                                \
                         : [a] "m"(host_ops.v[angle][i])                                            \
                         : "memory");                                                               \
            benchmark::DoNotOptimize(z);                                                            \
            benchmark::DoNotOptimize(z2);                                                           \
            benchmark::DoNotOptimize(sw);                                                           \
            i = (i + 1) & (operand_count - 1);                                                      \
        }                                                                                           \
    }
DRAVEL_HOST_PUSHING(host_fsincos, "fsincos")
DRAVEL_HOST_PUSHING(host_fptan, "fptan")
#undef DRAVEL_HOST_PUSHING

// ST(1) = b, ST(0) = a; the instruction pops.
#define DRAVEL_HOST_BINARY(name, da, db, insn)                                                     \
    void name(benchmark::State& state) {                                                           \
        HostState host;                                                                            \
        int i = 0;                                                                                 \
        Image80 z;                                                                                 \
        uint16_t sw;                                                                               \
        for (auto _ : state) {                                                                     \
            asm volatile("fldt %[b]\n\tfldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[z]"        \
                         : [z] "=m"(z), [sw] "=m"(sw)                                              \
                         : [a] "m"(host_ops.v[da][i]), [b] "m"(host_ops.v[db][i])                  \
                         : "memory");                                                              \
            benchmark::DoNotOptimize(z);                                                           \
            benchmark::DoNotOptimize(sw);                                                          \
            i = (i + 1) & (operand_count - 1);                                                     \
        }                                                                                          \
    }
DRAVEL_HOST_BINARY(host_fpatan, any, any, "fpatan")
DRAVEL_HOST_BINARY(host_fyl2x, positive, any, "fyl2x")
DRAVEL_HOST_BINARY(host_fyl2xp1, near_zero, any, "fyl2xp1")
#undef DRAVEL_HOST_BINARY

#define DRAVEL_PAIR(op, soft, host)                  \
    BENCHMARK(soft)->Name("x87/" op "/softfloat"); \
    BENCHMARK(host)->Name("x87/" op "/host")
#else
#define DRAVEL_PAIR(op, soft, host) BENCHMARK(soft)->Name("x87/" op "/softfloat")
#endif

DRAVEL_PAIR("f2xm1", soft_f2xm1<unit_interval>, host_f2xm1);
DRAVEL_PAIR("fpatan", (soft_binary<fpatan, any, any>), host_fpatan);
DRAVEL_PAIR("fsin", soft_in_place<fsin>, host_fsin);
DRAVEL_PAIR("fcos", soft_in_place<fcos>, host_fcos);
DRAVEL_PAIR("fsincos", soft_fsincos, host_fsincos);
DRAVEL_PAIR("fptan", soft_in_place<fptan>, host_fptan);
DRAVEL_PAIR("fyl2x", (soft_binary<fyl2x, positive, any>), host_fyl2x);
DRAVEL_PAIR("fyl2xp1", (soft_binary<fyl2xp1, near_zero, any>), host_fyl2xp1);

} // namespace

BENCHMARK_MAIN();
