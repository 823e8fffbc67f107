// Fonts and text: the font files the game registers, logical fonts matched through the host's fonts,
// their metrics, extents and kerning pairs, and text blended into the guest pixels of a device context
// in the text colour, laid out on one line inside a rectangle.
#include "host/fonts/font.h"
#include "kernel/core/startup.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "user/core/menu.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {

namespace {

constexpr uint32_t dt_center = 0x1, dt_right = 0x2, dt_vcenter = 0x4, dt_bottom = 0x8, dt_singleline = 0x20,
                   dt_calcrect = 0x400, dt_noprefix = 0x800;
constexpr uint32_t dt_supported = 0xD2F;
constexpr uint32_t opaque = 2;
constexpr uint32_t text_limit = 32768;

// True for a regular file: a FIFO or a device under the game's name is never handed to the font
// library, which would block the run on it. The file is opened without waiting to be asked.
bool regular_file(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    struct stat status {};
    const bool regular = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    ::close(descriptor);
    return regular;
}

// The text and background colours as pixel bytes (blue, green, red), one by one and as the first three
// bytes of a little-endian word.
struct Colours {
    uint32_t text[3];
    uint32_t back[3];
    uint32_t ink, background;
    bool fill; // OPAQUE: the background is the background colour, not the pixel
};

uint32_t packed(const uint32_t colour[3]) {
    return colour[0] | colour[1] << 8 | colour[2] << 16;
}

// The first three bytes of `columns` pixels of `Size` bytes set to one colour (what the blend gives
// under coverage 255, or under 0 when filling with the background); a fourth byte stays.
template <uint32_t Size> void colour_row(uint8_t* pixel, int64_t columns, uint32_t colour) {
    for (int64_t c = 0; c < columns; ++c, pixel += Size) {
        if constexpr (Size == 4) {
            uint32_t word;
            std::memcpy(&word, pixel, 4);
            word = (word & 0xFF000000u) | colour;
            std::memcpy(pixel, &word, 4);
        } else {
            pixel[0] = uint8_t(colour), pixel[1] = uint8_t(colour >> 8), pixel[2] = uint8_t(colour >> 16);
        }
    }
}

// As many columns as `Word` has bytes taken at once where their coverage is all full (ink) or all none
// (nothing to do unless filling): the number taken, 0 when the coverage is mixed.
template <uint32_t Size, class Word>
int64_t uniform_columns(uint8_t* pixel, const uint8_t* coverage, uint32_t ink, bool fill) {
    Word word;
    std::memcpy(&word, coverage, sizeof word);
    if (word == Word(~Word(0))) {
        colour_row<Size>(pixel, sizeof word, ink);
        return sizeof word;
    }
    return word == 0 && !fill ? sizeof word : 0;
}

// Blends one row of coverage into pixels of `Size` bytes: each of the first three bytes becomes
// (background * (255 - a) + text * a + 127) / 255. Full coverage and none (when not filling) need no
// blend, and they are most of a line's pixels: eight or four such columns are taken at once.
template <uint32_t Size>
void blend_row(uint8_t* pixel, const uint8_t* coverage, int64_t columns, const Colours& colours) {
    const uint32_t ink = colours.ink;
    const bool fill = colours.fill;
    int64_t c = 0;
    while (c < columns) {
        int64_t taken = 0;
        if (c + 8 <= columns)
            taken = uniform_columns<Size, uint64_t>(pixel + c * Size, coverage + c, ink, fill);
        if (!taken && c + 4 <= columns)
            taken = uniform_columns<Size, uint32_t>(pixel + c * Size, coverage + c, ink, fill);
        if (taken) {
            c += taken;
            continue;
        }
        const uint32_t a = coverage[c];
        uint8_t* p = pixel + c * Size;
        if (a == 255) {
            colour_row<Size>(p, 1, ink);
        } else if (a != 0 || fill) {
            for (int k = 0; k < 3; ++k) {
                const uint32_t background = fill ? colours.back[k] : p[k];
                p[k] = uint8_t((background * (255 - a) + colours.text[k] * a + 127) / 255);
            }
        }
        ++c;
    }
}

// A run's box placed at (x, y) on a device context, cut to the DC, with its rows checked as guest memory
// before anything is written; blocks of the run's box are blended or coloured through it.
class TextBox {
  public:
    TextBox(Memory& guest, const Menu::DeviceContext& dc, int32_t x, int32_t y, int32_t width, int32_t height)
        : guest_(guest), dc_(dc), x_(x), y_(y),
          size_(dc.bpp / 8), colours_{{dc.text_color >> 16 & 0xFF, dc.text_color >> 8 & 0xFF,
                                       dc.text_color & 0xFF},
                                      {dc.background_color >> 16 & 0xFF, dc.background_color >> 8 & 0xFF,
                                       dc.background_color & 0xFF},
                                      0,
                                      0,
                                      dc.background_mode == opaque} {
        colours_.ink = packed(colours_.text);
        colours_.background = packed(colours_.back);
        if (dc.window) throw GuestFault("unqualified text on a window DC");
        if (dc.bpp != 24 && dc.bpp != 32) throw GuestFault("unqualified text target format");
        if (width <= 0 || height <= 0) return;
        // In 64 bits: a placement near the ends of the range must not wrap into the DC.
        left_ = std::max<int64_t>(x, 0), right_ = std::min<int64_t>(int64_t(x) + width, dc.width);
        top_ = std::max<int64_t>(y, 0), bottom_ = std::min<int64_t>(int64_t(y) + height, dc.height);
        if (empty()) return;
        for (int64_t r = top_; r < bottom_; ++r)
            guest.check(address(r, left_), uint64_t(right_ - left_) * size_, page_read | page_write);
    }
    bool empty() const { return left_ >= right_ || top_ >= bottom_; }
    bool fill() const { return colours_.fill; }

