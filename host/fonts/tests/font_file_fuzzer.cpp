// Whole font files as the game may register them: the count of faces, the scan's reading of each
// face, matching a face by the family the scan found, its metrics, and measuring and rendering a few
// glyphs.
#include "host/fonts/font.h"
#include "host/fonts/tests/fuzz_font_file.h"
#include "runtime/errors.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

FT_Library library() {
    static FT_Library shared = [] {
        FT_Library made = nullptr;
        if (FT_Init_FreeType(&made) != 0) std::abort();
        return made;
    }();
    return shared;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* file = std::fopen(dravel::font_fuzz::font_path().c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    volatile int32_t faces = dravel::FontResource(dravel::font_fuzz::font_path()).count();
    (void)faces;
    const std::vector<dravel::FontEntry> entries =
        dravel::scan_font_file(library(), dravel::font_fuzz::font_path());
    // A face of another family would be the system's, which is not under test.
    for (size_t i = 0; i < entries.size() && i < 2; ++i) {
        try {
            for (int32_t height : {-16, 24}) {
                dravel::Font font(entries[i].family, height, entries[i].weight, entries[i].italic,
                                  {dravel::font_fuzz::font_path()});
                volatile int32_t ascent = font.metrics().ascent;
                volatile int32_t width = font.measure(u"Ag \u00e9").first;
                volatile size_t ink = font.render(u"Ag").coverage.size();
                volatile size_t pairs = font.kerning_pairs().size();
                (void)ascent, (void)width, (void)ink, (void)pairs;
            }
        } catch (const dravel::GuestFault&) {
        }
    }
    return 0;
}
