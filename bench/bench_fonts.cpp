// Rendering a 2 000-character line of mixed game text with a 16-pixel face, in characters per second:
// from the warm glyph cache and from an empty one, beside a bare FreeType loop that loads and renders the
// same glyphs and copies nothing, and beside a composition of the same glyphs' bitmaps rendered before.
#include "host/fonts/font.h"
#include "host/fonts/glyph_cache.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char* face_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Quest text, numbers and punctuation, some accented letters: 2 000 characters.
std::u16string game_line() {
    const std::u16string words[] = {u"The ",    u"amber ",        u"gate ",      u"of ",
                                    u"Dravel ", u"opens: ",       u"+12 ",       u"strength, ",
                                    u"3/4 ",    u"mana. ",        u"\u00C9lan ", u"f\u00FCr ",
                                    u"(x2) ",   u"Gold: 1,250; ", u"\u00E7a ",   u"va! "};
    std::u16string line;
    for (size_t i = 0; line.size() < 2000; i = (i * 7 + 3) % 16)
        line += words[i];
    line.resize(2000);
    return line;
}
const std::u16string line = game_line();

dravel::Font& font() {
    static dravel::Font* f = [] {
        setenv("DRAVEL_FONT_DIRS", "/usr/share/fonts/truetype/dejavu", 1);
        std::FILE* quiet = std::freopen("/dev/null", "w", stderr); // the FONT line
        (void)quiet;
        return new dravel::Font("DejaVu Sans", -16, 400, false, {});
    }();
    return *f;
}

void BM_font_render_warm(benchmark::State& state) {
    font().render(line);
    for (auto _ : state) {
        dravel::TextRun run = font().render(line);
        benchmark::DoNotOptimize(run.coverage.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void BM_font_render_cold(benchmark::State& state) {
    for (auto _ : state) {
        dravel::glyph_cache().clear();
        dravel::TextRun run = font().render(line);
        benchmark::DoNotOptimize(run.coverage.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void BM_font_measure_warm(benchmark::State& state) {
    font().measure(line);
    for (auto _ : state)
        benchmark::DoNotOptimize(font().measure(line));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

struct Face {
    FT_Library library;
    FT_Face face;
    Face() {
        FT_Init_FreeType(&library);
        FT_New_Face(library, face_path, 0, &face);
        FT_Set_Pixel_Sizes(face, 0, 16);
    }
    ~Face() {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
};

// What every render did before the cache: load and rasterise each glyph.
void BM_freetype_loop(benchmark::State& state) {
    Face f;
    for (auto _ : state) {
        for (char16_t c : line) {
            FT_Load_Glyph(f.face, FT_Get_Char_Index(f.face, c), FT_LOAD_DEFAULT);
            FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL);
            benchmark::DoNotOptimize(f.face->glyph->bitmap.buffer);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

// The least a render can do: the line's bitmaps, rendered beforehand and indexed by character, composed
// into a run of the same size with the larger coverage kept.
void BM_compose_prerendered(benchmark::State& state) {
    Face f;
    struct Bitmap {
        int advance, left, top, width, rows;
        std::vector<uint8_t> pixels;
    };
    std::vector<Bitmap> bitmaps(0x10000);
    std::vector<bool> done(0x10000);
    for (char16_t c : line) {
        if (done[c]) continue;
        done[c] = true;
        FT_Load_Glyph(f.face, FT_Get_Char_Index(f.face, c), FT_LOAD_DEFAULT);
        FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL);
        const FT_Bitmap& b = f.face->glyph->bitmap;
        Bitmap& m = bitmaps[c];
        m = {int((f.face->glyph->advance.x + 32) >> 6),
             f.face->glyph->bitmap_left,
             f.face->glyph->bitmap_top,
             int(b.width),
             int(b.rows),
             {}};
        for (unsigned r = 0; r < b.rows; ++r)
            m.pixels.insert(m.pixels.end(), b.buffer + r * unsigned(b.pitch),
                            b.buffer + r * unsigned(b.pitch) + b.width);
    }
    const int ascent = int((f.face->size->metrics.ascender + 63) >> 6);
    const int height = ascent - int(f.face->size->metrics.descender >> 6);
    int width = 0;
    for (char16_t c : line)
        width += bitmaps[c].advance;
    for (auto _ : state) {
        std::vector<uint8_t> run(size_t(width) * size_t(height), 0);
        int pen = 0;
        for (char16_t c : line) {
            const Bitmap& m = bitmaps[c];
            for (int r = 0; r < m.rows; ++r) {
                const int y = ascent + r - m.top;
                if (y < 0 || y >= height) continue;
                for (int col = 0; col < m.width; ++col) {
                    const int x = pen + m.left + col;
                    if (x >= 0 && x < width)
                        run[size_t(y * width + x)] =
                            std::max(run[size_t(y * width + x)], m.pixels[size_t(r * m.width + col)]);
                }
            }
            pen += m.advance;
        }
        benchmark::DoNotOptimize(run.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

} // namespace

BENCHMARK(BM_freetype_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_font_render_cold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_compose_prerendered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_font_render_warm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_font_measure_warm)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
