// Public interface of libdravel_softfloat: bit-exact x87 80-bit, IEEE half-, single-, double- and
// quadruple-precision arithmetic in software. Every function is a pure function of its arguments and of the
// status record the caller passes; the library keeps no state and never throws or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#define SOFTFLOAT_API __attribute__((visibility("default")))

namespace dravel {

// The 80-bit extended value: explicit integer bit 63, sign in bit 15 of sign_exponent, bias 0x3FFF.
struct extFloat80M {
    uint64_t significand;
    uint16_t sign_exponent;
};
static_assert(sizeof(extFloat80M) == 16);
static_assert(offsetof(extFloat80M, significand) == 0);
static_assert(offsetof(extFloat80M, sign_exponent) == 8);

// A 128-bit integer, and the carrier of a quadruple-precision value (sign, exponent and the top 48 fraction
// bits in high).
struct uint128 {
    uint64_t low;
    uint64_t high;
};
static_assert(sizeof(uint128) == 16);
static_assert(offsetof(uint128, low) == 0);
static_assert(offsetof(uint128, high) == 8);

// Rounding control in, exception flags out. The layout crosses the boundary to dravel-native and is fixed.
struct softfloat_status_t {
    uint8_t rounding_mode;
    uint8_t exception_masks;       // only 0x08 (overflow) and 0x10 (underflow) are read
    uint8_t suppressed_exceptions; // carried for the caller, never read
    uint8_t denormals_are_zero;    // half-, single- and double-precision inputs only
    uint8_t flush_to_zero;         // half-, single- and double-precision results only
    uint8_t rounding_precision;    // 32, 64 or 80 (anything else acts as 80) for 80-bit results
    uint16_t flags;
};
static_assert(sizeof(softfloat_status_t) == 8);
static_assert(offsetof(softfloat_status_t, rounding_mode) == 0);
static_assert(offsetof(softfloat_status_t, exception_masks) == 1);
static_assert(offsetof(softfloat_status_t, suppressed_exceptions) == 2);
static_assert(offsetof(softfloat_status_t, denormals_are_zero) == 3);
static_assert(offsetof(softfloat_status_t, flush_to_zero) == 4);
static_assert(offsetof(softfloat_status_t, rounding_precision) == 5);
static_assert(offsetof(softfloat_status_t, flags) == 6);

// Exception flags; the first six are the x87 status-word exception bits, the last becomes x87 C1.
enum : uint16_t {
    flag_invalid = 0x0001,
    flag_denormal = 0x0002,
    flag_divbyzero = 0x0004,
    flag_overflow = 0x0008,
    flag_underflow = 0x0010,
    flag_inexact = 0x0020,
    flag_rounded_up = 0x0200,
};

// Rounding modes, numbered as in the x87 control word and MXCSR.
enum : uint8_t {
    round_near_even = 0,
    round_down = 1,
    round_up = 2,
    round_to_zero = 3,
    round_near_max_mag = 4,
};

enum float_class : int {
    class_zero = 0,
    class_signaling_nan = 1, // also every unsupported 80-bit encoding
    class_quiet_nan = 2,
    class_negative_inf = 3,
    class_positive_inf = 4,
    class_denormal = 5,
    class_normal = 6,
};

enum : int {
    compare_less = -1,
    compare_equal = 0,
    compare_greater = 1,
    compare_unordered = 2,
};

// A format-neutral NaN; the payload is left-aligned in payload_high:payload_low.
struct commonNaN {
    bool sign;
    uint64_t payload_low;
    uint64_t payload_high;
};

// Results of the primitives that return more than one word.
struct uint64_extra {
    uint64_t extra;
    uint64_t v;
};
struct uint128_extra {
    uint64_t extra;
    uint128 v;
};
struct exp8_sig16 {
    int8_t exp;
    uint16_t sig;
};
struct exp16_sig32 {
    int16_t exp;
    uint32_t sig;
};
struct exp16_sig64 {
    int16_t exp;
    uint64_t sig;
};
struct exp32_sig64 {
    int32_t exp;
    uint64_t sig;
};
struct exp32_sig128 {
    int32_t exp;
    uint128 sig;
};

// ---- Tables (constant) ----
SOFTFLOAT_API extern const uint16_t softfloat_approxRecipSqrt_1k0s[16];
SOFTFLOAT_API extern const uint16_t softfloat_approxRecipSqrt_1k1s[16];
SOFTFLOAT_API extern const uint16_t softfloat_approxRecip_1k0s[16];
SOFTFLOAT_API extern const uint16_t softfloat_approxRecip_1k1s[16];

// ---- NaN tests ----
SOFTFLOAT_API bool f16_isNaN(uint16_t a);
SOFTFLOAT_API bool f32_isNaN(uint32_t a);
SOFTFLOAT_API bool f64_isNaN(uint64_t a);
SOFTFLOAT_API bool extF80_isNaN(extFloat80M a);
SOFTFLOAT_API bool f128_isNaN(uint128 a);
SOFTFLOAT_API bool f16_isSignalingNaN(uint16_t a);
SOFTFLOAT_API bool f32_isSignalingNaN(uint32_t a);
SOFTFLOAT_API bool f64_isSignalingNaN(uint64_t a);
SOFTFLOAT_API bool extF80_isSignalingNaN(extFloat80M a);
SOFTFLOAT_API bool f128_isSignalingNaN(uint128 a);

// ---- NaN conversion and choice ----
SOFTFLOAT_API void softfloat_extF80UIToCommonNaN(uint16_t sign_exponent, uint64_t significand, commonNaN* z,
                                                 softfloat_status_t* status);
SOFTFLOAT_API void softfloat_f128UIToCommonNaN(uint64_t high, uint64_t low, commonNaN* z,
                                               softfloat_status_t* status);
SOFTFLOAT_API void softfloat_f64UIToCommonNaN(uint64_t a, commonNaN* z, softfloat_status_t* status);
SOFTFLOAT_API void softfloat_f32UIToCommonNaN(uint32_t a, commonNaN* z, softfloat_status_t* status);
SOFTFLOAT_API void softfloat_f16UIToCommonNaN(uint16_t a, commonNaN* z, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M softfloat_commonNaNToExtF80UI(const commonNaN* a);
SOFTFLOAT_API uint128 softfloat_commonNaNToF128UI(const commonNaN* a);
SOFTFLOAT_API uint64_t softfloat_commonNaNToF64UI(const commonNaN* a);
SOFTFLOAT_API uint32_t softfloat_commonNaNToF32UI(const commonNaN* a);
SOFTFLOAT_API uint16_t softfloat_commonNaNToF16UI(const commonNaN* a);
SOFTFLOAT_API extFloat80M softfloat_propagateNaNExtF80UI(uint16_t a_se, uint64_t a_sig, uint16_t b_se,
                                                         uint64_t b_sig, softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_propagateNaNF128UI(uint64_t a_high, uint64_t a_low, uint64_t b_high,
                                                   uint64_t b_low, softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_propagateNaNF64UI(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_propagateNaNF32UI(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint16_t softfloat_propagateNaNF16UI(uint16_t a, uint16_t b, softfloat_status_t* status);

// ---- Packing and rounding ----
SOFTFLOAT_API extFloat80M packToExtF80(uint16_t sign_exponent, uint64_t significand);
SOFTFLOAT_API extFloat80M packToExtF80(bool sign, uint16_t exponent, uint64_t significand);

SOFTFLOAT_API extFloat80M softfloat_roundPackToExtF80(bool sign, int32_t exp, uint64_t sig, uint64_t sigExtra,
                                                      uint8_t precision, uint8_t mode,
                                                      softfloat_status_t* status);
SOFTFLOAT_API extFloat80M softfloat_roundPackToExtF80(bool sign, int32_t exp, uint64_t sig, uint64_t sigExtra,
                                                      uint8_t precision, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M softfloat_normRoundPackToExtF80(bool sign, int32_t exp, uint64_t sig,
                                                          uint64_t sigExtra, uint8_t precision,
                                                          softfloat_status_t* status);

SOFTFLOAT_API uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                uint64_t sigExtra, uint8_t mode, uint8_t width,
                                                softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                uint64_t sigExtra, uint8_t mode, softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_roundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                uint64_t sigExtra, softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                    uint8_t mode, uint8_t width, softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                    uint8_t mode, softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_normRoundPackToF128(bool sign, int32_t exp, uint64_t sig64, uint64_t sig0,
                                                    softfloat_status_t* status);

SOFTFLOAT_API uint16_t softfloat_roundPackToF16(bool sign, int16_t exp, uint16_t sig,
                                                softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_roundPackToF32(bool sign, int16_t exp, uint32_t sig,
                                                softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_roundPackToF64(bool sign, int16_t exp, uint64_t sig,
                                                softfloat_status_t* status);
SOFTFLOAT_API uint16_t softfloat_normRoundPackToF16(bool sign, int16_t exp, uint16_t sig,
                                                    softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_normRoundPackToF32(bool sign, int16_t exp, uint32_t sig,
                                                    softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_normRoundPackToF64(bool sign, int16_t exp, uint64_t sig,
                                                    softfloat_status_t* status);

// ---- Integer rounding (magnitudes with fraction bits, see the library's notes) ----
SOFTFLOAT_API int8_t softfloat_roundToI8(bool sign, uint32_t sig, uint8_t mode, bool exact, bool saturate,
                                         softfloat_status_t* status);
SOFTFLOAT_API uint8_t softfloat_roundToUI8(bool sign, uint32_t sig, uint8_t mode, bool exact, bool saturate,
                                           softfloat_status_t* status);
SOFTFLOAT_API int16_t softfloat_roundToI16(bool sign, uint32_t sig, uint8_t mode, bool exact,
                                           softfloat_status_t* status);
SOFTFLOAT_API uint16_t softfloat_roundToUI16(bool sign, uint32_t sig, uint8_t mode, bool exact,
                                             softfloat_status_t* status);
SOFTFLOAT_API int32_t softfloat_roundToI32(bool sign, uint64_t sig, uint8_t mode, bool exact,
                                           softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_roundToUI32(bool sign, uint64_t sig, uint8_t mode, bool exact,
                                             softfloat_status_t* status);
SOFTFLOAT_API int64_t softfloat_roundToI64(bool sign, uint64_t sig, uint64_t sigExtra, uint8_t mode,
                                           bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_roundToUI64(bool sign, uint64_t sig, uint64_t sigExtra, uint8_t mode,
                                             bool exact, softfloat_status_t* status);

// ---- Integer primitives (128-bit values as high, low pairs; 256-bit values least significant word first)
// ----
SOFTFLOAT_API uint128 softfloat_add128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0);
SOFTFLOAT_API uint128 softfloat_sub128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0);
SOFTFLOAT_API bool softfloat_eq128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0);
SOFTFLOAT_API bool softfloat_le128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0);
SOFTFLOAT_API bool softfloat_lt128(uint64_t a64, uint64_t a0, uint64_t b64, uint64_t b0);
SOFTFLOAT_API void softfloat_add256M(const uint64_t* a, const uint64_t* b, uint64_t* z);
SOFTFLOAT_API void softfloat_sub256M(const uint64_t* a, const uint64_t* b, uint64_t* z);
SOFTFLOAT_API uint128 softfloat_shortShiftLeft128(uint64_t a64, uint64_t a0, uint8_t dist);
SOFTFLOAT_API uint128 softfloat_shortShiftRight128(uint64_t a64, uint64_t a0, uint8_t dist);
SOFTFLOAT_API uint128 softfloat_shortShiftRightJam128(uint64_t a64, uint64_t a0, uint8_t dist);
SOFTFLOAT_API uint128_extra softfloat_shortShiftRightJam128Extra(uint64_t a64, uint64_t a0, uint64_t extra,
                                                                 uint8_t dist);
SOFTFLOAT_API uint64_t softfloat_shortShiftRightJam64(uint64_t a, uint8_t dist);
SOFTFLOAT_API uint64_extra softfloat_shortShiftRightJam64Extra(uint64_t a, uint64_t extra, uint8_t dist);
SOFTFLOAT_API uint32_t softfloat_shiftRightJam32(uint32_t a, uint16_t dist);
SOFTFLOAT_API uint64_t softfloat_shiftRightJam64(uint64_t a, uint32_t dist);
SOFTFLOAT_API uint64_extra softfloat_shiftRightJam64Extra(uint64_t a, uint64_t extra, uint32_t dist);
SOFTFLOAT_API uint128 softfloat_shiftRightJam128(uint64_t a64, uint64_t a0, uint32_t dist);
SOFTFLOAT_API uint128_extra softfloat_shiftRightJam128Extra(uint64_t a64, uint64_t a0, uint64_t extra,
                                                            uint32_t dist);
SOFTFLOAT_API void softfloat_shiftRightJam256M(const uint64_t* a, uint32_t dist, uint64_t* z);

// Normalise a denormal significand; the 80-bit form returns minus the shift (callers add 1), the others
// one minus the shift.
SOFTFLOAT_API exp32_sig64 softfloat_normSubnormalExtF80Sig(uint64_t sig);
SOFTFLOAT_API exp32_sig128 softfloat_normSubnormalF128Sig(uint64_t sig64, uint64_t sig0);
SOFTFLOAT_API exp16_sig64 softfloat_normSubnormalF64Sig(uint64_t sig);
SOFTFLOAT_API exp16_sig32 softfloat_normSubnormalF32Sig(uint32_t sig);
SOFTFLOAT_API exp8_sig16 softfloat_normSubnormalF16Sig(uint16_t sig);

// Reciprocal square root estimate of a (leading bit at 31), never above the true value.
SOFTFLOAT_API uint32_t softfloat_approxRecipSqrt32_1(unsigned odd_exponent, uint32_t a);

// ---- 80-bit arithmetic ----
SOFTFLOAT_API extFloat80M softfloat_addMagsExtF80(uint16_t a_se, uint64_t a_sig, uint16_t b_se,
                                                  uint64_t b_sig, bool signZ, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M softfloat_subMagsExtF80(uint16_t a_se, uint64_t a_sig, uint16_t b_se,
                                                  uint64_t b_sig, bool signZ, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_add(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_sub(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_mul(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_div(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_rem(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_sqrt(extFloat80M a, softfloat_status_t* status);
// a times 2 to the power of b truncated to an integer (FSCALE).
SOFTFLOAT_API extFloat80M extF80_scale(extFloat80M a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M extF80_roundToInt(extFloat80M a, uint8_t mode, bool exact,
                                            softfloat_status_t* status);
// FXTRACT: replaces *a by its significand part and returns the exponent part.
SOFTFLOAT_API extFloat80M extF80_extract(extFloat80M* a, softfloat_status_t* status);
SOFTFLOAT_API int extF80_compare(extFloat80M a, extFloat80M b, int quiet, softfloat_status_t* status);
SOFTFLOAT_API int extF80_class(extFloat80M a);

// ---- Conversions from and to 80-bit ----
SOFTFLOAT_API uint16_t extF80_to_f16(extFloat80M a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t extF80_to_f32(extFloat80M a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t extF80_to_f64(extFloat80M a, softfloat_status_t* status);
SOFTFLOAT_API uint128 extF80_to_f128(extFloat80M a, softfloat_status_t* status);
SOFTFLOAT_API int32_t extF80_to_i32(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int64_t extF80_to_i64(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint32_t extF80_to_ui32(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint64_t extF80_to_ui64(extFloat80M a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int32_t extF80_to_i32_r_minMag(extFloat80M a, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int64_t extF80_to_i64_r_minMag(extFloat80M a, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint32_t extF80_to_ui32_r_minMag(extFloat80M a, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint64_t extF80_to_ui64_r_minMag(extFloat80M a, bool exact, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M i32_to_extF80(int32_t a);
SOFTFLOAT_API extFloat80M i64_to_extF80(int64_t a);
SOFTFLOAT_API extFloat80M ui32_to_extF80(uint32_t a);
SOFTFLOAT_API extFloat80M ui64_to_extF80(uint64_t a);
SOFTFLOAT_API extFloat80M f32_to_extF80(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API extFloat80M f64_to_extF80(uint64_t a, softfloat_status_t* status);

// ======== Single and double precision (SSE rules) ========
// Denormal inputs count as zeros under denormals_are_zero; results are flushed under flush_to_zero; NaNs
// follow the first-operand rule; invalid operations give the default NaN.
SOFTFLOAT_API uint16_t softfloat_addMagsF16(uint16_t a, uint16_t b, softfloat_status_t* status);
SOFTFLOAT_API uint16_t softfloat_subMagsF16(uint16_t a, uint16_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_addMagsF32(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t softfloat_subMagsF32(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_addMagsF64(uint64_t a, uint64_t b, bool signZ, softfloat_status_t* status);
SOFTFLOAT_API uint64_t softfloat_subMagsF64(uint64_t a, uint64_t b, bool signZ, softfloat_status_t* status);

SOFTFLOAT_API uint32_t f32_add(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_sub(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_mul(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_div(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_sqrt(uint32_t a, softfloat_status_t* status);
// a * b + c in one rounding; op bit 0 negates c, bit 1 negates the product.
SOFTFLOAT_API uint32_t f32_mulAdd(uint32_t a, uint32_t b, uint32_t c, uint8_t op, softfloat_status_t* status);
SOFTFLOAT_API int f32_compare(uint32_t a, uint32_t b, bool quiet, softfloat_status_t* status);
// MAXSS and MINSS: equal values and NaNs give the second operand.
SOFTFLOAT_API uint32_t f32_min(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_max(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API int f32_class(uint32_t a);

SOFTFLOAT_API uint64_t f64_add(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_sub(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_mul(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_div(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_sqrt(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_mulAdd(uint64_t a, uint64_t b, uint64_t c, uint8_t op, softfloat_status_t* status);
SOFTFLOAT_API int f64_compare(uint64_t a, uint64_t b, bool quiet, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_min(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_max(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API int f64_class(uint64_t a);

// Vector-extension scalar operations (VRNDSCALE, VGETEXP, VGETMANT, VSCALEF, VRANGE, VMINMAX, VFRCZ).
// roundToInt rounds to a multiple of 2^-(scale AND 15); getMant's sign_control bit 0 clears the sign and bit
// 1 makes a negative operand invalid, interval 0 to 3 selects [1,2), [1/2,2), [1/2,1), [3/4,3/2); range and
// minmax sign_control: 0 the sign of a, 1 the selected value's, 2 positive, 3 negative; minmax op: 0 minimum,
// 1 maximum, 2 minimum magnitude, 3 maximum magnitude. In range a signalling NaN wins (a's first) and a quiet
// NaN gives way to the other operand, which then takes the sign control like any result.
SOFTFLOAT_API uint32_t f32_roundToInt(uint32_t a, uint8_t scale, uint8_t mode, bool exact,
                                      softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_getExp(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_getMant(uint32_t a, softfloat_status_t* status, int sign_control, int interval);
SOFTFLOAT_API uint32_t f32_scalef(uint32_t a, uint32_t b, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_range(uint32_t a, uint32_t b, bool take_max, bool by_magnitude, int sign_control,
                                 softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_minmax(uint32_t a, uint32_t b, int op, int sign_control, bool nan_rule,
                                  softfloat_status_t* status);
// a - trunc(a).
SOFTFLOAT_API uint32_t f32_frc(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_roundToInt(uint64_t a, uint8_t scale, uint8_t mode, bool exact,
                                      softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_getExp(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_getMant(uint64_t a, softfloat_status_t* status, int sign_control, int interval);
SOFTFLOAT_API uint64_t f64_scalef(uint64_t a, uint64_t b, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_range(uint64_t a, uint64_t b, bool take_max, bool by_magnitude, int sign_control,
                                 softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_minmax(uint64_t a, uint64_t b, int op, int sign_control, bool nan_rule,
                                  softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_frc(uint64_t a, softfloat_status_t* status);

// Between the IEEE formats.
SOFTFLOAT_API uint64_t f32_to_f64(uint32_t a, softfloat_status_t* status);
// The half-precision conversions ignore flush_to_zero, as VCVTPS2PH does.
SOFTFLOAT_API uint16_t f32_to_f16(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f64_to_f32(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint16_t f64_to_f16(uint64_t a, softfloat_status_t* status);

// To integers; an invalid conversion gives the integer indefinite (or the saturated value where asked).
SOFTFLOAT_API int32_t f32_to_i32(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int64_t f32_to_i64(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_to_ui32(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f32_to_ui64(uint32_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int8_t f32_to_i8(uint32_t a, uint8_t mode, bool exact, bool saturate,
                               softfloat_status_t* status);
SOFTFLOAT_API uint8_t f32_to_ui8(uint32_t a, uint8_t mode, bool exact, bool saturate,
                                 softfloat_status_t* status);
SOFTFLOAT_API int32_t f32_to_i32_r_minMag(uint32_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API int64_t f32_to_i64_r_minMag(uint32_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f32_to_ui32_r_minMag(uint32_t a, bool exact, bool saturate,
                                            softfloat_status_t* status);
SOFTFLOAT_API uint64_t f32_to_ui64_r_minMag(uint32_t a, bool exact, bool saturate,
                                            softfloat_status_t* status);
SOFTFLOAT_API int8_t f32_to_i8_r_minMag(uint32_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API uint8_t f32_to_ui8_r_minMag(uint32_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API int32_t f64_to_i32(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int64_t f64_to_i64(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f64_to_ui32(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_to_ui64(uint64_t a, uint8_t mode, bool exact, softfloat_status_t* status);
SOFTFLOAT_API int8_t f64_to_i8(uint64_t a, uint8_t mode, bool exact, bool saturate,
                               softfloat_status_t* status);
SOFTFLOAT_API uint8_t f64_to_ui8(uint64_t a, uint8_t mode, bool exact, bool saturate,
                                 softfloat_status_t* status);
SOFTFLOAT_API int32_t f64_to_i32_r_minMag(uint64_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API int64_t f64_to_i64_r_minMag(uint64_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API uint32_t f64_to_ui32_r_minMag(uint64_t a, bool exact, bool saturate,
                                            softfloat_status_t* status);
SOFTFLOAT_API uint64_t f64_to_ui64_r_minMag(uint64_t a, bool exact, bool saturate,
                                            softfloat_status_t* status);
SOFTFLOAT_API int8_t f64_to_i8_r_minMag(uint64_t a, bool exact, bool saturate, softfloat_status_t* status);
SOFTFLOAT_API uint8_t f64_to_ui8_r_minMag(uint64_t a, bool exact, bool saturate, softfloat_status_t* status);

// From integers.
SOFTFLOAT_API uint32_t i32_to_f32(int32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t i64_to_f32(int64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t ui32_to_f32(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint32_t ui64_to_f32(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t i64_to_f64(int64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t ui64_to_f64(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint16_t i32_to_f16(int32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint16_t i64_to_f16(int64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint16_t ui32_to_f16(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint16_t ui64_to_f16(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t i32_to_f64(int32_t a);
SOFTFLOAT_API uint64_t ui32_to_f64(uint32_t a);

// ======== x87 partial remainder ========
// FPREM (quotient truncated) and FPREM1 (quotient to nearest even). Return 0 for a complete remainder, 1 for
// a partial one (exponents 64 or more apart: repeat with r), -1 for invalid operands or NaNs (r holds the
// NaN). q receives the low 64 bits of the quotient of a complete remainder, else 0; its bits 0, 1 and 2 are
// the unit's C1, C3 and C0.
SOFTFLOAT_API int floatx80_remainder(extFloat80M a, extFloat80M b, extFloat80M& r, unsigned long long& q,
                                     softfloat_status_t* status);
SOFTFLOAT_API int floatx80_ieee754_remainder(extFloat80M a, extFloat80M b, extFloat80M& r,
                                             unsigned long long& q, softfloat_status_t* status);

// ======== Quadruple-precision working arithmetic ========
// Mode and width are arguments; the status record only collects flags (these operations never set
// flag_denormal for quadruple-precision operands). A width passed as an argument selects the significand: 82
// and below keep all 113 bits, 83 to 128 round first to (width - 16) bits (83: 67 bits, as the unit's
// internal chopping), and 129 and above act as 129. A width taken from a status record (f128_mulAdd and the
// _64_ne helpers read rounding_precision) follows the 80-bit rule instead: 32, 64 and 80 as given and any
// other value as 80, so a status record always means full quadruple precision here.
SOFTFLOAT_API uint128 softfloat_addMagsF128(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low,
                                            bool signZ, uint8_t mode, uint8_t width,
                                            softfloat_status_t* status);
SOFTFLOAT_API uint128 softfloat_subMagsF128(uint64_t a_high, uint64_t a_low, uint64_t b_high, uint64_t b_low,
                                            bool signZ, uint8_t mode, uint8_t width,
                                            softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_add(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_sub(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_mul(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_div(uint128 a, uint128 b, uint8_t mode, uint8_t width, softfloat_status_t* status);
// a * b + c in one rounding with the status's mode; op bit 0 negates c, bit 1 negates the product.
SOFTFLOAT_API uint128 f128_mulAdd(uint128 a, uint128 b, uint128 c, uint8_t op, softfloat_status_t* status);
// Sets flag_denormal for a denormal operand of either format.
SOFTFLOAT_API uint128 f128_mul_by_extF80(uint128 a, extFloat80M b, uint8_t mode, uint8_t width,
                                         softfloat_status_t* status);
// Rounds the significand to the width (80: 64 bits); inexact, never rounded-up.
SOFTFLOAT_API uint128 f128_round(uint128 a, uint8_t width, uint8_t mode, softfloat_status_t* status);
// Multiplies by 2 to the power of exponent_adjustment on the way; a result with exponent field 0 also sets
// flag_underflow and flag_inexact.
SOFTFLOAT_API extFloat80M f128_to_extF80(uint128 a, int exponent_adjustment, uint8_t mode,
                                         softfloat_status_t* status);
SOFTFLOAT_API uint32_t f128_to_f32(uint128 a, softfloat_status_t* status);
SOFTFLOAT_API uint64_t f128_to_f64(uint128 a, softfloat_status_t* status);
SOFTFLOAT_API uint128 f32_to_f128(uint32_t a, softfloat_status_t* status);
SOFTFLOAT_API uint128 f64_to_f128(uint64_t a, softfloat_status_t* status);
SOFTFLOAT_API uint128 i32_to_f128(int32_t a);
SOFTFLOAT_API uint128 i64_to_f128(int64_t a);
SOFTFLOAT_API uint128 ui32_to_f128(uint32_t a);
SOFTFLOAT_API uint128 ui64_to_f128(uint64_t a);
// The unit's internal precisions: 67-bit chopping, and 64-bit nearest-even (rounded twice).
SOFTFLOAT_API uint128 f128_mul_67_chop(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_mul_e67(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_add_67_chop(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_div_67_chop(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_add_64_ne(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_div_64_ne(uint128 a, uint128 b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_mul_64_ne(uint128 a, extFloat80M b, softfloat_status_t* status);
SOFTFLOAT_API uint128 f128_mul_64_ne(uint128 a, uint128 b, softfloat_status_t* status);

// ======== x87 transcendental functions ========
// Results, last bit and C1 (flag_rounded_up) as the x87 delivers them at 80-bit precision. The status is
// taken by reference; the trigonometric functions return -1 for an operand of magnitude 2^63 or more and
// then write nothing and raise no flag (the caller reports C2), 0 otherwise.
// F2XM1: 2^x - 1.
SOFTFLOAT_API extFloat80M f2xm1(extFloat80M x, softfloat_status_t& status);
// FPATAN with a = ST(0), b = ST(1): the arctangent of b/a in the quadrant given by the signs.
SOFTFLOAT_API extFloat80M fpatan(extFloat80M a, extFloat80M b, softfloat_status_t& status);
// FSINCOS; either output may be null.
SOFTFLOAT_API int fsincos(extFloat80M x, extFloat80M* sin_out, extFloat80M* cos_out,
                          softfloat_status_t& status);
// FSIN, FCOS and FPTAN replace x (FPTAN leaves pushing 1.0 to the caller).
SOFTFLOAT_API int fsin(extFloat80M& x, softfloat_status_t& status);
SOFTFLOAT_API int fcos(extFloat80M& x, softfloat_status_t& status);
SOFTFLOAT_API int fptan(extFloat80M& x, softfloat_status_t& status);
// FYL2X: y * log2(x); FYL2XP1: y * log2(x + 1) (x = ST(0), y = ST(1)).
SOFTFLOAT_API extFloat80M fyl2x(extFloat80M x, extFloat80M y, softfloat_status_t& status);
SOFTFLOAT_API extFloat80M fyl2xp1(extFloat80M x, extFloat80M y, softfloat_status_t& status);

} // namespace dravel