    // Coverage for `rows` rows of `columns` pixels from run row r and column c, `pitch` bytes a row.
    void blend(int64_t r, int64_t c, int64_t columns, int64_t rows, const uint8_t* coverage, int64_t pitch) {
        if (size_ == 4)
            blend_block<4>(cut(r, c, columns, rows), coverage, pitch);
        else
            blend_block<3>(cut(r, c, columns, rows), coverage, pitch);
    }
    // Full coverage (ink) or, in OPAQUE mode, none (background) over a block of the run's box.
    void colour(int64_t r, int64_t c, int64_t columns, int64_t rows, bool ink) {
        const uint32_t colour = ink ? colours_.ink : colours_.background;
        if (size_ == 4)
            colour_block<4>(cut(r, c, columns, rows), colour);
        else
            colour_block<3>(cut(r, c, columns, rows), colour);
    }

  private:
    // A block of the run's box cut to the DC: its first pixel, the step to the next row in memory, and
    // the rows and columns cut off at its top and left.
    struct Block {
        uint8_t* pixel = nullptr;
        int64_t step = 0, rows = 0, columns = 0, skipped_rows = 0, skipped_columns = 0;
    };
    Block cut(int64_t r, int64_t c, int64_t columns, int64_t rows) const {
        const int64_t first = std::max<int64_t>(y_ + r, top_),
                      last = std::min<int64_t>(y_ + r + rows, bottom_);
        const int64_t from = std::max<int64_t>(x_ + c, left_),
                      to = std::min<int64_t>(x_ + c + columns, right_);
        Block b;
        b.rows = last - first;
        b.columns = to - from;
        if (b.rows <= 0 || b.columns <= 0) return b;
        b.pixel = guest_.host(address(first, from));
        b.step = dc_.top_down ? int64_t(uint32_t(dc_.pitch)) : -int64_t(uint32_t(dc_.pitch));
        b.skipped_rows = first - y_ - r;
        b.skipped_columns = from - x_ - c;
        return b;
    }
    template <uint32_t Size> void blend_block(const Block& b, const uint8_t* coverage, int64_t pitch) const {
        if (b.rows <= 0 || b.columns <= 0) return;
        coverage += b.skipped_rows * pitch + b.skipped_columns;
        uint8_t* pixel = b.pixel;
        for (int64_t row = 0; row < b.rows; ++row, pixel += b.step, coverage += pitch)
            blend_row<Size>(pixel, coverage, b.columns, colours_);
    }
    template <uint32_t Size> void colour_block(const Block& b, uint32_t colour) const {
        uint8_t* pixel = b.pixel;
        for (int64_t row = 0; row < b.rows && b.columns > 0; ++row, pixel += b.step)
            colour_row<Size>(pixel, b.columns, colour);
    }
    uint32_t address(int64_t row, int64_t column) const {
        const int64_t stored = dc_.top_down ? row : dc_.height - 1 - row;
        return uint32_t(dc_.pixels + uint64_t(stored) * uint32_t(dc_.pitch) + uint64_t(column) * size_);
    }

