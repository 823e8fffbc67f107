// The texture archive reader over arbitrary bytes, with every entry decoded and unpacked.
#include "graphics/pak/texture_pak.h"

#include <cstddef>
#include <cstdint>

// Whole archives come in as raw bytes, and damaged entries are expected.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dravel::TexturePakStats stats;
    std::string error;
    uint64_t pixels = 0;
    dravel::texture_pak_parse(data, size, "fuzz.pak",
                              [&](uint32_t, const char*, const dravel::PixelImage& image, uint32_t) {
                                  // Unpacking stops at 2^20 pixels, so that one entry declaring a
                                  // huge picture cannot use up the run's time and memory.
                                  if (uint64_t(image.width) * image.height <= (1u << 20))
                                      pixels += dravel::unpack(image).size();
                              },
                              stats, &error, false, {});
    // The volatile store keeps the unpacking from being optimised away.
    volatile uint64_t sink = pixels;
    (void)sink;
    return 0;
}
