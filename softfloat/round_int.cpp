// Rounding of magnitudes with fraction bits to integers of 8, 16, 32 and 64 bits.
#include "softfloat/internal.h"

#include <limits>

namespace dravel {
using namespace sf;

namespace {

// Rounds a sign and magnitude with the given number of fraction bits to U. An out-of-range value
// sets invalid, so that callers can substitute a saturated result.
template <typename U>
U round_unsigned(bool sign, uint64_t sig, int bits, uint8_t mode, bool exact, softfloat_status_t* st,
                 bool& invalid) {
    invalid = false;
    // Negative zero must leave early, because the range test below rejects every negative input in
    // round_down mode.
    if (sign && !sig) return 0;
    // A negative value truncates in the directed modes that do not round it down.
    uint8_t m = sign && (mode == round_up || mode == round_to_zero) ? uint8_t(round_to_zero) : mode;
    FixedRound r = round_fixed(sig, bits, sizeof(U) * 8, m, sign);
    // A negative value is acceptable only if it rounds to zero: -0.25 to nearest gives 0, but
    // round_down takes it to -1, which no unsigned type holds.
    invalid = !r.fits || (sign && (mode == round_down || r.magnitude != 0));
    if (invalid) {
        raise(st, flag_invalid);
        // The return comes before apply_inexact, so an invalid conversion does not report inexact
        // here.
        return std::numeric_limits<U>::max();
    }
    apply_inexact(r.inexact, r.grew, exact, st);
    return U(r.magnitude);
}

} // namespace

int8_t softfloat_roundToI8(bool sign, uint32_t sig, uint8_t mode, bool exact, bool saturate,
                           softfloat_status_t* st) {
    bool invalid;
    int8_t z = round_signed<int8_t>(sign, sig, 8, mode, exact, st, invalid);
    // Saturation replaces the result only for positive overflow; a negative one keeps what
    // round_signed returned. The invalid flag is raised either way.
    return invalid && saturate && !sign ? int8_t(127) : z;
}
uint8_t softfloat_roundToUI8(bool sign, uint32_t sig, uint8_t mode, bool exact, bool saturate,
                             softfloat_status_t* st) {
    bool invalid;
    uint8_t z = round_unsigned<uint8_t>(sign, sig, 8, mode, exact, st, invalid);
    // This mirrors the signed case: 300 already gives 255, the upper limit, so only negative
    // values need replacing. For -2 the result is 0 with saturation and 255 without.
    return invalid && saturate && sign ? uint8_t(0) : z;
}
int16_t softfloat_roundToI16(bool sign, uint32_t sig, uint8_t mode, bool exact, softfloat_status_t* st) {
    bool invalid;
    // The argument has 12 fraction bits here, not the 8 of the byte forms, so 1.5 is passed as
    // 0x1800.
    return round_signed<int16_t>(sign, sig, 12, mode, exact, st, invalid);
}
uint16_t softfloat_roundToUI16(bool sign, uint32_t sig, uint8_t mode, bool exact, softfloat_status_t* st) {
    bool invalid;
    return round_unsigned<uint16_t>(sign, sig, 12, mode, exact, st, invalid);
}
int32_t softfloat_roundToI32(bool sign, uint64_t sig, uint8_t mode, bool exact, softfloat_status_t* st) {
    bool invalid;
    return round_signed<int32_t>(sign, sig, 12, mode, exact, st, invalid);
}
uint32_t softfloat_roundToUI32(bool sign, uint64_t sig, uint8_t mode, bool exact, softfloat_status_t* st) {
    bool invalid;
    return round_unsigned<uint32_t>(sign, sig, 12, mode, exact, st, invalid);
}

namespace {

// valid is false when rounding carried out of 64 bits; value then holds 0 and must not be used.
struct Rounded {
    uint64_t value;
    bool valid;
};

// The 64-bit forms: integer part plus a full word of fraction, bit 63 of which is the half.
Rounded round64(bool sign, uint64_t sig, uint64_t extra, uint8_t mode, bool& grew) {
    // The nearest modes step up on every fraction of a half or more, ties included; the tie rule
    // is applied further down. The directed modes step up on a nonzero fraction only.
    bool increment = nearest(mode) ? bool(extra >> 63) : rounds_away(sign, mode) && extra;
    grew = false;
    if (increment) {
        // Adding 1 would wrap to 0 and pass for a small valid result.
        if (sig == ~uint64_t(0)) return {0, false};
        uint64_t rounded = sig + 1;
        // On an exact tie, clearing bit 0 selects the even neighbour: 2.5 goes to 3 and back to 2,
        // while 3.5 goes to 4 and stays.
        if (mode == round_near_even && extra == int_bit) rounded &= ~uint64_t(1);
        // Compared after the tie correction, so 2.5 rounded to 2 does not count as having grown.
        grew = rounded > sig;
        sig = rounded;
    }
    return {sig, true};
}

} // namespace

int64_t softfloat_roundToI64(bool sign, uint64_t sig, uint64_t extra, uint8_t mode, bool exact,
                             softfloat_status_t* st) {
    bool grew;
    Rounded r = round64(sign, sig, extra, mode, grew);
    int64_t z = 0;
    // The order matters: signed_result may see the value only if round64 did not overflow. It then
    // decides whether the signed value fits.
    if (!r.valid || !signed_result<int64_t>(sign, r.value, z)) {
        raise(st, flag_invalid);
        return std::numeric_limits<int64_t>::min();
    }
    apply_inexact(extra != 0, grew, exact, st);
    return z;
}

uint64_t softfloat_roundToUI64(bool sign, uint64_t sig, uint64_t extra, uint8_t mode, bool exact,
                               softfloat_status_t* st) {
    // As in round_unsigned, -0 has to return before the round_down test. The fraction is checked
    // too, because -0.5 also has an integer part of 0.
    if (sign && !sig && !extra) return 0;
    uint8_t m = sign && (mode == round_up || mode == round_to_zero) ? uint8_t(round_to_zero) : mode;
    bool grew;
    Rounded r = round64(sign, sig, extra, m, grew);
    // Rounding comes before the range test, so -0.5 to nearest even is a valid 0, while -0.75
    // rounds to magnitude 1 and is invalid.
    if (!r.valid || (sign && (mode == round_down || r.value != 0))) {
        raise(st, flag_invalid);
        return ~uint64_t(0);
    }
    apply_inexact(extra != 0, grew, exact, st);
    return r.value;
}

} // namespace dravel