    Memory& guest_;
    const Menu::DeviceContext& dc_;
    const int64_t x_, y_;
    const uint32_t size_;
    Colours colours_;
    int64_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
};

} // namespace

std::u16string Menu::guest_text(uint32_t address, int32_t length, bool wide) const {
    const Memory& guest = memory();
    const uint32_t unit = wide ? 2 : 1;
    const uint64_t limit = length >= 0 ? uint64_t(length) : uint64_t(text_limit) + 1;
    std::u16string text;
    if (length >= 0) text.reserve(size_t(length));
    for (uint64_t i = 0; i < limit;) {
        // Access is granted by the page: the check of the first unit holds for the units up to the
        // end of its page (a unit across the end is checked alone, on both pages).
        const uint32_t where = uint32_t(address + i * unit);
        const uint64_t on_page = (guest_page_size - (where & (guest_page_size - 1))) / unit;
        const uint64_t count = std::min<uint64_t>(limit - i, std::max<uint64_t>(on_page, 1));
        guest.check(where, unit, page_read);
        const uint8_t* bytes = guest.host(where);
        for (uint64_t k = 0; k < count; ++k, ++i) {
            const uint16_t value = wide ? uint16_t(bytes[2 * k] | bytes[2 * k + 1] << 8) : bytes[k];
            if (!wide && value >= 0x80) throw GuestFault("unqualified non-ASCII GDI text");
            if (length < 0 && value == 0) return text;
            text += char16_t(value);
        }
    }
    if (length >= 0) return text;
    throw GuestFault("unterminated GDI text");
}

Menu::DeviceContext& Menu::text_context(uint32_t hdc) {
    DeviceContext& context = dc(hdc, "invalid text DC");
    if (!fonts.count(context.font)) throw GuestFault("unqualified default GDI font");
    return context;
}

void Menu::paint_run(const DeviceContext& dc, const TextRun& run, int32_t x, int32_t y) {
    TextBox box(memory(), dc, x, y, run.width, run.height);
    if (box.empty()) return;
    box.blend(0, 0, run.width, run.height, run.coverage.data(), run.width);
}

void Menu::paint_text(const DeviceContext& dc, int32_t x, int32_t y, int32_t underline_from,
                      int32_t underline_to) {
    if (text_line.overlapping) {
        // Glyphs that share pixels are blended once, with the larger coverage, from the composed run.
        TextRun run = Font::compose(text_line);
        if (underline_from < underline_to)
            std::fill_n(run.coverage.data() + size_t(run.height - 2) * size_t(run.width) + underline_from,
                        underline_to - underline_from, uint8_t(255));
        paint_run(dc, run, x, y);
        return;
    }
    // Each pixel of the run's box is covered by one glyph at most: the glyphs are blended where they
    // lie, on the background first in OPAQUE mode, and the rest of the box is left as it was.
    TextBox box(memory(), dc, x, y, text_line.width, text_line.height);
    if (box.empty()) return;
    if (box.fill()) box.colour(0, 0, text_line.width, text_line.height, false);
    for (const PlacedGlyph& glyph : text_line.glyphs)
        box.blend(glyph.y, glyph.x, glyph.width, glyph.rows, glyph.coverage, glyph.pitch);
    if (underline_from < underline_to)
        box.colour(text_line.height - 2, underline_from, underline_to - underline_from, 1, true);
}

