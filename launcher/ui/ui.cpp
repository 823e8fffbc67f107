/*
 * Draws text and generated shapes in logical units, caching the results as SDL textures under keys
 * so that a repeated draw only copies them. text() shortens the string to its width limit, reports
 * the outcome to laid_out and tints a white texture as it draws; paragraph() wraps first and then
 * calls text() for each line. The backdrop, dividers and panels hand a generator to shape_texture
 * and copy what it returns. Shortening and wrapping measure with cached advances, so trials make
 * no textures. The Ui destroys its textures, so the renderer has to outlive it.
 */
#include "launcher/ui/ui.h"

#include "host/fonts/font.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace dravel::launcher {

namespace {

// More entries than this empty a cache whole at its next miss.
constexpr size_t cache_limit = 600;

struct FontClassRow {
    const char* family;
    int size;
    uint32_t weight;
};
// Indexed by font class, so the order of the rows must match the font class constants.
constexpr FontClassRow font_classes[font_class_count] = {
    {"Arial", 15, 400}, {"Arial", 13, 400}, {"Arial", 15, 700}, {"Arial", 24, 700},
    {"Arial", 22, 700}, {"Arial", 15, 700}, {"Arial", 20, 700},
};

// The floor of 1 matters for tiny sizes, since a texture needs at least one pixel each way. A size
// of 13 at scale 1.5 gives 19.5 and rounds to 20.
int pixel_size(float units, float scale) {
    return std::max(1, int(std::lround(units * scale)));
}

uint32_t packed(SDL_Color c) {
    return uint32_t(c.r) << 24 | uint32_t(c.g) << 16 | uint32_t(c.b) << 8 | uint32_t(c.a);
}

// Wraps instead of clamping: 256 becomes 0 and -1 becomes 255. The added 256 is needed because %
// keeps the sign of a negative value.
int modulo256(long value) {
    return int(((value % 256) + 256) % 256);
}

// Rounds up so that a layout in whole units has room for the full run.
int logical_ceiling(int32_t pixels, float scale) {
    return int(std::ceil(float(pixels) / scale));
}

Ui::Rgba backdrop_pixel(float x, float y) {
    const double t = y / 600.0;
    const long r0 = modulo256(std::lround(23 - 16 * t));
    const long g0 = modulo256(std::lround(31 - 21 * t));
    const long b0 = modulo256(std::lround(33 - 22 * t));
    const double g1 = std::max(0.0, 1 - std::hypot(x - 116.0, 1.2 * (y - 100.0)) / 420);
    const double g2 = std::max(0.0, 1 - std::hypot(x - 520.0, y - 40.0) / 700);
    // k is at most 0.4 and moves each channel that share of the way to (40, 72, 74). At (116, 100)
    // g1 is 1 and g2 about 0.42, so k is about 0.317 and red goes from 20 to 26.
    const double k = 0.3 * g1 * g1 + 0.1 * g2 * g2;
    auto channel = [k](long base, double glow) {
        return float(modulo256(std::lround(double(base) + (glow - double(base)) * k)) / 255.0);
    };
    return {channel(r0, 40), channel(g0, 72), channel(b0, 74), 1.0f};
}

} // namespace

// Each round of the loop adds one unit and one start, so starts[i] is the byte offset of units[i]
// and a caller can cut the text there. Input is not validated: a lone continuation byte becomes a
// unit of its own value, and a sequence cut off by the end of the text is decoded from the bytes
// it has.
std::u16string decode_utf8(std::string_view text, std::vector<size_t>* starts) {
    std::u16string units;
    units.reserve(text.size());
    if (starts) starts->clear();
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = uint8_t(text[i]);
        size_t length = 1;
        uint32_t code = lead;
        if (lead >= 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else if (lead >= 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xC0) {
            length = 2;
            code = lead & 0x1F;
        }
        // Each further byte adds its low 6 bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        for (size_t k = 1; k < length && i + k < text.size(); ++k)
            code = code << 6 | (uint8_t(text[i + k]) & 0x3F);
        if (starts) starts->push_back(i);
        // A code above 0xFFFF would need two units; a single '?' keeps units and starts the same
        // length.
        units.push_back(code >= 0x10000 ? u'?' : char16_t(code));
        i += length;
    }
    return units;
}

