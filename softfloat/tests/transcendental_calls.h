// One way to call each x87 transcendental function of the library, and the host instruction with the same
// operands, so that the tests compare like with like: a = ST(0), b = ST(1); two results for FSINCOS (sine,
// cosine) and FPTAN (tangent, then the 1.0 the instruction pushes).
#pragma once

#include "softfloat/softfloat.h"
#include "softfloat/tests/control_word.h"
#include "softfloat/tests/transcendental_oracle.h"

#include <cstdint>

namespace dravel::testing {

using x87::Trans;

inline constexpr Trans all_transcendentals[] = {Trans::f2xm1,   Trans::fpatan, Trans::fsin,  Trans::fcos,
                                                Trans::fsincos, Trans::fptan,  Trans::fyl2x, Trans::fyl2xp1};

inline const char* name_of(Trans op) {
    switch (op) {
    case Trans::f2xm1:
        return "f2xm1";
    case Trans::fpatan:
        return "fpatan";
    case Trans::fsin:
        return "fsin";
    case Trans::fcos:
        return "fcos";
    case Trans::fsincos:
        return "fsincos";
    case Trans::fptan:
        return "fptan";
    case Trans::fyl2x:
        return "fyl2x";
    case Trans::fyl2xp1:
        return "fyl2xp1";
    }
    return "?";
}

inline bool two_operands(Trans op) {
    return op == Trans::fpatan || op == Trans::fyl2x || op == Trans::fyl2xp1;
}
inline bool two_results(Trans op) {
    return op == Trans::fsincos || op == Trans::fptan;
}
// The trigonometric instructions report an operand beyond their range in C2; after the others the
// architecture leaves C2 undefined, and processors differ there.
inline bool reports_range(Trans op) {
    return op == Trans::fsin || op == Trans::fcos || op == Trans::fsincos || op == Trans::fptan;
}
// F2XM1 defines a result only for |a| <= 1 and FYL2XP1 only for |a| < 1 - sqrt(2)/2: beyond, for a finite
// normal a, processors differ.
inline bool undefined_argument(Trans op, extFloat80M a) {
    if (op != Trans::f2xm1 && op != Trans::fyl2xp1) return false;
    const unsigned exponent = a.sign_exponent & 0x7FFF;
    if (exponent == 0x7FFF || exponent == 0 || !(a.significand >> 63)) return false;
    if (op == Trans::f2xm1) return exponent > 0x3FFF || (exponent == 0x3FFF && a.significand != 1ull << 63);
    // 1 - sqrt(2)/2 is 2^-2 times 0x95F619980C4336F7.4D... / 2^63.
    return exponent > 0x3FFD || (exponent == 0x3FFD && a.significand > 0x95F619980C4336F7ull);
}

struct Outcome {
    extFloat80M first{0, 0};
    extFloat80M second{0, 0};
    bool out_of_range = false;
    uint16_t flags = 0; // the six exception flags and C1 (flag_rounded_up)
};

// The status the glue passes: mode and masks from the control word, always 80-bit precision.
inline softfloat_status_t status_for(uint16_t cw) {
    softfloat_status_t st = status_for_control_word(cw);
    st.rounding_precision = 80;
    return st;
}

inline Outcome run_library(Trans op, uint16_t cw, extFloat80M a, extFloat80M b = {0, 0}) {
    softfloat_status_t st = status_for(cw);
    Outcome o;
    int ret = 0;
    switch (op) {
    case Trans::f2xm1:
        o.first = f2xm1(a, st);
        break;
    case Trans::fpatan:
        o.first = fpatan(a, b, st);
        break;
    case Trans::fsin:
        o.first = a;
        ret = fsin(o.first, st);
        break;
    case Trans::fcos:
        o.first = a;
        ret = fcos(o.first, st);
        break;
    case Trans::fsincos:
        o.first = o.second = a;
        ret = fsincos(a, &o.first, &o.second, st);
        break;
    case Trans::fptan:
        o.first = a;
        o.second = {0x8000000000000000ull, 0x3FFF};
        ret = fptan(o.first, st);
        break;
    case Trans::fyl2x:
        o.first = fyl2x(a, b, st);
        break;
    case Trans::fyl2xp1:
        o.first = fyl2xp1(a, b, st);
        break;
    }
    if (ret < 0) {
        o = Outcome{a, two_results(op) ? a : extFloat80M{0, 0}, true, uint16_t(st.flags & x87::sw_flags)};
        return o;
    }
    if (!two_results(op)) o.second = {0, 0};
    o.flags = uint16_t(st.flags & x87::sw_flags);
    return o;
}

#if DRAVEL_HAVE_X87_ORACLE
inline Outcome run_host(Trans op, uint16_t cw, extFloat80M a, extFloat80M b = {0, 0}) {
    x87::Result r = x87::transcendental(op, cw, a, b);
    Outcome o;
    o.flags = uint16_t(r.sw & x87::sw_flags);
    if ((r.sw & x87::sw_c2) && reports_range(op)) {
        o.out_of_range = true;
        o.first = r.st0;
        o.second = two_results(op) ? r.st0 : extFloat80M{0, 0};
        o.flags = 0;
        return o;
    }
    switch (op) {
    case Trans::fsincos:
        o.first = r.st1;
        o.second = r.st0;
        break;
    case Trans::fptan:
        o.first = r.st1;
        o.second = r.st0;
        break;
    default:
        o.first = r.st0;
        break;
    }
    return o;
}
#endif

inline bool same80(extFloat80M a, extFloat80M b) {
    return a.significand == b.significand && a.sign_exponent == b.sign_exponent;
}
inline bool same_outcome(const Outcome& a, const Outcome& b) {
    return a.out_of_range == b.out_of_range && same80(a.first, b.first) && same80(a.second, b.second) &&
           a.flags == b.flags;
}

} // namespace dravel::testing
