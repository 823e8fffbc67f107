// libquadmath as a high-precision reference, and the bit-level glue between __float128 and the library's
// quadruple-precision carrier. clang does not see GCC's quadmath.h, so the few functions used are declared
// here; the library itself is the same either way.
#pragma once

#include "softfloat/softfloat.h"

#include <cstdint>
#include <cstring>

extern "C" {
__float128 sinq(__float128);
__float128 cosq(__float128);
__float128 tanq(__float128);
__float128 atanq(__float128);
__float128 atan2q(__float128, __float128);
__float128 exp2q(__float128);
__float128 expm1q(__float128);
__float128 log2q(__float128);
__float128 log1pq(__float128);
__float128 fabsq(__float128);
__float128 fmaq(__float128, __float128, __float128);
__float128 ldexpq(__float128, int);
__float128 frexpq(__float128, int*);
}

namespace dravel::testing {

inline __float128 to_quad(uint128 a) {
    __float128 q;
    std::memcpy(&q, &a, sizeof q);
    return q;
}
inline uint128 from_quad(__float128 q) {
    uint128 a;
    std::memcpy(&a, &q, sizeof a);
    return a;
}

// An 80-bit finite value exactly as __float128 (every finite 80-bit value fits).
inline __float128 quad_of(extFloat80M a) {
    int exp = a.sign_exponent & 0x7FFF;
    if (exp == 0) exp = 1;
    __float128 v = ldexpq(__float128(a.significand), exp - 0x3FFF - 63);
    return (a.sign_exponent & 0x8000) ? -v : v;
}

// Distance of an 80-bit result from the reference in units of the result's last place (64 bits; for
// denormal results the fixed unit 2^-16445).
inline double ulp_error(extFloat80M got, __float128 want) {
    int exp = got.sign_exponent & 0x7FFF;
    if (exp == 0) exp = 1;
    __float128 unit = ldexpq(1, exp - 0x3FFF - 63);
    if (got.significand == 0x8000000000000000ull && exp > 1 && fabsq(want) < fabsq(quad_of(got)))
        unit = ldexpq(unit, -1); // just below a power of two the reference's place is half as large
    return double(fabsq(quad_of(got) - want) / unit);
}

} // namespace dravel::testing