Ui::Ui(SDL_Renderer* renderer, float scale, const std::string& title_font_file)
    : renderer_(renderer), scale_(scale) {
    for (int c = 0; c < font_class_count; ++c) {
        FontClassRow row = font_classes[c];
        std::vector<std::string> files;
        // A title font file replaces the whole row, size and weight included.
        if (c == title_font && !title_font_file.empty()) {
            row = {"Carolingia", 29, 400};
            files.push_back(title_font_file);
        }
        fonts_[size_t(c)] =
            std::make_unique<Font>(row.family, -pixel_size(float(row.size), scale), row.weight, false, files);
    }
}

Ui::~Ui() {
    for (auto& [key, entry] : texts_)
        SDL_DestroyTexture(entry.texture);
    for (auto& [key, texture] : shapes_)
        SDL_DestroyTexture(texture);
}

Font& Ui::font(int font_class) {
    return *fonts_[size_t(font_class >= 0 && font_class < font_class_count ? font_class : body_font)];
}

// Builds the key in the shared member key_, so the next call overwrites it. The number goes in as
// raw bytes of fixed length, which cannot run into the text as decimal digits could.
void Ui::set_key(char lead, std::string_view text, int number, bool with_number) {
    key_.clear();
    key_.push_back(lead);
    if (with_number) key_.append(reinterpret_cast<const char*>(&number), sizeof number);
    key_.append(text);
}

// The returned reference and its texture last only until a later miss clears the cache, so use
// them before asking for other texts.
const Ui::TextEntry& Ui::text_texture(std::string_view text, int font_class) {
    if (font_class < 0 || font_class >= font_class_count) font_class = body_font;
    set_key(char('0' + font_class), text);
    if (auto found = texts_.find(key_); found != texts_.end()) return found->second;
    if (texts_.size() > cache_limit) {
        for (auto& [key, entry] : texts_)
            SDL_DestroyTexture(entry.texture);
        texts_.clear();
    }
    // An empty label still has a line's height.
    const TextRun run = font(font_class).render(decode_utf8(text.empty() ? std::string_view(" ") : text));
    const int w = std::max(1, run.width), h = std::max(1, run.height);
    // The pixels are white and the coverage goes into the alpha byte. Colour can then stay out of
    // the key, as one texture serves any colour through the modulation in text().
    std::vector<uint32_t> pixels(size_t(w) * size_t(h), 0x00FFFFFF);
    for (int32_t row = 0; row < run.height; ++row)
        for (int32_t column = 0; column < run.width; ++column)
            pixels[size_t(row) * size_t(w) + size_t(column)] |=
                uint32_t(run.coverage[size_t(row) * size_t(run.width) + size_t(column)]) << 24;
    SDL_Texture* texture =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w, h);
    SDL_UpdateTexture(texture, nullptr, pixels.data(), w * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    ++textures_made_;
    // The rounded sizes are for layout, the exact ones for drawing. A run of 100 pixels at scale
    // 1.5 is 66.67 units, rounded to 67; drawn 67 wide, it would be stretched to 100.5 pixels.
    TextEntry entry{texture, logical_ceiling(run.width, scale_), logical_ceiling(run.height, scale_),
                    float(run.width) / scale_, float(run.height) / scale_};
    return texts_.emplace(key_, entry).first->second;
}

// The class must already be in range, as shortened() and wrapped() ensure before they call this.
int32_t Ui::advance(int font_class, char16_t unit) {
    auto& known = advances_[size_t(font_class)];
    if (auto found = known.find(unit); found != known.end()) return found->second;
    const int32_t width = font(font_class).measure(std::u16string(1, unit)).first;
    known.emplace(unit, width);
    return width;
}

