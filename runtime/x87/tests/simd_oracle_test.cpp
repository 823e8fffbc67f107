// simd_float against the SSE instructions it stands for, on this machine's SSE unit, under MXCSR
// settings of every rounding, with denormals-are-zero and flush-to-zero, with every exception masked
// and with each one unmasked: the result, the MXCSR flags, the compare flags, and whether the
// floating-point exception is raised where the instruction traps.
//
// An unmasked underflow whose tiny result is exact is left out and counted: processors differ there.
// The reciprocal and its square root are exact divisions where the instructions estimate (processors
// differ in the estimate's bits); they are checked against the estimate's documented error bound.
#include "runtime/cpu/control.h"
#include "runtime/testing/harness.h"
#include "runtime/x87/x87.h"
#include "softfloat/tests/random_values.h"
#if defined(__x86_64__)
#include "softfloat/tests/sse_oracle.h"
#endif

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

// The host side, and the operands and settings that only a sweep against it takes: x86-64 alone has
// the unit. Elsewhere the sweeps skip.
#if defined(__x86_64__)

using sse::default_mxcsr;
using testing::Rng;

struct HostResult {
    uint32_t value = 0;
    uint32_t mxcsr = 0;
    uint32_t zf = 0, pf = 0, cf = 0;
    bool trapped = false;
};

// One instruction on the host's SSE unit under mx: xmm0 = a, xmm1 = b (the swapped compares take
// them the other way round), the integer operand in a general register.
__attribute__((noinline)) void execute(uint32_t op, uint32_t a, uint32_t b, uint32_t mx, HostResult& h) {
    uint32_t out = 0, flags = 0, after = 0;
    const uint32_t in = mx & ~0x3Fu;
#define DRAVEL_SSE(insn, first, second)                                                                      \
    asm volatile("ldmxcsr %[in]\n\tmovd %[x], %%xmm0\n\tmovd %[y], %%xmm1\n\t" insn                          \
                 "\n\tmovd %%xmm0, %[out]\n\tstmxcsr %[after]"                                               \
                 : [out] "=&r"(out), [after] "=m"(after)                                                     \
                 : [in] "m"(in), [x] "r"(first), [y] "r"(second)                                             \
                 : "xmm0", "xmm1", "memory")
    switch (op) {
    case simd_add:
        DRAVEL_SSE("addss %%xmm1, %%xmm0", a, b);
        break;
    case simd_subtract:
        DRAVEL_SSE("subss %%xmm1, %%xmm0", a, b);
        break;
    case simd_multiply:
        DRAVEL_SSE("mulss %%xmm1, %%xmm0", a, b);
        break;
    case simd_minimum:
        DRAVEL_SSE("minss %%xmm1, %%xmm0", a, b);
        break;
    case simd_maximum:
        DRAVEL_SSE("maxss %%xmm1, %%xmm0", a, b);
        break;
    case simd_equal:
        DRAVEL_SSE("cmpeqss %%xmm1, %%xmm0", a, b);
        break;
    case simd_greater:
        DRAVEL_SSE("cmpltss %%xmm1, %%xmm0", b, a);
        break;
    case simd_greater_equal:
        DRAVEL_SSE("cmpless %%xmm1, %%xmm0", b, a);
        break;
    case simd_not_equal:
        DRAVEL_SSE("cmpneqss %%xmm1, %%xmm0", a, b);
        break;
    case simd_truncate_to_int:
        asm volatile("ldmxcsr %[in]\n\tmovd %[y], %%xmm1\n\tcvttss2si %%xmm1, %[out]\n\tstmxcsr %[after]"
                     : [out] "=&r"(out), [after] "=m"(after)
                     : [in] "m"(in), [y] "r"(b)
                     : "xmm1", "memory");
        break;
    case simd_int_to_float:
        asm volatile("ldmxcsr %[in]\n\tcvtsi2ss %[y], %%xmm0\n\tmovd %%xmm0, %[out]\n\tstmxcsr %[after]"
                     : [out] "=&r"(out), [after] "=m"(after)
                     : [in] "m"(in), [y] "r"(b)
                     : "xmm0", "memory");
        break;
    case simd_compare_flags: {
        uint64_t rflags = 0;
        asm volatile("ldmxcsr %[in]\n\tmovd %[x], %%xmm0\n\tmovd %[y], %%xmm1\n\tcomiss %%xmm1, %%xmm0\n\t"
                     "pushfq\n\tpopq %[fl]\n\tstmxcsr %[after]"
                     : [fl] "=&r"(rflags), [after] "=m"(after)
                     : [in] "m"(in), [x] "r"(a), [y] "r"(b)
                     : "xmm0", "xmm1", "memory", "cc");
        flags = uint32_t(rflags);
        break;
    }
    default:
        break;
    }
#undef DRAVEL_SSE
    sse::reset_mxcsr();
    h.value = out;
    h.mxcsr = after;
    h.cf = flags & 1;
    h.pf = (flags >> 2) & 1;
    h.zf = (flags >> 6) & 1;
}

