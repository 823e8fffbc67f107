// Rendering glyph runs of a 16-pixel face, in characters per second, beside a plain FreeType loop that
// loads and renders the same glyphs and copies nothing.
#include "host/fonts/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* face_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::u16string line = u"The quick brown fox jumps over the lazy dog, 0123456789 times.";

void BM_font_render(benchmark::State& state) {
    setenv("DRAVEL_FONT_DIRS", "/usr/share/fonts/truetype/dejavu", 1);
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr); // the FONT line
    dravel::Font font("DejaVu Sans", -16, 400, false, {});
    (void)quiet;
    for (auto _ : state) {
        dravel::TextRun run = font.render(line);
        benchmark::DoNotOptimize(run.coverage.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
}

void BM_freetype_loop(benchmark::State& state) {
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Face(library, face_path, 0, &face);
    FT_Set_Pixel_Sizes(face, 0, 16);
    for (auto _ : state) {
        for (char16_t c : line) {
            FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_DEFAULT);
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
            benchmark::DoNotOptimize(face->glyph->bitmap.buffer);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(line.size()));
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

} // namespace

BENCHMARK(BM_freetype_loop);
BENCHMARK(BM_font_render);
BENCHMARK_MAIN();
