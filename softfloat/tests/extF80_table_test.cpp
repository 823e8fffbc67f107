// Golden bit patterns for the 80-bit operations, conversions and rounding primitives: the processor's
// corner cases and every mismatch the host sweeps have found. These run on every host.
#include "softfloat/softfloat.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using namespace dravel;

// Takes the sign and exponent first, the order in which hex prints them, while the struct itself
// holds the significand first.
constexpr extFloat80M v80(uint16_t se, uint64_t sig) {
    return {sig, se};
}
// The explicit integer bit with a zero fraction. With exponent 0x3FFF it is 1.0, with 0x7FFF
// infinity, and with exponent 0 a pseudo-denormal.
constexpr uint64_t one_sig = 0x8000000000000000ull;
constexpr extFloat80M one = v80(0x3FFF, one_sig);
constexpr extFloat80M plus_zero = v80(0x0000, 0);
constexpr extFloat80M minus_zero = v80(0x8000, 0);
// The negative quiet NaN with an empty payload, which the x87 gives for an invalid operation.
// quiet_nan differs from it in the sign alone, so a test can tell a NaN that was passed on from
// one that was generated.
constexpr extFloat80M default_nan = v80(0xFFFF, 0xC000000000000000ull);
constexpr extFloat80M quiet_nan = v80(0x7FFF, 0xC000000000000000ull);
// Bit 62 is clear, which makes it signalling, and the low bit is set, because with an empty
// fraction the encoding would be infinity.
constexpr extFloat80M signalling_nan = v80(0x7FFF, 0x8000000000000001ull);
// A nonzero exponent with the integer bit clear. The x87 does not support this encoding and treats
// it as an invalid operand, though it is not a NaN.
constexpr extFloat80M unnormal = v80(0x3FFF, 0x4000000000000000ull);

constexpr uint8_t all_masked = 0x3F;
// 0x3F without 0x08 (overflow) and 0x10 (underflow). With these unmasked, the rounding delivers a
// result whose exponent is shifted back into range in place of infinity, a denormal or zero.
constexpr uint8_t over_under_unmasked = 0x27;

softfloat_status_t status(uint8_t mode = round_near_even, uint8_t precision = 80,
                          uint8_t masks = all_masked) {
    // The braces clear the fields not set below, so the flags start at zero and denormals-are-zero
    // and flush-to-zero are off.
    softfloat_status_t st{};
    st.rounding_mode = mode;
    st.rounding_precision = precision;
    st.exception_masks = masks;
    return st;
}

std::string hex(extFloat80M v) {
    char buf[32];
    // Four digits, a colon and sixteen digits make 21 characters, which fit with the terminator.
    // Comparing this text checks all 80 bits, so +0 and -0 differ and NaNs compare by payload, and
    // a failure shows the patterns.
    std::snprintf(buf, sizeof buf, "%04x:%016" PRIx64, v.sign_exponent, v.significand);
    return buf;
}

// One row: a computation under a status record and the bits and flags it must give.
struct Row80 {
    const char* label;
    softfloat_status_t st;
    // Takes the record that check prepares, so a row can call any function and can also set flags
    // beforehand. The rows' lambdas have different types, which std::function brings under one.
    std::function<extFloat80M(softfloat_status_t*)> run;
    extFloat80M expected;
    // The complete flags word after the computation. A flag too many fails the row just as a
    // missing one does.
    uint16_t flags;
};

void check(const std::vector<Row80>& rows) {
    for (const Row80& row : rows) {
        // The row is const and the computation writes flags, so it works on a copy of the record.
        softfloat_status_t st = row.st;
        extFloat80M z = row.run(&st);
        // A failed expectation does not stop the loop, so one run reports all the rows that are
        // wrong.
        EXPECT_EQ(hex(z), hex(row.expected)) << row.label;
        EXPECT_EQ(st.flags, row.flags) << row.label;
    }
}

