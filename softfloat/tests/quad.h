// The host's IEEE binary128 type, the tests' high-precision reference, and the few functions of it they use:
// GCC's __float128 with libquadmath on x86-64, and long double on aarch64 Linux, where it is binary128 and
// the C library's long double functions take libquadmath's place. clang does not see GCC's quadmath.h, so
// the functions are declared here.
#pragma once

#include <cmath>

#if defined(__x86_64__)
using quad128 = __float128;
extern "C" {
quad128 sinq(quad128);
quad128 cosq(quad128);
quad128 tanq(quad128);
quad128 atanq(quad128);
quad128 atan2q(quad128, quad128);
quad128 exp2q(quad128);
quad128 expm1q(quad128);
quad128 log2q(quad128);
quad128 log1pq(quad128);
quad128 fabsq(quad128);
quad128 fmaq(quad128, quad128, quad128);
quad128 ldexpq(quad128, int);
quad128 frexpq(quad128, int*);
}
#elif defined(__aarch64__) && __LDBL_MANT_DIG__ == 113
using quad128 = long double;
inline quad128 sinq(quad128 x) {
    return sinl(x);
}
inline quad128 cosq(quad128 x) {
    return cosl(x);
}
inline quad128 tanq(quad128 x) {
    return tanl(x);
}
inline quad128 atanq(quad128 x) {
    return atanl(x);
}
inline quad128 atan2q(quad128 y, quad128 x) {
    return atan2l(y, x);
}
inline quad128 exp2q(quad128 x) {
    return exp2l(x);
}
inline quad128 expm1q(quad128 x) {
    return expm1l(x);
}
inline quad128 log2q(quad128 x) {
    return log2l(x);
}
inline quad128 log1pq(quad128 x) {
    return log1pl(x);
}
inline quad128 fabsq(quad128 x) {
    return fabsl(x);
}
inline quad128 fmaq(quad128 x, quad128 y, quad128 z) {
    return fmal(x, y, z);
}
inline quad128 ldexpq(quad128 x, int e) {
    return ldexpl(x, e);
}
inline quad128 frexpq(quad128 x, int* e) {
    return frexpl(x, e);
}
#else
#error "the tests need an IEEE binary128 type: __float128 or a 128-bit long double"
#endif
