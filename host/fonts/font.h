// Fonts for the game's GDI text and the launcher: a logical font (a Windows family name, a pixel height
// in GDI's convention, a weight, italic) matched to a font file of the system or one the game
// registered, measured and rendered through FreeType into 8-bit coverage runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct FT_LibraryRec_* FT_Library;

namespace dravel {

struct FontMetrics {
    int32_t height = 0;
    int32_t ascent = 0;
    int32_t descent = 0;
    int32_t internal_leading = 0;
    int32_t average_width = 0;
    int32_t maximum_advance = 0;
    uint32_t weight = 0;
    bool italic = false;
    bool fixed_pitch = false;
    uint8_t first_character = 0x20;
    uint8_t last_character = 0xFF;
    uint8_t default_character = 0;
    uint8_t break_character = 0;
};

// width x height coverage bytes, rows from the top; 0 no ink, 255 full.
struct TextRun {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> coverage;
};

struct CachedGlyph;

// One inked glyph of a line where `render` places it: `rows` rows of `width` coverage bytes, `pitch` bytes
// apart, whose top-left corner is at (x, y) of the run's box; already cut to the box.
struct PlacedGlyph {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t rows = 0;
    int32_t pitch = 0;
    const uint8_t* coverage = nullptr;
};

// A line laid out as `render` draws it, without composing its coverage: the run's size and the inked
// glyphs in the text's order. The glyphs' bytes stay valid while the layout holds them (until it is laid
// out again or destroyed). `overlapping` when a glyph's box starts left of the right edge of an earlier
// one, so that two glyphs may share a pixel (render keeps the larger coverage there).
struct TextLayout {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<PlacedGlyph> glyphs;
    bool overlapping = false;
    std::vector<std::shared_ptr<const CachedGlyph>> held;
};

struct KerningPair {
    uint16_t first = 0;
    uint16_t second = 0;
    int32_t amount = 0; // pixels; negative pulls the second character closer
};

// One face of the font index.
struct FontEntry {
    std::string family; // lower case
    std::string path;
    uint32_t face = 0;
    uint32_t weight = 400;
    bool italic = false;
};

// Answers AddFontResourceA: the number of faces in a font file, 0 when it cannot be opened.
class FontResource {
  public:
    explicit FontResource(const std::string& path);
    ~FontResource();
    FontResource(const FontResource&) = delete;
    FontResource& operator=(const FontResource&) = delete;
    int32_t count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Font {
  public:
    // Height > 0: the cell height (ascender minus descender); < 0: the em size. Weight 0..1000 (0 is
    // 400). Private files (registered by the game) are searched before the system's fonts.
    Font(const std::string& family, int32_t height, uint32_t weight, bool italic,
         const std::vector<std::string>& private_files);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    FontMetrics metrics() const;
    std::pair<int32_t, int32_t> measure(const std::u16string& text) const;
    TextRun render(const std::u16string& text) const;
    // The layout of `render(text)`, into `line` (its buffers are reused).
    void layout(const std::u16string& text, TextLayout& line) const;
    // The run a laid-out line renders to: render(text) is compose of its layout.
    static TextRun compose(const TextLayout& line);
    std::vector<KerningPair> kerning_pairs() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Builds the system font index on a background thread, so that the first font rarely waits; the thread
// is stopped and joined before the index goes away at exit.
void scan_system_fonts_soon();
std::vector<std::string> system_font_directories();
// The index, built with the given library on the first call; other callers wait until it is built.
const std::vector<FontEntry>& system_fonts(FT_Library library);
std::pair<std::string, uint32_t> match_font(FT_Library library, const std::string& family, uint32_t weight,
                                            bool italic, const std::vector<std::string>& private_files);
// The faces of one font file, as the index holds them.
std::vector<FontEntry> scan_font_file(FT_Library library, const std::string& path);

} // namespace dravel
