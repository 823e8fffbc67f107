// The square root against an independent exact root: a bit-by-bit integer square root whose truncated value
// and sticky bit are rounded by the library's own round-and-pack. Runs on every host, and checks the shortcut
// that settles reduced-precision roundings from an estimate.
#include "softfloat/softfloat.h"
#include "softfloat/tests/random_values.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace dravel;
using namespace dravel::testing;
using u128 = unsigned __int128;

uint64_t exact_root(u128 x, u128& remainder) {
    u128 rem = 0, root = 0;
    for (int i = 63; i >= 0; --i) {
        rem = (rem << 2) | ((x >> (2 * i)) & 3);
        root <<= 1;
        u128 trial = (root << 1) | 1;
        if (rem >= trial) {
            rem -= trial;
            root |= 1;
        }
    }
    remainder = rem;
    return uint64_t(root);
}

TEST(ExtF80Sqrt, MatchesExactRoot) {
    const uint64_t seed = 0x5B27;
    std::printf("seed %#llx\n", static_cast<unsigned long long>(seed));
    Rng r(seed);
    static constexpr uint8_t precisions[3] = {32, 64, 80};
    for (int i = 0; i < 30000; ++i) {
        uint64_t sig = random_significand(r);
        int32_t exp = int32_t(r.between(0x3FF0, 0x400F));
        uint8_t mode = uint8_t(r.below(4));
        uint8_t precision = precisions[r.below(3)];
        softfloat_status_t st{};
        st.rounding_mode = mode;
        st.rounding_precision = precision;
        st.exception_masks = 0x3F;
        extFloat80M z = extF80_sqrt({sig, uint16_t(exp)}, &st);

        bool odd = exp & 1;
        u128 rem;
        uint64_t q = exact_root(u128(sig) << (odd ? 63 : 64), rem);
        uint64_t extra = !rem ? 0 : rem > q ? 0x8000000000000001ull : 1;
        softfloat_status_t ref_st = st;
        ref_st.flags = 0;
        extFloat80M ref = softfloat_roundPackToExtF80(false, ((exp - 0x3FFF) >> 1) + 0x3FFF, q, extra,
                                                      precision, mode, &ref_st);
        ASSERT_EQ(z.significand, ref.significand)
            << std::hex << exp << ":" << sig << " p" << std::dec << int(precision);
        ASSERT_EQ(z.sign_exponent, ref.sign_exponent) << std::hex << exp << ":" << sig;
        ASSERT_EQ(st.flags, ref_st.flags) << std::hex << exp << ":" << sig;
    }
}

} // namespace
