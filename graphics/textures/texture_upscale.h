// Enlarging a texture by 2, 3 or 4: a separable Lanczos filter of radius 3 in 22-bit fixed point, with
// colours of opaque texels bled into the transparent ones around them first, so that cut-out shapes
// keep clean edges, and the alpha of wholly transparent regions forced back to 0 afterwards. Pure
// functions, safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace dravel {

// One axis's resampling table: `taps` weights per output position (2^22 = 1.0), of which the first
// `count` apply to the source positions from `first` on.
struct Coefficients {
    struct Span {
        uint32_t first = 0;
        uint32_t count = 0;
    };
    int32_t taps = 0;
    std::vector<Span> spans;
    std::vector<int32_t> weights;
};

inline constexpr int32_t upscale_fraction_bits = 22;
inline constexpr int32_t upscale_padding = 4;

Coefficients coefficients(int32_t in, int32_t out);
// The first `channels` (3 or 4) channels of an RGBA8 image enlarged by s, `channels` bytes per texel.
std::vector<uint8_t> resample(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, int32_t channels,
                              int32_t s);
// The RGBA8 image enlarged by s (2, 3 or 4); std::invalid_argument "texture_upscale: bad size or
// scale" for anything else.
std::vector<uint8_t> texture_upscale(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t s);

} // namespace dravel
