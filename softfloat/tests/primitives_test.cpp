// The integer primitives: sticky shifts, 128/256-bit arithmetic, normalisation and the estimate.
#include "softfloat/internal.h"
#include "softfloat/softfloat.h"
#include "softfloat/tests/random_values.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace dravel;

// Checks the integer building blocks against results worked out by hand, by exact integer
// inequalities or by the compiler's own 128-bit arithmetic. The tests share no state and can run
// in any order. Fixed cases cover the shifts, carries, normalisation and packing, while the square
// root estimate is swept over its input range and the digit division is driven by seeded random
// operands. The expected bits matter down to the lowest one, because a right shift that jams must
// record there that something nonzero was lost.
TEST(Primitives, StickyShifts) {
    // Each row looks at one word of a result, so a shift returning several words needs several
    // rows. In the last 128 extra row, 0x60:1 moves right by 70: 0x60 >> 6 leaves 1 in the value,
    // the remaining 0x20 becomes the top bit of extra, and the low word's 1 survives only as the
    // sticky bit, giving 0x8000000000000001.
    struct Row {
        const char* label;
        uint64_t got, expected;
    } rows[] = {
        {"jam64 keeps a shifted-out 1", softfloat_shiftRightJam64(0x8000000000000001ull, 1),
         0x4000000000000001ull},
        {"jam64 at 63 leaves only the sticky bit", softfloat_shiftRightJam64(0x8000000000000000ull, 63), 1},
        {"jam64 of zero far out stays zero", softfloat_shiftRightJam64(0, 1000), 0},
        {"jam64 by 0 leaves the value", softfloat_shiftRightJam64(0x10, 0), 0x10},
        {"jam32 by 0 leaves the value", softfloat_shiftRightJam32(0x10, 0), 0x10},
        {"jam32 at 31 leaves only the sticky bit", softfloat_shiftRightJam32(0x80000000u, 31), 1},
        {"jam32 short", softfloat_shiftRightJam32(0x00000003u, 1), 1},
        {"short jam64", softfloat_shortShiftRightJam64(0x10, 4), 1},
        {"short jam64 sticky", softfloat_shortShiftRightJam64(0x11, 4), 1},
        {"64 extra: distance 64 moves the word", softfloat_shiftRightJam64Extra(0x1234, 0, 64).extra, 0x1234},
        {"64 extra: beyond 64 only sticky", softfloat_shiftRightJam64Extra(0x1234, 0, 65).extra, 1},
        {"64 extra: incoming extra is sticky",
         softfloat_shiftRightJam64Extra(0x8000000000000000ull, 5, 1).extra, 1},
        {"64 extra: value part", softfloat_shiftRightJam64Extra(0x8000000000000000ull, 0, 1).v,
         0x4000000000000000ull},
        {"short 64 extra", softfloat_shortShiftRightJam64Extra(3, 0, 1).extra, 0x8000000000000000ull},
        {"128 by 64", softfloat_shiftRightJam128(1, 0, 64).low, 1},
        {"128 by 65 jams", softfloat_shiftRightJam128(3, 1, 65).low, 1},
        {"128 by 200", softfloat_shiftRightJam128(0, 1, 200).low, 1},
        {"128 extra by 128", softfloat_shiftRightJam128Extra(5, 0, 0, 128).extra, 5},
        {"128 extra by 70", softfloat_shiftRightJam128Extra(0x60, 1, 0, 70).extra, 0x8000000000000001ull},
        {"short 128 right", softfloat_shortShiftRight128(1, 0, 1).low, 0x8000000000000000ull},
        {"short 128 left", softfloat_shortShiftLeft128(0, 0x8000000000000000ull, 1).high, 1},
        {"short jam 128", softfloat_shortShiftRightJam128(0, 3, 1).low, 1},
        {"short jam 128 extra", softfloat_shortShiftRightJam128Extra(0, 1, 7, 1).extra,
         0x8000000000000001ull},
    };
    // The shifts have already run while the table was initialised. EXPECT rather than ASSERT lets
    // every wrong row be reported by its label.
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.expected) << row.label;
}

