// Rounding and packing of results in every format: 80-bit at the three x87 precisions, quadruple precision at
// a chosen width, and half, single and double precision with SSE semantics.
#include "softfloat/ieee_format.h"

namespace dravel {
using namespace sf;

namespace {

// Rounds to the full 64-bit significand. The bits below it are in extra, whose bit 63 is the half.
// Values in the normal range leave at once; the rest of the function deals with both ends of the
// exponent range.
extFloat80M round80_full(bool sign, int32_t exp, uint64_t sig, uint64_t extra, uint8_t mode,
                         softfloat_status_t* st) {
    bool increment = increments80(sign, extra, mode);
    if (round_pack80_in_range(exp)) return finish80(sign, exp, sig, extra, increment, mode, st);
    if (exp <= 0) {
        // A value is tiny unless rounding would lift it to the smallest normal number, which needs
        // exponent 0, an increment and a significand of all ones.
        bool tiny = exp < 0 || !increment || sig != ~uint64_t(0);
        if (!sig || !tiny || underflow_masked(st)) {
            // Exponent 0 and exponent 1 have the same scale in this format, so the shift is 1 -
            // exp and is at least 1 here.
            uint64_extra shifted = shift_right_jam64_extra(sig, extra, uint32_t(1 - exp));
            if (shifted.extra) {
                inexact80(st);
                if (tiny) raise(st, flag_underflow);
            }
            // The shift moved the rounding position, so the increment worked out from the old
            // extra no longer applies.
            increment = increments80(sign, shifted.extra, mode);
            if (!increment) return pack80(sign, 0, shifted.v);
            uint64_t rounded = shifted.v + 1;
            if (mode == round_near_even && shifted.extra == int_bit) rounded &= ~uint64_t(1);
            if (rounded > shifted.v) raise(st, flag_rounded_up);
            // If rounding carries into bit 63, the result is the smallest normal number and needs
            // exponent 1: 0x7FFFFFFFFFFFFFFF plus 1 sets that bit.
            return pack80(sign, int32_t(rounded >> 63), rounded);
        }
        // Unmasked underflow delivers the significand with the exponent biased up by 0x6000.
        raise(st, flag_underflow);
        // Adding 0x6000 would still leave an exponent of 0 or less, so the value cannot be
        // delivered in biased form and becomes a signed zero.
        if (exp <= -0x6000) {
            inexact80(st);
            return zero80(sign);
        }
        return finish80(sign, exp + 0x6000, sig, extra, increment, mode, st);
    }
    // Rounding up a significand of all ones raises the exponent by one, so 0x7FFE with a carry
    // overflows as well.
    bool carry = increment && sig == ~uint64_t(0);
    if (exp > 0x7FFE || carry) {
        if (!overflow_masked(st)) {
            raise(st, flag_overflow);
            exp -= 0x6000;
        }
        // A masked overflow still has its old exponent and always ends here. An unmasked one does
        // so only if it remains too large after the exponent was lowered by 0x6000.
        if (exp > 0x7FFE || (exp == 0x7FFE && carry)) return overflow80(sign, 80, mode, st);
    }
    return finish80(sign, exp, sig, extra, increment, mode, st);
}

// Rounding to 53 or 24 significant bits with the 80-bit exponent range.
extFloat80M round80_reduced(bool sign, int32_t exp, uint64_t sig, uint64_t extra, uint8_t precision,
                            uint8_t mode, softfloat_status_t* st) {
    const uint64_t mask = reduced_mask80(precision);
    // The highest of the discarded bits: a mask of 0x7FF gives 0x400.
    const uint64_t half = (mask >> 1) + 1;
    // The extra word is folded into bit 0. That is enough for exactness and tie tests, since bit 0
    // lies below the half bit.
    sig |= uint64_t(extra != 0);
    const uint64_t increment = reduced_increment80(sign, mask, mode);
    int32_t e = exp;
    if (exp <= 0) {
        // A sum that does not wrap means that rounding at full exponent range stays below the
        // smallest normal number. At exponent 0 a wrap means it reaches that number, so the value
        // is not tiny.
        bool tiny = exp < 0 || sig + increment >= sig;
        if (!sig || !tiny || underflow_masked(st)) {
            sig = shift_right_jam64(sig, uint32_t(1 - exp));
            const uint64_t round_bits = sig & mask;
            // The shift by at least one cleared bit 63, so this addition cannot wrap. A carry into
            // that bit gives the smallest normal number, as in round80_full.
            uint64_t rounded = (sig + increment) & ~mask;
            // mask + 1 is the lowest kept bit; clearing it on a tie gives the even result.
            if (mode == round_near_even && round_bits == half) rounded &= ~(mask + 1);
            if (round_bits) {
                inexact80(st);
                if (rounded > sig) raise(st, flag_rounded_up);
                if (tiny) raise(st, flag_underflow);
            }
            return pack80(sign, int32_t(rounded >> 63), rounded);
        }
        raise(st, flag_underflow);
        if (exp <= -0x6000) {
            inexact80(st);
            return zero80(sign);
        }
        e = exp + 0x6000;
    } else if (exp >= 0x7FFE) {
        bool carry = sig + increment < sig;
        if (exp > 0x7FFE || carry) {
            if (!overflow_masked(st)) {
                raise(st, flag_overflow);
                e = exp - 0x6000;
            }
            // As at full precision, e equals exp for a masked overflow and the test then holds.
            // The precision is passed on because it sets the largest finite value.
            if (e > 0x7FFE || (e == 0x7FFE && carry)) return overflow80(sign, precision, mode, st);
        }
    }
    return finish80_reduced(sign, e, sig, mask, increment, mode, st);
}

} // namespace

extFloat80M sf::round_pack80_general(bool sign, int32_t exp, uint64_t sig, uint64_t extra, uint8_t precision,
                                     uint8_t mode, softfloat_status_t* st) {
    // The values name storage formats: 64 rounds to 53 bits and 32 to 24. Any other value falls
    // through to the full 64 bits.
    if (precision == 64 || precision == 32)
        return round80_reduced(sign, exp, sig, extra, precision, mode, st);
    return round80_full(sign, exp, sig, extra, mode, st);
}

extFloat80M softfloat_roundPackToExtF80(bool sign, int32_t exp, uint64_t sig, uint64_t sigExtra,
                                        uint8_t precision, uint8_t mode, softfloat_status_t* st) {
    return round_pack80(sign, exp, sig, sigExtra, precision, mode, st);
}
// This overload differs only in taking the rounding mode from the status.
extFloat80M softfloat_roundPackToExtF80(bool sign, int32_t exp, uint64_t sig, uint64_t sigExtra,
                                        uint8_t precision, softfloat_status_t* st) {
    return round_pack80(sign, exp, sig, sigExtra, precision, st->rounding_mode, st);
}
extFloat80M softfloat_normRoundPackToExtF80(bool sign, int32_t exp, uint64_t sig, uint64_t sigExtra,
                                            uint8_t precision, softfloat_status_t* st) {
    return norm_round_pack80(sign, exp, sig, sigExtra, precision, st);
}

// ---- Half, single and double precision (SSE semantics) ----

namespace {

// One description per format; the rounding below is shared.
struct IeeeFormat {
    int round_bits;  // bits below the last kept place
    int32_t max_exp; // exponent argument of the largest binade
    int32_t
        unmasked_bias; // exponent raise of an unmasked underflow (0: none, flag set for every tiny result)
    int sign_shift;
    int exp_shift;
};
// For half precision, bit 14 less 4 rounding bits lands on bit 10, the lowest exponent bit, so an
// argument of 0x1D gives the field 0x1E, the largest finite exponent.
constexpr IeeeFormat format16{4, 0x1D, 0, 15, 10};
constexpr IeeeFormat format32{7, 0xFD, 192, 31, 23};
constexpr IeeeFormat format64{10, 0x7FD, 1536, 63, 52};

// Declared without a body, so only the three types specialised below can be used.
template <typename T> T overflow_value(bool sign, bool increment);
template <> uint16_t overflow_value<uint16_t>(bool sign, bool increment) {
    return overflow16(sign, increment);
}
template <> uint32_t overflow_value<uint32_t>(bool sign, bool increment) {
    return overflow32(sign, increment);
}
template <> uint64_t overflow_value<uint64_t>(bool sign, bool increment) {
    return overflow64(sign, increment);
}

// Brings exponents outside the normal range into line or returns the overflow value, then leaves
// the final rounding and packing to round_pack_tail.
template <typename T>
T round_pack_ieee(const IeeeFormat& f, bool sign, int32_t exp, T sig, softfloat_status_t* st) {
    constexpr int width = sizeof(T) * 8;
    const T top = T(T(1) << (width - 1));
    const T mask = T((T(1) << f.round_bits) - 1);
    const uint8_t mode = st->rounding_mode;
    const T increment = round_increment<T>(sign, mode);
    T round_bits = sig & mask;
    if (exp < 0) {
        // At -1 the value can still round up to the smallest normal number, which shows as a carry
        // into the top bit; it is then not tiny.
        bool tiny = exp < -1 || T(sig + increment) < top;
        if (!tiny || underflow_masked(st) || f.unmasked_bias == 0) {
            uint32_t dist = uint32_t(-exp);
            // A right shift that keeps lost bits as a sticky bit 0. The inner cast matters for
            // uint16_t, which is shifted as an int: 0x4000 << 15 is nonzero there though no bit
            // was lost for a distance of 1, and the cast reduces it to 0.
            sig =
                T(dist < unsigned(width - 1) ? sig >> dist | T(T(sig << ((width - dist) & (width - 1))) != 0)
                                             : T(sig != 0));
            round_bits = sig & mask;
            // Flushing replaces each tiny result that gets here by a signed zero, and reports
            // underflow and inexact even if the value was exactly representable.
            if (tiny && st->flush_to_zero) {
                raise(st, flag_underflow | flag_inexact);
                return T(T(sign) << f.sign_shift);
            }
            // An exact subnormal raises no underflow, except in half precision with underflow
            // unmasked, where no exponent is raised and each tiny result sets the flag.
            if (tiny && (round_bits || (f.unmasked_bias == 0 && !underflow_masked(st))))
                raise(st, flag_underflow);
            exp = 0;
        } else {
            raise(st, flag_underflow);
            exp += f.unmasked_bias;
        }
    } else if (exp > f.max_exp || (exp == f.max_exp && T(sig + increment) >= top)) {
        raise(st, flag_overflow);
        // A masked overflow is always inexact; an unmasked one only if bits below the last place
        // were set. The overflow value is returned in both cases.
        if (round_bits || overflow_masked(st)) {
            raise(st, flag_inexact);
            if (increment) raise(st, flag_rounded_up);
        }
        return overflow_value<T>(sign, increment != 0);
    }
    return round_pack_tail<T>(sign, exp, sig, increment, mode, st);
}

// Shifts the leading one into the place round_pack_ieee expects and lowers the exponent to match.
// The top bit of sig must be clear on entry, otherwise the shift would be -1.
template <typename T>
T norm_round_pack_ieee(const IeeeFormat& f, bool sign, int32_t exp, T sig, softfloat_status_t* st) {
    constexpr int width = sizeof(T) * 8;
    if (!sig) return T(T(sign) << f.sign_shift);
    // clz32 counts in 32 bits, so for a 16-bit type the 16 extra zeros are taken off.
    int shift = (width == 64 ? clz64(sig) : clz32(sig) - (32 - width)) - 1;
    exp -= shift;
    if (shift >= f.round_bits && exp >= 0 && exp < f.max_exp) {
        // Few enough bits that no rounding can happen.
        sig = T(sig << (shift - f.round_bits));
        // Adding the significand lets its leading one raise the exponent field. In single
        // precision, exponent 156 with significand 1 is shifted by 30, leaving 126 and 0x800000,
        // which sum to 0x3F800000, or 1.0.
        return T(T(T(sign) << f.sign_shift) + (sig ? T(T(exp) << f.exp_shift) : T(0)) + sig);
    }
    return round_pack_ieee<T>(f, sign, exp, T(sig << shift), st);
}

} // namespace

uint16_t softfloat_roundPackToF16(bool sign, int16_t exp, uint16_t sig, softfloat_status_t* st) {
    return round_pack_ieee<uint16_t>(format16, sign, exp, sig, st);
}
uint32_t softfloat_roundPackToF32(bool sign, int16_t exp, uint32_t sig, softfloat_status_t* st) {
    return round_pack_ieee<uint32_t>(format32, sign, exp, sig, st);
}
uint64_t softfloat_roundPackToF64(bool sign, int16_t exp, uint64_t sig, softfloat_status_t* st) {
    return round_pack_ieee<uint64_t>(format64, sign, exp, sig, st);
}
// The exponent is widened to 32 bits in the call, so lowering it by the shift cannot overflow the
// narrow type.
uint16_t softfloat_normRoundPackToF16(bool sign, int16_t exp, uint16_t sig, softfloat_status_t* st) {
    return norm_round_pack_ieee<uint16_t>(format16, sign, exp, sig, st);
}
uint32_t softfloat_normRoundPackToF32(bool sign, int16_t exp, uint32_t sig, softfloat_status_t* st) {
    return norm_round_pack_ieee<uint32_t>(format32, sign, exp, sig, st);
}
uint64_t softfloat_normRoundPackToF64(bool sign, int16_t exp, uint64_t sig, softfloat_status_t* st) {
    return norm_round_pack_ieee<uint64_t>(format64, sign, exp, sig, st);
}

// ---- Quadruple precision at a chosen width ----

uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0, uint64_t extra,
                                  uint8_t mode, uint8_t width, softfloat_status_t* st) {
    // The leading one belongs in bit 48 of the high word, so this is the high half of the largest
    // significand.
    constexpr uint64_t max_sig64 = 0x0001FFFFFFFFFFFFull;
    width = argument_width(width);
    if (round_pack128_in_range(exp) && (sig64 >> 48) == 1)
        return round_pack128_in_range(sign, exp, from_pair(sig64, sig0), extra, mode, width, st);
    if (width > 82) {
        // Shorter significands for the transcendental functions' working precision.
        u128 s = round_to_working_width(sign, from_pair(sig64, sig0), extra, mode, width, st);
        // Rounding carried into bit 49; shifting back by one and raising the exponent keeps the
        // value.
        if ((s >> 64) > max_sig64) {
            s >>= 1;
            ++exp;
        }
        sig64 = uint64_t(s >> 64);
        sig0 = uint64_t(s);
        // The dropped bits have been rounded already. Leaving them in extra would round them a
        // second time below.
        extra = 0;
    }
    bool increment = nearest(mode) ? bool(extra >> 63) : rounds_away(sign, mode) && extra;
    int32_t e = exp;
    if (exp < 0) {
        bool tiny = exp < -1 || !increment || from_pair(sig64, sig0) < from_pair(max_sig64, ~uint64_t(0));
        // The exponent argument is one below the stored field, so -1 already belongs to the
        // subnormal range and is shifted by one place.
        uint128_extra shifted = softfloat_shiftRightJam128Extra(sig64, sig0, extra, uint32_t(-exp));
        sig64 = shifted.v.high;
        sig0 = shifted.v.low;
        extra = shifted.extra;
        // A tiny result that is exact after the shift raises no underflow.
        if (tiny && extra) raise(st, flag_underflow);
        e = 0;
        increment = nearest(mode) ? bool(extra >> 63) : rounds_away(sign, mode) && extra;
    } else if (exp >= 0x7FFD) {
        bool carry = increment && sig64 == max_sig64 && sig0 == ~uint64_t(0);
        if (exp > 0x7FFD || carry) {
            if (!overflow_masked(st)) {
                raise(st, flag_overflow);
                e = exp - 0x6000;
            }
            // An unmasked overflow that fits after lowering the exponent by 0x6000 goes on to
            // normal packing; everything else gets the overflow value.
            if (e > 0x7FFD || (e == 0x7FFD && carry)) {
                raise(st, flag_overflow | flag_inexact);
                uint128 z = overflow128(sign, mode);
                // overflow128 returns a zero low word only for infinity, the result that was
                // rounded up.
                if (!z.low) raise(st, flag_rounded_up);
                return z;
            }
        }
    }
    if (extra) raise(st, flag_inexact);
    if (increment) {
        // A carry out of a full significand needs no shift: it leaves zeros below bit 49, and
        // adding that bit raises the exponent field by 2, which is right.
        u128 s = from_pair(sig64, sig0) + 1;
        if (mode == round_near_even && extra == int_bit) s &= ~u128(1);
        if (s > from_pair(sig64, sig0)) raise(st, flag_rounded_up);
        sig64 = uint64_t(s >> 64);
        sig0 = uint64_t(s);
    } else if (!(sig64 | sig0)) {
        // A zero significand has no leading one, so the exponent is cleared to leave a plain
        // signed zero.
        e = 0;
    }
    // The parts are added, not ORed, because bit 48 has to carry into the exponent: 0x3FFE with a
    // high word of 0x0001000000000000 gives 0x3FFF000000000000, or 1.0.
    return {sig0, (uint64_t(sign) << 63) + (uint64_t(uint32_t(e)) << 48) + sig64};
}
uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0, uint64_t extra,
                                  uint8_t mode, softfloat_status_t* st) {
    return softfloat_roundPackToF128(sign, exp, sig64, sig0, extra, mode, status_width(st), st);
}
uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0, uint64_t extra,
                                  softfloat_status_t* st) {
    return softfloat_roundPackToF128(sign, exp, sig64, sig0, extra, st->rounding_mode, status_width(st), st);
}

uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0, uint8_t mode,
                                      uint8_t width, softfloat_status_t* st) {
    // With an empty high word the low word moves up by 64 places, so that one count of leading
    // zeros is enough afterwards.
    if (!sig64) {
        exp -= 64;
        sig64 = sig0;
        sig0 = 0;
    }
    // Negative if the leading one is above bit 48: for bit 50 the count is 13, the shift -2, and
    // the exponent rises by 2.
    int shift = clz64(sig64) - 15;
    exp -= shift;
    uint64_t extra = 0;
    if (shift >= 0) {
        if (shift) {
            u128 s = from_pair(sig64, sig0) << shift;
            sig64 = uint64_t(s >> 64);
            sig0 = uint64_t(s);
        }
        // A left shift loses nothing, so an in-range result is exact and can be packed at once.
        // Widths above 82 must still go through the shortening in softfloat_roundPackToF128.
        if (width <= 82 && exp >= 0 && exp <= 0x7FFC)
            return {sig0, (uint64_t(sign) << 63) + (uint64_t(uint32_t(exp)) << 48) + sig64};
    } else {
        // Here the distance is 1 to 15, within the range the helper accepts, and the bits pushed
        // out are kept in extra for rounding.
        uint128_extra shifted = softfloat_shortShiftRightJam128Extra(sig64, sig0, 0, uint8_t(-shift));
        sig64 = shifted.v.high;
        sig0 = shifted.v.low;
        extra = shifted.extra;
    }
    return softfloat_roundPackToF128(sign, exp, sig64, sig0, extra, mode, width, st);
}
uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0, uint8_t mode,
                                      softfloat_status_t* st) {
    return softfloat_normRoundPackToF128(sign, exp, sig64, sig0, mode, status_width(st), st);
}
// Both the rounding mode and the width come from the status, while the longer overloads let the
// caller choose them for one operation.
uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                      softfloat_status_t* st) {
    return softfloat_normRoundPackToF128(sign, exp, sig64, sig0, st->rounding_mode, status_width(st), st);
}

} // namespace dravel