// The arguments are sign, exponent, significand, the 64 bits below the significand, precision and
// record. An extra word of one_sig is therefore exactly half a unit, and 1 is a trace that only
// makes the result inexact. The exponent is a plain integer that may lie outside the format:
// 0x7FFF + 5 less 0x6000 gives 0x2004 when overflow is unmasked, and -5 plus 0x6000 gives 0x5FFB
// for underflow.
TEST(ExtF80RoundPack, Boundaries) {
    // In the first row the all-ones significand plus half a unit carries into the smallest normal
    // even before denormalising, so there is no underflow flag. In the masked underflow row,
    // exponent -62 shifts the significand right by 63 places, leaving 1; the extra word makes it
    // inexact, and rounding up gives 2. At -0x6000 the raised exponent is 0, still below the
    // smallest normal, so the result is a zero with its sign kept.
    check({
        {"exponent 0 with all-ones significand rounds up to the smallest normal, not tiny", status(),
         [](auto* st) { return softfloat_roundPackToExtF80(false, 0, ~0ull, one_sig, 80, st); },
         v80(0x0001, one_sig), flag_inexact | flag_rounded_up},
        {"precision 64: 1 + 2^-53 ties to even", status(round_near_even, 64),
         [](auto* st) {
             // Precision 64 keeps 53 significant bits and drops the low 11, so one unit is 0x800.
             // The 0x400 here is exactly half a unit above an even value, and the tie falls back
             // to 1.
             return softfloat_roundPackToExtF80(false, 0x3FFF, 0x8000000000000400ull, 0, 64, st);
         },
         one, flag_inexact},
        {"precision 64: 1 + 3 * 2^-53 rounds up", status(round_near_even, 64),
         [](auto* st) {
             // 0xC00 is one and a half units. The tie lies between an odd unit, 0x800, and an even
             // one, 0x1000, so it goes up.
             return softfloat_roundPackToExtF80(false, 0x3FFF, 0x8000000000000C00ull, 0, 64, st);
         },
         v80(0x3FFF, 0x8000000000001000ull), flag_inexact | flag_rounded_up},
        {"masked overflow toward zero at precision 64 gives the largest value", status(round_to_zero, 64),
         [](auto* st) { return softfloat_roundPackToExtF80(false, 0x7FFF, one_sig, 0, 64, st); },
         v80(0x7FFE, 0xFFFFFFFFFFFFF800ull), flag_overflow | flag_inexact},
        {"masked overflow to nearest gives infinity", status(round_near_even, 64),
         [](auto* st) { return softfloat_roundPackToExtF80(true, 0x7FFF, one_sig, 0, 64, st); },
         v80(0xFFFF, one_sig), flag_overflow | flag_inexact | flag_rounded_up},
        {"masked overflow down at precision 32 keeps the positive largest value", status(round_down, 32),
         [](auto* st) { return softfloat_roundPackToExtF80(false, 0x8000, one_sig, 0, 32, st); },
         v80(0x7FFE, 0xFFFFFF0000000000ull), flag_overflow | flag_inexact},
        {"unmasked overflow biases the exponent down", status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return softfloat_roundPackToExtF80(false, 0x7FFF + 5, one_sig, 0, 80, st); },
         v80(0x2004, one_sig), flag_overflow},
        {"unmasked underflow biases the exponent up", status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return softfloat_roundPackToExtF80(false, -5, one_sig, 0, 80, st); },
         v80(0x5FFB, one_sig), flag_underflow},
        {"unmasked underflow far below the bias gives zero", status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return softfloat_roundPackToExtF80(true, -0x6000, one_sig, 0, 80, st); }, minus_zero,
         flag_underflow | flag_inexact},
        {"masked underflow denormalises with the sticky bits", status(round_up, 80),
         [](auto* st) { return softfloat_roundPackToExtF80(false, -62, one_sig, 1, 80, st); }, v80(0x0000, 2),
         flag_underflow | flag_inexact | flag_rounded_up},
        {"normalising round-pack moves the extra word up", status(),
         [](auto* st) { return softfloat_normRoundPackToExtF80(false, 0x3FFF + 64, 0, one_sig, 80, st); },
         one, 0},
        {"an exact result keeps the rounded-up bit of an earlier step", status(),
         [](auto* st) {
             // The flag is set by hand to stand for an earlier step on the same record. An exact
             // rounding has no direction to report and must leave it alone.
             st->flags = flag_rounded_up;
             return softfloat_roundPackToExtF80(false, 0x3FFF, one_sig, 0, 80, st);
         },
         one, flag_rounded_up},
        {"an inexact truncation clears the rounded-up bit of an earlier step", status(round_to_zero),
         [](auto* st) {
             // Same start, but the extra word is 1, so this rounding is inexact and its own
             // direction, down, replaces the earlier one.
             st->flags = flag_rounded_up;
             return softfloat_roundPackToExtF80(false, 0x3FFF, one_sig, 1, 80, st);
         },
         one, flag_inexact},
    });
}

