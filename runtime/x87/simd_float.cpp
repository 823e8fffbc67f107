// Scalar single-precision SSE under MXCSR. The fast form is the game module's own: every exception
// masked, nearest rounding, no denormal handling and nothing reported.
#include "runtime/images/game_module.h"
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

using dravel::softfloat_status_t;

namespace dravel {

namespace {

constexpr uint32_t one = 0x3F800000;
constexpr uint32_t all_ones = 0xFFFFFFFF;

softfloat_status_t mxcsr_status(uint32_t mxcsr, bool fast) {
    softfloat_status_t status{};
    status.rounding_precision = 80;
    if (fast) {
        status.exception_masks = x87::sw_exceptions;
        return status;
    }
    status.exception_masks = uint8_t((mxcsr >> 7) & 0x3F);
    status.rounding_mode = uint8_t((mxcsr >> 13) & 3);
    status.denormals_are_zero = uint8_t((mxcsr >> 6) & 1);
    status.flush_to_zero = uint8_t((mxcsr >> 15) & 1);
    return status;
}

uint32_t truncate_fast(uint32_t b) {
    softfloat_status_t status{};
    status.exception_masks = x87::sw_exceptions;
    const int32_t m = f32_to_i32(b, round_to_zero, true, &status);
    if (!(status.flags & flag_invalid)) return uint32_t(m);
    const bool negative_number = (b >> 31) && !f32_isNaN(b);
    return negative_number ? 0x80000000u : 0x7FFFFFFFu;
}

uint32_t compute(X86* x, uint32_t a, uint32_t b, uint32_t op, bool fast, softfloat_status_t& status) {
    switch (op) {
    case simd_add:
        return f32_add(a, b, &status);
    case simd_subtract:
        return f32_sub(a, b, &status);
    case simd_multiply:
        return f32_mul(a, b, &status);
    case simd_minimum:
        if (fast) return f32_compare(b, a, true, &status) == compare_less ? b : a;
        return f32_min(a, b, &status);
    case simd_maximum:
        if (fast) return f32_compare(a, b, true, &status) == compare_less ? b : a;
        return f32_max(a, b, &status);
    case simd_equal:
    case simd_greater:
    case simd_greater_equal:
    case simd_not_equal: {
        // CMPEQSS and CMPNEQSS are quiet (only a signalling NaN is invalid); the ordered greater
        // compares are CMPLTSS and CMPLESS with the operands swapped, which signal on every NaN.
        const bool quiet = op == simd_equal || op == simd_not_equal;
        const int c = f32_compare(a, b, quiet, &status);
        bool holds;
        if (op == simd_equal)
            holds = c == compare_equal;
        else if (op == simd_greater)
            holds = c == compare_greater;
        else if (op == simd_greater_equal)
            holds = c == compare_greater || c == compare_equal;
        else
            holds = c != compare_equal;
        return holds ? all_ones : 0;
    }
    case simd_reciprocal:
    case simd_reciprocal_sqrt: {
        // Exact where the processor estimates: processors differ in the estimate's bits, the
        // division gives every host the same. Its flags are not the instruction's and are dropped.
        softfloat_status_t scratch = status;
        const uint32_t divisor = op == simd_reciprocal ? b : f32_sqrt(b, &scratch);
        return f32_div(one, divisor, &scratch);
    }
    case simd_truncate_to_int:
        if (fast) return truncate_fast(b);
        return uint32_t(f32_to_i32(b, round_to_zero, true, &status));
    case simd_int_to_float:
        return i32_to_f32(int32_t(b), &status);
    case simd_compare_flags: {
        const int c = f32_compare(a, b, false, &status);
        const bool unordered = c == compare_unordered;
        x->zf = c == compare_equal || unordered;
        x->pf = unordered;
        x->cf = c == compare_less || unordered;
        x->of = x->sf = x->af = 0;
        return 0;
    }
    default:
        x87::contract_violation("simd_float", op);
    }
}

} // namespace

} // namespace dravel

extern "C" {

uint32_t simd_float(X86* x, uint32_t a, uint32_t b, uint32_t op, bool fast) {
    softfloat_status_t status = dravel::mxcsr_status(x->mxcsr, fast);
    const uint32_t result = dravel::compute(x, a, b, op, fast, status);
    if (fast) return result;
    uint16_t flags = uint16_t(status.flags & ~status.suppressed_exceptions & 0x3F);
    // As on the x87, an unmasked exception found in the operands ends the instruction there.
    dravel::x87::stopped_by_operands(flags, status.exception_masks);
    const uint32_t raised = flags;
    x->mxcsr |= raised;
    if (raised & ~(x->mxcsr >> 7) & 0x3F) recomp_fpu_error(x);
    return result;
}
}
