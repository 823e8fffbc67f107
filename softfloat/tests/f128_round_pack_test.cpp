// Quadruple-precision rounding against the host's __float128 conversions of 128-bit integers.
#include "softfloat/softfloat.h"
#include "softfloat/tests/random_values.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

namespace {

using namespace dravel;
using namespace dravel::testing;
using u128 = unsigned __int128;

// An integer n as quadruple precision: leading bit at bit 48 of the high word means exponent field 0x406F.
uint128 soft_from_integer(u128 n, uint8_t mode, uint8_t width, softfloat_status_t* st) {
    // The exponent passed is one below the final field, because packing adds the significand's
    // leading bit into it. For n = 1 that bit moves up 112 places, 0x406E - 112 = 0x3FFE, and the
    // added bit makes 0x3FFF, the field of 1.0.
    return softfloat_normRoundPackToF128(false, 0x406E, uint64_t(n >> 64), uint64_t(n), mode, width, st);
}

#if defined(__SIZEOF_FLOAT128__) && defined(__x86_64__)
u128 random_u128(Rng& r) {
    u128 v = u128(r.next()) << 64 | r.next();
    // The random shift varies the position of the leading bit, so short values that convert
    // exactly turn up beside long ones that must round.
    v >>= r.below(128);
    if (r.chance(30)) {
        // Near a tie at the 113th significant bit.
        int top = 127 - __builtin_clzll(uint64_t(v >> 64) | 1);
        if (v >> 64 && top > 49) {
            u128 half = u128(1) << (top + 64 - 113);
            v = (v & ~((half << 1) - 1)) | half;
            v += u128(r.between(-1, 1));
        }
    }
    // Zero has no leading bit to normalise, so 1 takes its place.
    return v ? v : 1;
}
#endif

TEST(F128RoundPack, Corners) {
    softfloat_status_t st{};
    uint128 one = soft_from_integer(1, round_near_even, 80, &st);
    EXPECT_EQ(one.high, 0x3FFF000000000000ull);
    EXPECT_EQ(one.low, 0u);
    EXPECT_EQ(st.flags, 0);

    // Width 83 keeps 67 significant bits, truncating: 2^67 - 1 fits, 2^68 - 1 loses its last bit.
    st = {};
    uint128 fits = soft_from_integer((u128(1) << 67) - 1, round_to_zero, 83, &st);
    EXPECT_EQ(st.flags, 0);
    // The leading bit of 2^67 - 1 is 2^66, hence 0x3FFF + 66 = 0x4041; the other 66 ones fill 48
    // bits of the high word and the top 18 of the low word.
    EXPECT_EQ(fits.high, 0x4041FFFFFFFFFFFFull);
    EXPECT_EQ(fits.low, 0xFFFFC00000000000ull);
    st = {};
    uint128 chopped = soft_from_integer((u128(1) << 68) - 1, round_to_zero, 83, &st);
    EXPECT_EQ(st.flags, flag_inexact);
    EXPECT_EQ(chopped.high, 0x4042FFFFFFFFFFFFull);
    EXPECT_EQ(chopped.low, 0xFFFFC00000000000ull);

    // Overflow: masked, to nearest, gives infinity and counts as rounded up.
    st = {};
    st.exception_masks = 0x3F;
    uint128 big =
        softfloat_roundPackToF128(false, 0x7FFE, 0x0001000000000000ull, 0, 0, round_near_even, 80, &st);
    EXPECT_EQ(big.high, 0x7FFF000000000000ull);
    EXPECT_EQ(st.flags, flag_overflow | flag_inexact | flag_rounded_up);
    st = {};
    st.exception_masks = 0x3F;
    // Rounding up moves a negative value towards zero, so the overflow stops at the largest finite
    // magnitude and flag_rounded_up is not expected.
    uint128 largest = softfloat_roundPackToF128(true, 0x7FFE, 0x0001000000000000ull, 0, 0, round_up, 80, &st);
    EXPECT_EQ(largest.high, 0xFFFEFFFFFFFFFFFFull);
    EXPECT_EQ(largest.low, ~0ull);
    EXPECT_EQ(st.flags, flag_overflow | flag_inexact);

    // A tiny inexact result underflows into a denormal.
    st = {};
    // The smallest normal would be passed with exponent 0, so -1 shifts the significand right
    // once. The low 1 becomes exactly half a unit and ties to the even neighbour, leaving a low
    // word of 0.
    uint128 tiny =
        softfloat_roundPackToF128(false, -1, 0x0001000000000000ull, 1, 0, round_near_even, 80, &st);
    EXPECT_EQ(tiny.high, 0x0000800000000000ull);
    EXPECT_EQ(tiny.low, 0u);
    EXPECT_EQ(st.flags, flag_underflow | flag_inexact);
}

TEST(F128RoundPack, MatchesHostConversions) {
#if !defined(__SIZEOF_FLOAT128__) || !defined(__x86_64__)
    GTEST_SKIP() << "needs an x86-64 host with __float128";
#else
    static constexpr int host_modes[4] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    const uint64_t seed = 0xF128F128;
    std::printf("seed %#llx\n", static_cast<unsigned long long>(seed));
    Rng r(seed);
    const int saved = std::fegetround();
    for (int i = 0; i < 20000; ++i) {
        uint8_t mode = uint8_t(i & 3);
        u128 v = random_u128(r);
        std::fesetround(host_modes[mode]);
        std::feclearexcept(FE_ALL_EXCEPT);
        // Reading through a volatile keeps the compiler from folding the conversion at build time,
        // where the rounding mode just set would have no effect.
        volatile u128 input = v;
        __float128 q = static_cast<__float128>(input);
        bool host_inexact = std::fetestexcept(FE_INEXACT);
        // Restored before the assertions, since a failing ASSERT leaves the test at once and would
        // carry the mode into later tests.
        std::fesetround(saved);
        uint128 host;
        std::memcpy(&host, &q, sizeof host);
        softfloat_status_t st{};
        uint128 z = soft_from_integer(v, mode, 80, &st);
        ASSERT_EQ(z.high, host.high) << "mode " << int(mode) << " " << std::hex << uint64_t(v >> 64) << ":"
                                     << uint64_t(v);
        ASSERT_EQ(z.low, host.low) << "mode " << int(mode) << " " << std::hex << uint64_t(v >> 64) << ":"
                                   << uint64_t(v);
        ASSERT_EQ((st.flags & flag_inexact) != 0, host_inexact)
            << std::hex << uint64_t(v >> 64) << ":" << uint64_t(v);
    }
    std::fesetround(saved);
#endif
}

} // namespace
