// The host side of the shared stash, which needs no running game: the stash file shared_stash.bin
// (its encoder, its validating decoder and its replacement with a backup), and the archive that brings
// the stash button's picture to the game: pieces of two of the game's interface pictures composed into
// one, added as "DN_SHARED_STASH.TGA" to a copy of the game's PAK/texture03.pak.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravel {

class SharedStash {
  public:
    struct Options {
        bool trace = false;
        std::string save_dir; // the profile's SAVE folder, where shared_stash.bin lives
    };

    struct Item {
        uint32_t slot = 0;          // cell 0..199 of the 20 x 10 grid
        uint32_t tag = 0;           // the item's type value; never 0
        std::vector<uint8_t> bytes; // the game's own serialisation of the item
        bool operator==(const Item&) const = default;
    };

    static constexpr uint32_t columns = 20;
    static constexpr uint32_t rows = 10;
    static constexpr uint32_t cells = columns * rows;
    static constexpr uint32_t header_bytes = 24;
    static constexpr uint32_t picture_size = 256; // the button picture, square
    static constexpr uint32_t frame_size = 34;
    static constexpr uint32_t glyph_size = 15;
    static constexpr const char* picture_name = "DN_SHARED_STASH.TGA";

    SharedStash(std::function<void(const std::string&)> log, Options options);

    const Options& options() const { return options_; }

    // The file image of the items, in their order.
    static std::vector<uint8_t> encode(const std::vector<Item>& items);
    // Every record in file order; false with the message in *error (when given) for a damaged file.
    static bool decode(const std::vector<uint8_t>& bytes, std::vector<Item>& items, std::string* error);
    // Replaces the file at `path` with `bytes` whole; the image it replaces becomes `path` + ".bak". A
    // failure gives its message and changes neither file.
    static bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

    // The 256 x 256 RGBA8 button picture from the two 34 x 34 frames and the two 15 x 15 glyphs.
    static std::vector<uint8_t> button_texture(const std::vector<uint8_t>& upper_frame,
                                               const std::vector<uint8_t>& lower_frame,
                                               const std::vector<uint8_t>& first_glyph,
                                               const std::vector<uint8_t>& second_glyph);
    // A copy of the source archive with every entry of that name replaced by one raw entry of the picture.
    static bool pak_with(const std::vector<uint8_t>& source, const std::string& name, uint32_t width,
                         uint32_t height, const std::vector<uint8_t>& rgba, std::vector<uint8_t>& out,
                         std::string* error);
    // Composes the picture from the archive at `texture_pak`, adds it to a copy of the archive at
    // `texture03` (none when empty or not a regular file) and writes that to `output` unless it already
    // holds exactly those bytes.
    static bool build_texture_pak(const std::string& texture_pak, const std::string& texture03,
                                  const std::string& output, std::string* error);

  private:
    std::function<void(const std::string&)> log_;
    Options options_;
};

} // namespace dravel