// An unmasked exception traps; the trap's MXCSR comes back and the result is left unwritten.
HostResult host_run(uint32_t op, uint32_t a, uint32_t b, uint32_t mx) {
    HostResult h;
    const sse::Host host = sse::run(mx, [&](sse::Host&, uint32_t setting) { execute(op, a, b, setting, h); });
    if (!host.trapped) return h;
    HostResult trapped;
    trapped.trapped = true;
    trapped.mxcsr = host.mxcsr;
    return trapped;
}

// The settings: every rounding with each combination of denormals-are-zero and flush-to-zero under
// masked exceptions, then each exception unmasked alone and all of them unmasked.
std::vector<uint32_t> settings() {
    std::vector<uint32_t> all;
    for (uint32_t rounding = 0; rounding < 4; ++rounding)
        for (uint32_t daz = 0; daz < 2; ++daz)
            for (uint32_t ftz = 0; ftz < 2; ++ftz)
                all.push_back(default_mxcsr | rounding << 13 | daz << 6 | ftz << 15);
    for (uint32_t exception = 0; exception <= 6; ++exception)
        for (uint32_t rounding = 0; rounding < 4; ++rounding) {
            const uint32_t masks = exception == 6 ? 0 : (0x3Fu & ~(1u << exception)) << 7;
            all.push_back(masks | rounding << 13 | (rounding & 1) << 6 | (rounding >> 1) << 15);
        }
    return all;
}

// Edge-biased single-precision operands: the shared generator's, with integers for the conversions
// and the second operand often placed near the first.
uint32_t operand(Rng& r, uint32_t op) {
    if (op == simd_int_to_float) {
        static constexpr uint32_t edges[] = {0,          1,          0xFFFFFFFF, 0x7FFFFFFF,
                                             0x80000000, 0x01000001, 0xFEFFFFFF};
        if (r.chance(30)) return edges[r.below(sizeof edges / sizeof edges[0])];
        return uint32_t(r.next() >> r.below(32));
    }
    if (op == simd_truncate_to_int && r.chance(50)) {
        // Around the ends of the 32-bit range and small values with fractions.
        const uint32_t exponent = uint32_t(r.chance(50) ? r.between(0x9C, 0x9F) : r.between(0x70, 0x96));
        return uint32_t(r.chance(50)) << 31 | exponent << 23 | (uint32_t(r.next()) & 0x7FFFFF);
    }
    return testing::random_f32(r);
}

uint32_t partner(Rng& r, uint32_t op, uint32_t a) {
    if (op == simd_int_to_float || op == simd_truncate_to_int || r.chance(40)) return operand(r, op);
    if (r.chance(20)) return a ^ (r.chance(50) ? 0x80000000u : 0);
    // Near a's exponent, so that sums cancel and products land on the range's ends.
    const uint32_t ea = (a >> 23) & 0xFF;
    const int64_t e = int64_t(ea) + r.between(-30, 30);
    const uint32_t exponent = e < 0 ? 0 : e > 0xFE ? 0xFE : uint32_t(e);
    return uint32_t(r.chance(50)) << 31 | exponent << 23 | (uint32_t(r.next()) & 0x7FFFFF);
}

#endif

struct Raised {
    static inline unsigned count = 0;
    static bool hook(X86*, uint32_t code, uint32_t, uint32_t, uint32_t) {
        EXPECT_EQ(code, 0xC0000090u);
        ++count;
        return true;
    }
};

class SimdOracle : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        saved_ = exception_hooks;
        exception_hooks.raise = Raised::hook;
    }
    void TearDown() override { exception_hooks = saved_; }

    harness::GuestMachine machine_;
    ExceptionHooks saved_;
};

const char* const op_names[] = {"ADDSS",   "SUBSS",    "MULSS", "MINSS",   "MAXSS",     "CMPEQSS",  "CMPGTSS",
                                "CMPGESS", "CMPNEQSS", "RCPSS", "RSQRTSS", "CVTTSS2SI", "CVTSI2SS", "COMISS"};

