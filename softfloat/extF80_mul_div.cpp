// 80-bit multiplication, division and the IEEE remainder.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

extFloat80M extF80_mul(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    uint16_t a_se = a.sign_exponent, b_se = b.sign_exponent;
    uint64_t a_sig = a.significand, b_sig = b.significand;
    if (unsupported80(a_se, a_sig) || unsupported80(b_se, b_sig)) return invalid80(st);
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    bool sign = sign80(a_se) != sign80(b_se);
    if (exp_a == 0x7FFF) {
        if ((a_sig << 1) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_b && !b_sig) return invalid80(st);
        if (!exp_b) raise(st, flag_denormal);
        return inf80(sign);
    }
    if (exp_b == 0x7FFF) {
        if (b_sig << 1) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_a && !a_sig) return invalid80(st);
        if (!exp_a) raise(st, flag_denormal);
        return inf80(sign);
    }
    if (!exp_a) {
        if (!a_sig) {
            if (!exp_b && b_sig) raise(st, flag_denormal);
            return zero80(sign);
        }
        take_denormal80(exp_a, a_sig, st);
    }
    if (!exp_b) {
        if (!b_sig) return zero80(sign);
        take_denormal80(exp_b, b_sig, st);
    }
    u128 product = u128(a_sig) * b_sig;
    int32_t exp = exp_a + exp_b - 0x3FFE;
    if (!(product >> 127)) {
        product <<= 1;
        --exp;
    }
    return round_pack80(sign, exp, uint64_t(product >> 64), uint64_t(product), st->rounding_precision,
                        st->rounding_mode, st);
}

namespace {

// The fraction below a quotient or root as an extra word: only the half point and stickiness matter to
// every rounding that follows, so remainder r of divisor d is encoded by comparing it with d / 2.
uint64_t extra_from_remainder(uint64_t r, uint64_t d) {
    if (!r) return 0;
    uint64_t rest = d - r;
    if (r > rest) return int_bit | 1;
    if (r == rest) return int_bit;
    return 1;
}

} // namespace

extFloat80M extF80_div(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    uint16_t a_se = a.sign_exponent, b_se = b.sign_exponent;
    uint64_t a_sig = a.significand, b_sig = b.significand;
    if (unsupported80(a_se, a_sig) || unsupported80(b_se, b_sig)) return invalid80(st);
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    bool sign = sign80(a_se) != sign80(b_se);
    if (exp_a == 0x7FFF) {
        if ((a_sig << 1) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (exp_b == 0x7FFF) return invalid80(st);
        if (!exp_b && b_sig) raise(st, flag_denormal);
        return inf80(sign);
    }
    if (exp_b == 0x7FFF) {
        if (b_sig << 1) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
        if (!exp_a && a_sig) raise(st, flag_denormal);
        return zero80(sign);
    }
    if (!exp_b) {
        if (!b_sig) {
            if (!exp_a && !a_sig) return invalid80(st);
            raise(st, flag_divbyzero);
            return inf80(sign);
        }
        take_denormal80(exp_b, b_sig, st);
    }
    if (!exp_a) {
        if (!a_sig) return zero80(sign);
        take_denormal80(exp_a, a_sig, st);
    }
    int32_t exp = exp_a - exp_b + 0x3FFE;
    u128 numerator;
    if (a_sig >= b_sig) {
        ++exp;
        numerator = u128(a_sig) << 63;
    } else {
        numerator = u128(a_sig) << 64;
    }
    uint64_t r;
    uint64_t q = div128by64(numerator, b_sig, r);
    return round_pack80(sign, exp, q, extra_from_remainder(r, b_sig), st->rounding_precision,
                        st->rounding_mode, st);
}

extFloat80M extF80_rem(extFloat80M a, extFloat80M b, softfloat_status_t* st) {
    uint16_t a_se = a.sign_exponent, b_se = b.sign_exponent;
    uint64_t a_sig = a.significand, b_sig = b.significand;
    if (unsupported80(a_se, a_sig) || unsupported80(b_se, b_sig)) return invalid80(st);
    int32_t exp_a = exp80(a_se), exp_b = exp80(b_se);
    bool sign = sign80(a_se);
    if (nan80(a_se, a_sig) || nan80(b_se, b_sig)) return propagate_nan80(a_se, a_sig, b_se, b_sig, st);
    if (exp_a == 0x7FFF) return invalid80(st);
    if (!exp_b) {
        if (!b_sig) return invalid80(st);
        take_denormal80(exp_b, b_sig, st);
    }
    bool a_denormal = !exp_a;
    if (a_denormal) {
        if (!a_sig) return a;
        take_denormal80(exp_a, a_sig, st);
    }
    // An infinite divisor returns a as it is (a pseudo-denormal with its proper exponent 1), unrounded, so an
    // unmasked underflow does not touch a denormal a.
    if (exp_b == 0x7FFF) return a_denormal && (a.significand & int_bit) ? pack80(sign, 1, a.significand) : a;
    // When the remainder is a itself for a finite b, the unit delivers it through its rounding: a
    // pseudo-denormal comes back at exponent 1, and a denormal is subject to an unmasked underflow.
    auto a_itself = [&] { return a_denormal ? norm_round_pack80(sign, exp_a, a_sig, 0, 80, st) : a; };
    int32_t diff = exp_a - exp_b;
    if (diff < -1) return a_itself();
    if (diff == -1) {
        // |a| / |b| lies in [1/4, 1): the quotient is 0 or 1, and an exact half goes to the even 0.
        if (a_sig <= b_sig) return a_itself();
        u128 r = (u128(b_sig) << 1) - a_sig;
        return norm_round_pack80(!sign, exp_a, uint64_t(r), 0, 80, st);
    }
    // Long division of a by b: only the remainder and the last quotient bit are needed.
    uint64_t r = a_sig;
    uint64_t q = 0;
    if (r >= b_sig) {
        r -= b_sig;
        q = 1;
    }
    while (diff > 0) {
        int step = diff < 63 ? diff : 63;
        u128 n = u128(r) << step;
        q = div128by64(n, b_sig, r);
        diff -= step;
    }
    uint64_t rest = b_sig - r;
    if (r > rest || (r == rest && (q & 1))) {
        return norm_round_pack80(!sign, exp_b, rest, 0, 80, st);
    }
    return norm_round_pack80(sign, exp_b, r, 0, 80, st);
}

} // namespace dravel
