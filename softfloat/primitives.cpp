// Integer primitives: sticky shifts, 128- and 256-bit arithmetic, normalisation of denormal significands,
// packing without rounding, and the estimate tables.
#include "softfloat/internal.h"

namespace dravel {
using namespace sf;

const uint16_t softfloat_approxRecipSqrt_1k0s[16] = {0xB4C9, 0xFFAB, 0xAA7D, 0xF11C, 0xA1C5, 0xE4C7,
                                                     0x9A43, 0xDA29, 0x93B5, 0xD0E5, 0x8DED, 0xC8B7,
                                                     0x88C6, 0xC16D, 0x8424, 0xBAE1};
const uint16_t softfloat_approxRecipSqrt_1k1s[16] = {0xA5A5, 0xEA42, 0x8C21, 0xC62D, 0x788F, 0xAA7F,
                                                     0x6928, 0x94B6, 0x5CC7, 0x8335, 0x52A6, 0x74E2,
                                                     0x4A3E, 0x68FE, 0x432B, 0x5EFD};
const uint16_t softfloat_approxRecip_1k0s[16] = {0xFFC4, 0xF0BE, 0xE363, 0xD76F, 0xCCAD, 0xC2F0,
                                                 0xBA16, 0xB201, 0xAA97, 0xA3C6, 0x9D7A, 0x97A6,
                                                 0x923C, 0x8D32, 0x887E, 0x8417};
const uint16_t softfloat_approxRecip_1k1s[16] = {0xF0F1, 0xD62C, 0xBFA1, 0xAC77, 0x9C0A, 0x8DDB,
                                                 0x8185, 0x76BA, 0x6D3B, 0x64D4, 0x5D5C, 0x56B1,
                                                 0x50B6, 0x4B55, 0x4679, 0x4211};

uint32_t softfloat_approxRecipSqrt32_1(unsigned odd_exponent, uint32_t a) {
    return approx_recip_sqrt32(odd_exponent, a);
}

// The sign and exponent arrive already joined; only the member order differs from the parameter
// order.
extFloat80M packToExtF80(uint16_t sign_exponent, uint64_t significand) {
    return {significand, sign_exponent};
}
extFloat80M packToExtF80(bool sign, uint16_t exponent, uint64_t significand) {
    // The mask keeps an exponent that is too wide out of the sign bit: 0x8001 is packed as 1.
    return pack80(sign, exponent & 0x7FFF, significand);
}

// Carries pass between the words inside the 128-bit type; a carry out of the top word is dropped.
uint128 softfloat_add128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0) {
    return to_pair(from_pair(a64, a0) + from_pair(b64, b0));
}
uint128 softfloat_sub128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0) {
    return to_pair(from_pair(a64, a0) - from_pair(b64, b0));
}
bool softfloat_eq128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0) {
    return a64 == b64 && a0 == b0;
}
// The low words count only when the high words are equal.
bool softfloat_le128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0) {
    return a64 < b64 || (a64 == b64 && a0 <= b0);
}
bool softfloat_lt128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0) {
    return a64 < b64 || (a64 == b64 && a0 < b0);
}

// Word 0 is the least significant. Each z[i] is written after a[i] and b[i] have been read, so z
// may be the same array as either input. The final carry is dropped.
void softfloat_add256M(const uint64_t* a, const uint64_t* b, uint64_t* z) {
    unsigned carry = 0;
    for (int i = 0; i < 4; ++i) {
        uint64_t sum = a[i] + b[i];
        unsigned next = sum < a[i];
        sum += carry;
        // Adding the carry wraps only if the sum was all ones, which cannot happen when the first
        // addition wrapped, so at most one of the two tests is true and the carry stays 0 or 1.
        next |= sum < carry;
        z[i] = sum;
        carry = next;
    }
}
void softfloat_sub256M(const uint64_t* a, const uint64_t* b, uint64_t* z) {
    unsigned borrow = 0;
    for (int i = 0; i < 4; ++i) {
        uint64_t diff = a[i] - b[i];
        unsigned next = a[i] < b[i];
        // Taking the borrow underflows only when the difference is 0. In that case a[i] equals
        // b[i], so again just one of the two causes can apply.
        next |= diff < borrow;
        z[i] = diff - borrow;
        borrow = next;
    }
}