// The rows with a raised exponent can be checked by hand. The denormal 0x193BBD76 has 29
// significant bits, so normalising shifts it left by 35 and takes the exponent from 1 to -34;
// adding 0x6000 gives 0x5FDE, and the digits become 0xC9DDEBB0 followed by zeros. Divided by
// infinity, the same value comes back as it was, with the denormal flag alone.
TEST(ExtF80Arithmetic, ProcessorCorners) {
    // Several rows fix which of two conditions wins: an unsupported operand over a signalling NaN,
    // and division by zero over the denormal flag. In the first row the 64 one bits do not fit in
    // 53, so adding zero still rounds, and the carry turns the value into 2. A pseudo-denormal has
    // the same value as the encoding at exponent 1, which is how a product with one returns it.
    check({
        {"0 + a value of 64 significant bits rounds it to 53 bits", status(round_near_even, 64),
         [](auto* st) { return extF80_add(plus_zero, v80(0x3FFF, ~0ull), st); }, v80(0x4000, one_sig),
         flag_inexact | flag_rounded_up},
        {"x - x is +0", status(), [](auto* st) { return extF80_sub(one, one, st); }, plus_zero, 0},
        {"x - x is -0 when rounding down", status(round_down),
         [](auto* st) { return extF80_sub(one, one, st); }, minus_zero, 0},
        {"an unnormal operand wins over a signalling NaN", status(),
         [](auto* st) { return extF80_add(signalling_nan, unnormal, st); }, default_nan, flag_invalid},
        {"denormal / 0 raises only divide-by-zero", status(),
         [](auto* st) { return extF80_div(v80(0x0000, 1), plus_zero, st); }, v80(0x7FFF, one_sig),
         flag_divbyzero},
        {"0 / 0 is invalid", status(), [](auto* st) { return extF80_div(plus_zero, minus_zero, st); },
         default_nan, flag_invalid},
        {"infinity * 0 is invalid", status(),
         [](auto* st) { return extF80_mul(v80(0x7FFF, one_sig), plus_zero, st); }, default_nan, flag_invalid},
        {"pseudo-denormal counts as exponent 1", status(),
         [](auto* st) { return extF80_mul(v80(0x0000, 0xC000000000000000ull), one, st); },
         v80(0x0001, 0xC000000000000000ull), flag_denormal},
        {"sqrt of -0 is -0", status(), [](auto* st) { return extF80_sqrt(minus_zero, st); }, minus_zero, 0},
        {"sqrt of a negative denormal is invalid", status(),
         [](auto* st) { return extF80_sqrt(v80(0x8000, 5), st); }, default_nan, flag_invalid},
        {"sqrt of 2 at precision 24", status(round_near_even, 32),
         [](auto* st) { return extF80_sqrt(v80(0x4000, one_sig), st); }, v80(0x3FFF, 0xB504F30000000000ull),
         flag_inexact},
        {"quiet NaNs of equal magnitude: the positive one", status(),
         [](auto* st) {
             // Both significands are equal, so the sign decides, and the second operand is
             // returned here. The single and double precision rule, tested in NanRules, would have
             // kept the first.
             return extF80_add(v80(0xFFFF, 0xC000000000000001ull), v80(0x7FFF, 0xC000000000000001ull), st);
         },
         v80(0x7FFF, 0xC000000000000001ull), 0},
        {"a signalling NaN loses against a quiet one", status(),
         [](auto* st) { return extF80_mul(signalling_nan, v80(0xFFFF, 0xC000000000000000ull), st); },
         v80(0xFFFF, 0xC000000000000000ull), flag_invalid},
        {"IEEE remainder of 5 by 3 is -1", status(),
         [](auto* st) {
             // The quotient is rounded to nearest rather than truncated: 5 / 3 is about 1.67,
             // which gives 2, and 5 - 2 * 3 is -1. A truncated quotient would leave 2.
             return extF80_rem(v80(0x4001, 0xA000000000000000ull), v80(0x4000, 0xC000000000000000ull), st);
         },
         v80(0xBFFF, one_sig), 0},
        {"IEEE remainder of 4.5 by 3 is -1.5 (tie goes to the even quotient)", status(),
         [](auto* st) {
             // 4.5 / 3 is exactly 1.5. The even neighbour is 2, so the remainder is 4.5 - 6 =
             // -1.5.
             return extF80_rem(v80(0x4001, 0x9000000000000000ull), v80(0x4000, 0xC000000000000000ull), st);
         },
         v80(0xBFFF, 0xC000000000000000ull), 0},
        // Found by the host sweep: the unit delivers a remainder equal to a normalised.
        {"remainder of a pseudo-denormal by a huge value comes back at exponent 1", status(),
         [](auto* st) {
             // The divisor is so much larger that the quotient is 0 and the remainder is the first
             // operand. Its exponent field changes from 0 to 1 without a change in value, because
             // both fields stand for the same power of two.
             return extF80_rem(v80(0x8000, 0xB347E2FAC89F83AFull), v80(0xBFEA, 0xCB95D38900000000ull), st);
         },
         v80(0x8001, 0xB347E2FAC89F83AFull), flag_denormal},
        // An infinite divisor returns a unrounded, so an unmasked underflow leaves a denormal alone
        // (processors differ here: some raise its exponent by 0x6000 and report underflow).
        {"remainder of a denormal by infinity is the denormal, underflow unmasked",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_rem(v80(0x0000, 0x00000000193BBD76ull), v80(0x7FFF, one_sig), st); },
         v80(0x0000, 0x00000000193BBD76ull), flag_denormal},
        {"remainder of the smallest negative denormal by -infinity, rounding up at precision 24",
         status(round_up, 32, over_under_unmasked),
         [](auto* st) { return extF80_rem(v80(0x8000, 1), v80(0xFFFF, one_sig), st); }, v80(0x8000, 1),
         flag_denormal},
        {"remainder of a denormal by infinity, underflow masked", status(),
         [](auto* st) { return extF80_rem(v80(0x8000, 0x0000000000962C50ull), v80(0x7FFF, one_sig), st); },
         v80(0x8000, 0x0000000000962C50ull), flag_denormal},
        {"remainder of a pseudo-denormal by infinity comes back at exponent 1",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_rem(v80(0x0000, 0x8000000000000001ull), v80(0x7FFF, one_sig), st); },
         v80(0x0001, 0x8000000000000001ull), flag_denormal},
        // A far larger finite divisor also leaves a, but both processors known deliver it through the
        // rounding, which an unmasked underflow raises by 0x6000.
        {"remainder of a denormal by a far larger value underflows when unmasked",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_rem(v80(0x0000, 0x00000000193BBD76ull), one, st); },
         v80(0x5FDE, 0xC9DDEBB000000000ull), flag_denormal | flag_underflow},
        {"remainder of zero by a denormal raises denormal", status(),
         [](auto* st) { return extF80_rem(minus_zero, v80(0x8000, 0x001FFFFFFFFFFFFFull), st); }, minus_zero,
         flag_denormal},
        {"IEEE remainder of 1.5 by 3 stays 1.5 (quotient 0 is even)", status(),
         [](auto* st) {
             // The tie of the 4.5 row on its other side: 1.5 / 3 is 0.5, the even neighbour is 0,
             // and the first operand comes back with no flags.
             return extF80_rem(v80(0x3FFF, 0xC000000000000000ull), v80(0x4000, 0xC000000000000000ull), st);
         },
         v80(0x3FFF, 0xC000000000000000ull), 0},
    });
}

