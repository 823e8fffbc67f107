// Worked cases of the quadruple-precision working arithmetic: the fixed-precision helpers, explicit rounding,
// the conversion to 80 bits, the multiplication by an 80-bit value and the two meanings of a width.
#include "softfloat/softfloat.h"
#include "softfloat/tests/quad.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dravel;
using u128 = unsigned __int128;

uint128 q(long double v) {
    quad128 f = quad128(v);
    u128 bits;
    std::memcpy(&bits, &f, 16);
    return {uint64_t(bits), uint64_t(bits >> 64)};
}
uint128 q_bits(uint64_t high, uint64_t low) {
    return {low, high};
}
softfloat_status_t status(uint8_t precision = 80) {
    softfloat_status_t st{};
    st.exception_masks = 0x3F;
    st.rounding_precision = precision;
    return st;
}
bool same(uint128 a, uint128 b) {
    return a.high == b.high && a.low == b.low;
}

TEST(F128Table, SixtySevenBitChop) {
    // 1/3 with a full 113-bit significand times 3: just below 1, truncated to 67 significant bits.
    softfloat_status_t st = status();
    uint128 third = f128_div(q(1), q(3), round_near_even, 80, &st);
    st = status();
    uint128 z = f128_mul_67_chop(third, q(3), &st);
    EXPECT_TRUE(same(z, q_bits(0x3FFEFFFFFFFFFFFFull, 0xFFFFC00000000000ull)));
    EXPECT_EQ(st.flags, flag_inexact);
}

TEST(F128Table, SixtyFourBitNearestEven) {
    softfloat_status_t st = status();
    // 1 + 2^-64 is a tie at 64 bits: even gives 1.
    uint128 z = f128_add_64_ne(q(1), q(0x1p-64L), &st);
    EXPECT_TRUE(same(z, q(1)));
    EXPECT_EQ(st.flags, flag_inexact);
    st = status();
    z = f128_add_64_ne(q(1), q(0x3p-65L), &st);
    EXPECT_TRUE(same(z, q(1 + 0x1p-63L)));
}

TEST(F128Table, RoundCarriesIntoTheNextBinade) {
    // All ones in the top 64 bits, the bit below the unit set: width 80 under nearest-even rounds up to 2.
    softfloat_status_t st = status();
    uint128 a = q_bits(0x3FFFFFFFFFFFFFFFull, 0xFFFF000000000000ull);
    uint128 z = f128_round(a, 80, round_near_even, &st);
    EXPECT_TRUE(same(z, q(2)));
    EXPECT_EQ(st.flags, flag_inexact);
    st = status();
    z = f128_round(a, 80, round_to_zero, &st);
    EXPECT_TRUE(same(z, q_bits(0x3FFFFFFFFFFFFFFFull, 0xFFFE000000000000ull)));
}

TEST(F128Table, ToExtF80OfAnExactDenormalStillReportsUnderflow) {
    softfloat_status_t st = status();
    // 2^-16400 is an 80-bit denormal, exactly.
    uint128 tiny = q_bits(uint64_t(1) << 30, 0); // a quadruple-precision denormal too
    extFloat80M z = f128_to_extF80(tiny, 0, round_near_even, &st);
    EXPECT_EQ(z.sign_exponent, 0);
    EXPECT_EQ(z.significand, uint64_t(1) << (63 - (16400 - 16382)));
    EXPECT_EQ(st.flags & 0x3F, flag_underflow | flag_inexact);
    // The exponent adjustment scales on the way: 1 * 2^5 = 32.
    st = status();
    z = f128_to_extF80(q(1), 5, round_near_even, &st);
    EXPECT_EQ(z.sign_exponent, 0x3FFF + 5);
    EXPECT_EQ(z.significand, 0x8000000000000000ull);
    EXPECT_EQ(st.flags, 0);
}

