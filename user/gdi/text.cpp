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

// Blends one row of coverage into pixels of `Size` bytes: each of the first three bytes becomes
// (background * (255 - a) + text * a + 127) / 255, the background being the pixel's own byte unless
// the row is filled. Full coverage and none (when not filling) need no blend, and they are most of a
// line's pixels.
template <uint32_t Size>
void blend_row(uint8_t* pixel, const uint8_t* coverage, int64_t columns, const uint32_t text[3],
               const uint32_t back[3], bool fill) {
    const uint8_t t0 = uint8_t(text[0]), t1 = uint8_t(text[1]), t2 = uint8_t(text[2]);
    for (int64_t c = 0; c < columns; ++c, pixel += Size) {
        const uint32_t a = coverage[c];
        if (a == 255) {
            pixel[0] = t0, pixel[1] = t1, pixel[2] = t2;
        } else if (a != 0 || fill) {
            for (int k = 0; k < 3; ++k) {
                const uint32_t background = fill ? back[k] : pixel[k];
                pixel[k] = uint8_t((background * (255 - a) + text[k] * a + 127) / 255);
            }
        }
    }
}

} // namespace

std::u16string Menu::guest_text(uint32_t address, int32_t length, bool wide) const {
    const Memory& guest = memory();
    std::u16string text;
    const uint32_t unit = wide ? 2 : 1;
    auto at = [&](uint32_t i) -> char16_t {
        const uint32_t where = address + i * unit;
        uint16_t value = 0;
        guest.read(where, &value, unit);
        if (!wide && value >= 0x80) throw GuestFault("unqualified non-ASCII GDI text");
        return char16_t(value);
    };
    if (length >= 0) {
        text.reserve(size_t(length));
        for (uint32_t i = 0; i < uint32_t(length); ++i)
            text += at(i);
        return text;
    }
    for (uint32_t i = 0; i <= text_limit; ++i) {
        const char16_t c = at(i);
        if (c == 0) return text;
        text += c;
    }
    throw GuestFault("unterminated GDI text");
}

Menu::DeviceContext& Menu::text_context(uint32_t hdc) {
    DeviceContext& context = dc(hdc, "invalid text DC");
    if (!fonts.count(context.font)) throw GuestFault("unqualified default GDI font");
    return context;
}

void Menu::paint_run(const DeviceContext& dc, const TextRun& run, int32_t x, int32_t y) {
    if (dc.window) throw GuestFault("unqualified text on a window DC");
    if (dc.bpp != 24 && dc.bpp != 32) throw GuestFault("unqualified text target format");
    if (run.width <= 0 || run.height <= 0) return;
    // In 64 bits: a placement near the ends of the range must not wrap into the DC.
    const int64_t left = std::max<int64_t>(x, 0), right = std::min<int64_t>(int64_t(x) + run.width, dc.width);
    const int64_t top = std::max<int64_t>(y, 0),
                  bottom = std::min<int64_t>(int64_t(y) + run.height, dc.height);
    if (left >= right || top >= bottom) return;
    const bool fill = dc.background_mode == opaque;
    const uint32_t size = dc.bpp / 8;
    const uint32_t text[3] = {dc.text_color >> 16 & 0xFF, dc.text_color >> 8 & 0xFF, dc.text_color & 0xFF};
    const uint32_t back[3] = {dc.background_color >> 16 & 0xFF, dc.background_color >> 8 & 0xFF,
                              dc.background_color & 0xFF};
    Memory& guest = memory();
    const uint64_t span = uint64_t(right - left) * size;
    const int64_t columns = right - left;
    for (int64_t r = top; r < bottom; ++r) {
        const int64_t stored = dc.top_down ? r : dc.height - 1 - r;
        const uint32_t address =
            uint32_t(dc.pixels + uint64_t(stored) * uint32_t(dc.pitch) + uint64_t(left) * size);
        guest.check(address, span, page_read | page_write);
        const uint8_t* coverage = run.coverage.data() + size_t(r - y) * size_t(run.width) + size_t(left - x);
        if (size == 4)
            blend_row<4>(guest.host(address), coverage, columns, text, back, fill);
        else
            blend_row<3>(guest.host(address), coverage, columns, text, back, fill);
    }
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
    TextRun run = font.render(text);
    if (!(format & dt_calcrect) && underline >= 0 && underline < int64_t(text.size()) && run.height > 2) {
        const int32_t w0 = underline == 0 ? 0 : font.measure(text.substr(0, size_t(underline))).first;
        const int32_t w1 = font.measure(text.substr(0, size_t(underline) + 1)).first;
        uint8_t* row = run.coverage.data() + size_t(run.height - 2) * size_t(run.width);
        for (int32_t c = std::max(w0, 0); c < std::min(w1, run.width); ++c)
            row[c] = 255;
    }
    Memory& guest = memory();
    const int64_t left = int32_t(guest.load32(rect)), top = int32_t(guest.load32(rect + 4));
    const int64_t right = int32_t(guest.load32(rect + 8)), bottom = int32_t(guest.load32(rect + 12));
    int64_t x = left, y = top;
    if (format & dt_center)
        x = left + (right - left - run.width) / 2;
    else if (format & dt_right)
        x = right - run.width;
    if (format & dt_singleline) {
        if (format & dt_vcenter)
            y = top + (bottom - top - run.height) / 2;
        else if (format & dt_bottom)
            y = bottom - run.height;
    }
    if (format & dt_calcrect) {
        guest.store32(rect + 8, uint32_t(left + run.width));
        guest.store32(rect + 12, uint32_t(top + run.height));
    } else {
        paint_run(context, run, int32_t(x), int32_t(y));
    }
    return uint32_t(run.height);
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
    const TextRun run = fonts.at(context.font).font->render(guest_text(args.u32(3), args.i32(4), true));
    paint_run(context, run, args.i32(1), args.i32(2));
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
