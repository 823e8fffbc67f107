// The game's texture archives (texture.pak, texture03.pak): a 256-byte header, an index of 12-byte
// entries, and the entries, each an 80-byte header and its data (a zlib stream of A4R4G4B4 texels,
// or raw A8R8G8B8 texels). The reader decodes every entry into a PixelImage for a callback; the
// writer adds one picture to a copy of an archive, made in memory or handed out in pieces read from
// the old archive as they are needed. Neither keeps state between calls.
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

// An archive's file read in place through its descriptor, for archives too large to hold: only a
// regular file is opened (a FIFO or a device named in its place would block or never end). Never
// fails: a missing or unreadable file has size 0.
class PakFile {
  public:
    explicit PakFile(const std::string& path);
    ~PakFile();
    PakFile(const PakFile&) = delete;
    PakFile& operator=(const PakFile&) = delete;

    // `length` bytes at `offset` into `out`; false when they cannot all be read.
    bool read(uint64_t offset, size_t length, uint8_t* out) const;

    uint64_t size = 0;

  private:
    int descriptor_ = -1;
};

// Reads `length` bytes of an archive at `offset` into `out`; false when they cannot all be read.
using TexturePakSource = std::function<bool(uint64_t offset, size_t length, uint8_t* out)>;
// Takes the next `length` bytes of an archive being made; false stops the making.
using TexturePakSink = std::function<bool(const uint8_t* data, size_t length)>;

// Where the bytes of the copy that texture_pak_add makes come from: its new header and index, the
// old archive's entries that it keeps (runs of the old file, in order), then the added entry. Only
// the old archive's header, index and entry names are read to lay it out.
struct TexturePakLayout {
    struct Run {
        uint64_t offset = 0; // in the old archive
        uint64_t length = 0;
    };
    std::vector<uint8_t> head;  // header and index
    std::vector<Run> kept;      // entry headers and data; neighbouring entries are one run
    std::vector<uint8_t> added; // the added entry's header and texels
    uint64_t size() const;
};

// The layout of texture_pak_add's copy of the old archive of `old_size` bytes (0: none) read through
// `old`; false with texture_pak_add's message when the old archive is damaged or the picture is not
// a picture.
bool texture_pak_layout(const TexturePakSource& old, uint64_t old_size, const std::string& name,
                        uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                        TexturePakLayout& layout, std::string& error);
// Hands the laid-out archive to `sink` in order, in pieces of at most 1 MiB, the kept entries read
// through `old` as they go; false when a read fails or the sink stops it.
bool texture_pak_emit(const TexturePakLayout& layout, const TexturePakSource& old,
                      const TexturePakSink& sink);

// A copy of the archive `old` (empty: none) with the picture (width x height texels of red, green,
// blue, alpha) added under `name` as a raw entry, replacing an entry of that name in any case. False
// with a message in `error` when the old archive is damaged or the picture is not a picture.
bool texture_pak_add(const std::vector<uint8_t>& old, const std::string& name, uint32_t width,
                     uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out,
                     std::string& error);

} // namespace dravel
