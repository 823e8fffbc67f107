// Character classes and case mapping of the UTF-16 units that code page 1252 can represent, as the
// guest's wide-character functions see them. They are this project's own tables, so that the
// answers never depend on the host's C library or its locales.
#pragma once

#include <cstdint>

namespace dravel {

// GetStringTypeW CT_CTYPE1 bits.
inline constexpr uint16_t c1_upper = 0x001;
inline constexpr uint16_t c1_lower = 0x002;
inline constexpr uint16_t c1_digit = 0x004;
inline constexpr uint16_t c1_space = 0x008;
inline constexpr uint16_t c1_punct = 0x010;
inline constexpr uint16_t c1_cntrl = 0x020;
inline constexpr uint16_t c1_blank = 0x040;
inline constexpr uint16_t c1_xdigit = 0x080;
inline constexpr uint16_t c1_alpha = 0x100;
inline constexpr uint16_t c1_defined = 0x200;

class UnicodeLocale {
  public:
    // The unit lower- or upper-cased. A unit outside code page 1252 stops the run.
    uint16_t map(uint16_t unit, bool lower) const;
    // The CT_CTYPE1 bits of the unit. A unit outside code page 1252 stops the run.
    uint16_t properties(uint16_t unit) const;
};

} // namespace dravel
