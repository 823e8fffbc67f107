// The host's x87 transcendental instructions as a reference: initialise the unit, load the control word and
// the operands (ST(1) = b, ST(0) = a), run one instruction, read the status word and save the whole state
// with FNSAVE, so that no unmasked exception can trap. One-operand instructions get a zero below them.
#pragma once

#include "softfloat/tests/x87_oracle.h"

namespace dravel::x87 {

enum class Trans {
    f2xm1,
    fpatan,
    fsin,
    fcos,
    fsincos,
    fptan,
    fyl2x,
    fyl2xp1,
};

#if DRAVEL_HAVE_X87_ORACLE

// FPATAN, FYL2X and FYL2XP1 leave their result in ST(0) after the pop; FSINCOS leaves the cosine in ST(0)
// and the sine in ST(1), FPTAN 1.0 in ST(0) and the tangent in ST(1).
inline Result transcendental(Trans op, uint16_t cw, extFloat80M a, extFloat80M b = {0, 0}) {
    Image80 ia{a.significand, a.sign_exponent}, ib{b.significand, b.sign_exponent};
    SaveArea s{};
    uint16_t sw = 0;
#define DRAVEL_X87_TRANS(insn)                                                                               \
    asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn                                  \
                 "\n\tfnstsw %[sw]\n\tfnsave %[s]"                                                           \
                 : [sw] "=m"(sw), [s] "=m"(s)                                                                \
                 : [cw] "m"(cw), [a] "m"(ia), [b] "m"(ib)                                                    \
                 : "memory")
    switch (op) {
    case Trans::f2xm1:
        DRAVEL_X87_TRANS("f2xm1");
        break;
    case Trans::fpatan:
        DRAVEL_X87_TRANS("fpatan");
        break;
    case Trans::fsin:
        DRAVEL_X87_TRANS("fsin");
        break;
    case Trans::fcos:
        DRAVEL_X87_TRANS("fcos");
        break;
    case Trans::fsincos:
        DRAVEL_X87_TRANS("fsincos");
        break;
    case Trans::fptan:
        DRAVEL_X87_TRANS("fptan");
        break;
    case Trans::fyl2x:
        DRAVEL_X87_TRANS("fyl2x");
        break;
    case Trans::fyl2xp1:
        DRAVEL_X87_TRANS("fyl2xp1");
        break;
    }
#undef DRAVEL_X87_TRANS
    return finish(s, sw);
}

#endif

} // namespace dravel::x87
