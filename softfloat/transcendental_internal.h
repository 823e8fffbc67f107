// Constants, polynomial coefficients and tables of the x87 transcendental functions. The processor works with
// internal arithmetic of limited width; these values are rounded to that width (67 bits, pi/2 to 66) and the
// coefficients were fitted for it, so they are used exactly as they stand. Nothing here is exported.
#pragma once

#include "softfloat/softfloat.h"

namespace dravel::sf {

inline constexpr uint128 q128(uint64_t high, uint64_t low) {
    return {low, high};
}

// ---- Quadruple-precision constants, rounded to 67 bits ----
inline constexpr uint128 q_ln2 = q128(0x3FFE62E42FEFA39Eull, 0xF357800000000000ull);
inline constexpr uint128 q_pi = q128(0x4000921FB54442D1ull, 0x8469800000000000ull);
inline constexpr uint128 q_half_pi = q128(0x3FFF921FB54442D1ull, 0x8469800000000000ull);
inline constexpr uint128 q_inv_ln2 = q128(0x3FFF71547652B82Full, 0xE177800000000000ull);
inline constexpr uint128 q_two_inv_ln2 = q128(0x400071547652B82Full, 0xE177800000000000ull);
inline constexpr uint128 q_one = q128(0x3FFF000000000000ull, 0);
inline constexpr uint128 q_two = q128(0x4000000000000000ull, 0);
inline constexpr uint128 q_minus_one = q128(0xBFFF000000000000ull, 0);
inline constexpr uint128 q_half = q128(0x3FFE000000000000ull, 0);
inline constexpr uint128 q_zero = q128(0, 0);

// ---- 80-bit constants ----
// pi/2 truncated to 66 bits: the significand and the two bits below it (in the extra word); with exponent
// 0x3FFE it is pi/4, with 0x4000 pi.
inline constexpr uint64_t x87_half_pi_sig = 0xC90FDAA22168C234ull;
inline constexpr uint64_t x87_half_pi_extra = 0xC000000000000000ull;
inline constexpr uint64_t x87_three_quarter_pi_sig = 0x96CBE3F9990E91A7ull;
inline constexpr uint64_t x87_three_quarter_pi_extra = 0x9000000000000000ull;
inline constexpr extFloat80M x87_one{0x8000000000000000ull, 0x3FFF};
inline constexpr extFloat80M x87_minus_one{0x8000000000000000ull, 0xBFFF};

// The trigonometric reduction divisor P (pi/2 truncated to 66 bits) and P/2, fixed point with scale 2^-127.
inline constexpr unsigned __int128 reduction_p =
    (unsigned __int128)0xC90FDAA22168C234ull << 64 | 0xC000000000000000ull;
inline constexpr unsigned __int128 reduction_half_p =
    (unsigned __int128)0x6487ED5110B4611Aull << 64 | 0x6000000000000000ull;

// ---- Polynomial coefficients ----
// 2^x - 1 on a sixteenth-interval around a table point (c2 is exactly 1/2).
inline constexpr uint128 exp2_c3 = q128(0x3FFC555555555555ull, 0x5613C00000000000ull);
inline constexpr uint128 exp2_c4 = q128(0x3FFA555555554E5Full, 0xFFF5000000000000ull);
inline constexpr uint128 exp2_c5 = q128(0x3FF8111111110943ull, 0x3B43000000000000ull);
inline constexpr uint128 exp2_c6 = q128(0x3FF56C170F74E407ull, 0x3A94000000000000ull);
inline constexpr uint128 exp2_c7 = q128(0x3FF2A01A6224E3D3ull, 0xC8C6000000000000ull);
// 2^x - 1 below one quarter (f2 is exactly 1/2).
inline constexpr uint128 exp2_f3 = q128(0x3FFC555555555555ull, 0x5563800000000000ull);
inline constexpr uint128 exp2_f4 = q128(0x3FFA555555555555ull, 0x5562C00000000000ull);
inline constexpr uint128 exp2_f5 = q128(0x3FF811111111110Full, 0x6D88400000000000ull);
inline constexpr uint128 exp2_f6 = q128(0x3FF56C16C16C16BFull, 0x50BD000000000000ull);
inline constexpr uint128 exp2_f7 = q128(0x3FF2A01A01A058EDull, 0x1065000000000000ull);
inline constexpr uint128 exp2_f8 = q128(0x3FEFA01A01A05746ull, 0xDB62800000000000ull);
inline constexpr uint128 exp2_f9 = q128(0x3FEC71DE36380E13ull, 0x1CEAC00000000000ull);
inline constexpr uint128 exp2_f10 = q128(0x3FE927E4F83BD075ull, 0x821AC00000000000ull);
inline constexpr uint128 exp2_f11 = q128(0x3FE5AEA2D96D03E7ull, 0x033A000000000000ull);
inline constexpr uint128 exp2_f12 = q128(0x3FE21F16DA574344ull, 0xA26A000000000000ull);
// Arctangent of the offset from a table point.
inline constexpr uint128 atan_a1 = q128(0xBFFD555555555555ull, 0x4D7C000000000000ull);
inline constexpr uint128 atan_a2 = q128(0x3FFC999999999082ull, 0x2C05800000000000ull);
inline constexpr uint128 atan_a3 = q128(0xBFFC2492478194EBull, 0x0DEE000000000000ull);
inline constexpr uint128 atan_a4 = q128(0x3FFBC6E0FD04CE22ull, 0x6CBC000000000000ull);
// Arctangent of a quotient below 1/16.
inline constexpr uint128 atan_b1 = q128(0xBFFD555555555555ull, 0x5550C00000000000ull);
inline constexpr uint128 atan_b2 = q128(0x3FFC999999999998ull, 0x5ADCC00000000000ull);
inline constexpr uint128 atan_b3 = q128(0xBFFC2492492483F2ull, 0x9124C00000000000ull);
inline constexpr uint128 atan_b4 = q128(0x3FFBC71C712F9BD9ull, 0x8B24400000000000ull);
inline constexpr uint128 atan_b5 = q128(0xBFFB745B82F782C4ull, 0xBBBA000000000000ull);
inline constexpr uint128 atan_b6 = q128(0x3FFB3900EF8F8F1Cull, 0x96A8000000000000ull);
// Sine and cosine below one quarter.
inline constexpr uint128 sin_s[6] = {
    q128(0xBFFC555555555555ull, 0x5555400000000000ull), q128(0x3FF8111111111111ull, 0x0F8D400000000000ull),
    q128(0xBFF2A01A01A019DCull, 0xF1DD000000000000ull), q128(0x3FEC71DE3A53D425ull, 0x5B5C000000000000ull),
    q128(0xBFE5AE64448BBE81ull, 0x4CBC000000000000ull), q128(0x3FDE60C0FC098535ull, 0x7936000000000000ull),
};
inline constexpr uint128 cos_k[6] = {
    q128(0xBFFDFFFFFFFFFFFFull, 0xFFFF800000000000ull), q128(0x3FFA555555555555ull, 0x509DC00000000000ull),
    q128(0xBFF56C16C16C1686ull, 0x286E800000000000ull), q128(0x3FEFA01A019D6D56ull, 0x7CB3C00000000000ull),
    q128(0xBFE927E4EBD87D4Dull, 0x24C0000000000000ull), q128(0x3FE21E93C920D453ull, 0x06BE000000000000ull),
};
// Sine and cosine of the offset from a table point.
inline constexpr uint128 offset_t1 = q128(0xBFFC555555555555ull, 0x5511400000000000ull);
inline constexpr uint128 offset_t2 = q128(0x3FF81111111110E8ull, 0xFF6D800000000000ull);
inline constexpr uint128 offset_t3 = q128(0xBFF2A01A0182C811ull, 0x3A6B800000000000ull);
inline constexpr uint128 offset_t4 = q128(0x3FEC71D5C5B983CCull, 0x8490000000000000ull);
inline constexpr uint128 offset_u1 = q128(0xBFFDFFFFFFFFFFFFull, 0xFE8A000000000000ull);
inline constexpr uint128 offset_u2 = q128(0x3FFA5555555554E7ull, 0x3EB9800000000000ull);
inline constexpr uint128 offset_u3 = q128(0xBFF56C16C143CC6Cull, 0xB9C4C00000000000ull);
inline constexpr uint128 offset_u4 = q128(0x3FEFA00E62355B8Eull, 0xFFC4000000000000ull);
// log2 of the quotient around a table point, and near one.
inline constexpr uint128 log2_l1 = q128(0x3FFBEC709DC3A04Aull, 0x1F04400000000000ull);
inline constexpr uint128 log2_l2 = q128(0x3FF92776C5019297ull, 0x4C2F400000000000ull);
inline constexpr uint128 log2_l3 = q128(0x3FF6A621E6E1E4D3ull, 0xC4B8000000000000ull);
inline constexpr uint128 log2_m1 = q128(0x3FFA47FD3FFAC83Bull, 0x45D2400000000000ull);
inline constexpr uint128 log2_m2 = q128(0x3FF67A3341FAC609ull, 0xD0D2800000000000ull);
inline constexpr uint128 log2_m3 = q128(0x3FF303950186C9B7ull, 0x5B70800000000000ull);
inline constexpr uint128 log2_m4 = q128(0x3FEF840229A589F2ull, 0x4BEE400000000000ull);
inline constexpr uint128 log2_m5 = q128(0x3FEC31079B3B4A1Eull, 0x891A000000000000ull);
inline constexpr uint128 log2_m6 = q128(0x3FE8F6B753A8F0FFull, 0xB988000000000000ull);

// ---- Tables (tables_transcendental.cpp, generated) ----
extern const uint64_t exp2m1_table_high[64];
extern const uint64_t exp2m1_table_low[64];
extern const uint64_t atan_table_high[33];
extern const uint64_t atan_table_low[33];
extern const uint64_t sin_table_high[8];
extern const uint64_t sin_table_low[8];
extern const uint64_t cos_table_high[8];
extern const uint64_t cos_table_low[8];
extern const uint64_t log2_head_high[32];
extern const uint64_t log2_tail_high[32];
extern const uint64_t log2_tail_low[32];

} // namespace dravel::sf