TEST(Primitives, WideArithmetic) {
    // Operands are passed as high word, then low word. The low words wrap to 0 and the carry must
    // reach the high word.
    uint128 sum = softfloat_add128(0, ~0ull, 0, 1);
    EXPECT_EQ(sum.high, 1u);
    EXPECT_EQ(sum.low, 0u);
    // The reverse case: 2^64 - 1 has to borrow from the high word.
    uint128 diff = softfloat_sub128(1, 0, 0, 1);
    EXPECT_EQ(diff.high, 0u);
    EXPECT_EQ(diff.low, ~0ull);
    // The first operand has the larger low word, so a comparison that let the low words decide
    // would fail here.
    EXPECT_TRUE(softfloat_lt128(0, ~0ull, 1, 0));
    EXPECT_TRUE(softfloat_le128(1, 0, 1, 0));
    EXPECT_FALSE(softfloat_lt128(1, 0, 1, 0));
    EXPECT_TRUE(softfloat_eq128(7, 8, 7, 8));

    // Word 0 is the least significant here. The value a is 2^128 - 1, so adding one must carry
    // through two full words into z[2]; subtracting it again must borrow back the same way, which
    // also checks the top word.
    const uint64_t a[4] = {~0ull, ~0ull, 0, 0}, one[4] = {1, 0, 0, 0};
    uint64_t z[4];
    softfloat_add256M(a, one, z);
    EXPECT_EQ(z[0], 0u);
    EXPECT_EQ(z[1], 0u);
    EXPECT_EQ(z[2], 1u);
    uint64_t back[4];
    softfloat_sub256M(z, one, back);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back[i], a[i]) << i;

    // Only bits 255 and 0 are set. A shift by 192 brings the top word down to word 0 and jams the
    // lost bit 0 into it, a shift by 256 loses everything and leaves just the sticky 1, and a
    // shift by 1 moves bit 255 to 254 while bit 0 becomes sticky.
    const uint64_t w[4] = {1, 0, 0, 0x8000000000000000ull};
    softfloat_shiftRightJam256M(w, 192, z);
    EXPECT_EQ(z[0], 0x8000000000000001ull);
    EXPECT_EQ(z[1] | z[2] | z[3], 0u);
    softfloat_shiftRightJam256M(w, 256, z);
    EXPECT_EQ(z[0], 1u);
    softfloat_shiftRightJam256M(w, 1, z);
    EXPECT_EQ(z[3], 0x4000000000000000ull);
    EXPECT_EQ(z[0], 1u);
}

TEST(Primitives, Normalisation) {
    // An input of 1 needs the longest shift to reach the leading bit position. Here that is 63
    // places and the exponent is 0 - 63; the other formats count from 1, as in 1 - 23 = -22 for
    // single precision and 1 - 112 = -111 for quadruple.
    exp32_sig64 e80 = softfloat_normSubnormalExtF80Sig(1);
    EXPECT_EQ(e80.exp, -63);
    EXPECT_EQ(e80.sig, 0x8000000000000000ull);
    exp16_sig32 e32 = softfloat_normSubnormalF32Sig(1);
    EXPECT_EQ(e32.exp, -22);
    EXPECT_EQ(e32.sig, 0x00800000u);
    exp16_sig64 e64 = softfloat_normSubnormalF64Sig(1);
    EXPECT_EQ(e64.exp, -51);
    EXPECT_EQ(e64.sig, 0x0010000000000000ull);
    exp8_sig16 e16 = softfloat_normSubnormalF16Sig(1);
    EXPECT_EQ(e16.exp, -9);
    EXPECT_EQ(e16.sig, 0x0400);
    exp32_sig128 e128 = softfloat_normSubnormalF128Sig(0, 1);
    EXPECT_EQ(e128.exp, -111);
    EXPECT_EQ(e128.sig.high, 0x0001000000000000ull);
    EXPECT_EQ(e128.sig.low, 0u);
}

// The reciprocal square root estimate never exceeds 1/sqrt(a) and stays within 2 units of it: checked
// exactly in integers, r^2 * a <= 2^95 (one integer bit) or 2^94 (two integer bits).
TEST(Primitives, ReciprocalSquareRootEstimate) {
    for (unsigned odd = 0; odd < 2; ++odd) {
        const unsigned __int128 limit = static_cast<unsigned __int128>(1) << (odd ? 95 : 94);
        // The counter is 64 bits wide because a 32-bit one would wrap before it could pass the
        // upper bound. The odd step varies the low bits of a as well as the high ones.
        for (uint64_t a = 0x80000000ull; a <= 0xFFFFFFFFull; a += 65521) {
            // Held in 128 bits so that r * r * a, which can approach 2^95, does not wrap.
            unsigned __int128 r = softfloat_approxRecipSqrt32_1(odd, uint32_t(a));
            ASSERT_LE(r * r * a, limit) << odd << " " << a;
            // With a = 2^31 and odd = 0 the exact root is about 3037000499.98, so the two checks
            // accept r from 3037000497 to 3037000499.
            ASSERT_GT((r + 3) * (r + 3) * a, limit) << odd << " " << a;
        }
    }
}