// The arguments after the value are the rounding mode, which is used in place of the one in the
// record, and whether an inexact result is to be flagged.
TEST(ExtF80RoundToInt, Corners) {
    // The rounded-up flag speaks of the magnitude, not of the direction on the number line: -0.25
    // rounded down becomes -1 and sets it. For 2^63 - 0.5 the significand is 64 one bits with the
    // lowest worth one half, so rounding carries out of the top, and the exponent must move from
    // 0x403D to 0x403E.
    check({
        {"0.5 to nearest is +0", status(),
         [](auto* st) { return extF80_roundToInt(v80(0x3FFE, one_sig), round_near_even, true, st); },
         plus_zero, flag_inexact},
        {"0.75 to nearest is 1", status(),
         [](auto* st) {
             // 0.75 is nearer to 1 than to 0. The significand's top two bits lie below the units
             // place, so the result cannot be made by clearing low bits and has to be built as 1.
             return extF80_roundToInt(v80(0x3FFE, 0xC000000000000000ull), round_near_even, true, st);
         },
         one, flag_inexact | flag_rounded_up},
        {"-0.25 down is -1", status(),
         [](auto* st) { return extF80_roundToInt(v80(0xBFFD, one_sig), round_down, true, st); },
         v80(0xBFFF, one_sig), flag_inexact | flag_rounded_up},
        {"2^63 - 0.5 to nearest carries into 2^63", status(),
         [](auto* st) { return extF80_roundToInt(v80(0x403D, ~0ull), round_near_even, true, st); },
         v80(0x403E, one_sig), flag_inexact | flag_rounded_up},
        {"2.5 to nearest is 2", status(),
         [](auto* st) {
             // 2.5 lies halfway between 2 and 3. The even neighbour is 2, reached by dropping
             // bits, so the rounded-up flag stays clear.
             return extF80_roundToInt(v80(0x4000, 0xA000000000000000ull), round_near_even, true, st);
         },
         v80(0x4000, one_sig), flag_inexact},
        {"2.5 to nearest, ties away, is 3", status(),
         [](auto* st) {
             // The same operand under the other tie rule goes to 3, which shows that the mode is
             // honoured at an exact half.
             return extF80_roundToInt(v80(0x4000, 0xA000000000000000ull), round_near_max_mag, true, st);
         },
         v80(0x4000, 0xC000000000000000ull), flag_inexact | flag_rounded_up},
        {"0.5 to nearest, ties away, is 1", status(),
         [](auto* st) { return extF80_roundToInt(v80(0xBFFE, one_sig), round_near_max_mag, true, st); },
         v80(0xBFFF, one_sig), flag_inexact | flag_rounded_up},
        {"not exact: no inexact, still rounded up", status(),
         [](auto* st) {
             // With the third argument false the inexact flag is withheld, but the direction of
             // the rounding is still reported.
             return extF80_roundToInt(v80(0x3FFE, 0xC000000000000000ull), round_near_even, false, st);
         },
         one, flag_rounded_up},
    });
}

// The scale is truncated toward zero before use, so 2.9 counts as 2 and -2.9 as -2. Scales of zero
// matter too: the operand still goes through the rounding, and this is where a denormal under
// unmasked underflow changes its form.
TEST(ExtF80Scale, Corners) {
    // The denormal 0x17 has five significant bits, so it is shifted left by 59 and its exponent
    // goes from 1 to -58. Adding 0x6000 gives 0x5FC6, and the bits 10111 at the top read 0xB8.
    // With underflow masked the same operand returns unchanged. The scale 70000 is 65536 times
    // 0x88B8 / 0x8000 and takes 1 past the largest exponent, 16383.
    check({
        {"1 * 2^trunc(2.9) is 4", status(),
         [](auto* st) { return extF80_scale(one, v80(0x4000, 0xB99999999999999Aull), st); },
         v80(0x4001, one_sig), 0},
        {"1 * 2^trunc(-2.9) is 0.25", status(),
         [](auto* st) { return extF80_scale(one, v80(0xC000, 0xB99999999999999Aull), st); },
         v80(0x3FFD, one_sig), 0},
        {"1 * 2^70000 overflows", status(),
         [](auto* st) { return extF80_scale(one, v80(0x400F, 0x88B8000000000000ull), st); },
         v80(0x7FFF, one_sig), flag_overflow | flag_inexact | flag_rounded_up},
        {"0 * 2^+infinity is invalid", status(),
         [](auto* st) { return extF80_scale(plus_zero, v80(0x7FFF, one_sig), st); }, default_nan,
         flag_invalid},
        {"finite * 2^-infinity is a signed zero", status(),
         [](auto* st) { return extF80_scale(v80(0xBFFF, one_sig), v80(0xFFFF, one_sig), st); }, minus_zero,
         0},
        // A denormal scaled by less than one goes through the rounding at precision 80. Processors differ for
        // a scale of exactly zero under unmasked underflow (some return a unchanged with only the denormal
        // flag); these rows hold the rounding's answer.
        {"denormal * 2^+0, underflow unmasked, is normalised and raised by 0x6000",
         status(round_near_even, 64, over_under_unmasked),
         [](auto* st) { return extF80_scale(v80(0x0000, 0x17), plus_zero, st); },
         v80(0x5FC6, 0xB800000000000000ull), flag_denormal | flag_underflow},
        {"negative denormal * 2^-0, underflow unmasked, rounding up",
         status(round_up, 80, over_under_unmasked),
         [](auto* st) { return extF80_scale(v80(0x8000, 0x007ED326BC6DF024ull), minus_zero, st); },
         v80(0xDFF8, 0xFDA64D78DBE04800ull), flag_denormal | flag_underflow},
        {"denormal * 2^trunc(0.5), underflow unmasked", status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_scale(v80(0x0000, 0x0000000241C0EE3Eull), v80(0x3FFE, one_sig), st); },
         v80(0x5FE3, 0x90703B8F80000000ull), flag_denormal | flag_underflow},
        {"denormal * 2^+0, underflow masked, stays the denormal", status(),
         [](auto* st) { return extF80_scale(v80(0x0000, 0x17), plus_zero, st); }, v80(0x0000, 0x17),
         flag_denormal},
    });
}

