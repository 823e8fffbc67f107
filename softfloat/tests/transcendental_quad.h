// The host's binary128 arithmetic (quad.h) as a high-precision reference, and the bit-level glue between it
// and the library's quadruple-precision carrier.
#pragma once

#include "softfloat/softfloat.h"
#include "softfloat/tests/quad.h"

#include <cstdint>
#include <cstring>

namespace dravel::testing {

inline quad128 to_quad(uint128 a) {
    quad128 q;
    std::memcpy(&q, &a, sizeof q);
    return q;
}
inline uint128 from_quad(quad128 q) {
    uint128 a;
    std::memcpy(&a, &q, sizeof a);
    return a;
}

// An 80-bit finite value exactly as quad128 (every finite 80-bit value fits).
inline quad128 quad_of(extFloat80M a) {
    int exp = a.sign_exponent & 0x7FFF;
    if (exp == 0) exp = 1;
    quad128 v = ldexpq(quad128(a.significand), exp - 0x3FFF - 63);
    return (a.sign_exponent & 0x8000) ? -v : v;
}

// Distance of an 80-bit result from the reference in units of the result's last place (64 bits; for
// denormal results the fixed unit 2^-16445).
inline double ulp_error(extFloat80M got, quad128 want) {
    int exp = got.sign_exponent & 0x7FFF;
    if (exp == 0) exp = 1;
    quad128 unit = ldexpq(1, exp - 0x3FFF - 63);
    if (got.significand == 0x8000000000000000ull && exp > 1 && fabsq(want) < fabsq(quad_of(got)))
        unit = ldexpq(unit, -1); // just below a power of two the reference's place is half as large
    return double(fabsq(quad_of(got) - want) / unit);
}

} // namespace dravel::testing
