// What the native bodies share: direct guest memory access, the two journals that let a body take
// back its stores, and the return of a finished call. Every product and sum of a body is one double
// operation, in the order its function computes it; a result is rounded to single precision once,
// when it is stored.
#pragma once

#include "animation/natives/natives.h"
#include "runtime/memory/memory.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dravel::bodies {

inline uint32_t word(uint32_t address) {
    uint32_t value;
    std::memcpy(&value, g_mem + address, 4);
    return value;
}

inline double load(uint32_t address) {
    float value;
    std::memcpy(&value, g_mem + address, 4);
    return value;
}

inline uint32_t bits(float value) {
    uint32_t result;
    std::memcpy(&result, &value, 4);
    return result;
}

// Rounded to single precision (round to nearest even). The empty asm keeps the rounded value: g++ 12
// vectorises a pair of such roundings stored side by side into doubles and drops the narrowing.
inline float f(double value) {
    float rounded = float(value);
    asm("" : "+x"(rounded));
    return rounded;
}

// A product of two floats in single precision, widened.
inline double single_product(double a, double b) {
    return double(f(a * b));
}

// The i-th 32-bit stack argument of the call ([esp + 4] is the first).
inline uint32_t argument(const X86* x, uint32_t i) {
    return word(x->esp + 4 + 4 * i);
}

// A store of the body, logged first in verify mode.
inline void store(uint32_t address, uint32_t value, bool compared = true) {
    if (skelda_native_mode == native_verify) log_write(address, value, 4, compared);
    std::memcpy(g_mem + address, &value, 4);
}

inline void store_byte(uint32_t address, uint8_t value) {
    if (skelda_native_mode == native_verify) log_write(address, value, 1, true);
    g_mem[address] = value;
}

// What the replaced function's return does: eip from [esp], esp past the return address and the
// popped arguments, source and budget.
inline void finish(X86* x, uint32_t function, uint32_t popped, uint32_t estimate) {
    x->eip = word(x->esp);
    x->esp += 4 + popped;
    x->source = function;
    x->budget += estimate;
}

// The journal of the bodies whose stores are each taken back on a decline.
struct UndoLog {
    uint32_t addresses[24];
    uint32_t old_values[24];
    uint32_t count;
};

// compared is false for an intermediate that a later store of the body always replaces.
inline void journaled(UndoLog& log, uint32_t address, uint32_t value, bool compared = true) {
    log.addresses[log.count] = address;
    log.old_values[log.count] = word(address);
    ++log.count;
    store(address, value, compared);
}

// Takes the journaled stores back, newest first.
inline void undo(UndoLog& log) {
    while (log.count) {
        --log.count;
        store(log.addresses[log.count], log.old_values[log.count], false);
    }
}

// The state of one call of the bodies that share routines (rows 10 to 13).
struct Call {
    uint32_t scratch_low;
    uint32_t scratch_high; // stores into [low, high) are neither journaled nor compared
    uint32_t journal_on;
    uint32_t abandoned;
    uint32_t allow_indefinite; // a NaN result is stored as the x87 default NaN
    uint32_t special_input;
    uint16_t raise; // x87 status bits ORed into the status word when the body finishes
    uint32_t count;
    uint32_t addresses[64];
    uint32_t old_values[64];
};

inline constexpr uint32_t default_nan = 0xFFC00000u;

// A store of a word as it stands (no NaN test).
inline void call_store_word(Call& call, uint32_t address, uint32_t value) {
    if (call.abandoned) return;
    if (address - call.scratch_low < call.scratch_high - call.scratch_low) {
        store(address, value, false);
        return;
    }
    if (call.journal_on) {
        if (call.count == 64) std::abort();
        call.addresses[call.count] = address;
        call.old_values[call.count] = word(address);
        ++call.count;
    }
    store(address, value);
}

// A store of a float result: a NaN abandons the call, or with allow indefinite becomes the default
// NaN.
inline void call_store(Call& call, uint32_t address, double value) {
    if (call.abandoned) return;
    if (std::isnan(value)) {
        if (!call.allow_indefinite) {
            call.abandoned = 1;
            return;
        }
        return call_store_word(call, address, default_nan);
    }
    call_store_word(call, address, bits(f(value)));
}

// Takes the journal back, newest first.
inline void call_abandon(Call& call) {
    while (call.count) {
        --call.count;
        store(call.addresses[call.count], call.old_values[call.count], false);
    }
}

// The nine rotation values of a quaternion, in order; false when one is NaN.
bool quaternion_matrix(uint32_t q, float out[9]);
// The rotation of the quaternion at q stored at out through the call; any NaN abandons it.
void call_quaternion_matrix(Call& call, uint32_t out, uint32_t q);
// The 3-vector at v times the matrix at m, in place, through the call.
void call_mat3_vec(Call& call, uint32_t m, uint32_t v);

// The state of skin_positions and skin_normals over a run of vertices.
struct SkinState {
    uint32_t count; // vertices left
    uint32_t source;
    uint32_t influence; // positions: the influence stream; normals: the pointer array
    uint32_t destination;
    uint32_t ecx, edx; // what the library's code leaves in the two registers
    uint32_t budget;
    uint32_t pass; // 0 fast, 1 checked
    uint32_t special;
};
// Skin vertices until the count reaches 0 (true) or one fails (false, the state at that vertex).
bool skin_positions(uint32_t binding, SkinState& state);
bool skin_normals(uint32_t binding, SkinState& state);

int implementation_1001df00(X86* x);
int implementation_1001e490(X86* x);
int implementation_1001e660(X86* x);
int implementation_10021540(X86* x);
int implementation_10021460(X86* x);
int implementation_100214d0(X86* x);
int implementation_10009d30(X86* x);
int implementation_10009ad0(X86* x);
int implementation_10021250(X86* x);
int implementation_100435a0(X86* x);
int implementation_10043570(X86* x);
int implementation_10020990(X86* x);
int implementation_10020e10(X86* x);
int implementation_100022b0(X86* x);

} // namespace dravel::bodies
