// The kerning table reader over arbitrary 'kern' tables, in a font that is otherwise well formed.
#include "fixtures/font_writer.h"
#include "host/fonts/font.h"
#include "host/fonts/tests/fuzz_font_file.h"
#include "runtime/errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Glyphs 1 to 3, which the table's pairs may name.
    dravel::font_writer::FontSpec spec;
    spec.family = "Kern Fuzz";
    spec.glyphs = {{u'A', 0, 0, 1024, 1024, 1280}, {u'B', -256, 256, 0, 512, 768}, {u' ', 0, 0, 0, 0, 512}};
    spec.kern_raw.assign(data, data + size);
    if (spec.kern_raw.empty()) spec.kern_table = false;
    dravel::font_writer::write_file(dravel::font_fuzz::font_path(), spec);
    try {
        dravel::Font font("Kern Fuzz", -16, 400, false, {dravel::font_fuzz::font_path()});
        volatile size_t pairs = font.kerning_pairs().size();
        (void)pairs;
    } catch (const dravel::GuestFault&) {
    }
    return 0;
}
