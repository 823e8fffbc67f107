// The game's texture archives (texture.pak, texture03.pak): a 256-byte header, an index of 12-byte
// entries, and the entries, each an 80-byte header and its data (a zlib stream of A4R4G4B4 texels,
// or raw A8R8G8B8 texels). The reader decodes every entry into a PixelImage for a callback; the
// writer adds one picture to a copy of an archive. Neither keeps state between calls.
#pragma once

#include "graphics/pixels/pixel_format.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravel {

inline constexpr uint32_t texture_pak_magic = 0x03584554; // "TEX" and 3
inline constexpr uint64_t texture_pak_header_bytes = 256;
inline constexpr uint64_t texture_pak_index_entry_bytes = 12;
inline constexpr uint64_t texture_pak_entry_header_bytes = 80;
inline constexpr uint32_t texture_pak_name_bytes = 32;
inline constexpr uint8_t texture_pak_zlib_a4r4g4b4 = 4;
inline constexpr uint8_t texture_pak_raw_a8r8g8b8 = 6;
inline constexpr uint32_t texture_pak_added_kind = 4;

// The caller zeroes it; the reader only adds.
struct TexturePakStats {
    uint32_t entries = 0;  // handed to decoding, decoded or not
    uint32_t rejected = 0; // of those, the ones that could not be decoded
    uint32_t skipped = 0;  // entries running past the end of the file
};

// A whole file in memory: mapped read-only where it can be, else read into a heap copy. Never fails:
// an unreadable file has size 0.
class PakBytes {
  public:
    explicit PakBytes(const std::string& path);
    ~PakBytes();
    PakBytes(const PakBytes&) = delete;
    PakBytes& operator=(const PakBytes&) = delete;

    const uint8_t* data() const { return mapping ? static_cast<const uint8_t*>(mapping) : bytes.data(); }

    void* mapping = nullptr;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
};

// The most a zlib stream can inflate to per byte of it.
inline constexpr uint64_t texture_inflate_ratio_limit = 1032;

// Inflates a zlib stream (with its two-byte header); true with exactly `expected` bytes in `out`.
// Counts of 2^31 bytes or more are refused, and so is an `expected` the stream's length cannot reach.
bool texture_inflate(const uint8_t* data, uint64_t length, uint64_t expected, std::vector<uint8_t>& out);

using TexturePakEntryFn =
    std::function<void(uint32_t index, const char* name, const PixelImage& image, uint32_t format)>;
using TexturePakFilter = std::function<bool(const char* name)>;

// Reads every entry of the archive at `path` (see the header comment). False with a message in
// *error when the file as a whole is unusable; true otherwise, however many entries were skipped or
// rejected. The filter, when set, chooses the entries by name before anything is decoded.
bool texture_pak_read(const std::string& path, const TexturePakEntryFn& fn, TexturePakStats& stats,
                      std::string* error, bool verbose, const TexturePakFilter& filter);
// The same over bytes already in memory; `label` stands for the path in messages.
bool texture_pak_parse(const uint8_t* data, uint64_t size, const std::string& label,
                       const TexturePakEntryFn& fn, TexturePakStats& stats, std::string* error, bool verbose,
                       const TexturePakFilter& filter);

// A copy of the archive `old` (empty: none) with the picture (width x height texels of red, green,
// blue, alpha) added under `name` as a raw entry, replacing an entry of that name in any case. False
// with a message in `error` when the old archive is damaged or the picture is not a picture.
bool texture_pak_add(const std::vector<uint8_t>& old, const std::string& name, uint32_t width,
                     uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out,
                     std::string& error);

} // namespace dravel
