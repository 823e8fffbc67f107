// The exact widening of 80-bit values to quadruple precision.
#include "softfloat/softfloat.h"
#include "softfloat/tests/random_values.h"
#include "softfloat/tests/x87_oracle.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace dravel;
using namespace dravel::testing;

TEST(ExtF80ToF128, Encodings) {
    struct Row {
        const char* label;
        extFloat80M a;
        uint64_t high, low;
        uint16_t flags;
    } rows[] = {
        {"1.0", {0x8000000000000000ull, 0x3FFF}, 0x3FFF000000000000ull, 0, 0},
        {"-1.5", {0xC000000000000000ull, 0xBFFF}, 0xBFFF800000000000ull, 0, 0},
        {"all significand bits survive",
         {0xFFFFFFFFFFFFFFFFull, 0x4000},
         0x4000FFFFFFFFFFFFull,
         0xFFFE000000000000ull,
         0},
        {"-0", {0, 0x8000}, 0x8000000000000000ull, 0, 0},
        {"infinity", {0x8000000000000000ull, 0x7FFF}, 0x7FFF000000000000ull, 0, 0},
        {"denormal keeps exponent 0",
         {0x4000000000000000ull, 0x0000},
         0x0000800000000000ull,
         0,
         flag_denormal},
        // The integer bit of a pseudo-denormal is part of its value: it is the number at exponent 1.
        {"pseudo-denormal becomes a normal number at exponent 1",
         {0x8000000000000001ull, 0x0000},
         0x0001000000000000ull,
         0x0002000000000000ull,
         flag_denormal},
        {"negative pseudo-denormal 1.5 * 2^-16382",
         {0xC000000000000000ull, 0x8000},
         0x8001800000000000ull,
         0,
         flag_denormal},
        {"signalling NaN is quieted",
         {0x8000000000000001ull, 0x7FFF},
         0x7FFF800000000000ull,
         0x0002000000000000ull,
         flag_invalid},
        {"unnormal is invalid", {0x4000000000000000ull, 0x3FFF}, 0xFFFF800000000000ull, 0, flag_invalid},
        {"pseudo-infinity is invalid", {0, 0x7FFF}, 0xFFFF800000000000ull, 0, flag_invalid},
    };
    for (const Row& row : rows) {
        softfloat_status_t st{};
        uint128 z = extF80_to_f128(row.a, &st);
        EXPECT_EQ(z.high, row.high) << row.label;
        EXPECT_EQ(z.low, row.low) << row.label;
        EXPECT_EQ(st.flags, row.flags) << row.label;
    }
}

#if DRAVEL_HAVE_X87_ORACLE && defined(__SIZEOF_FLOAT128__)
uint128 host_widen(extFloat80M a) {
    long double ld;
    std::memset(&ld, 0, sizeof ld);
    std::memcpy(&ld, &a.significand, 8);
    std::memcpy(reinterpret_cast<char*>(&ld) + 8, &a.sign_exponent, 2);
    __float128 q = static_cast<__float128>(ld);
    uint128 z;
    std::memcpy(&z, &q, sizeof z);
    return z;
}
#endif

// The host's long double to __float128 conversion is exact for every supported encoding. It drops the
// integer bit of a pseudo-denormal as well, so those are checked against the x87's own reading of the value:
// multiplied by 1 at full precision the unit normalises it without changing it.
TEST(ExtF80ToF128, MatchesHost) {
#if !(DRAVEL_HAVE_X87_ORACLE && defined(__SIZEOF_FLOAT128__))
    GTEST_SKIP() << "needs an x86-64 host with __float128";
#else
    const uint64_t seed = 0xF128;
    std::printf("seed %#llx\n", static_cast<unsigned long long>(seed));
    Rng r(seed);
    const extFloat80M one{0x8000000000000000ull, 0x3FFF};
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        extFloat80M a = random80(r);
        int exp = a.sign_exponent & 0x7FFF;
        bool pseudo_denormal = exp == 0 && (a.significand >> 63);
        bool unsupported = exp != 0 && !(a.significand >> 63);
        bool nan = exp == 0x7FFF && (a.significand << 1);
        if (unsupported || nan) continue;
        extFloat80M reference = pseudo_denormal ? x87::binary(x87::Op::mul, 0x037F, a, one).st0 : a;
        softfloat_status_t st{};
        uint128 z = extF80_to_f128(a, &st);
        uint128 host = host_widen(reference);
        ASSERT_EQ(z.high, host.high) << std::hex << a.sign_exponent << ":" << a.significand;
        ASSERT_EQ(z.low, host.low) << std::hex << a.sign_exponent << ":" << a.significand;
        ++checked;
    }
    EXPECT_GT(checked, 10000);
#endif
}

} // namespace
