// The conversions without guest state, the write-back of host doubles, and the switches the game
// module reads.
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace dravel {

uint8_t x87_fast_switch(const char* value) {
    return value && value[0] == '0' ? 0 : 1;
}

uint8_t ftol_mode_switch(const char* value) {
    if (!value) return ftol_inline;
    if (std::strcmp(value, "verify") == 0) return ftol_verify;
    return value[0] == '0' ? ftol_call_routine : ftol_inline;
}

namespace {

softfloat_status_t quiet_nearest() {
    softfloat_status_t status{};
    status.rounding_mode = round_near_even;
    status.exception_masks = x87::sw_exceptions;
    status.rounding_precision = 80;
    return status;
}

// A double as the 80-bit value it is: every double has an exact 80-bit form. Infinities and NaNs
// keep their payload bits, denormals are normalised.
extFloat80M widen(uint64_t bits) {
    const uint16_t sign = uint16_t(bits >> 48) & 0x8000;
    const uint32_t exponent = uint32_t(bits >> 52) & 0x7FF;
    const uint64_t fraction = bits & 0x000FFFFFFFFFFFFFull;
    if (exponent == 0x7FF) return {0x8000000000000000ull | fraction << 11, uint16_t(sign | 0x7FFF)};
    if (exponent != 0) return {0x8000000000000000ull | fraction << 11, uint16_t(sign | (exponent + 0x3C00))};
    if (fraction == 0) return {0, sign};
    // Fraction bit 51 sits at significand bit 62 after the shift by 11; each further place lowers
    // the exponent below that of the smallest normal double.
    const int shift = std::countl_zero(fraction << 11);
    return {fraction << 11 << shift, uint16_t(sign | (0x3C01 - shift))};
}

} // namespace

} // namespace dravel

using dravel::extFloat80M;
namespace x87 = dravel::x87;

extern "C" {

const extFloat80M floatx80_default_nan = x87::indefinite;

uint8_t x87f_enabled = dravel::x87_fast_switch(std::getenv("DRAVEL_X87_FAST"));
uint8_t x87f_ftol_mode = dravel::ftol_mode_switch(std::getenv("DRAVEL_FTOL_INLINE"));

extFloat80M x87_integer(int64_t value) {
    return dravel::i64_to_extF80(value);
}

extFloat80M x87_from_double(double value) {
    dravel::softfloat_status_t status = dravel::quiet_nearest();
    return dravel::f64_to_extF80(std::bit_cast<uint64_t>(value), &status);
}

double x87_to_double(extFloat80M value) {
    dravel::softfloat_status_t status = dravel::quiet_nearest();
    return std::bit_cast<double>(dravel::extF80_to_f64(value, &status));
}

void x87f_spill(X86* x, uint32_t base, uint32_t count, const uint8_t* slots, const uint64_t* values,
                uint32_t valid_mask, uint32_t top_delta, uint16_t sw, uint32_t set_fdp, uint32_t fdp) {
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned p = (base + slots[i]) & 7;
        const extFloat80M v = dravel::widen(values[i]);
        x->st[p].significand = v.significand;
        x->st[p].sign_exponent = v.sign_exponent;
        const bool valid = i < 32 && ((valid_mask >> i) & 1);
        x87::set_tag(x, p, valid ? x87::tag_of(v) : x87::tag_empty);
    }
    x->top = (base + top_delta) & 7;
    x->sw = sw;
    // The word is the block's own; only the derived pending field follows it.
    x->pending = uint16_t(sw & ~x->cw & x87::sw_exceptions);
    if (set_fdp) {
        x->fdp = fdp;
        x->fds = x->ds;
    }
}
}
