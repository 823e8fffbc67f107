// The five pixel formats that DirectDraw surfaces hold the game's pixels in, the host image that
// keeps them, and the conversions to and from tightly packed RGBA8 that the texture services and the
// renderer exchange pictures in.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace dravel {

enum class PixelFormat : uint32_t {
    X8R8G8B8 = 0,
    A8R8G8B8 = 1,
    R5G6B5 = 2,
    A1R5G5B5 = 3,
    A4R4G4B4 = 4,
};
inline constexpr uint32_t pixel_format_count = 5;

// Rows from the top, each `pitch` bytes; pixels little-endian (a 32-bit pixel as blue, green, red,
// alpha).
struct PixelImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pitch = 0;
    PixelFormat format = PixelFormat::X8R8G8B8;
    std::vector<uint8_t> bytes;
};

// Right and bottom are exclusive.
struct PixelRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    bool empty() const { return !(left < right && top < bottom); }
};

// A format as DirectDraw describes it.
struct PixelFormatDescription {
    uint32_t bits = 0;
    uint32_t red_mask = 0;
    uint32_t green_mask = 0;
    uint32_t blue_mask = 0;
    uint32_t alpha_mask = 0;
};

struct FormatChannel {
    uint32_t mask = 0;
    uint32_t shift = 0;       // trailing zero bits of the mask
    uint8_t expand[256] = {}; // channel value -> nearest 8-bit value
    uint32_t pack[256] = {};  // 8-bit value -> nearest channel value, in place
};

struct FormatCodec {
    FormatChannel red;
    FormatChannel green;
    FormatChannel blue;
    FormatChannel alpha;
    uint32_t bytes_per_pixel = 0;
};

// Each 16-bit pixel value's RGBA8 bytes, as red | green << 8 | blue << 16 | alpha << 24.
using RgbaTable = std::array<uint32_t, 65536>;

PixelFormatDescription describe(PixelFormat format);
// The bytes per pixel of a valid image.
uint32_t validate(const PixelImage& image);

std::vector<uint8_t> unpack(const PixelImage& image);
std::vector<uint8_t> unpack(const PixelImage& image, PixelRect rect);
void pack(PixelImage& image, const std::vector<uint8_t>& rgba);

// Stores raw pixel bits into every pixel of the rectangle clipped to the image; returns the bytes
// per pixel.
uint32_t fill(PixelImage& image, PixelRect rect, uint32_t value);
// Copies the source rectangle scaled (nearest neighbour) onto the destination rectangle, only inside
// the clip rectangle and the destination image. No format conversion.
void blit(PixelImage& destination, PixelRect destination_rect, const PixelImage& source,
          PixelRect source_rect, PixelRect clip);

const FormatCodec& codec(PixelFormat format);
const RgbaTable& rgba_table(PixelFormat format, const FormatCodec& codec);

} // namespace dravel