const std::string& Ui::shortened(std::string_view text, int font_class, int max_width, Keep keep) {
    if (font_class < 0 || font_class >= font_class_count) font_class = body_font;
    // The lead holds both font class and kept side, '1' or 'b' for class 1, so the two ways of
    // shortening a text do not share an entry.
    set_key(char((keep == Keep::end ? '0' : 'a') + font_class), text, max_width, true);
    if (auto found = shortened_.find(key_); found != shortened_.end()) return found->second;
    if (shortened_.size() > cache_limit) shortened_.clear();
    std::string key = key_;

    // Trials are measured from the font's advances, each taken once: a run's width is the sum of its
    // rounded advances. Only the text shown gets a texture, when it is drawn.
    std::vector<size_t> starts;
    const std::u16string units = decode_utf8(text, &starts);
    std::vector<int64_t> widths(units.size());
    int64_t whole = 0;
    for (size_t i = 0; i < units.size(); ++i)
        whole += widths[i] = advance(font_class, units[i]);
    auto fits = [&](int64_t pixels) { return int(std::ceil(double(pixels) / scale_)) <= max_width; };

    // Cuts are made between whole characters: a cut inside a character would leave bytes that draw as
    // others. Whatever the room, one character stays beside the dots.
    std::string result(text);
    if (!fits(whole)) {
        const int64_t dots = 3 * int64_t(advance(font_class, u'.'));
        if (keep == Keep::end) {
            // The first trial drops at least 4 bytes.
            std::vector<int64_t> from(units.size() + 1, 0); // pixel width of the units from i to the end
            for (size_t i = units.size(); i-- > 0;)
                from[i] = from[i + 1] + widths[i];
            // fitted() passes on only texts of more than 4 bytes, and a character takes at most 4,
            // so there are at least two units and starts[1] exists.
            size_t i = 1;
            while (i + 1 < units.size() && starts[i] < 4)
                ++i;
            // Tries ever shorter ends. With ABCDEF at 10 pixels a letter, 12 for the dots and room
            // for 45 at scale 1, the first trial is i = 4 and gives "...EF".
            for (; i < units.size(); ++i)
                if (i + 1 == units.size() || fits(dots + from[i])) break;
            result = "..." + std::string(text.substr(starts[i]));
        } else {
            // The longest start that fits beside the dots: units 0 to kept - 1.
            int64_t before = whole - widths.back();
            size_t kept = units.size() - 1;
            // Here "before" is the width of units 0 to kept - 1. The same letters try 50 + 12, 40
            // + 12 and 30 + 12; 42 fits, giving "ABC...".
            while (kept > 1 && !fits(before + dots))
                before -= widths[--kept];
            result = std::string(text.substr(0, starts[kept])) + "...";
        }
    }
    return shortened_.emplace(std::move(key), std::move(result)).first->second;
}

std::string_view Ui::fitted(std::string_view text, int font_class, int max_width, Keep keep) {
    // A limit of 0 or less means no limit. Texts of up to 4 bytes stay whole, as three dots and a
    // character are no shorter.
    if (max_width <= 0 || text.size() <= 4) return text;
    return shortened(text, font_class, max_width, keep);
}

std::string Ui::ellipsis(std::string_view text, int font_class, int max_width, Keep keep) {
    return std::string(fitted(text, font_class, max_width, keep));
}

void Ui::text(std::string_view text, int x, int y, SDL_Color colour, int font_class, int max_width,
              Keep keep) {
    // The view may point into shortened_, a cache that text_texture() leaves alone, so it still
    // holds for the lookup.
    const std::string_view shown = fitted(text, font_class, max_width, keep);
    if (laid_out) laid_out(shown, x, y, font_class);
    const TextEntry& entry = text_texture(shown, font_class);
    // Draws of the same text and font share this texture, so colour and alpha are set each time;
    // the previous draw's would otherwise remain.
    SDL_SetTextureColorMod(entry.texture, colour.r, colour.g, colour.b);
    SDL_SetTextureAlphaMod(entry.texture, colour.a);
    const SDL_FRect target{float(x), float(y), entry.exact_width, entry.exact_height};
    SDL_RenderCopyF(renderer_, entry.texture, nullptr, &target);
}

std::vector<std::string> Ui::wrap(std::string_view text, int max_width, int font_class) {
    return wrapped(text, max_width, font_class);
}