// The division in 32-bit digits that hosts without a 128-by-64-bit divide instruction use, against the
// compiler's own 128-bit division, for divisors of every width its callers pass (the 24- and 53-bit
// significands of single- and double-precision quotients, the 64-bit ones of the 80-bit and working
// formats) and at the edges of the digits, with every digit corrected at most twice.
TEST(Primitives, DivisionInDigits) {
    using u128 = unsigned __int128;
    struct Row {
        const char* label;
        int bits;           // significant bits of the divisor
        bool edge_divisors; // divisors 100...0, 1...1 and near them instead of random ones
    } rows[] = {
        {"24-bit divisors (single precision)", 24, false},
        {"24-bit divisors at the edges", 24, true},
        {"53-bit divisors (double precision)", 53, false},
        {"53-bit divisors at the edges", 53, true},
        {"64-bit divisors", 64, false},
        {"64-bit divisors at the edges", 64, true},
        {"33-bit divisors (one digit and a bit)", 33, false},
        {"32-bit divisors", 32, true},
    };
    for (const Row& row : rows) {
        // The seed depends on both row settings, so each row has its own repeatable sequence.
        dravel::testing::Rng r(0xD1D1 + uint64_t(row.bits) * 2 + row.edge_divisors);
        const uint64_t top = uint64_t(1) << (row.bits - 1);
        // Built from top because shifting 1 left by 64 would be undefined for the 64-bit rows. For
        // 24 bits, top is 0x800000 and all is 0xFFFFFF.
        const uint64_t all = top | (top - 1);
        unsigned most_corrections = 0;
        for (int i = 0; i < 40000; ++i) {
            uint64_t d = (r.next() & all) | top;
            if (row.edge_divisors) {
                const uint64_t edges[] = {top,     top + 1,          all,
                                          all - 1, top | (top >> 1), top | ((top >> 1) - 1)};
                d = edges[r.below(6)];
                if (d < top) d = top;
            }
            // Numerators whose high word is random, the largest the quotient allows, or small; low words
            // random or all ones.
            uint64_t high = r.next() % d;
            // High stays below d in every variant, which is what makes the quotient fit in 64
            // bits.
            if (r.chance(20)) high = d - 1 - r.below(2);
            if (r.chance(10)) high = r.below(3) % d;
            const uint64_t low = r.chance(20) ? ~uint64_t(0) - r.below(2) : r.next();
            const u128 n = u128(high) << 64 | low;
            uint64_t rem;
            unsigned corrections = 0;
            const uint64_t q = dravel::sf::div128by64_digits(n, d, rem, corrections);
            ASSERT_EQ(q, uint64_t(n / d))
                << row.label << ": " << std::hex << high << ":" << low << " / " << d;
            ASSERT_EQ(rem, uint64_t(n % d))
                << row.label << ": " << std::hex << high << ":" << low << " / " << d;
            most_corrections = std::max(most_corrections, corrections);
        }
        EXPECT_LE(most_corrections, 2u) << row.label;
    }
    // A numerator of one word takes a single hardware division, whatever the divisor.
    uint64_t rem;
    // Starts nonzero so that the final check proves the call stores the count on this path too.
    unsigned corrections = 7;
    // The divisor is 2^24 - 1 and the quotient 2^40 + 2^16, which leaves a remainder of 0xFFFF.
    EXPECT_EQ(dravel::sf::div128by64_digits(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFull, rem, corrections),
              0x10000010000ull);
    EXPECT_EQ(rem, 0xFFFFFFFFFFFFFFFFull % 0xFFFFFFull);
    EXPECT_EQ(corrections, 0u);
}

TEST(Primitives, Packing) {
    extFloat80M a = packToExtF80(true, 0x3FFF, 0x8000000000000000ull);
    EXPECT_EQ(a.sign_exponent, 0xBFFF);
    // This overload takes sign and exponent already joined in one word, whereas the one above puts
    // the sign in bit 15: 0x8000 | 0x3FFF = 0xBFFF.
    extFloat80M b = packToExtF80(0x1234, 5);
    EXPECT_EQ(b.sign_exponent, 0x1234);
    EXPECT_EQ(b.significand, 5u);
}

} // namespace