uint32_t Menu::draw_text(uint32_t hdc, std::u16string text, uint32_t rect, uint32_t format) {
    const DeviceContext& context = text_context(hdc);
    if (format & dt_singleline) std::erase_if(text, [](char16_t c) { return c == 13 || c == 10; });
    if ((format & ~dt_supported) || (format & (dt_center | dt_right)) == (dt_center | dt_right) ||
        (format & (dt_vcenter | dt_bottom)) == (dt_vcenter | dt_bottom))
        throw GuestFault("unqualified DrawText format " + std::to_string(format));
    int64_t underline = -1;
    if (!(format & dt_noprefix) && text.find(u'&') != std::u16string::npos) {
        std::u16string rewritten;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != u'&') {
                rewritten += text[i];
            } else if (i + 1 < text.size() && text[i + 1] == u'&') {
                rewritten += u'&';
                ++i;
            } else if (i + 1 < text.size() && underline < 0) {
                underline = int64_t(rewritten.size());
            }
        }
        text = std::move(rewritten);
    }
    for (const char16_t c : text)
        if (c == 9 || c == 10 || c == 13)
            throw GuestFault("unqualified multi-line DrawText char=" + std::to_string(int16_t(c)) +
                             " length=" + std::to_string(text.size()) + " format=" + std::to_string(format));
    const Font& font = *fonts.at(context.font).font;
    font.layout(text, text_line);
    const int32_t run_width = text_line.width, run_height = text_line.height;
    int32_t underline_from = 0, underline_to = 0;
    if (!(format & dt_calcrect) && underline >= 0 && underline < int64_t(text.size()) && run_height > 2) {
        const int32_t w0 = underline == 0 ? 0 : font.measure(text.substr(0, size_t(underline))).first;
        const int32_t w1 = font.measure(text.substr(0, size_t(underline) + 1)).first;
        underline_from = std::max(w0, 0);
        underline_to = std::min(w1, run_width);
    }
    Memory& guest = memory();
    const int64_t left = int32_t(guest.load32(rect)), top = int32_t(guest.load32(rect + 4));
    const int64_t right = int32_t(guest.load32(rect + 8)), bottom = int32_t(guest.load32(rect + 12));
    int64_t x = left, y = top;
    if (format & dt_center)
        x = left + (right - left - run_width) / 2;
    else if (format & dt_right)
        x = right - run_width;
    if (format & dt_singleline) {
        if (format & dt_vcenter)
            y = top + (bottom - top - run_height) / 2;
        else if (format & dt_bottom)
            y = bottom - run_height;
    }
    if (format & dt_calcrect) {
        guest.store32(rect + 8, uint32_t(left + run_width));
        guest.store32(rect + 12, uint32_t(top + run_height));
    } else {
        paint_text(context, int32_t(x), int32_t(y), underline_from, underline_to);
    }
    return uint32_t(run_height);
}

std::string Menu::font_path(uint32_t name, const char* missing_startup) const {
    if (!startup) throw GuestFault(missing_startup);
    return startup->file_path(ansi(name), false, 3, true, true).string();
}

uint32_t Menu::add_font_resource(uint32_t name) {
    const std::string path = font_path(name, "font registration requires the guest filesystem");
    if (auto it = font_resources.find(path); it != font_resources.end()) {
        ++it->second.references;
        return uint32_t(it->second.resource->count());
    }
    if (!regular_file(path)) return 0;
    auto resource = std::make_unique<FontResource>(path);
    const int32_t count = resource->count();
    if (count <= 0) return 0;
    font_resources.emplace(path, FontResourceEntry{1, std::move(resource)});
    return uint32_t(count);
}

uint32_t Menu::remove_font_resource(uint32_t name) {
    const std::string path = font_path(name, "font removal requires the guest filesystem");
    auto it = font_resources.find(path);
    if (it == font_resources.end()) return 0;
    if (--it->second.references == 0) font_resources.erase(it);
    return 1;
}