// Fills lines greedily. A run of whitespace counts as one gap, so a newline does not force a
// break, and blank text gives no lines.
const std::vector<std::string>& Ui::wrapped(std::string_view text, int max_width, int font_class) {
    if (font_class < 0 || font_class >= font_class_count) font_class = body_font;
    set_key(char('0' + font_class), text, max_width, true);
    if (auto found = wrapped_.find(key_); found != wrapped_.end()) return found->second;
    if (wrapped_.size() > cache_limit) wrapped_.clear();
    std::string key = key_;

    // The candidates are measured as their texts would be drawn, without making their textures.
    auto width = [&](const std::string& candidate) {
        int64_t pixels = 0;
        for (char16_t unit : decode_utf8(candidate))
            pixels += advance(font_class, unit);
        return int(std::ceil(double(pixels) / scale_));
    };
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && space(text[i]))
            ++i;
        size_t end = i;
        while (end < text.size() && !space(text[end]))
            ++end;
        if (end == i) break;
        const std::string_view word = text.substr(i, end - i);
        std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
        // A single word wider than max_width still gets a line to itself; breaking before it on an
        // empty line would only add a blank one.
        if (!line.empty() && width(candidate) > max_width) {
            lines.push_back(std::move(line));
            line = std::string(word);
        } else {
            line = std::move(candidate);
        }
        i = end;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return wrapped_.emplace(std::move(key), std::move(lines)).first->second;
}

int Ui::paragraph(std::string_view text, int x, int y, int max_width, SDL_Color colour, int font_class,
                  int line_height) {
    // The reference points into wrapped_, so a laid_out callback must not wrap new texts while the
    // loop runs: a miss could clear the cache.
    const std::vector<std::string>& lines = wrapped(text, max_width, font_class);
    for (size_t i = 0; i < lines.size(); ++i)
        this->text(lines[i], x, y + int(i) * line_height, colour, font_class);
    return line_height * int(lines.size());
}

SDL_Texture* Ui::find_shape(std::string_view key) const {
    auto found = shapes_.find(key);
    return found != shapes_.end() ? found->second : nullptr;
}

// Call it only for a key that find_shape() does not know: emplace keeps an existing entry, and the
// new texture would then have no owner.
SDL_Texture* Ui::make_shape(std::string_view key, int width, int height, const Generator& generator) {
    const int pw = pixel_size(float(width), scale_), ph = pixel_size(float(height), scale_);
    // Units per texture pixel, which lets a generator soften an edge over one pixel. A width of
    // 100 at scale 1.5 gives 150 pixels and u = 0.667.
    const float u = float(width) / float(pw);
    std::vector<uint32_t> pixels(size_t(pw) * size_t(ph));
    auto byte = [](float channel) { return uint32_t(std::lround(std::clamp(channel, 0.0f, 1.0f) * 255.0f)); };
    for (int i = 0; i < ph; ++i)
        for (int j = 0; j < pw; ++j) {
            const Rgba c = generator(u * (float(j) + 0.5f), u * (float(i) + 0.5f), u);
            pixels[size_t(i) * size_t(pw) + size_t(j)] =
                byte(c.a) << 24 | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
        }
    SDL_Texture* texture =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, pw, ph);
    SDL_UpdateTexture(texture, nullptr, pixels.data(), pw * 4);
    SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
    ++textures_made_;
    shapes_.emplace(key, texture);
    return texture;
}

// Takes ownership of the texture and destroys the one it replaces, so pointers to the old one must
// not be kept. Adopting the same texture again under its key changes nothing.
void Ui::adopt_shape(const std::string& key, SDL_Texture* texture) {
    auto [at, inserted] = shapes_.emplace(key, texture);
    if (!inserted && at->second != texture) {
        SDL_DestroyTexture(at->second);
        at->second = texture;
    }
}

void Ui::copy_shape(SDL_Texture* texture, const SDL_Rect& rect, uint8_t alpha) {
    SDL_SetTextureAlphaMod(texture, alpha);
    SDL_RenderCopy(renderer_, texture, nullptr, &rect);
}

