// The launcher's immediate-mode drawing toolkit over SDL's 2D renderer. Pages redraw the whole window
// every frame in a logical 800 x 600 canvas; everything drawn comes from two texture caches: texts
// rendered once per font class and text, and shapes (backdrop, dividers, panels, icons) computed pixel by
// pixel once per set of parameters. The interactive widgets draw themselves and report a click in the
// same call.
#pragma once

#include "launcher/core/options.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dravel {
class Font;
}

namespace dravel::launcher {

// The fourteen vector icons; values outside 0..13 draw nothing.
enum class Icon : int {
    Check = 0,
    Cross = 1,
    Folder = 2,
    Gear = 3,
    Play = 4,
    Display = 5,
    Eye = 6,
    Picture = 7,
    Shield = 8,
    Back = 9,
    Forward = 10,
    Reset = 11,
    Info = 12,
    Controller = 13,
};

// The icon's signed distance at (u, v) of its unit square (v downwards), negative inside; 1e9 for a
// value outside the set.
double icon_distance(Icon icon, double u, double v);

// The seven font classes; a class outside 0..6 given to a text operation is the body class.
enum FontClass : int {
    body_font = 0,         // option labels, stepper labels
    small_font = 1,        // help texts and notes
    bold_font = 2,         // section titles
    title_font = 3,        // the title: the game's own font when it has one
    heading_font = 4,      // headings
    button_font = 5,       // navigation items and buttons
    large_button_font = 6, // the large button
};
inline constexpr int font_class_count = 7;

// The part of a text too wide for its room that stays when it is shortened: the end for a folder path
// (its last folders tell it apart), the start for a message (its first words say what happened) and for
// a setting's value.
enum class Keep { end, start };

namespace colours {
inline constexpr SDL_Color text_bright{228, 231, 224, 255};
inline constexpr SDL_Color text_normal{152, 163, 160, 255};
inline constexpr SDL_Color text_disabled{102, 113, 112, 255};
inline constexpr SDL_Color accent{238, 198, 86, 255};
inline constexpr SDL_Color accent_light{252, 226, 144, 255};
inline constexpr SDL_Color note{234, 184, 98, 255};
inline constexpr SDL_Color rule{52, 64, 66, 255};
} // namespace colours

class Ui {
  public:
    struct Rgba {
        float r, g, b, a;
    };
    // (x, y of the pixel's centre within the shape, units per pixel), in logical units.
    using Generator = std::function<Rgba(float, float, float)>;

    struct TextEntry {
        SDL_Texture* texture = nullptr;
        int width = 0, height = 0;               // logical size, rounded up: for layout
        float exact_width = 0, exact_height = 0; // for drawing
    };

    // scale: device pixels per logical unit (1 to 4). title_font_file: the installation's title font, or
    // empty. A font that cannot be made throws std::runtime_error with its reason.
    Ui(SDL_Renderer* renderer, float scale, const std::string& title_font_file);
    ~Ui();
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    // Written by the caller every frame.
    int mouse_x = -1, mouse_y = -1;
    bool clicked = false;
    SDL_Rect clip{0, 0, 800, 600}; // widgets are hit only inside it
    // Sees every text as it is laid out, shortened, at its place; for tests.
    std::function<void(std::string_view shown, int x, int y, int font_class)> laid_out;

    SDL_Renderer* renderer() const { return renderer_; }
    float scale() const { return scale_; }

    // Text. The entry stays valid until the next miss that empties the cache.
    const TextEntry& text_texture(std::string_view text, int font_class);
    // The text shortened, whole characters at a time, to fit max width (0 or less: no limit): "..." in
    // place of its start, or with Keep::start in place of its end.
    std::string ellipsis(std::string_view text, int font_class, int max_width, Keep keep = Keep::end);
    void text(std::string_view text, int x, int y, SDL_Color colour, int font_class, int max_width = 0,
              Keep keep = Keep::end);
    std::vector<std::string> wrap(std::string_view text, int max_width, int font_class);
    int paragraph(std::string_view text, int x, int y, int max_width, SDL_Color colour, int font_class,
                  int line_height);