TEST(ExtF80Extract, Corners) {
    struct Row {
        const char* label;
        // The operand, then the two results: what is left in the operand's place and what the
        // function returns.
        extFloat80M a, significand, exponent;
        uint16_t flags;
    } rows[] = {
        {"zero: divide-by-zero and -infinity", minus_zero, minus_zero, v80(0xFFFF, one_sig), flag_divbyzero},
        {"infinity: +infinity exponent", v80(0xFFFF, one_sig), v80(0xFFFF, one_sig), v80(0x7FFF, one_sig), 0},
        {"denormal: normalised first", v80(0x0000, 1), v80(0x3FFF, one_sig),
         v80(0xC00D, 0x807A000000000000ull), flag_denormal},
        {"12 is 1.5 * 2^3", v80(0x4002, 0xC000000000000000ull), v80(0x3FFF, 0xC000000000000000ull),
         v80(0x4000, 0xC000000000000000ull), 0},
        {"unnormal: both become the default NaN", unnormal, default_nan, default_nan, flag_invalid},
    };
    for (const Row& row : rows) {
        softfloat_status_t st = status();
        // extF80_extract overwrites its argument, and the row is const.
        extFloat80M a = row.a;
        // This call must come before the check of a, which holds the significand only afterwards.
        extFloat80M exponent = extF80_extract(&a, &st);
        EXPECT_EQ(hex(a), hex(row.significand)) << row.label;
        EXPECT_EQ(hex(exponent), hex(row.exponent)) << row.label;
        EXPECT_EQ(st.flags, row.flags) << row.label;
    }
}

TEST(ExtF80Compare, Corners) {
    struct Row {
        const char* label;
        extFloat80M a, b;
        // With quiet nonzero a quiet NaN gives unordered without a flag, and with zero it is
        // invalid. An unsupported encoding is invalid either way.
        int quiet, expected;
        uint16_t flags;
    } rows[] = {
        {"quiet NaN, quiet compare", quiet_nan, one, 1, compare_unordered, 0},
        {"quiet NaN, signalling compare", one, quiet_nan, 0, compare_unordered, flag_invalid},
        {"unnormal is always invalid", unnormal, one, 1, compare_unordered, flag_invalid},
        {"+0 equals -0", plus_zero, minus_zero, 0, compare_equal, 0},
        {"denormal above zero", v80(0x0000, 1), plus_zero, 0, compare_greater, flag_denormal},
        {"pseudo-denormal equals the same value at exponent 1", v80(0x0000, one_sig), v80(0x0001, one_sig), 0,
         compare_equal, flag_denormal},
        {"negative magnitudes order in reverse", v80(0xC000, one_sig), v80(0xBFFF, one_sig), 0, compare_less,
         0},
        {"-infinity below everything", v80(0xFFFF, one_sig), v80(0xFFFE, ~0ull), 0, compare_less, 0},
    };
    for (const Row& row : rows) {
        softfloat_status_t st = status();
        // The relation is returned as a code and the exceptions go to the record, so both are
        // checked.
        EXPECT_EQ(extF80_compare(row.a, row.b, row.quiet, &st), row.expected) << row.label;
        EXPECT_EQ(st.flags, row.flags) << row.label;
    }
}

// A nonzero exponent with the integer bit clear is classed with the signalling NaNs, whether its
// exponent is ordinary or 0x7FFF, so callers can send unsupported encodings down the invalid path.
// With exponent 0 the integer bit makes no difference: a pseudo-denormal is classed as denormal.
// Only the infinities have a class for each sign.
TEST(ExtF80Class, Encodings) {
    struct Row {
        extFloat80M a;
        int expected;
    } rows[] = {
        {plus_zero, class_zero},
        {v80(0x0000, 1), class_denormal},
        {v80(0x0000, one_sig), class_denormal},
        {one, class_normal},
        {unnormal, class_signaling_nan},
        {v80(0x7FFF, 0), class_signaling_nan},
        {v80(0x7FFF, 0x4000000000000000ull), class_signaling_nan},
        {signalling_nan, class_signaling_nan},
        {quiet_nan, class_quiet_nan},
        {v80(0xFFFF, one_sig), class_negative_inf},
        {v80(0x7FFF, one_sig), class_positive_inf},
    };
    // These rows have no label, so the operand's bits identify the one that fails. Classification
    // takes no status record and there are no flags to check.
    for (const Row& row : rows)
        EXPECT_EQ(extF80_class(row.a), row.expected) << hex(row.a);
}

// ---- Conversions ----

template <typename T> struct ConvRow {
    // The counterpart of Row80 for results held in an integer, which may be an integer value or
    // the bit pattern of a narrower floating-point format.
    const char* label;
    softfloat_status_t st;
    std::function<T(softfloat_status_t*)> run;
    T expected;
    uint16_t flags;
};

// The callers name T explicitly, because it cannot be deduced from a braced list of rows.
template <typename T> void check_conv(const std::vector<ConvRow<T>>& rows) {
    for (const auto& row : rows) {
        softfloat_status_t st = row.st;
        T z = row.run(&st);
        // Both sides have type T before the cast and are extended in the same way, so equality is
        // unaffected.
        EXPECT_EQ(uint64_t(z), uint64_t(row.expected)) << row.label;
        EXPECT_EQ(st.flags, row.flags) << row.label;
    }
}

