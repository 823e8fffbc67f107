// The texture archive writer over an existing archive of arbitrary bytes, as a damaged texture03.pak
// would reach it: either a message, or an archive that reads back with the added picture in it, once,
// with its texels, and every entry it kept.
#include "graphics/pak/texture_pak.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <strings.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> old(data, data + size);
    const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0,  255, 0,
                                       1,   2, 3, 4,   5, 6,   7, 8,   9, 10, 11,  12};
    std::vector<uint8_t> out;
    std::string error;
    if (!dravel::texture_pak_add(old, "DN_FUZZ.TGA", 3, 2, rgba, out, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    dravel::TexturePakStats stats;
    uint32_t added = 0;
    const bool read =
        dravel::texture_pak_parse(out.data(), out.size(), "fuzz.pak",
                                  [&](uint32_t, const char* name, const dravel::PixelImage& image, uint32_t) {
                                      if (::strcasecmp(name, "DN_FUZZ.TGA") != 0) return;
                                      ++added;
                                      if (image.width != 3 || image.height != 2) std::abort();
                                      const std::vector<uint8_t> texels = dravel::unpack(image);
                                      if (texels != rgba) std::abort();
                                  },
                                  stats, &error, false, {});
    if (!read || added != 1 || stats.skipped != 0) std::abort();
    return 0;
}
