// The host's x87 transcendental instructions as a reference, through the x87 oracle's runner: ST(1) = b,
// ST(0) = a, one instruction, the status word and FNSAVE, so that no unmasked exception can trap.
// One-operand instructions get a zero below them.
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

namespace run {
DRAVEL_X87_RUNNER(f2xm1, "f2xm1")
DRAVEL_X87_RUNNER(fpatan, "fpatan")
DRAVEL_X87_RUNNER(fsin, "fsin")
DRAVEL_X87_RUNNER(fcos, "fcos")
DRAVEL_X87_RUNNER(fsincos, "fsincos")
DRAVEL_X87_RUNNER(fptan, "fptan")
DRAVEL_X87_RUNNER(fyl2x, "fyl2x")
DRAVEL_X87_RUNNER(fyl2xp1, "fyl2xp1")
} // namespace run

// FPATAN, FYL2X and FYL2XP1 leave their result in ST(0) after the pop; FSINCOS leaves the cosine in ST(0)
// and the sine in ST(1), FPTAN 1.0 in ST(0) and the tangent in ST(1).
inline Result transcendental(Trans op, uint16_t cw, extFloat80M a, extFloat80M b = {0, 0}) {
    switch (op) {
    case Trans::f2xm1:
        return run::f2xm1(cw, a, b);
    case Trans::fpatan:
        return run::fpatan(cw, a, b);
    case Trans::fsin:
        return run::fsin(cw, a, b);
    case Trans::fcos:
        return run::fcos(cw, a, b);
    case Trans::fsincos:
        return run::fsincos(cw, a, b);
    case Trans::fptan:
        return run::fptan(cw, a, b);
    case Trans::fyl2x:
        return run::fyl2x(cw, a, b);
    case Trans::fyl2xp1:
        return run::fyl2xp1(cw, a, b);
    }
    return {};
}

#endif

} // namespace dravel::x87