TEST(F128Table, DifferenceOfEqualValuesTakesTheSignOfRoundDown) {
    softfloat_status_t st = status();
    uint128 x = q(1.25L);
    EXPECT_TRUE(same(f128_sub(x, x, round_down, 80, &st), q_bits(0x8000000000000000ull, 0)));
    EXPECT_TRUE(same(f128_sub(x, x, round_near_even, 80, &st), q_bits(0, 0)));
    EXPECT_EQ(st.flags, 0);
}

TEST(F128Table, MulByExtF80) {
    // An unsupported encoding is invalid before any other test, also against a zero.
    softfloat_status_t st = status();
    uint128 z = f128_mul_by_extF80(q(0), extFloat80M{0, 0x7FFF}, round_near_even, 80, &st);
    EXPECT_TRUE(same(z, q_bits(0xFFFF800000000000ull, 0)));
    EXPECT_EQ(st.flags, flag_invalid);
    // A denormal 80-bit operand is consumed with the denormal flag; the product is exact here.
    st = status();
    z = f128_mul_by_extF80(q(4), extFloat80M{0x4000000000000000ull, 0}, round_near_even, 80, &st);
    EXPECT_TRUE(same(z, q_bits(uint64_t(0x3FFF - 16382 + 1) << 48, 0)));
    EXPECT_EQ(st.flags, flag_denormal);
    // 3 times 1.5 in the 80-bit format.
    st = status();
    z = f128_mul_by_extF80(q(3), extFloat80M{0xC000000000000000ull, 0x3FFF}, round_near_even, 80, &st);
    EXPECT_TRUE(same(z, q(4.5L)));
    EXPECT_EQ(st.flags, 0);
}

TEST(F128Table, WidthFromTheStatusActsAsEightyWhenNotThirtyTwoOrSixtyFour) {
    // An argument width of 100 chops to 84 bits; a rounding precision of 100 in the status is an 80-bit
    // precision that acts as 80, so the helpers that take their width from the status stay at full precision.
    uint128 a = q(1), b = q_bits(0x3F9B000000000000ull, 0); // 2^-100: beyond 84 bits, within 113
    softfloat_status_t st = status();
    uint128 chopped = f128_add(a, b, round_to_zero, 100, &st);
    EXPECT_TRUE(same(chopped, q(1)));
    EXPECT_EQ(st.flags, flag_inexact);
    softfloat_status_t odd = status(100), eighty = status(80);
    uint128 x = f128_mulAdd(a, q(1), b, 0, &odd);
    uint128 y = f128_mulAdd(a, q(1), b, 0, &eighty);
    EXPECT_TRUE(same(x, y));
    EXPECT_TRUE(same(x, q_bits(0x3FFF000000000000ull, uint64_t(1) << 12)));
    EXPECT_EQ(odd.flags, 0);
    // Widths above 129 act as 129: no undefined shift, the significand kept whole.
    st = status();
    EXPECT_TRUE(same(f128_mul(q(3), q(5), round_near_even, 255, &st), q(15)));
    EXPECT_EQ(st.flags, 0);
}

TEST(F128Table, MulAddNaNAndInfinityRules) {
    softfloat_status_t st = status();
    uint128 inf = q_bits(0x7FFF000000000000ull, 0), snan_c = q_bits(0x7FFF000000000000ull, 1);
    // Infinity times zero plus a signalling NaN: the NaN addend, quieted, with invalid.
    uint128 z = f128_mulAdd(inf, q(0), snan_c, 0, &st);
    EXPECT_TRUE(same(z, q_bits(0x7FFF800000000000ull, 1)));
    EXPECT_EQ(st.flags, flag_invalid);
    // Infinity times zero plus a number: the default NaN.
    st = status();
    z = f128_mulAdd(inf, q(0), q(1), 0, &st);
    EXPECT_TRUE(same(z, q_bits(0xFFFF800000000000ull, 0)));
    EXPECT_EQ(st.flags, flag_invalid);
    // An infinite product minus the same infinity (op bit 0 negates c).
    st = status();
    z = f128_mulAdd(inf, q(1), inf, 1, &st);
    EXPECT_TRUE(same(z, q_bits(0xFFFF800000000000ull, 0)));
    EXPECT_EQ(st.flags, flag_invalid);
}

