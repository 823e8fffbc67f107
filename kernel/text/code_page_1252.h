// Code page 1252, the only ANSI code page of the guest: bytes below 0x80 and from 0xA0 up are the
// code points of the same value; 0x80 to 0x9F follow the Windows table, and its five unassigned
// bytes stand for the C1 control of the same value.
#pragma once

#include <cstdint>
#include <optional>

namespace dravel {

uint16_t unicode_of_cp1252(uint8_t byte);

// The byte of a UTF-16 unit, none when code page 1252 cannot represent it.
std::optional<uint8_t> cp1252_of_unicode(uint16_t unit);

inline bool cp1252_representable(uint16_t unit) {
    return cp1252_of_unicode(unit).has_value();
}

} // namespace dravel
