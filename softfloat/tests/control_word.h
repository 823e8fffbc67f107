// The status records that the x87 glue builds from a guest control word and from a guest MXCSR, for the
// tests and benchmarks.
#pragma once

#include "softfloat/softfloat.h"

namespace dravel::testing {

inline softfloat_status_t status_for_control_word(uint16_t cw) {
    static constexpr uint8_t precision[4] = {32, 80, 64, 80};
    softfloat_status_t st{};
    st.rounding_mode = uint8_t((cw >> 10) & 3);
    st.exception_masks = uint8_t(cw & 0x3F);
    st.rounding_precision = precision[(cw >> 8) & 3];
    return st;
}

inline softfloat_status_t status_for_mxcsr(uint32_t mx) {
    softfloat_status_t st{};
    st.rounding_mode = uint8_t((mx >> 13) & 3);
    st.exception_masks = uint8_t((mx >> 7) & 0x3F);
    st.denormals_are_zero = uint8_t((mx >> 6) & 1);
    st.flush_to_zero = uint8_t((mx >> 15) & 1);
    st.rounding_precision = 80;
    return st;
}

} // namespace dravel::testing
