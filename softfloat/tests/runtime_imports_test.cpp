// Every function dravel-native imports from libdravel_softfloat, called through the public header against the
// shared library: the link fails if one is missing or not exported, and each call gives a known result.
#include "softfloat/softfloat.h"

#include <gtest/gtest.h>

namespace {

using namespace dravel;

// Calls the library with small operands whose results are exactly representable and compares the
// returned bits with constants. Each test takes its own status record from fresh(), passes it to
// the calls that need one, and finally expects its flags to be zero.
constexpr extFloat80M one80{0x8000000000000000ull, 0x3FFF};
constexpr extFloat80M two80{0x8000000000000000ull, 0x4000};
// The significand comes first and has an explicit integer bit: 0xC000000000000000 is 1.5, and
// exponent 0x4000 is one above the bias 0x3FFF, so the value is 1.5 * 2.
constexpr extFloat80M three80{0xC000000000000000ull, 0x4000};
constexpr uint32_t one32 = 0x3F800000, two32 = 0x40000000;

softfloat_status_t fresh() {
    // Value-initialisation zeroes the fields not set below, including the flags that the tests
    // check at the end.
    softfloat_status_t st{};
    st.exception_masks = 0x3F;
    st.rounding_precision = 80;
    return st;
}
// Compares encodings, not numeric values, so zeros of opposite sign would differ.
bool same(extFloat80M a, extFloat80M b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}

TEST(RuntimeImports, EightyBitArithmeticAndConversions) {
    softfloat_status_t st = fresh();
    EXPECT_TRUE(same(extF80_add(one80, two80, &st), three80));
    EXPECT_TRUE(same(extF80_sub(three80, two80, &st), one80));
    EXPECT_TRUE(same(extF80_mul(one80, two80, &st), two80));
    EXPECT_TRUE(same(extF80_div(two80, two80, &st), one80));
    EXPECT_TRUE(same(extF80_sqrt(one80, &st), one80));
    EXPECT_EQ(extF80_compare(one80, two80, 0, &st), compare_less);
    EXPECT_TRUE(same(extF80_roundToInt(one80, round_near_even, true, &st), one80));
    // The second operand is a power of two to scale by: 1 * 2^1 = 2.
    EXPECT_TRUE(same(extF80_scale(one80, one80, &st), two80));
    EXPECT_EQ(extF80_to_f32(two80, &st), two32);
    EXPECT_EQ(extF80_to_f64(two80, &st), 0x4000000000000000ull);
    EXPECT_EQ(extF80_to_i64(three80, round_near_even, true, &st), 3);
    EXPECT_TRUE(same(f32_to_extF80(one32, &st), one80));
    EXPECT_TRUE(same(f64_to_extF80(0x3FF0000000000000ull, &st), one80));
    EXPECT_TRUE(same(i32_to_extF80(3), three80));
    EXPECT_TRUE(same(i64_to_extF80(2), two80));
    EXPECT_EQ(st.flags, 0);
}

TEST(RuntimeImports, PartialRemainder) {
    softfloat_status_t st = fresh();
    extFloat80M r;
    unsigned long long q;
    // The quotient 1.5 is truncated to 1 here, leaving 3 - 1 * 2 = 1. The IEEE form below rounds
    // the tie to the even quotient 2, so its remainder is -1.
    EXPECT_EQ(floatx80_remainder(three80, two80, r, q, &st), 0);
    EXPECT_TRUE(same(r, one80));
    EXPECT_EQ(q, 1u);
    EXPECT_EQ(floatx80_ieee754_remainder(three80, two80, r, q, &st), 0);
    EXPECT_EQ(r.sign_exponent, 0xBFFF); // 3 - 2 * 2
    EXPECT_EQ(q, 2u);
    EXPECT_EQ(st.flags, 0);
}

TEST(RuntimeImports, SinglePrecision) {
    softfloat_status_t st = fresh();
    EXPECT_EQ(f32_add(one32, one32, &st), two32);
    EXPECT_EQ(f32_sub(two32, one32, &st), one32);
    EXPECT_EQ(f32_mul(one32, two32, &st), two32);
    EXPECT_EQ(f32_div(two32, two32, &st), one32);
    // 0x40800000 is 4.0, a perfect square, so the root raises no inexact flag.
    EXPECT_EQ(f32_sqrt(0x40800000, &st), two32);
    EXPECT_EQ(f32_compare(one32, two32, true, &st), compare_less);
    EXPECT_EQ(f32_min(one32, two32, &st), one32);
    EXPECT_EQ(f32_max(one32, two32, &st), two32);
    EXPECT_EQ(f32_to_i32(two32, round_near_even, true, &st), 2);
    EXPECT_EQ(i32_to_f32(2, &st), two32);
    EXPECT_EQ(st.flags, 0);
}

} // namespace