void Ui::backdrop() {
    SDL_Texture* texture =
        shape_texture("backdrop", 800, 600, [](float x, float y, float) { return backdrop_pixel(x, y); });
    copy_shape(texture, {0, 0, 800, 600}, 255);
}

void Ui::divider(int x, int y, int width, SDL_Color colour, bool ornament) {
    char key[48];
    // The key has to name each value the generator uses, or one divider would be drawn with
    // another's picture. The position only matters to the copy.
    std::snprintf(key, sizeof key, "divider %d %d %08x", width, ornament ? 1 : 0, packed(colour));
    const double w = width;
    SDL_Texture* texture = shape_texture(key, width, 11, [=](float px, float py, float u) {
        const double s = px / w;
        const double fade = s < 0 ? 0.0 : std::sin(std::min(s, 1.0) * 3.14159);
        const double dy = std::fabs(py - 5.5);
        // At u = 1 the row centred on 5.5 gets 0.5 + 0.5 = 1 and its neighbours 0, a line one unit
        // thick that fades towards both ends.
        const double line = std::clamp(0.5 - (dy - 0.5) / u, 0.0, 1.0) * fade;
        double alpha = line;
        // The ornament is a diamond where |dx| + |dy| is at most 4. Taking the larger alpha keeps
        // the overlap with the line from adding up.
        if (ornament)
            alpha = std::max(line, std::clamp(0.5 - (dy + std::fabs(px - w / 2) - 4) / u, 0.0, 1.0));
        return Rgba{colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, float(alpha * colour.a / 255.0)};
    });
    // The line runs at 5.5 of 11 units, so starting at y - 5 centres it in row y.
    copy_shape(texture, {x, y - 5, width, 11}, 255);
}

void Ui::panel(SDL_Rect rect, int radius, SDL_Color top, SDL_Color bottom, SDL_Color border,
               float border_width) {
    char key[96];
    std::snprintf(key, sizeof key, "panel %d %d %d %08x %08x %08x %.2f", rect.w, rect.h, radius, packed(top),
                  packed(bottom), packed(border), double(border_width));
    const double W = rect.w, H = rect.h, R = radius, B = border_width;
    SDL_Texture* texture = shape_texture(key, rect.w, rect.h, [=](float x, float y, float u) {
        // These lead to d, the signed distance to the rounded outline, negative inside. For 100 by
        // 40 with radius 8, the centre has qx = -42 and qy = -12, so d = -12 - 8 = -20, the
        // distance to the top edge.
        const double qx = std::fabs(x - W / 2) - (W / 2 - R), qy = std::fabs(y - H / 2) - (H / 2 - R);
        const double d =
            std::min(std::max(qx, qy), 0.0) + std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) - R;
        const double outer = std::clamp(0.5 - d / u, 0.0, 1.0);
        // Adding B moves the outline inwards, so outer - inner is the border's share of the pixel;
        // with no border that share is 0.
        const double inner = B > 0 ? std::clamp(0.5 - (d + B) / u, 0.0, 1.0) : outer;
        const double v = std::clamp(y / H, 0.0, 1.0);
        auto mix = [v](uint8_t a, uint8_t b) { return double(modulo256(std::lround(a + (b - a) * v))); };
        const double fr = mix(top.r, bottom.r), fg = mix(top.g, bottom.g), fb = mix(top.b, bottom.b),
                     fa = mix(top.a, bottom.a);
        const double tb = (outer - inner) * border.a / 255.0, tf = inner * fa / 255.0;
        // Outside the outline both weights are 0, and the division below would be 0 / 0.
        if (tb + tf <= 0) return Rgba{0, 0, 0, 0};
        // Blending multiplies by alpha again, so the colour must be the weighted mean of fill and
        // border. Fill 200 and border 100 at weight 0.5 each give 150 / 255.
        const double total = (tb + tf) * 255.0;
        return Rgba{float((fr * tf + border.r * tb) / total), float((fg * tf + border.g * tb) / total),
                    float((fb * tf + border.b * tb) / total), float(std::min(tb + tf, 1.0))};
    });
    copy_shape(texture, rect, 255);
}

} // namespace dravel::launcher