// A literal mode of 0 is round to nearest even. A signed conversion that fails gives the smallest
// integer, which is also a valid result for one input, so the flags are what tells -2^63 from an
// operand out of range.
TEST(ExtF80Convert, ToIntegers) {
    // The row with the all-ones magnitude guards against a lost carry: rounding up wraps 64 one
    // bits to zero, which would look like a small result if the overflow were not caught.
    check_conv<int64_t>({
        {"-2^63 is exact", status(),
         [](auto* st) { return extF80_to_i64(v80(0xC03E, one_sig), 0, true, st); }, INT64_MIN, 0},
        {"2^63 is invalid", status(),
         [](auto* st) { return extF80_to_i64(v80(0x403E, one_sig), 0, true, st); }, INT64_MIN, flag_invalid},
        {"0.5 to nearest is 0", status(),
         [](auto* st) { return extF80_to_i64(v80(0x3FFE, one_sig), 0, true, st); }, 0, flag_inexact},
        {"1.5 to nearest is 2", status(),
         [](auto* st) { return extF80_to_i64(v80(0x3FFF, 0xC000000000000000ull), 0, true, st); }, 2,
         flag_inexact | flag_rounded_up},
        {"an all-ones magnitude that rounds up is invalid", status(),
         [](auto* st) { return softfloat_roundToI64(false, ~0ull, one_sig, round_near_even, true, st); },
         INT64_MIN, flag_invalid},
        {"truncation accepts -2^63", status(),
         [](auto* st) { return extF80_to_i64_r_minMag(v80(0xC03E, one_sig), true, st); }, INT64_MIN, 0},
    });
    // The range is checked after rounding. -2^31 - 0.5 truncates to -2^31 and is merely inexact,
    // while 32767.5 rounds to the even 32768 and no longer fits in 16 bits. The 16-bit function
    // takes a magnitude with 12 fraction bits, so 0x800 is one half, and the negative side has
    // room for 32768 itself.
    check_conv<int32_t>({
        {"-2^31 - 0.5 truncates to -2^31", status(),
         [](auto* st) { return extF80_to_i32_r_minMag(v80(0xC01E, 0x8000000080000000ull), true, st); },
         INT32_MIN, flag_inexact},
        {"2^31 is invalid", status(),
         [](auto* st) { return extF80_to_i32(v80(0x401E, one_sig), 0, true, st); }, INT32_MIN, flag_invalid},
        {"-2.5 down is -3", status(),
         [](auto* st) { return extF80_to_i32(v80(0xC000, 0xA000000000000000ull), round_down, true, st); }, -3,
         flag_inexact | flag_rounded_up},
        {"-2.5 to nearest, ties away, is -3", status(),
         [](auto* st) {
             // To nearest even this operand would give -2, so the row shows that the fifth mode
             // reaches the integer conversions. The magnitude grows, hence the rounded-up flag.
             return extF80_to_i32(v80(0xC000, 0xA000000000000000ull), round_near_max_mag, true, st);
         },
         -3, flag_inexact | flag_rounded_up},
        {"16-bit: 32767.5 to nearest overflows", status(),
         [](auto* st) { return int32_t(softfloat_roundToI16(false, (32767u << 12) | 0x800, 0, true, st)); },
         INT16_MIN, flag_invalid},
        {"16-bit: -32768 fits", status(),
         [](auto* st) { return int32_t(softfloat_roundToI16(true, 32768u << 12, 0, true, st)); }, INT16_MIN,
         0},
        {"8-bit saturating signed overflow gives 127", status(),
         [](auto* st) { return int32_t(softfloat_roundToI8(false, 200 << 8, 0, true, true, st)); }, 127,
         flag_invalid},
    });
    // A negative operand is accepted if it rounds to zero: -0.25 gives 0 to nearest, but rounding
    // down makes it -1, which is invalid. The invalid result is all ones, which is also the valid
    // result for 2^32 - 1, so again the flag decides. The saturating form gives 0 for a negative
    // operand instead of all ones.
    check_conv<uint32_t>({
        {"unsigned: -0.25 to nearest is 0", status(),
         [](auto* st) { return extF80_to_ui32(v80(0xBFFD, one_sig), round_near_even, true, st); }, 0u,
         flag_inexact},
        {"unsigned: -0.25 down is invalid", status(),
         [](auto* st) { return extF80_to_ui32(v80(0xBFFD, one_sig), round_down, true, st); }, 0xFFFFFFFFu,
         flag_invalid},
        {"unsigned: 2^32 - 1 fits", status(),
         [](auto* st) { return extF80_to_ui32(v80(0x401E, 0xFFFFFFFF00000000ull), 0, true, st); },
         0xFFFFFFFFu, 0},
        {"unsigned truncation: -0.5 is 0", status(),
         [](auto* st) { return extF80_to_ui32_r_minMag(v80(0xBFFE, one_sig), true, st); }, 0u, flag_inexact},
        {"8-bit saturating unsigned negative gives 0", status(),
         [](auto* st) { return uint32_t(softfloat_roundToUI8(true, 3 << 8, 0, true, true, st)); }, 0u,
         flag_invalid},
    });
    // At exponent 0x403E the significand is itself the integer, so 64 one bits convert exactly.
    // One exponent higher nothing fits, in truncation either.
    check_conv<uint64_t>({
        {"unsigned 64: 2^64 - 1 fits", status(),
         [](auto* st) { return extF80_to_ui64(v80(0x403E, ~0ull), 0, true, st); }, ~0ull, 0},
        {"unsigned 64: 2^64 is invalid", status(),
         [](auto* st) { return extF80_to_ui64_r_minMag(v80(0x403F, one_sig), true, st); }, ~0ull,
         flag_invalid},
    });
}