TEST_P(SimdOracle, MatchesTheHostUnit) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the SSE oracle needs an x86-64 host";
#else
    const uint32_t op = GetParam();
    if (op == simd_reciprocal || op == simd_reciprocal_sqrt) GTEST_SKIP() << "estimates: see SimdEstimates";
    const std::vector<uint32_t> all = settings();
    Rng r(0x551D00 + op);
    X86& x = machine_.cpu();
    unsigned mismatches = 0, exact_tiny = 0, cases = 0, traps = 0;
    std::string report;
    for (unsigned n = 0; n < 4000; ++n) {
        const uint32_t mx = all[n % all.size()];
        const uint32_t a = operand(r, op), b = partner(r, op, a);
        const HostResult h = host_run(op, a, b, mx);
        ++cases;
        traps += h.trapped;
        // Underflow unmasked and the tiny result exact: the same instruction with underflow masked
        // and no flushing raises no precision exception.
        if (!(mx & 0x0800) && (h.mxcsr & 0x10)) {
            const HostResult masked = host_run(op, a, b, (mx | 0x0800) & ~0x8000u);
            if (!(masked.mxcsr & 0x20)) {
                ++exact_tiny;
                continue;
            }
        }
        x.mxcsr = mx;
        x.zf = x.pf = x.cf = 7;
        const unsigned raised_before = Raised::count;
        const uint32_t v = simd_float(&x, a, b, op, false);
        const bool raised = Raised::count != raised_before;
        std::string difference;
        char part[160];
        if ((h.mxcsr & 0x3F) != (x.mxcsr & 0x3F)) {
            std::snprintf(part, sizeof part, " flags host=%02x glue=%02x", h.mxcsr & 0x3F, x.mxcsr & 0x3F);
            difference += part;
        }
        if (raised != h.trapped) difference += h.trapped ? " not raised" : " raised without a trap";
        if (!h.trapped && op != simd_compare_flags && v != h.value) {
            std::snprintf(part, sizeof part, " result host=%08x glue=%08x", h.value, v);
            difference += part;
        }
        if (!h.trapped && op == simd_compare_flags &&
            (x.zf != h.zf || x.pf != h.pf || x.cf != h.cf || x.of != 0 || x.sf != 0 || x.af != 0)) {
            std::snprintf(part, sizeof part, " zf/pf/cf host=%u%u%u glue=%u%u%u", h.zf, h.pf, h.cf, x.zf,
                          x.pf, x.cf);
            difference += part;
        }
        if (difference.empty()) continue;
        if (++mismatches <= 10) {
            std::snprintf(part, sizeof part, "%s mxcsr=%04x a=%08x b=%08x:", op_names[op], mx, a, b);
            report += part + difference + "\n";
        }
    }
    std::printf("%s: %u cases (%u trapped), %u exact tiny results with underflow unmasked skipped\n",
                op_names[op], cases, traps, exact_tiny);
    EXPECT_EQ(mismatches, 0u) << report;
#endif
}

// The fast form is the instruction under the default MXCSR, and leaves MXCSR alone.
TEST_P(SimdOracle, FastFormIsTheDefaultSettingAndReportsNothing) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the SSE oracle needs an x86-64 host";
#else
    const uint32_t op = GetParam();
    // The fast minimum and maximum and the fast conversion's overflow follow the game module's own
    // rules (x87_glue_test.cpp); the estimates are checked below.
    if (op == simd_minimum || op == simd_maximum || op == simd_truncate_to_int || op == simd_reciprocal ||
        op == simd_reciprocal_sqrt)
        GTEST_SKIP();
    Rng r(0xFA57 + op);
    X86& x = machine_.cpu();
    for (unsigned n = 0; n < 2000; ++n) {
        const uint32_t a = operand(r, op), b = partner(r, op, a);
        const HostResult h = host_run(op, a, b, default_mxcsr);
        x.mxcsr = 0x7F80; // flush-to-zero and flags that the fast form must not look at or touch
        const uint32_t v = simd_float(&x, a, b, op, true);
        ASSERT_EQ(x.mxcsr, 0x7F80u);
        if (op == simd_compare_flags) {
            ASSERT_EQ(x.zf, h.zf) << std::hex << a << " " << b;
            ASSERT_EQ(x.cf, h.cf) << std::hex << a << " " << b;
        } else {
            ASSERT_EQ(v, h.value) << std::hex << op_names[op] << " a=" << a << " b=" << b;
        }
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Operations, SimdOracle, ::testing::Range(0u, 14u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return op_names[info.param]; });

// RCPSS and RSQRTSS estimate to within 1.5 * 2^-12 relative error; the glue divides exactly, so its
// result lies within that bound of the host's estimate for every normal operand.
TEST(SimdEstimates, ExactDivisionLiesWithinTheEstimatesBound) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the SSE oracle needs an x86-64 host";
#else
    harness::GuestMachine machine;
    X86& x = machine.cpu();
    Rng r(0xE571);
    for (unsigned n = 0; n < 20000; ++n) {
        const uint32_t b = uint32_t(r.between(0x01000000, 0x7E000000));
        for (uint32_t op : {uint32_t(simd_reciprocal), uint32_t(simd_reciprocal_sqrt)}) {
            float estimate;
            const float operand = std::bit_cast<float>(b);
            if (op == simd_reciprocal)
                asm("rcpss %1, %0" : "=x"(estimate) : "x"(operand));
            else
                asm("rsqrtss %1, %0" : "=x"(estimate) : "x"(operand));
            x.mxcsr = default_mxcsr;
            const float exact = std::bit_cast<float>(simd_float(&x, 0, b, op, false));
            ASSERT_EQ(x.mxcsr, default_mxcsr) << "the estimates raise no flags";
            ASSERT_LE(std::fabs(double(estimate) - double(exact)),
                      1.5 * std::ldexp(std::fabs(double(exact)), -12))
                << std::hex << b;
        }
    }
#endif
}

} // namespace
} // namespace dravel
