// The two functions of ddraw.dll that the game imports; from then on it reaches DirectDraw only
// through COM interfaces, which it names by the ids below. Shared with the fixture toolkit, which
// writes the fixture executable's imports from it; header only.
#pragma once

#include <array>
#include <cstdint>

namespace dravel {

inline constexpr const char* ddraw_dll = "ddraw.dll";

struct DdrawExport {
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t in_mask;  // bit i: the function reads through argument i
    uint32_t out_mask; // bit i: it writes through argument i
    const char* text;  // the signature's text
};

inline constexpr std::array<DdrawExport, 2> ddraw_exports = {{
    {"ddraw.dll", "DirectDrawCreateEx", 4, 0x4, 0x2, ""},
    {"ddraw.dll", "DirectDrawEnumerateExA", 3, 0, 0, "stdcall BOOL(GUID*,char*,char*,void*,HMONITOR)"},
}};

// A COM interface or class id as its 16 bytes lie in guest memory.
using Guid = std::array<uint8_t, 16>;

constexpr Guid guid(uint32_t a, uint16_t b, uint16_t c, std::array<uint8_t, 8> d) {
    return {uint8_t(a),
            uint8_t(a >> 8),
            uint8_t(a >> 16),
            uint8_t(a >> 24),
            uint8_t(b),
            uint8_t(b >> 8),
            uint8_t(c),
            uint8_t(c >> 8),
            d[0],
            d[1],
            d[2],
            d[3],
            d[4],
            d[5],
            d[6],
            d[7]};
}

inline constexpr Guid iid_idirectdraw7 =
    guid(0x15E65EC0, 0x3B9C, 0x11D2, {0xB9, 0x2F, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B});
inline constexpr Guid iid_iunknown = guid(0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46});
inline constexpr Guid iid_idirectdraw =
    guid(0x6C14DB80, 0xA733, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60});
inline constexpr Guid iid_idirect3d7 =
    guid(0xF5049E77, 0x4861, 0x11D2, {0xA4, 0x07, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0xA8});
inline constexpr Guid iid_idirectdrawsurface7 =
    guid(0x06675A80, 0x3B9B, 0x11D2, {0xB9, 0x2F, 0x00, 0x60, 0x97, 0x97, 0xEA, 0x5B});
inline constexpr Guid iid_idirectdrawsurface =
    guid(0x6C14DB81, 0xA733, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60});
inline constexpr Guid iid_hal_device =
    guid(0xA4665C60, 0x2673, 0x11CF, {0xA3, 0x1A, 0x00, 0xAA, 0x00, 0xB9, 0x33, 0x56});

} // namespace dravel