TEST(F128Table, IntegersConvertExactly) {
    EXPECT_TRUE(same(i32_to_f128(0), q(0)));
    EXPECT_TRUE(same(i32_to_f128(-1), q(-1)));
    EXPECT_TRUE(same(i32_to_f128(INT32_MIN), q(-2147483648.0L)));
    EXPECT_TRUE(same(i64_to_f128(INT64_MIN), q(-0x1p63L)));
    EXPECT_TRUE(same(ui64_to_f128(~uint64_t(0)), q_bits(0x403EFFFFFFFFFFFFull, 0xFFFE000000000000ull)));
    EXPECT_TRUE(same(ui32_to_f128(3), q(3)));
}

} // namespace

namespace {

TEST(F128Table, FoundBySweeps) {
    // Two denormals whose sum carries into the smallest normal.
    softfloat_status_t st = status();
    uint128 z = f128_add(q_bits(0x0000FFFFFFFFFFFFull, ~uint64_t(0)),
                         q_bits(0x0000FFFFFFFFFFFFull, ~uint64_t(1)), round_to_zero, 0, &st);
    EXPECT_TRUE(same(z, q_bits(0x0001FFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFDull)));
    EXPECT_EQ(st.flags, 0);
    // A product whose lowest bit is set minus an addend far below it: the addend's sticky bit must not cancel
    // against that bit, so the result is inexact.
    st = status();
    st.rounding_mode = round_up;
    z = f128_mulAdd(q_bits(0x1851FFFFFFFFFFFFull, ~uint64_t(0)), q_bits(0x5831FFFFFFFFFFFFull, ~uint64_t(0)),
                    q_bits(0x9851FFFFFFFFFFFFull, 0), 3, &st);
    EXPECT_TRUE(same(z, q_bits(0xB084FFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull)));
    EXPECT_EQ(st.flags, flag_inexact);
}

// The rounding routine itself keeps both width rules: an argument width past 129 acts as 129, and the
// overloads that read the width from a status record never chop.
TEST(F128RoundPack, WidthRulesHoldAtTheRoundingRoutine) {
    // 1 + 2^-100 + a sticky extra: every width of 113 bits keeps it, a chop to 67 bits drops it.
    const uint64_t sig64 = 0x0001000000000000ull, sig0 = 0x0000000000001000ull, extra = 1;
    softfloat_status_t a = status(), b = status();
    uint128 at_129 = softfloat_roundPackToF128(false, 0x3FFE, sig64, sig0, extra, round_to_zero, 129, &a);
    uint128 past = softfloat_roundPackToF128(false, 0x3FFE, sig64, sig0, extra, round_to_zero, 255, &b);
    EXPECT_TRUE(same(at_129, past));
    EXPECT_EQ(a.flags, b.flags);

    softfloat_status_t plain = status(80), odd = status(100);
    odd.rounding_mode = plain.rounding_mode = round_to_zero;
    uint128 full = softfloat_roundPackToF128(false, 0x3FFE, sig64, sig0, extra, &plain);
    uint128 from_100 = softfloat_roundPackToF128(false, 0x3FFE, sig64, sig0, extra, &odd);
    EXPECT_TRUE(same(full, from_100));
    EXPECT_EQ(full.low, sig0) << "a precision of 100 in a status record must not chop";
    uint128 norm_full = softfloat_normRoundPackToF128(false, 0x3FFE, sig64, sig0, &plain);
    uint128 norm_100 = softfloat_normRoundPackToF128(false, 0x3FFE, sig64, sig0, &odd);
    EXPECT_TRUE(same(norm_full, norm_100));
}

} // namespace
