// The host's own x87 unit as the reference: each function initialises the unit, loads the control word and
// the operands, runs one instruction, reads the status word and saves the whole state with FNSAVE, which
// never waits, so an unmasked exception can never trap. Results come back as bits. The x87 itself is part of
// every x86-64 processor; FISTTP needs SSE3 (see cpu_features.h).
#pragma once

#include "softfloat/softfloat.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#define DRAVEL_HAVE_X87_ORACLE 1
#else
#define DRAVEL_HAVE_X87_ORACLE 0
#endif

namespace dravel::x87 {

// What the unit left behind: ST(0), ST(1) and the status word.
struct Result {
    extFloat80M st0;
    extFloat80M st1;
    uint16_t sw;
};

// Status-word bits compared with the library: the six exception flags and C1.
inline constexpr uint16_t sw_flags = 0x023F;
inline constexpr uint16_t sw_c0 = 0x0100, sw_c2 = 0x0400, sw_c3 = 0x4000;

struct Image80 {
    uint64_t significand;
    uint16_t sign_exponent;
};

enum class Op {
    add,
    sub,
    mul,
    div,
    scale,
    com,
    ucom,
    sqrt,
    rndint,
    xtract,
};

// Classes of cases on which x86-64 processors differ from one another. The host comparisons count and skip
// them; golden rows hold the library's answer.
inline bool underflow_unmasked(uint16_t cw) {
    return !(cw & 0x10);
}
inline bool true_denormal(extFloat80M v) {
    return (v.sign_exponent & 0x7FFF) == 0 && v.significand && !(v.significand >> 63);
}
inline bool is_zero(extFloat80M v) {
    return (v.sign_exponent & 0x7FFF) == 0 && !v.significand;
}
inline bool is_infinite(extFloat80M v) {
    return (v.sign_exponent & 0x7FFF) == 0x7FFF && v.significand == 0x8000000000000000ull;
}
// A denormal a reduced by an infinite b under unmasked underflow: some processors deliver a unchanged,
// others raise its exponent by 0x6000.
inline bool denormal_by_infinity_unmasked(uint16_t cw, extFloat80M a, extFloat80M b) {
    return true_denormal(a) && is_infinite(b) && underflow_unmasked(cw);
}
// A denormal scaled by a zero under unmasked underflow: some processors return it unchanged with only the
// denormal flag, others normalise it and report the underflow.
inline bool denormal_scaled_by_zero_unmasked(uint16_t cw, extFloat80M a, extFloat80M b) {
    return true_denormal(a) && is_zero(b) && underflow_unmasked(cw);
}
// Underflow unmasked and the tiny result exact (the same instruction with underflow masked raises no
// precision exception): some processors report the underflow, some do not. `sw` is the host's status word
// under `cw`; `host_sw` runs the same instruction on the host under another control word.
template <typename HostSw> bool exact_tiny_unmasked(uint16_t cw, uint16_t sw, HostSw host_sw) {
    return underflow_unmasked(cw) && (sw & 0x10) && !(host_sw(uint16_t(cw | 0x10)) & 0x20);
}

// Rounding down, up or toward zero rather than to nearest.
inline bool directed_rounding(uint16_t cw) {
    return (cw & 0x0C00) != 0;
}
// A sine, cosine or tangent of a tiny argument (below 2^-68, denormals and pseudo-denormals included) under a
// directed rounding: some processors return the argument itself and 1, others round the series (x - x^3/6,
// 1 - x^2/2, x + x^3/3) to the next value below or above, with the underflow that a rounded-down smallest
// normal brings. Golden rows hold the library's answer: the argument and 1.
inline bool tiny_trigonometric_directed(uint16_t cw, extFloat80M a) {
    const unsigned exponent = a.sign_exponent & 0x7FFF;
    const bool supported = exponent == 0 ? a.significand != 0 : (a.significand >> 63) != 0;
    return directed_rounding(cw) && supported && exponent <= 0x3FBA;
}
// The last bits of a transcendental result differ between processors' microcode, and so does whatever
// follows from them: the underflow and precision flags and C1, and ES and B when either flag is unmasked,
// besides the tag and the exponent of a result that is or is not a denormal. Where the result is not
// compared, none of these is.
inline uint16_t sw_from_last_bits(uint16_t cw) {
    uint16_t bits = 0x0010 | 0x0020 | 0x0200;
    if ((cw & 0x30) != 0x30) bits |= 0x8080;
    return bits;
}

#if DRAVEL_HAVE_X87_ORACLE

struct alignas(16) SaveArea {
    uint8_t bytes[108];
};

inline extFloat80M saved_register(const SaveArea& s, int i) {
    extFloat80M v;
    std::memcpy(&v.significand, s.bytes + 28 + 10 * i, 8);
    std::memcpy(&v.sign_exponent, s.bytes + 28 + 10 * i + 8, 2);
    return v;
}

inline Result finish(const SaveArea& s, uint16_t sw) {
    return {saved_register(s, 0), saved_register(s, 1), sw};
}

// The one runner of every register instruction sequence: ST(1) = b, ST(0) = a, then `body`, the status word
// and FNSAVE. A one-operand instruction gets a zero below its operand, which it does not read.
#define DRAVEL_X87_RUNNER(name, body)                                                                        \
    inline Result name(uint16_t cw, extFloat80M a, extFloat80M b) {                                          \
        Image80 ia{a.significand, a.sign_exponent}, ib{b.significand, b.sign_exponent};                      \
        SaveArea s{};                                                                                        \
        uint16_t sw = 0;                                                                                     \
        asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" body                              \
                     "\n\tfnstsw %[sw]\n\tfnsave %[s]"                                                       \
                     : [sw] "=m"(sw), [s] "=m"(s)                                                            \
                     : [cw] "m"(cw), [a] "m"(ia), [b] "m"(ib)                                                \
                     : "memory", "ax", "cx", "cc");                                                          \
        return finish(s, sw);                                                                                \
    }

// FPREM or FPREM1 repeated until C2 reports that the reduction is complete. Each round takes the exponent
// difference down by at least 32, so 1100 rounds finish every pair of operands; an unmasked exception stops
// the loop early (ES set, C2 still set), since the next round would raise it again.
#define DRAVEL_X87_COMPLETE(insn)                                                                            \
    "movl $1100, %%ecx\n1:\n\t" insn "\n\tfnstsw %%ax\n\tandw $0x480, %%ax\n\tcmpw $0x400, %%ax\n\tloope 1b"

namespace run {
DRAVEL_X87_RUNNER(fadd, "fadd %%st(1), %%st")
DRAVEL_X87_RUNNER(fsub, "fsub %%st(1), %%st")
DRAVEL_X87_RUNNER(fmul, "fmul %%st(1), %%st")
DRAVEL_X87_RUNNER(fdiv, "fdiv %%st(1), %%st")
DRAVEL_X87_RUNNER(fscale, "fscale")
DRAVEL_X87_RUNNER(fcom, "fcom %%st(1)")
DRAVEL_X87_RUNNER(fucom, "fucom %%st(1)")
DRAVEL_X87_RUNNER(fsqrt, "fsqrt")
DRAVEL_X87_RUNNER(frndint, "frndint")
DRAVEL_X87_RUNNER(fxtract, "fxtract")
DRAVEL_X87_RUNNER(fprem_complete, DRAVEL_X87_COMPLETE("fprem"))
DRAVEL_X87_RUNNER(fprem1_complete, DRAVEL_X87_COMPLETE("fprem1"))
} // namespace run

// Two operands: ST(0) = a, ST(1) = b, then the instruction on ST(0) (and ST(1)).
inline Result binary(Op op, uint16_t cw, extFloat80M a, extFloat80M b) {
    switch (op) {
    case Op::add:
        return run::fadd(cw, a, b);
    case Op::sub:
        return run::fsub(cw, a, b);
    case Op::mul:
        return run::fmul(cw, a, b);
    case Op::div:
        return run::fdiv(cw, a, b);
    case Op::scale:
        return run::fscale(cw, a, b);
    case Op::com:
        return run::fcom(cw, a, b);
    case Op::ucom:
        return run::fucom(cw, a, b);
    default:
        return {};
    }
}

// One operand in ST(0); FXTRACT leaves the significand in ST(0) and the exponent in ST(1).
inline Result unary(Op op, uint16_t cw, extFloat80M a) {
    switch (op) {
    case Op::sqrt:
        return run::fsqrt(cw, a, {0, 0});
    case Op::rndint:
        return run::frndint(cw, a, {0, 0});
    case Op::xtract:
        return run::fxtract(cw, a, {0, 0});
    default:
        return {};
    }
}

// The complete remainder: FPREM (ieee false) or FPREM1 repeated until the reduction is finished.
inline Result remainder(bool ieee, uint16_t cw, extFloat80M a, extFloat80M b) {
    return ieee ? run::fprem1_complete(cw, a, b) : run::fprem_complete(cw, a, b);
}

// Loads from memory (FLD m32, FLD m64, FILD m32, FILD m64).
#define DRAVEL_X87_LOAD(name, type, insn)                                                                    \
    inline Result name(uint16_t cw, type a) {                                                                \
        SaveArea s{};                                                                                        \
        uint16_t sw = 0;                                                                                     \
        asm volatile("fninit\n\tfldcw %[cw]\n\t" insn " %[a]\n\tfnstsw %[sw]\n\tfnsave %[s]"                 \
                     : [sw] "=m"(sw), [s] "=m"(s)                                                            \
                     : [cw] "m"(cw), [a] "m"(a)                                                              \
                     : "memory");                                                                            \
        return finish(s, sw);                                                                                \
    }
DRAVEL_X87_LOAD(load32, uint32_t, "flds")
DRAVEL_X87_LOAD(load64, uint64_t, "fldl")
DRAVEL_X87_LOAD(load_int32, int32_t, "fildl")
DRAVEL_X87_LOAD(load_int64, int64_t, "fildll")
#undef DRAVEL_X87_LOAD

// Stores to memory; the destination keeps `fill` when an unmasked exception suppresses the store.
template <typename T> struct Stored {
    T value;
    uint16_t sw = 0;
};

#define DRAVEL_X87_STORE(name, type, insn)                                                                   \
    inline Stored<type> name(uint16_t cw, extFloat80M a, type fill) {                                        \
        Image80 ia{a.significand, a.sign_exponent};                                                          \
        SaveArea s{};                                                                                        \
        uint16_t sw = 0;                                                                                     \
        type out = fill;                                                                                     \
        asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn " %[out]\n\tfnstsw %[sw]\n\tfnsave %[s]"  \
                     : [sw] "=m"(sw), [s] "=m"(s), [out] "+m"(out)                                           \
                     : [cw] "m"(cw), [a] "m"(ia)                                                             \
                     : "memory");                                                                            \
        return {out, sw};                                                                                    \
    }
DRAVEL_X87_STORE(store32, uint32_t, "fsts")
DRAVEL_X87_STORE(store64, uint64_t, "fstl")
DRAVEL_X87_STORE(store_int16, int16_t, "fists")
DRAVEL_X87_STORE(store_int32, int32_t, "fistl")
DRAVEL_X87_STORE(store_int64, int64_t, "fistpll")
DRAVEL_X87_STORE(store_trunc16, int16_t, "fisttps")
DRAVEL_X87_STORE(store_trunc32, int32_t, "fisttpl")
DRAVEL_X87_STORE(store_trunc64, int64_t, "fisttpll")
#undef DRAVEL_X87_STORE

#endif

} // namespace dravel::x87
