// This machine's own x87 unit as the reference for the glue: the whole guest x87 state (registers,
// tags, TOP, control and status word) goes into the unit with FRSTOR, one instruction runs, and FNSAVE
// brings the whole state back. FNSAVE never waits, so an exception the instruction leaves unmasked and
// pending never traps; the state it leaves is compared as it is.
#pragma once

#include "runtime/cpu/x86.h"
#include "softfloat/softfloat.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#define DRAVEL_HAVE_HOST_X87 1
#else
#define DRAVEL_HAVE_HOST_X87 0
#endif

namespace dravel::x87_test {

// Whether this machine has the unit; a test that takes it as its reference skips without it.
inline constexpr bool host_has_x87 = DRAVEL_HAVE_HOST_X87 != 0;

// The instructions the glue's entries stand for.
enum class HostOp {
    fadd,
    fsub,
    fmul,
    fdiv,
    fscale,
    fcom,
    fucom,
    fcomi,
    fucomi,
    fsqrt,
    frndint,
    fprem,
    fprem1,
    fsin,
    fcos,
    fsincos,
    fptan,
    fpatan,
    f2xm1,
    fyl2x,
    fyl2xp1,
    fxam,
    fld32,
    fld64,
    fld80,
    fst32,
    fst64,
    fstp80,
    fbstp,
    fist16,
    fist32,
    fistp64,
    fisttp16,
    fisttp32,
    fisttp64,
    fnstenv,
    fldenv,
    fnsave,
    frstor,
};

struct alignas(16) StateImage {
    uint8_t bytes[108];
};

// The memory operand of an instruction: up to a state image.
struct alignas(16) Operand {
    uint8_t bytes[112];
};

// The tag of a register that holds v: valid, zero or special.
inline unsigned tag_for(extFloat80M v) {
    const unsigned exponent = v.sign_exponent & 0x7FFF;
    if (exponent == 0 && v.significand == 0) return 1;
    if (exponent != 0 && exponent != 0x7FFF && (v.significand >> 63)) return 0;
    return 2;
}

inline extFloat80M value_at(const X86& x, unsigned i) {
    const X87Register& r = x.st[(x.top + i) & 7];
    return {r.significand, r.sign_exponent};
}

// Writes ST(i) and its tag, as translated code's register stores do.
inline void put(X86& x, unsigned i, extFloat80M v) {
    const unsigned p = (x.top + i) & 7;
    x.st[p].significand = v.significand;
    x.st[p].sign_exponent = v.sign_exponent;
    x.tag = uint16_t((x.tag & ~(3u << (2 * p))) | tag_for(v) << (2 * p));
}

// The x87 part of a register file as an FNSAVE image: environment, then ST(0) to ST(7).
inline StateImage image_of(const X86& x) {
    StateImage image{};
    const uint32_t words[7] = {0xFFFF0000u | x.cw,
                               0xFFFF0000u | (x.sw & 0xC7FFu) | (x.top & 7) << 11,
                               0xFFFF0000u | x.tag,
                               x.fip,
                               x.fcs | uint32_t(x.fop) << 16,
                               x.fdp,
                               x.fds};
    std::memcpy(image.bytes, words, sizeof words);
    for (unsigned i = 0; i < 8; ++i) {
        const X87Register& r = x.st[(x.top + i) & 7];
        std::memcpy(image.bytes + 28 + 10 * i, &r.significand, 8);
        std::memcpy(image.bytes + 36 + 10 * i, &r.sign_exponent, 2);
    }
    return image;
}

// An FNSAVE image back into a register file; pending follows the words as the glue keeps it.
inline void load_image(X86& x, const StateImage& image) {
    uint32_t words[7];
    std::memcpy(words, image.bytes, sizeof words);
    x.cw = uint16_t(words[0]);
    x.sw = uint16_t(words[1] & 0xC7FF);
    x.top = (words[1] >> 11) & 7;
    x.tag = uint16_t(words[2]);
    x.fip = words[3];
    x.fcs = uint16_t(words[4]);
    x.fop = uint16_t((words[4] >> 16) & 0x7FF);
    x.fdp = words[5];
    x.fds = uint16_t(words[6]);
    x.pending = uint16_t(x.sw & ~x.cw & 0x3F);
    for (unsigned i = 0; i < 8; ++i) {
        X87Register& r = x.st[(x.top + i) & 7];
        std::memcpy(&r.significand, image.bytes + 28 + 10 * i, 8);
        std::memcpy(&r.sign_exponent, image.bytes + 36 + 10 * i, 2);
    }
}

#if DRAVEL_HAVE_HOST_X87

// Runs op on the unit from the x87 state of `before`; `after` receives the state it leaves and its
// arithmetic flags (FCOMI, FUCOMI), `memory` is the instruction's memory operand.
inline void run_on_host(HostOp op, const X86& before, X86& after, Operand& memory) {
    const StateImage in = image_of(before);
    StateImage out{};
    uint64_t rflags = 0;
#define DRAVEL_HOST(insn)                                                                                    \
    asm volatile("fninit\n\tfrstor %[in]\n\t" insn "\n\tfnsave %[out]"                                       \
                 : [out] "=m"(out), [m] "+m"(memory)                                                         \
                 : [in] "m"(in)                                                                              \
                 : "memory")
#define DRAVEL_HOST_FLAGS(insn)                                                                              \
    asm volatile("fninit\n\tfrstor %[in]\n\t" insn "\n\tpushfq\n\tpopq %[fl]\n\tfnsave %[out]"               \
                 : [out] "=m"(out), [fl] "=&r"(rflags)                                                       \
                 : [in] "m"(in)                                                                              \
                 : "memory", "cc")
    switch (op) {
    case HostOp::fadd:
        DRAVEL_HOST("fadd %%st(1), %%st");
        break;
    case HostOp::fsub:
        DRAVEL_HOST("fsub %%st(1), %%st");
        break;
    case HostOp::fmul:
        DRAVEL_HOST("fmul %%st(1), %%st");
        break;
    case HostOp::fdiv:
        DRAVEL_HOST("fdiv %%st(1), %%st");
        break;
    case HostOp::fscale:
        DRAVEL_HOST("fscale");
        break;
    case HostOp::fcom:
        DRAVEL_HOST("fcom %%st(1)");
        break;
    case HostOp::fucom:
        DRAVEL_HOST("fucom %%st(1)");
        break;
    case HostOp::fcomi:
        DRAVEL_HOST_FLAGS("fcomi %%st(1), %%st");
        break;
    case HostOp::fucomi:
        DRAVEL_HOST_FLAGS("fucomi %%st(1), %%st");
        break;
    case HostOp::fsqrt:
        DRAVEL_HOST("fsqrt");
        break;
    case HostOp::frndint:
        DRAVEL_HOST("frndint");
        break;
    case HostOp::fprem:
        DRAVEL_HOST("fprem");
        break;
    case HostOp::fprem1:
        DRAVEL_HOST("fprem1");
        break;
    case HostOp::fsin:
        DRAVEL_HOST("fsin");
        break;
    case HostOp::fcos:
        DRAVEL_HOST("fcos");
        break;
    case HostOp::fsincos:
        DRAVEL_HOST("fsincos");
        break;
    case HostOp::fptan:
        DRAVEL_HOST("fptan");
        break;
    case HostOp::fpatan:
        DRAVEL_HOST("fpatan");
        break;
    case HostOp::f2xm1:
        DRAVEL_HOST("f2xm1");
        break;
    case HostOp::fyl2x:
        DRAVEL_HOST("fyl2x");
        break;
    case HostOp::fyl2xp1:
        DRAVEL_HOST("fyl2xp1");
        break;
    case HostOp::fxam:
        DRAVEL_HOST("fxam");
        break;
    case HostOp::fld32:
        DRAVEL_HOST("flds %[m]");
        break;
    case HostOp::fld64:
        DRAVEL_HOST("fldl %[m]");
        break;
    case HostOp::fld80:
        DRAVEL_HOST("fldt %[m]");
        break;
    case HostOp::fst32:
        DRAVEL_HOST("fsts %[m]");
        break;
    case HostOp::fst64:
        DRAVEL_HOST("fstl %[m]");
        break;
    case HostOp::fstp80:
        DRAVEL_HOST("fstpt %[m]");
        break;
    case HostOp::fbstp:
        DRAVEL_HOST("fbstp %[m]");
        break;
    case HostOp::fist16:
        DRAVEL_HOST("fists %[m]");
        break;
    case HostOp::fist32:
        DRAVEL_HOST("fistl %[m]");
        break;
    case HostOp::fistp64:
        DRAVEL_HOST("fistpll %[m]");
        break;
    case HostOp::fisttp16:
        DRAVEL_HOST("fisttps %[m]");
        break;
    case HostOp::fisttp32:
        DRAVEL_HOST("fisttpl %[m]");
        break;
    case HostOp::fisttp64:
        DRAVEL_HOST("fisttpll %[m]");
        break;
    case HostOp::fnstenv:
        DRAVEL_HOST("fnstenv %[m]");
        break;
    case HostOp::fldenv:
        DRAVEL_HOST("fldenv %[m]");
        break;
    case HostOp::fnsave:
        DRAVEL_HOST("fnsave %[m]");
        break;
    case HostOp::frstor:
        DRAVEL_HOST("frstor %[m]");
        break;
    }
#undef DRAVEL_HOST
#undef DRAVEL_HOST_FLAGS
    after = before;
    load_image(after, out);
    if (op == HostOp::fcomi || op == HostOp::fucomi) {
        after.cf = rflags & 1;
        after.pf = (rflags >> 2) & 1;
        after.af = (rflags >> 4) & 1;
        after.zf = (rflags >> 6) & 1;
        after.sf = (rflags >> 7) & 1;
        after.of = (rflags >> 11) & 1;
    }
}

#else

// No unit to run on: the tests that take it as their reference skip before they get here, and are
// still built, so that they compile on every host.
[[noreturn]] inline void run_on_host(HostOp, const X86&, X86&, Operand&) {
    std::fputs("this machine has no x87 unit to run an instruction on\n", stderr);
    std::abort();
}

#endif

} // namespace dravel::x87_test