uint32_t Menu::create_font(uint32_t logfont) {
    FontEntry entry;
    memory().read(logfont, entry.logfont, sizeof entry.logfont);
    auto i32_at = [&entry](size_t at) {
        int32_t value;
        std::memcpy(&value, entry.logfont + at, 4);
        return value;
    };
    if (i32_at(4) != 0 || i32_at(8) != 0 || i32_at(12) != 0)
        throw GuestFault("unqualified logical font width or rotation");
    const char* face = reinterpret_cast<const char*>(entry.logfont + 28);
    const std::string family(face, strnlen(face, 32));
    std::vector<std::string> files;
    files.reserve(font_resources.size());
    for (const auto& [path, resource] : font_resources)
        files.push_back(path);
    entry.font =
        std::make_unique<Font>(family, i32_at(0), uint32_t(i32_at(16)), entry.logfont[20] != 0, files);
    const uint32_t handle = next_font++;
    fonts.emplace(handle, std::move(entry));
    return handle;
}

uint32_t Menu::text_metrics(uint32_t hdc, uint32_t out) {
    const DeviceContext& context = dc(hdc, "invalid text metrics DC");
    auto it = fonts.find(context.font);
    if (it == fonts.end()) throw GuestFault("unqualified default GDI font");
    const FontMetrics m = it->second.font->metrics();
    uint8_t bytes[56] = {};
    const int32_t words[11] = {m.height,
                               m.ascent,
                               m.descent,
                               m.internal_leading,
                               0,
                               m.average_width,
                               m.maximum_advance,
                               int32_t(m.weight),
                               0,
                               96,
                               96};
    std::memcpy(bytes, words, sizeof words);
    bytes[44] = m.first_character;
    bytes[45] = m.last_character;
    bytes[46] = m.default_character;
    bytes[47] = m.break_character;
    bytes[48] = m.italic ? 1 : 0;
    bytes[51] = m.fixed_pitch ? 0x04 : 0x05;
    bytes[52] = it->second.logfont[23];
    memory().write(out, bytes, sizeof bytes);
    return 1;
}

uint32_t Menu::text_out(const GuestArguments& args) {
    if (args.i32(4) < 0) throw GuestFault("invalid TextOutW length");
    const DeviceContext& context = text_context(args.u32(0));
    fonts.at(context.font).font->layout(guest_text(args.u32(3), args.i32(4), true), text_line);
    paint_text(context, args.i32(1), args.i32(2), 0, 0);
    return 1;
}

uint32_t Menu::text_extent(const GuestArguments& args) {
    if (args.i32(2) < 0) throw GuestFault("invalid GetTextExtentPoint32W length");
    const DeviceContext& context = text_context(args.u32(0));
    const auto [width, height] =
        fonts.at(context.font).font->measure(guest_text(args.u32(1), args.i32(2), true));
    memory().store32(args.u32(3), uint32_t(width));
    memory().store32(args.u32(3) + 4, uint32_t(height));
    return 1;
}

uint32_t Menu::kerning_pairs(uint32_t hdc, uint32_t count, uint32_t pairs) {
    const DeviceContext& context = text_context(hdc);
    const std::vector<KerningPair> list = fonts.at(context.font).font->kerning_pairs();
    if (count == 0 && pairs == 0) return uint32_t(list.size());
    if (count != 0 && pairs != 0 && count >= list.size()) {
        std::vector<uint8_t> bytes(list.size() * 8);
        for (size_t i = 0; i < list.size(); ++i) {
            std::memcpy(&bytes[i * 8], &list[i].first, 2);
            std::memcpy(&bytes[i * 8 + 2], &list[i].second, 2);
            std::memcpy(&bytes[i * 8 + 4], &list[i].amount, 4);
        }
        memory().write(pairs, bytes.data(), bytes.size());
        return uint32_t(list.size());
    }
    if (count == 0 && pairs != 0 && list.empty()) return 0;
    return error(error_insufficient_buffer, 0);
}

} // namespace dravel