// dist must be 1 to 63. The mask turns -dist into 64 - dist, so 4 gives 60; for 0 it gives 0, and
// the whole low word would be mixed into the high one.
uint128 softfloat_shortShiftLeft128(uint64_t a64, uint64_t a0, uint8_t dist) {
    return {a0 << dist, a64 << dist | a0 >> (-dist & 63)};
}
uint128 softfloat_shortShiftRight128(uint64_t a64, uint64_t a0, uint8_t dist) {
    return {a64 << (-dist & 63) | a0 >> dist, a64 >> dist};
}
// Bits shifted out are not lost without trace: if one of them was set, bit 0 of the result is set.
// With dist 4, a low word of 0x20 gives 2, and 0x21 gives 3.
uint128 softfloat_shortShiftRightJam128(uint64_t a64, uint64_t a0, uint8_t dist) {
    return {a64 << (-dist & 63) | a0 >> dist | uint64_t((a0 << (-dist & 63)) != 0), a64 >> dist};
}
// The bits leaving the low word move to the top of extra, so bit 63 of extra is worth half a unit
// of the result. The previous extra survives only as a sticky bit 0. dist must be 1 to 63.
uint128_extra softfloat_shortShiftRightJam128Extra(uint64_t a64, uint64_t a0, uint64_t extra, uint8_t dist) {
    unsigned neg = -dist & 63;
    return {a0 << neg | uint64_t(extra != 0), {a64 << neg | a0 >> dist, a64 >> dist}};
}
// Unlike its neighbours this also works for a distance of 0, since the mask is then empty and the
// value returns unchanged.
uint64_t softfloat_shortShiftRightJam64(uint64_t a, uint8_t dist) {
    return a >> dist | uint64_t((a & ((uint64_t(1) << dist) - 1)) != 0);
}
uint64_extra softfloat_shortShiftRightJam64Extra(uint64_t a, uint64_t extra, uint8_t dist) {
    return {a << (-dist & 63) | uint64_t(extra != 0), a >> dist};
}
uint32_t softfloat_shiftRightJam32(uint32_t a, uint16_t dist) {
    return shift_right_jam32(a, dist);
}
uint64_t softfloat_shiftRightJam64(uint64_t a, uint32_t dist) {
    return shift_right_jam64(a, dist);
}
uint64_extra softfloat_shiftRightJam64Extra(uint64_t a, uint64_t extra, uint32_t dist) {
    return shift_right_jam64_extra(a, extra, dist);
}
uint128 softfloat_shiftRightJam128(uint64_t a64, uint64_t a0, uint32_t dist) {
    return to_pair(shift_right_jam128(from_pair(a64, a0), dist));
}
// Handles distances beyond 128 as well. The cases are separate because a C++ shift by the full
// word width is undefined, and because each range of distances puts different bits into extra.
uint128_extra softfloat_shiftRightJam128Extra(uint64_t a64, uint64_t a0, uint64_t extra, uint32_t dist) {
    uint128_extra z;
    if (dist == 0) {
        // The complementary shift would be 0 here and would copy the low word into extra, so the
        // input is returned as it is.
        z = {extra, {a0, a64}};
        return z;
    }
    if (dist < 64) {
        unsigned neg = -dist & 63;
        z = {a0 << neg, {a64 << neg | a0 >> dist, a64 >> dist}};
    } else if (dist == 64) {
        z = {a0, {a64, 0}};
    } else if (dist < 128) {
        unsigned d = dist - 64;
        // For a distance of 68, d is 4: the low 4 bits of a64 become the top of extra, and a0 lies
        // entirely below them and counts only as sticky.
        z = {a64 << (-d & 63) | uint64_t(a0 != 0), {a64 >> d, 0}};
    } else if (dist == 128) {
        z = {a64 | uint64_t(a0 != 0), {0, 0}};
    } else {
        z = {uint64_t((a64 | a0) != 0), {0, 0}};
    }
    // The old extra lies below everything that was shifted, so in each case that shifts it can
    // only make the result inexact.
    z.extra |= uint64_t(extra != 0);
    return z;
}
// Splits the distance into whole words and remaining bits. For 70 that is one word and 6 bits:
// out[0] joins a[1] >> 6 with a[2] << 58, while a[0] and the low 6 bits of a[1] become sticky.
void softfloat_shiftRightJam256M(const uint64_t* a, uint32_t dist, uint64_t* z) {
    uint64_t sticky = 0;
    uint32_t words = dist / 64, bits = dist % 64;
    if (words >= 4) {
        sticky = (a[0] | a[1] | a[2] | a[3]) != 0;
        z[0] = sticky;
        z[1] = z[2] = z[3] = 0;
        return;
    }
    for (uint32_t i = 0; i < words; ++i)
        sticky |= a[i];
    // Collects the part of the last dropped word. With no remaining bits the shift would be by 64,
    // which is undefined, hence the test.
    if (bits) sticky |= a[words] << (64 - bits);
    // The result is built aside because later steps still read words of a, so z may be the same
    // array as a.
    uint64_t out[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i + words < 4; ++i) {
        uint64_t lo = a[i + words] >> bits;
        uint64_t hi = (bits && i + words + 1 < 4) ? a[i + words + 1] << (64 - bits) : 0;
        out[i] = lo | hi;
    }
    out[0] |= uint64_t(sticky != 0);
    for (int i = 0; i < 4; ++i)
        z[i] = out[i];
}

// Moves the leading one to bit 63, the explicit integer bit. The exponent is -shift and not 1 -
// shift as in the formats below. The significand must not be zero.
exp32_sig64 softfloat_normSubnormalExtF80Sig(uint64_t sig) {
    int shift = clz64(sig);
    return {-shift, sig << shift};
}
exp32_sig128 softfloat_normSubnormalF128Sig(uint64_t sig64, uint64_t sig0) {
    u128 s = from_pair(sig64, sig0);
    // The leading one belongs in bit 48 of the high word, which has 15 zeros above it. For a
    // significand of 1 the shift is 127 - 15 = 112 and the exponent -111.
    int shift = (sig64 ? clz64(sig64) : 64 + clz64(sig0)) - 15;
    return {1 - shift, to_pair(s << shift)};
}
exp16_sig64 softfloat_normSubnormalF64Sig(uint64_t sig) {
    // A normal significand has its leading one in bit 52, below 11 zeros, so a significand of 1 is
    // shifted by 52 and gets the exponent -51.
    int shift = clz64(sig) - 11;
    return {int16_t(1 - shift), sig << shift};
}
exp16_sig32 softfloat_normSubnormalF32Sig(uint32_t sig) {
    int shift = clz32(sig) - 8;
    return {int16_t(1 - shift), sig << shift};
}
exp8_sig16 softfloat_normSubnormalF16Sig(uint16_t sig) {
    // The count is made in 32 bits, where bit 10 has 21 zeros above it. A significand of 1 becomes
    // 0x400 with exponent -9.
    int shift = clz32(sig) - 21;
    return {int8_t(1 - shift), uint16_t(sig << shift)};
}

} // namespace dravel
