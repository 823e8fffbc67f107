// Every table entry and constant of the transcendental functions recomputed with libquadmath, independently
// of the generator (which works with mpmath), and rounded by the table's own rule. An entry that lies within
// the reference's error bound of a rounding tie cannot be decided at 113 bits and fails as well.
#include "softfloat/tests/transcendental_quad.h"
#include "softfloat/transcendental_internal.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel {
namespace {

using testing::from_quad;
using testing::to_quad;

quad128 ulp113(quad128 x) {
    int e;
    frexpq(x, &e);
    return ldexpq(1, e - 113);
}

struct Rounded {
    uint128 bits;
    bool decidable;
};

// hi + lo (|lo| at most half an ulp of hi) rounded to p significant bits, nearest-even, if an error of at
// most err in the sum cannot change the result.
Rounded round_to_bits(quad128 hi, int p, quad128 err, quad128 lo = 0) {
    if (hi == 0) return {from_quad(hi), true};
    int e;
    frexpq(hi, &e);
    uint128 bits = from_quad(hi);
    unsigned drop = unsigned(113 - p);
    unsigned __int128 mask = ((unsigned __int128)1 << drop) - 1;
    unsigned __int128 whole = (unsigned __int128)bits.high << 64 | bits.low;
    quad128 trunc = to_quad(uint128{uint64_t(whole & ~mask), uint64_t((whole & ~mask) >> 64)});
    quad128 unit = ldexpq(1, e - p);
    quad128 rem = fabsq(hi) - fabsq(trunc);
    quad128 tie = (rem - unit / 2) + (hi < 0 ? -lo : lo);
    if (fabsq(tie) <= err) return {bits, false};
    quad128 mag = fabsq(trunc);
    if (tie > 0) mag += unit;
    return {from_quad(hi < 0 ? -mag : mag), true};
}

void expect_entry(const std::string& what, uint64_t high, uint64_t low, quad128 exact, int p, quad128 err,
                  quad128 exact_low = 0) {
    Rounded r = round_to_bits(exact, p, err, exact_low);
    EXPECT_TRUE(r.decidable) << what << " lies too close to a rounding tie to decide";
    EXPECT_EQ(r.bits.high, high) << what;
    EXPECT_EQ(r.bits.low, low) << what;
}

// Double-quadruple arithmetic (about 220 bits) for the log2 tails: a tail 40 bits below its head needs more
// than the 113 bits of one quadruple-precision value to be rounded at 67 bits with any margin.
struct Dq {
    quad128 hi, lo;
};
Dq dq_norm(quad128 s, quad128 e) {
    quad128 hi = s + e;
    return {hi, e - (hi - s)};
}
Dq dq_add(Dq a, Dq b) {
    quad128 s = a.hi + b.hi;
    quad128 bb = s - a.hi;
    quad128 e = (a.hi - (s - bb)) + (b.hi - bb) + a.lo + b.lo;
    return dq_norm(s, e);
}
Dq dq_mul(Dq a, Dq b) {
    quad128 p = a.hi * b.hi;
    quad128 e = fmaq(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi);
    return dq_norm(p, e);
}
Dq dq_div(Dq a, Dq b) {
    quad128 q1 = a.hi / b.hi;
    Dq r = dq_add(a, dq_mul(b, {-q1, 0}));
    quad128 q2 = r.hi / b.hi;
    r = dq_add(r, dq_mul(b, {-q2, 0}));
    quad128 q3 = r.hi / b.hi;
    return dq_add(dq_norm(q1, q2), {q3, 0});
}
// ln(1 + u) = 2 atanh(u / (2 + u)).
Dq dq_log1p(quad128 u) {
    Dq s = dq_div({u, 0}, {2 + u, 0});
    Dq s2 = dq_mul(s, s);
    Dq term = s, sum = s;
    for (int k = 1; k < 120; ++k) {
        term = dq_mul(term, s2);
        sum = dq_add(sum, dq_div(term, {quad128(2 * k + 1), 0}));
    }
    return dq_add(sum, sum);
}

TEST(TranscendentalTables, Exp2MinusOne) {
    for (int index = 0; index < 64; ++index) {
        int j = index & 15;
        quad128 x0 = ldexpq(1 + quad128(j) / 16 + quad128(1) / 32, (index & 16) ? -2 : -1);
        if (index & 32) x0 = -x0;
        quad128 power = exp2q(x0);
        // exp2q is good to an ulp or two of 2^x0; the subtraction of one is exact.
        expect_entry("2^x table entry " + std::to_string(index), sf::exp2m1_table_high[index],
                     sf::exp2m1_table_low[index], power - 1, 67, 4 * ulp113(power));
    }
}

TEST(TranscendentalTables, Arctangent) {
    for (int n = 0; n <= 32; ++n) {
        quad128 v = atanq(quad128(n) / 32);
        expect_entry("arctangent table entry " + std::to_string(n), sf::atan_table_high[n],
                     sf::atan_table_low[n], v, 67, 4 * ulp113(v));
    }
    EXPECT_EQ(sf::atan_table_high[32], 0x3FFE921FB54442D1ull);
    EXPECT_EQ(sf::atan_table_low[32], 0x8469800000000000ull);
}

TEST(TranscendentalTables, SineCosine) {
    for (int k = 0; k < 8; ++k) {
        quad128 r0 = ldexpq(1 + quad128(k % 4) / 4 + quad128(1) / 8, k < 4 ? -1 : -2);
        quad128 s = sinq(r0), c = cosq(r0);
        expect_entry("sine table entry " + std::to_string(k), sf::sin_table_high[k], sf::sin_table_low[k], s,
                     67, 4 * ulp113(s));
        expect_entry("cosine table entry " + std::to_string(k), sf::cos_table_high[k], sf::cos_table_low[k],
                     c, 67, 4 * ulp113(c));
    }
}

TEST(TranscendentalTables, Log2HeadAndTail) {
    const Dq ln2 = dq_log1p(1);
    for (int j = 0; j < 32; ++j) {
        quad128 u = quad128(j) / 32 + quad128(1) / 64;
        Dq v = dq_div(dq_log1p(u), ln2);
        // The quadruple-precision function agrees with the double-quadruple series.
        EXPECT_LE(fabsq(log2q(1 + u) - v.hi), 2 * ulp113(v.hi)) << "log2 reference " << j;
        quad128 err = ldexpq(ulp113(v.hi), -90);
        expect_entry("log2 table head " + std::to_string(j), sf::log2_head_high[j], 0, v.hi, 40, err, v.lo);
        quad128 head = to_quad(uint128{0, sf::log2_head_high[j]});
        Dq tail = dq_add(v, {-head, 0});
        expect_entry("log2 table tail " + std::to_string(j), sf::log2_tail_high[j], sf::log2_tail_low[j],
                     tail.hi, 67, err, tail.lo);
    }
}

// The scalar constants follow the same rounding; pi/2 at 66 bits is a truncation.
TEST(TranscendentalTables, ScalarConstants) {
    const quad128 ln2 = log1pq(1);
    const quad128 pi = 4 * atanq(1);
    struct Row {
        const char* name;
        uint128 value;
        quad128 exact;
    } rows[] = {
        {"ln 2", sf::q_ln2, ln2},
        {"pi", sf::q_pi, pi},
        {"pi/2", sf::q_half_pi, pi / 2},
        {"1/ln 2", sf::q_inv_ln2, 1 / ln2},
        {"2/ln 2", sf::q_two_inv_ln2, 2 / ln2},
    };
    for (const Row& row : rows)
        expect_entry(row.name, row.value.high, row.value.low, row.exact, 67, 4 * ulp113(row.exact));

    // pi/2 truncated to 66 bits, as the significand, extra word and fixed-point divisor hold it.
    uint128 half_pi = from_quad(pi / 2);
    unsigned __int128 sig113 =
        (unsigned __int128)((half_pi.high & 0xFFFFFFFFFFFFull) | 0x1000000000000ull) << 64 | half_pi.low;
    unsigned __int128 top66 = sig113 >> (113 - 66);
    ASSERT_NE(sig113 & ((((unsigned __int128)1) << 47) - 1), 0u)
        << "pi/2 would need more than 113 bits to truncate";
    EXPECT_EQ(uint64_t(top66 >> 2), sf::x87_half_pi_sig);
    EXPECT_EQ(uint64_t(top66 << 62), sf::x87_half_pi_extra);
    EXPECT_TRUE(sf::reduction_p == top66 << 62);
    EXPECT_TRUE(sf::reduction_half_p == sf::reduction_p >> 1);
    // 3pi/4 is three times the truncated pi/4, exactly.
    unsigned __int128 three = top66 * 3; // 68 bits
    EXPECT_EQ(uint64_t(three >> 4), sf::x87_three_quarter_pi_sig);
    EXPECT_EQ(uint64_t(three << 60), sf::x87_three_quarter_pi_extra);
}

} // namespace
} // namespace dravel
