// The x87 and SSE glue: the entries through which translated code reaches libdravel_softfloat for
// every floating-point operation whose bits or flags must be the processor's. Each entry builds the
// library's status record from the guest control word (or MXCSR), calls the library and folds the
// raised flags back into the guest status word (or MXCSR) as the unit does. Translated code keeps the
// x87 stack itself (TOP, tags, plain register loads); the entries that push or pop say so.
//
// Every name below is part of the interface with the game module: exported unmangled, prototypes
// fixed. 80-bit values travel by value as a significand and a sign-and-exponent word.
#pragma once

#include "runtime/cpu/x86.h"
#include "softfloat/softfloat.h"

#include <cstdint>

namespace dravel {

// x87_binary_soft.
enum X87Binary : uint32_t {
    x87_add = 0,
    x87_subtract = 1,
    x87_multiply = 2,
    x87_divide = 3,
    x87_scale = 6,
};

// x87_unary: operations on ST(0), and on ST(1) where named, that keep the stack themselves.
enum X87Unary : uint32_t {
    x87_sqrt = 4,
    x87_round_to_integer = 5,
    x87_partial_remainder = 7,      // FPREM
    x87_ieee_partial_remainder = 8, // FPREM1
    x87_sine = 9,
    x87_cosine = 10,
    x87_sine_cosine = 11, // pushes the cosine
    x87_tangent = 12,     // pushes 1.0
    x87_arctangent = 13,  // ST(1) = atan(ST(1) / ST(0)), pops
    x87_exp2_minus_one = 14,
    x87_y_log2_x = 15,          // ST(1) = ST(1) * log2(ST(0)), pops
    x87_y_log2_x_plus_one = 16, // ST(1) = ST(1) * log2(ST(0) + 1), pops
};

// simd_float: scalar single precision; a and b are bit patterns, the unary operations read b.
enum SimdFloat : uint32_t {
    simd_add = 0,
    simd_subtract = 1,
    simd_multiply = 2,
    simd_minimum = 3,
    simd_maximum = 4,
    simd_equal = 5,         // all ones or 0
    simd_greater = 6,       // all ones or 0
    simd_greater_equal = 7, // all ones or 0
    simd_not_equal = 8,     // all ones or 0, unordered included
    simd_reciprocal = 9,
    simd_reciprocal_sqrt = 10,
    simd_truncate_to_int = 11,
    simd_int_to_float = 12,
    simd_compare_flags = 13, // COMISS: zf, pf, cf
};

// ftol modes of x87f_ftol_mode.
inline constexpr uint8_t ftol_call_routine = 0;
inline constexpr uint8_t ftol_inline = 1;
inline constexpr uint8_t ftol_verify = 2;

// One dirty-range tracker of the game module: the stores seen inside [base, base + size) widen
// [low, high).
struct DirtyTracker {
    uint32_t base;
    uint32_t size;
    uint32_t low;
    uint32_t high;
};
inline constexpr uint32_t dirty_tracker_count = 4;

// The switches read from the environment at program start (x87f_enabled, x87f_ftol_mode).
uint8_t x87_fast_switch(const char* value);
uint8_t ftol_mode_switch(const char* value);

} // namespace dravel

extern "C" {

// The x87 indefinite, the default NaN.
extern const dravel::extFloat80M floatx80_default_nan;

// 1: translated blocks may keep x87 values as host doubles (DRAVEL_X87_FAST).
extern uint8_t x87f_enabled;
// How translated code converts with _ftol (DRAVEL_FTOL_INLINE): ftol_call_routine, ftol_inline or
// ftol_verify.
extern uint8_t x87f_ftol_mode;

// Write tracking, set only by the game module: a watched range (off while the length is 0) and the
// active dirty-range trackers.
extern uint32_t g_watch_base;
extern uint32_t g_watch_len;
extern uint32_t g_dirty_count;
extern dravel::DirtyTracker g_dirty[dravel::dirty_tracker_count];
// Widens every active tracker whose range the store [address, address + length) overlaps.
void recomp_dirty(uint32_t address, uint32_t length);

// Conversions without guest state.
dravel::extFloat80M x87_integer(int64_t value);
dravel::extFloat80M x87_from_double(double value);
double x87_to_double(dravel::extFloat80M value);

// FLD m32/m64/m80; the caller pushes the result.
dravel::extFloat80M x87_load_soft(X86* x, uint32_t address, uint32_t bits);
// FST m32/m64 and the store of FSTP m80, of ST(0); the caller pops.
void x87_store_soft(X86* x, uint32_t address, uint32_t bits);
// The store of FBSTP, of ST(0); the caller pops.
void x87_store_bcd(X86* x, uint32_t address);
// FIST, FISTP and FISTTP: the integer for the caller to store (its low 16, 32 or 64 bits).
int64_t x87_to_integer(X86* x, dravel::extFloat80M value, uint32_t bits, bool truncate);
// FADD, FSUB, FMUL, FDIV and FSCALE: the result for the caller to store.
dravel::extFloat80M x87_binary_soft(X86* x, dravel::extFloat80M a, dravel::extFloat80M b, uint32_t op);
// FCOM, FUCOM (condition codes) and FCOMI, FUCOMI (EFLAGS).
void x87_compare(X86* x, dravel::extFloat80M a, dravel::extFloat80M b, bool quiet, bool to_eflags);
void x87_unary(X86* x, uint32_t op);
void fxam(X86* x);

// FNSTENV, FLDENV, FNSAVE and FRSTOR on their 28- and 108-byte images.
void x87_fnstenv(X86* x, uint32_t address);
void x87_fldenv(X86* x, uint32_t address);
void x87_fnsave(X86* x, uint32_t address);
void x87_frstor(X86* x, uint32_t address);

// Writes back the x87 values a translated block kept as host doubles: values[i] goes to physical
// register (base + slots[i]) & 7, empty unless bit i of valid_mask is set; then TOP moves by top_delta,
// the status word becomes sw, and with set_fdp the data pointer becomes fdp.
void x87f_spill(X86* x, uint32_t base, uint32_t count, const uint8_t* slots, const uint64_t* values,
                uint32_t valid_mask, uint32_t top_delta, uint16_t sw, uint32_t set_fdp, uint32_t fdp);

// The verify mode of the inlined _ftol: around one conversion, the game module calls begin, runs
// the inlined conversion, calls inline (which puts the state back), runs the guest routine and
// calls end, which compares the two outcomes.
void x87f_ftol_verify_begin(X86* x);
void x87f_ftol_verify_inline(X86* x);
void x87f_ftol_verify_end(X86* x);

uint32_t simd_float(X86* x, uint32_t a, uint32_t b, uint32_t op, bool fast);
}