// Underflow here is judged against the narrower format. Where it is unmasked, the single-precision
// result has 192 added to its exponent, and the inexact flag is left out even when bits were
// dropped.
TEST(ExtF80Convert, Narrowing) {
    // The operand at exponent 0x3F44 is about 2^-187. Adding 192 gives 2^5, stored as 127 + 5 =
    // 132, which is the exponent field of 0x4249EA23. For 2^-149 the sum is 43, stored as 170,
    // which gives 0x55000000. The signalling NaN keeps its payload bit below the newly set quiet
    // bit, so its fraction starts with two ones.
    check_conv<uint32_t>({
        {"80-bit denormal to single precision is zero, no denormal flag", status(),
         [](auto* st) { return extF80_to_f32(v80(0x0000, 1), st); }, 0u, flag_underflow | flag_inexact},
        {"80-bit denormal rounded up is the smallest single denormal", status(round_up),
         [](auto* st) { return extF80_to_f32(v80(0x0000, 1), st); }, 1u,
         flag_underflow | flag_inexact | flag_rounded_up},
        {"signalling NaN becomes quiet", status(),
         [](auto* st) { return extF80_to_f32(v80(0x7FFF, 0xA000000000000000ull), st); }, 0x7FE00000u,
         flag_invalid},
        {"unsupported encoding gives the default NaN", status(),
         [](auto* st) { return extF80_to_f32(unnormal, st); }, 0xFFC00000u, flag_invalid},
        // The x87 writes nothing on an unmasked store exception and reports that exception alone.
        {"unmasked underflow on a store reports underflow alone",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_to_f32(v80(0x3F44, 0xC9EA2353D7D79C75ull), st); }, 0x4249EA23u,
         flag_underflow},
        // An exact tiny value too (processors differ here, and the host sweep skips the class).
        {"unmasked underflow on a store of an exact single denormal reports underflow",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_to_f32(v80(0x3F6A, one_sig), st); }, 0x55000000u, flag_underflow},
        {"unmasked overflow on a store reports overflow alone",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_to_f32(v80(0x408E, 0xCB1442C6ACD00000ull), st); }, 0x7F800000u,
         flag_overflow},
        {"masked overflow toward zero gives the largest single", status(round_to_zero),
         [](auto* st) { return extF80_to_f32(v80(0x408E, one_sig), st); }, 0x7F7FFFFFu,
         flag_overflow | flag_inexact},
    });
    // In the 1/3 row the eleven bits dropped are 0x2AB, below the half at 0x400, so the result is
    // inexact but not rounded up.
    check_conv<uint64_t>({
        {"1/3 to double rounds to nearest", status(),
         [](auto* st) { return extF80_to_f64(v80(0x3FFD, 0xAAAAAAAAAAAAAAABull), st); },
         0x3FD5555555555555ull, flag_inexact},
        {"unmasked overflow on a double store reports overflow alone",
         status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return extF80_to_f64(v80(0x43FF, 0xDF6C0B0ECDC8E0A2ull), st); },
         0x7FF0000000000000ull, flag_overflow},
    });
    // 65520 is halfway between 65504, the largest half-precision number, and 65536. The tie goes
    // to the even side, beyond the range, so it overflows to infinity. 2^-24 is tiny but exact,
    // and with underflow masked an exact result raises nothing.
    check_conv<uint16_t>({
        {"1 to half precision", status(), [](auto* st) { return extF80_to_f16(one, st); }, uint16_t(0x3C00),
         0},
        {"65520 overflows half precision", status(),
         [](auto* st) { return extF80_to_f16(v80(0x400E, 0xFFF0000000000000ull), st); }, uint16_t(0x7C00),
         flag_overflow | flag_inexact | flag_rounded_up},
        {"2^-24 is the smallest half denormal", status(),
         [](auto* st) { return extF80_to_f16(v80(0x3FE7, one_sig), st); }, uint16_t(0x0001), 0},
    });
}

// These conversions are exact, so the flags come from the kind of operand: invalid for a
// signalling NaN, denormal for a denormal one.
TEST(ExtF80Convert, Widening) {
    // A single has 23 fraction bits against 63 here, so the payload moves left by 40 places and 1
    // becomes 0x10000000000, under the integer and quiet bits. The denormals become normal
    // numbers: 2^-149 has exponent 0x3FFF - 149 = 0x3F6A, with the sign bit 0xBF6A, and 2^-1074
    // has 0x3BCD. The lambdas for integers ignore the record, so their expected flags are 0.
    check({
        {"single signalling NaN keeps its payload, quieted", status(),
         [](auto* st) { return f32_to_extF80(0x7F800001u, st); }, v80(0x7FFF, 0xC000010000000000ull),
         flag_invalid},
        {"single denormal is normalised", status(), [](auto* st) { return f32_to_extF80(0x80000001u, st); },
         v80(0xBF6A, one_sig), flag_denormal},
        {"double 1.5", status(), [](auto* st) { return f64_to_extF80(0x3FF8000000000000ull, st); },
         v80(0x3FFF, 0xC000000000000000ull), 0},
        {"double denormal is normalised", status(), [](auto* st) { return f64_to_extF80(1, st); },
         v80(0x3BCD, one_sig), flag_denormal},
        {"int32 minimum", status(), [](auto*) { return i32_to_extF80(INT32_MIN); }, v80(0xC01E, one_sig), 0},
        {"int64 minimum", status(), [](auto*) { return i64_to_extF80(INT64_MIN); }, v80(0xC03E, one_sig), 0},
        {"uint64 maximum", status(), [](auto*) { return ui64_to_extF80(~0ull); }, v80(0x403E, ~0ull), 0},
        {"zero is +0", status(), [](auto*) { return i64_to_extF80(0); }, plus_zero, 0},
    });
}

