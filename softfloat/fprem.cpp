// The x87 partial remainder (FPREM and FPREM1): an exact remainder with the low quotient bits, reduced by at
// most 63 binary places per call when the exponents are far apart, as the unit does.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

namespace {

// a itself as the remainder of a far smaller a by a finite b: the unit delivers it through its rounding, so
// an exponent-0 value with the integer bit set comes back with exponent 1, and a denormal under unmasked
// underflow comes back normalised with the exponent raised by 0x6000 and the underflow flag.
extFloat80M delivered(bool sign, int32_t exp, uint64_t sig, softfloat_status_t* st) {
    return norm_round_pack80(sign, exp, sig, 0, 80, st);
}

// quotient_mode: round_to_zero for FPREM, round_near_even for FPREM1. Returns 0 for a complete remainder,
// 1 for a partial one and -1 for invalid operands or NaNs.
int remainder_core(extFloat80M a, extFloat80M b, extFloat80M& r, unsigned long long& q, uint8_t quotient_mode,
                   softfloat_status_t* st) {
    q = 0;
    const uint16_t a_se = a.sign_exponent, b_se = b.sign_exponent;
    const uint64_t a_sig = a.significand, b_sig = b.significand;
    if (unsupported80(a_se, a_sig) || unsupported80(b_se, b_sig)) {
        r = invalid80(st);
        return -1;
    }
    int32_t ea = exp80(a_se), eb = exp80(b_se);
    if (ea == 0x7FFF) {
        if (nan80(a_se, a_sig) || nan80(b_se, b_sig)) {
            r = propagate_nan80(a_se, a_sig, b_se, b_sig, st);
            return -1;
        }
        r = invalid80(st);
        return -1;
    }
    if (eb == 0x7FFF) {
        if (nan80(b_se, b_sig)) {
            r = propagate_nan80(a_se, a_sig, b_se, b_sig, st);
            return -1;
        }
        if (ea == 0 && !a_sig) {
            r = a;
            return 0;
        }
        // An infinite divisor leaves a as it is, whatever the underflow mask: no rounding takes place, only
        // an exponent-0 value with the integer bit set is given its proper exponent 1.
        r = a;
        if (ea == 0) {
            raise(st, flag_denormal);
            if (a_sig & int_bit) r = pack80(sign80(a_se), 1, a_sig);
        }
        return 0;
    }
    uint64_t sig_b = b_sig;
    if (eb == 0) {
        if (!b_sig) {
            r = invalid80(st);
            return -1;
        }
        raise(st, flag_denormal);
        Norm80 n = norm_denormal80(b_sig);
        eb = n.exp;
        sig_b = n.sig;
    }
    if (ea == 0 && !a_sig) {
        r = a;
        return 0;
    }
    uint64_t sig_a = a_sig;
    if (ea == 0) {
        raise(st, flag_denormal);
        Norm80 n = norm_denormal80(a_sig);
        ea = n.exp;
        sig_a = n.sig;
    }
    bool sign = sign80(a_se);
    const int32_t d = ea - eb;
    if (d >= 64) {
        // Partial: reduce by n places, leaving an exponent difference of d - n to b.
        const int n = (d & 31) | 32;
        uint64_t rem;
        div128by64(u128(sig_a) << n, sig_b, rem);
        r = norm_round_pack80(sign, ea - n, rem, 0, 80, st);
        return 1;
    }
    if (d < -1) {
        r = delivered(sign, ea, sig_a, st);
        return 0;
    }
    uint64_t rem, extra = 0;
    uint64_t quotient = 0;
    if (d == -1) {
        rem = sig_a >> 1;
        extra = sig_a << 63;
    } else if (d == 0) {
        rem = sig_a;
        if (rem >= sig_b) {
            rem -= sig_b;
            quotient = 1;
        }
    } else {
        quotient = div128by64(u128(sig_a) << d, sig_b, rem);
    }
    if (quotient_mode == round_near_even) {
        const u128 remainder = from_pair(rem, extra);
        const u128 half = from_pair(sig_b >> 1, sig_b << 63);
        if (remainder > half) {
            ++quotient;
            const u128 flipped = from_pair(sig_b, 0) - remainder;
            rem = uint64_t(flipped >> 64);
            extra = uint64_t(flipped);
            sign = !sign;
        } else if (remainder == half && (quotient & 1)) {
            ++quotient;
            sign = !sign;
        }
    }
    q = quotient;
    r = norm_round_pack80(sign, eb, rem, extra, 80, st);
    return 0;
}

} // namespace

int floatx80_remainder(extFloat80M a, extFloat80M b, extFloat80M& r, unsigned long long& q,
                       softfloat_status_t* status) {
    return remainder_core(a, b, r, q, round_to_zero, status);
}

int floatx80_ieee754_remainder(extFloat80M a, extFloat80M b, extFloat80M& r, unsigned long long& q,
                               softfloat_status_t* status) {
    return remainder_core(a, b, r, q, round_near_even, status);
}

} // namespace dravel
