// How a texture is named: `texture_hash`, the content hash that names replacement and dump files, and
// `texture_quick_key`, the faster key remembered once a texture's hash is known; the file names built
// from them, and the PNG reading and writing of replacement and dump pictures.
#pragma once

#include "graphics/pixels/pixel_format.h"

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

// Equal pixels in an equal format and size give the equal key. Never stored in a file.
struct TextureKey {
    uint64_t first = 0;
    uint64_t second = 0;

    auto operator<=>(const TextureKey&) const = default;
};

// A replacement picture: width x height texels of red, green, blue, alpha, rows from the top. Decoded
// once and then shared read-only.
struct TextureReplacement {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

inline constexpr uint64_t texture_hash_basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t texture_hash_prime = 0x100000001b3ull;
inline constexpr uint32_t texture_png_max_side = 16384;

// FNV-1a 64 over width x bytes-per-pixel bytes of each row from the top (the rest of the pitch is
// skipped).
uint64_t texture_hash(const PixelImage& image);
// The same hash continued over more bytes.
uint64_t texture_hash_bytes(uint64_t hash, const uint8_t* bytes, size_t count);
// Eight bytes per step; the key is a shortcut to the hash only.
TextureKey texture_quick_key(const PixelImage& image);

const char* texture_format_name(PixelFormat format);
// "WxH_FORMAT_hash.png", lower-case digits; every such name is a valid replacement name.
std::string texture_file_name(const PixelImage& image, uint64_t hash);
// True and the hash when the file name (without its directory) names a replacement: it ends in
// sixteen hexadecimal digits and ".png" (any case), with an underscore before the digits when
// anything precedes them.
bool texture_pack_hash(const std::string& file_name, uint64_t& hash);
// The k with W = k w and H = k h, or 0.
uint32_t texture_scale(uint32_t w, uint32_t h, uint32_t W, uint32_t H);
// The largest k from `scale` down to 2 with w k and h k at most `max`, else 1.
uint32_t render_scale_fit(uint32_t w, uint32_t h, uint32_t scale, uint32_t max);

// Sides from 1 to `max_side` (at most 16384), decoded to four 8-bit channels. The side is taken from
// the picture's header before anything is decoded: a small file can declare a picture of gigabytes,
// and one larger than any texture could take is refused without it. On failure *failure (when
// given) holds the reason in plain words.
bool texture_png_read(const std::string& path, TextureReplacement& out, std::string* failure = nullptr,
                      uint32_t max_side = texture_png_max_side);
// True only when the whole PNG reached the file and the file was closed; a partial file is removed.
// On failure *failure (when given) holds the reason: the host's for a file that could not be written.
bool texture_png_write(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba,
                       std::string* failure = nullptr);

} // namespace dravel