// ---- Single and double round-pack (SSE semantics) ----

TEST(IeeeRoundPack, Corners) {
    // A single's significand comes in with its leading bit at bit 30, and the exponent argument is
    // one less than the stored field, since packing adds that leading bit into it. In the unmasked
    // underflow row -10 + 1 + 192 gives 183. 2^24 + 1 needs 25 bits, one more than a single holds,
    // and its tie goes to the even 2^24.
    check_conv<uint32_t>({
        {"tiny inexact with flush-to-zero gives a signed zero",
         [] {
             auto st = status();
             // Flush-to-zero is not a parameter of status, so it is set on a copy built in place.
             // The low bit of the significand makes the tiny result inexact as well.
             st.flush_to_zero = 1;
             return st;
         }(),
         [](auto* st) { return softfloat_roundPackToF32(true, -3, 0x40000001u, st); }, 0x80000000u,
         flag_underflow | flag_inexact},
        {"unmasked underflow raises the exponent by 192", status(round_near_even, 80, over_under_unmasked),
         [](auto* st) { return softfloat_roundPackToF32(false, -10, 0x40000000u, st); }, uint32_t(183) << 23,
         flag_underflow},
        {"a 24-bit integer packs exactly", status(),
         [](auto* st) { return softfloat_normRoundPackToF32(false, 0x9C, 16777215u, st); }, 0x4B7FFFFFu, 0},
        {"2^24 + 1 ties to even", status(),
         [](auto* st) { return softfloat_normRoundPackToF32(false, 0x9C, 16777217u, st); }, 0x4B800000u,
         flag_inexact},
    });
    check_conv<uint64_t>({
        {"double overflow toward zero keeps the largest value", status(round_to_zero),
         [](auto* st) { return softfloat_roundPackToF64(false, 0x7FE, 0x4000000000000000ull, st); },
         0x7FEFFFFFFFFFFFFFull, flag_overflow | flag_inexact},
        {"double smallest denormal from a tie rounds to even zero", status(),
         [](auto* st) { return softfloat_roundPackToF64(false, -1, 0x4000000000000000ull >> 53, st); }, 0ull,
         flag_underflow | flag_inexact},
    });
}

// In single, double and half precision the order of the operands decides, not the size of the
// significands. A signalling NaN in either position raises invalid, even where the other operand
// is returned.
TEST(NanRules, FirstOperandWinsOutsideTheX87) {
    softfloat_status_t st = status();
    // The first operand is signalling. It is still the one returned, with its quiet bit set:
    // 0x7F800001 becomes 0x7FC00001.
    EXPECT_EQ(softfloat_propagateNaNF32UI(0x7F800001u, 0x7FC00000u, &st), 0x7FC00001u);
    EXPECT_EQ(st.flags, flag_invalid);
    // Flags add up in a record, so it is renewed before each case; otherwise the invalid flag of
    // the first would satisfy the later checks.
    st = status();
    EXPECT_EQ(softfloat_propagateNaNF32UI(0x7FC00000u, 0x7F800001u, &st), 0x7FC00000u);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status();
    // The first operand is the number 1.0, so the NaN in second place is returned, quieted and
    // with its sign kept.
    EXPECT_EQ(softfloat_propagateNaNF64UI(0x3FF0000000000000ull, 0xFFF0000000000001ull, &st),
              0xFFF8000000000001ull);
    EXPECT_EQ(st.flags, flag_invalid);
    st = status();
    EXPECT_EQ(softfloat_propagateNaNF16UI(0x7E01, 0x7C01, &st), 0x7E01);
    EXPECT_EQ(st.flags, flag_invalid);
}

// A NaN is unpacked once into the common form and then packed into four formats, with the payload
// aligned at the top of each fraction.
TEST(NanRules, CommonNaNRoundTrips) {
    softfloat_status_t st = status();
    commonNaN c;
    // The input is signalling, with bit 51 clear and payload bits at 50 and 0. Invalid is raised
    // here, on unpacking; the packing functions take no record.
    softfloat_f64UIToCommonNaN(0xFFF4000000000001ull, &c, &st);
    EXPECT_EQ(st.flags, flag_invalid);
    EXPECT_TRUE(c.sign);
    // The quiet bit is now set, which turns 0xFFF4 at the top into 0xFFFC. The low payload bit
    // survives because the format is the same.
    EXPECT_EQ(softfloat_commonNaNToF64UI(&c), 0xFFFC000000000001ull);
    // A single keeps the top 23 fraction bits, so the quiet bit and the one below it remain and
    // the lowest payload bit is lost.
    EXPECT_EQ(softfloat_commonNaNToF32UI(&c), 0xFFE00000u);
    // Widening from 52 to 63 fraction bits moves the payload up by 11 places, so its lowest bit
    // lands at 0x800.
    EXPECT_EQ(hex(softfloat_commonNaNToExtF80UI(&c)), hex(v80(0xFFFF, 0xE000000000000800ull)));
    // With 112 fraction bits the payload moves up by 60 places and spans both words: the top bits
    // are in the high word, and the lowest payload bit becomes bit 60 of the low one.
    uint128 q = softfloat_commonNaNToF128UI(&c);
    EXPECT_EQ(q.high, 0xFFFFC00000000000ull);
    EXPECT_EQ(q.low, 0x1000000000000000ull);
}

} // namespace