    // Shapes, cached by key; the shape cache owns every texture in it.
    template <typename G>
    SDL_Texture* shape_texture(std::string_view key, int width, int height, G&& generator) {
        if (SDL_Texture* texture = find_shape(key)) return texture;
        return make_shape(key, width, height, Generator(std::forward<G>(generator)));
    }
    // The texture cached under a key, or null.
    SDL_Texture* cached_shape(std::string_view key) const { return find_shape(key); }
    // Stores a texture made elsewhere (the logo) under a key of the shape cache, which then owns it.
    void adopt_shape(const std::string& key, SDL_Texture* texture);
    void backdrop();
    void divider(int x, int y, int width, SDL_Color colour, bool ornament);
    void panel(SDL_Rect rect, int radius, SDL_Color top, SDL_Color bottom, SDL_Color border,
               float border_width);
    void icon(Icon icon, int x, int y, int size, SDL_Color colour);

    // Widgets.
    bool hovered(const SDL_Rect& rect, bool enabled) const;
    bool nav_item(SDL_Rect rect, std::string_view label, Icon icon, bool selected, bool enabled);
    // style 0 plain, 1 accent, 2 large accent; icon_value < 0: none.
    bool button(SDL_Rect rect, std::string_view label, bool enabled, int style, int icon_value = -1);
    bool button(SDL_Rect rect, std::string_view label, bool enabled, int style, Icon icon) {
        return button(rect, label, enabled, style, int(icon));
    }
    // -1, 0 or +1.
    int stepper(SDL_Rect rect, std::string_view label, bool enabled, bool changed);
    void section_header(int& y, Section section);
    // Draws the row's texts, hands control the position of the row's control, and moves y past the row.
    template <typename Control>
    void option_row(int& y, std::string_view label, std::string_view help, std::string_view note,
                    Control&& control) {
        const int total = option_row_texts(y, label, help, note);
        control(y + 2);
        y += (total > 34 ? total : 34) + 18;
    }

    // Counters for tests and benchmarks: textures made by the caches since construction.
    uint64_t textures_made() const { return textures_made_; }
    size_t text_cache_size() const { return texts_.size(); }
    size_t shape_cache_size() const { return shapes_.size(); }

  private:
    Font& font(int font_class);
    SDL_Texture* find_shape(std::string_view key) const;
    SDL_Texture* make_shape(std::string_view key, int width, int height, const Generator& generator);
    int option_row_texts(int y, std::string_view label, std::string_view help, std::string_view note);
    const std::vector<std::string>& wrapped(std::string_view text, int max_width, int font_class);
    // The shown text for a limit: from the ellipsis cache, or the text itself when it is not cut.
    const std::string& shortened(std::string_view text, int font_class, int max_width, Keep keep);
    std::string_view fitted(std::string_view text, int font_class, int max_width, Keep keep);
    // The pixel width of one UTF-16 code unit, from the font's advances.
    int32_t advance(int font_class, char16_t unit);
    void set_key(char lead, std::string_view text, int number = 0, bool with_number = false);
    void copy_shape(SDL_Texture* texture, const SDL_Rect& rect, uint8_t alpha);

    SDL_Renderer* renderer_;
    float scale_;
    std::array<std::unique_ptr<Font>, font_class_count> fonts_;
    std::map<std::string, TextEntry, std::less<>> texts_;
    std::map<std::string, SDL_Texture*, std::less<>> shapes_;
    std::map<std::string, std::string, std::less<>> shortened_;
    std::map<std::string, std::vector<std::string>, std::less<>> wrapped_;
    std::array<std::unordered_map<char16_t, int32_t>, font_class_count> advances_;
    std::string key_; // scratch for cache keys, so that hits allocate nothing
    uint64_t textures_made_ = 0;
};

// UTF-8 to UTF-16 as the launcher draws it: a lead byte from 0xF0 starts 4 bytes, from 0xE0 3, from 0xC0
// 2; following bytes inside the text add their low 6 bits unchecked; any other byte is a code point of
// its own value; code points from 0x10000 up become '?'. starts, when given, receives the byte offset
// where each code unit's sequence begins.
std::u16string decode_utf8(std::string_view text, std::vector<size_t>* starts = nullptr);

} // namespace dravel::launcher
