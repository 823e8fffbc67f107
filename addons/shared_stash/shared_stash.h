// The host side of the shared stash, which needs no running game: the stash file shared_stash.bin
// (its encoder, its validating decoder and its replacement with a backup), and the archive that brings
// the stash button's picture to the game: pieces of two of the game's interface pictures composed into
// one, added as "DN_SHARED_STASH.TGA" to a copy of the game's PAK/texture03.pak.
#pragma once

#include "addons/frame/add_on_frame.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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

    // The turn at each present in the game's town stash window, on the guest thread; no exception
    // leaves it.
    void present(Control& control);
    void note(std::string_view text) { state_.note(text); }
    bool disabled() const { return state_.disabled; }
    bool shown() const { return shown_; }
    uint32_t record() const { return record_; }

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
    // holds exactly those bytes. The copy is made, and compared, in pieces read from `texture03`,
    // which is never held whole.
    static bool build_texture_pak(const std::string& texture_pak, const std::string& texture03,
                                  const std::string& output, std::string* error);

  private:
    using Contents = std::vector<std::pair<uint32_t, uint32_t>>; // (cell, object id)

    void tick(Control& control);
    void forget(Control& control);
    bool make_button(Control& control, uint32_t window);
    void place_button(Control& control, uint32_t window);
    bool make_entry(Control& control, uint32_t hero_record);
    void show_shared(Control& control, uint32_t window);
    void show_personal(Control& control, uint32_t window);
    bool save(Control& control);
    Contents contents(Control& control) const;
    bool changed(Control& control) const; // contents differ from saved, without a copy
    const uint8_t* record_cells_view(Control& control) const;
    void remember(Contents contents); // saved_ and its image by cell
    void set_view(Control& control, bool shown);
    void disable(Control& control, const std::exception& failure);

    AddOnState state_; // the log, the trace switch, the last note and whether it is off
    Options options_;
    uint32_t window_ = 0;
    uint32_t button_ = 0;
    uint32_t record_ = 0;
    uint32_t archive_ = 0;
    uint32_t item_buffer_ = 0;
    uint32_t rect_buffer_ = 0;
    uint32_t texture_ = 0;
    bool shown_ = false;
    bool open_ = false;
    Contents saved_;
    std::array<uint32_t, cells> saved_ids_{}; // saved_ by cell, 0 = free: the tick's comparison
    // The records of the file the show could not place, written again behind the placed ones at every
    // save of that view, so that nothing the game cannot place now is lost.
    std::vector<Item> skipped_;
    // The hero's own record at the show: the window is pointed back at it when the add-on goes off.
    uint32_t hero_record_ = 0;
};

} // namespace dravel
