// Accuracy of the x87 transcendental functions against libquadmath over seeded random arguments: at most one
// unit in the last place under nearest rounding. The trigonometric reference reduces by the processor's own
// 66-bit pi/2, as the instruction does, so large arguments are measured against what the x87 defines. How
// often the bits (and C1) agree with this host's x87 is printed, not asserted: processors differ there.
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/transcendental_calls.h"
#include "softfloat/tests/transcendental_quad.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#ifndef DRAVEL_TRANS_CASES
#define DRAVEL_TRANS_CASES 3000
#endif
#ifndef DRAVEL_TRANS_CHUNKS
#define DRAVEL_TRANS_CHUNKS 1
#endif

namespace dravel {
namespace {

using testing::Outcome;
using testing::quad_of;
using testing::Rng;
using testing::Trans;
using testing::ulp_error;

constexpr uint16_t cw_near = 0x037F;

extFloat80M make(bool sign, int32_t exp, uint64_t sig) {
    return {sig | 0x8000000000000000ull, uint16_t(sign << 15 | exp)};
}

// 2^e-spread arguments: exponents drawn uniformly from [lo, hi], random significands.
extFloat80M spread(Rng& r, int32_t lo, int32_t hi, int sign = -1) {
    bool s = sign < 0 ? r.chance(50) : sign != 0;
    return make(s, int32_t(r.between(lo, hi)), testing::random_significand(r));
}

struct Args {
    extFloat80M a, b;
};

Args random_args(Trans op, Rng& r) {
    switch (op) {
    case Trans::f2xm1:
        return {spread(r, r.chance(20) ? 0x3FA0 : 0x3FF0, 0x3FFE), {}};
    case Trans::fpatan: {
        extFloat80M x = spread(r, 0x3F80, 0x4080);
        int32_t ex = x.sign_exponent & 0x7FFF;
        extFloat80M y = spread(r, ex - (r.chance(20) ? 80 : 8), ex + (r.chance(20) ? 80 : 8));
        return {x, y};
    }
    case Trans::fsin:
    case Trans::fcos:
    case Trans::fsincos:
    case Trans::fptan: {
        // Mostly small and moderate arguments, some up to 2^63, some next to a multiple of pi/2.
        uint64_t shape = r.below(10);
        if (shape < 5) return {spread(r, 0x3FC0, 0x4002), {}};
        if (shape < 8) return {spread(r, 0x4002, 0x403D), {}};
        int k = int(r.between(1, 40));
        quad128 near = ldexpq(quad128(0xC90FDAA22168C234ull) * 4 + 3, -65) * k;
        extFloat80M x = make(r.chance(50), 0, 0);
        int e;
        frexpq(near, &e);
        uint64_t sig = uint64_t(ldexpq(near, 64 - e)) + uint64_t(r.between(-1000, 1000));
        x = make(r.chance(50), 0x3FFF + e - 1, sig);
        return {x, {}};
    }
    case Trans::fyl2x: {
        extFloat80M x = r.chance(30)
                            ? make(false, 0x3FFE + int32_t(r.below(2)), testing::random_significand(r))
                            : spread(r, 0x3C00, 0x4400, 0);
        return {x, spread(r, 0x3FF0, 0x4010)};
    }
    case Trans::fyl2xp1: {
        extFloat80M x = r.chance(80) ? spread(r, 0x3FA0, 0x3FFC) : spread(r, 0x3FFC, 0x4010, 0);
        if ((x.sign_exponent & 0x8000) && (x.sign_exponent & 0x7FFF) >= 0x3FFD) x.sign_exponent &= 0x7FFF;
        return {x, spread(r, 0x3FF0, 0x4010)};
    }
    }
    return {};
}

// x = k P + r with the x87's P (pi/2 truncated to 66 bits) and |r| <= P/2 (fmaq rounds x - k P only once);
// the instruction then gives sin(k pi/2 + r), that is the true function of the offset r in quadrant k.
struct Reduced {
    unsigned quadrant;
    quad128 r;
};
Reduced reduce(quad128 x) {
    const quad128 P = ldexpq(quad128(0xC90FDAA22168C234ull) * 4 + 3, -65);
    quad128 k = quad128((unsigned long long)(x / P));
    quad128 r = fmaq(-k, P, x);
    while (r < 0) {
        k -= 1;
        r = fmaq(-k, P, x);
    }
    while (r >= P) {
        k += 1;
        r = fmaq(-k, P, x);
    }
    if (r > P / 2) {
        k += 1;
        r = fmaq(-k, P, x);
    }
    return {unsigned((unsigned long long)k & 3), r};
}
quad128 model_sin(quad128 x) {
    bool negative = x < 0;
    Reduced d = reduce(fabsq(x));
    quad128 v = (d.quadrant & 1) ? cosq(d.r) : sinq(d.r);
    if (d.quadrant & 2) v = -v;
    return negative ? -v : v;
}
quad128 model_cos(quad128 x) {
    Reduced d = reduce(fabsq(x));
    quad128 v = (d.quadrant & 1) ? -sinq(d.r) : cosq(d.r);
    return (d.quadrant & 2) ? -v : v;
}

quad128 reference(Trans op, Args args, bool second) {
    quad128 a = quad_of(args.a), b = quad_of(args.b);
    const quad128 ln2 = log1pq(1);
    switch (op) {
    case Trans::f2xm1:
        return expm1q(a * ln2);
    case Trans::fpatan:
        return atan2q(b, a);
    case Trans::fsin:
        return model_sin(a);
    case Trans::fcos:
        return model_cos(a);
    case Trans::fsincos:
        return second ? model_cos(a) : model_sin(a);
    case Trans::fptan:
        return model_sin(a) / model_cos(a);
    case Trans::fyl2x:
        return b * log2q(a);
    case Trans::fyl2xp1:
        return b * (log1pq(a) / ln2);
    }
    return 0;
}

// The bound: one unit. FYL2X and FYL2XP1 end with the product of a logarithm truncated to 67 bits by y,
// rounded once; the logarithm's own error (a few 2^-67 relative) may carry the result a hair beyond one unit
// when the exact product lies just above a rounding tie, as an exact emulation of the steps confirms.
double bound_for(Trans op) {
    return op == Trans::fyl2x || op == Trans::fyl2xp1 ? 1.0 + 1.0 / 64 : 1.0;
}

struct Tally {
    long cases = 0, agree = 0, agree_values = 0;
    double worst = 0;
};

void sweep(Trans op, unsigned chunk, long count, Tally& tally) {
    Rng rng(0x7A5C0000u + unsigned(op) * 131 + chunk);
    for (long i = 0; i < count; ++i) {
        Args args = random_args(op, rng);
        Outcome got = testing::run_library(op, cw_near, args.a, args.b);
        ASSERT_FALSE(got.out_of_range) << testing::name_of(op);
        const int results = op == Trans::fsincos ? 2 : 1;
        for (int k = 0; k < results; ++k) {
            extFloat80M v = k ? got.second : got.first;
            double err = ulp_error(v, reference(op, args, k == 1));
            if (err > tally.worst) tally.worst = err;
            ASSERT_LE(err, bound_for(op))
                << testing::name_of(op) << " of " << std::hex << args.a.sign_exponent << ":"
                << args.a.significand << " " << args.b.sign_exponent << ":" << args.b.significand
                << (k ? " (cosine)" : "") << " result " << v.sign_exponent << ":" << v.significand;
        }
        ++tally.cases;
#if DRAVEL_HAVE_X87_ORACLE
        Outcome host = testing::run_host(op, cw_near, args.a, args.b);
        if (op == Trans::fptan) host.second = got.second;
        if (testing::same_outcome(got, host)) ++tally.agree;
        if (testing::same80(got.first, host.first) && testing::same80(got.second, host.second))
            ++tally.agree_values;
#endif
    }
}

struct Case {
    Trans op;
    unsigned chunk;
};

class TranscendentalAccuracy : public ::testing::TestWithParam<Case> {};

TEST_P(TranscendentalAccuracy, WithinOneUnit) {
    Tally tally;
    sweep(GetParam().op, GetParam().chunk, DRAVEL_TRANS_CASES / DRAVEL_TRANS_CHUNKS, tally);
    auto percent = [&](long n) { return tally.cases ? 100.0 * double(n) / double(tally.cases) : 0.0; };
    std::printf("%s: %ld arguments, worst error %.3f units; equal to this host's x87: bits %.1f%%, bits and "
                "flags with C1 %.1f%%\n",
                testing::name_of(GetParam().op), tally.cases, tally.worst, percent(tally.agree_values),
                percent(tally.agree));
}

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (Trans op : testing::all_transcendentals)
        for (unsigned c = 0; c < DRAVEL_TRANS_CHUNKS; ++c)
            out.push_back({op, c});
    return out;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << testing::name_of(c.op) << " chunk " << c.chunk;
}

// The long sweep gets names of its own, so that CTest keeps the two builds' tests and labels apart.
#if DRAVEL_TRANS_CHUNKS > 1
#define DRAVEL_TRANS_SUITE LongSweep
#else
#define DRAVEL_TRANS_SUITE Sweep
#endif
INSTANTIATE_TEST_SUITE_P(DRAVEL_TRANS_SUITE, TranscendentalAccuracy, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(testing::name_of(info.param.op)) + "_" +
                                    std::to_string(info.param.chunk);
                         });

} // namespace
} // namespace dravel
