/*
 * Checks `texture_upscale` from the outside, feeding it small generated pictures and comparing the
 * bytes it returns. Opaque pictures are held against a slow double-precision filter written here,
 * while translucent and fully clear ones are held against the lower-level `resample`. The cut-out
 * tests check rules about alpha and bled colour instead of exact values, and one test looks
 * straight at the `coefficients` table. Random data comes from fixed seeds, so a failing case
 * repeats on the next run.
 */
#include "graphics/textures/texture_upscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace dravel {
namespace {

// The same seed gives the same picture for the same size and `opaque` flag. Opaque alpha bytes
// draw nothing from the generator, so the colours of an opaque and a non-opaque picture with one
// seed drift apart after the first texel.
std::vector<uint8_t> random_image(uint32_t w, uint32_t h, uint32_t seed, bool opaque) {
    std::mt19937 random(seed);
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = (opaque && i % 4 == 3) ? 255 : uint8_t(random());
    return rgba;
}

// Lanczos-3 over the image padded by four replicated texels, in double precision without the
// upscaler's fixed point; the pass across is kept at 8 bits, as the upscaler keeps it.
std::vector<double> reference_axis(const std::vector<double>& line, int32_t s) {
    const int32_t in = int32_t(line.size());
    const int32_t out = in * s;
    std::vector<double> result(static_cast<size_t>(out));
    auto sinc = [](double z) { return z == 0 ? 1.0 : std::sin(M_PI * z) / (M_PI * z); };
    for (int32_t i = 0; i < out; ++i) {
        // Texel p has its centre at p + 0.5, so output positions are mapped by their centres too.
        // At s = 2, outputs 0 and 1 fall at 0.25 and 0.75, evenly on both sides of texel 0's
        // centre.
        const double centre = (i + 0.5) / s;
        double sum = 0, weight = 0;
        for (int32_t p = 0; p < in; ++p) {
            const double x = p + 0.5 - centre;
            // The window is half open, so away from the ends exactly six texels fall in it, even
            // when one lies right on its edge.
            if (x < -3 || x >= 3) continue;
            const double l = sinc(x) * sinc(x / 3);
            sum += l * line[size_t(p)];
            weight += l;
        }
        // Dividing by the weights actually used keeps a flat line flat, also where the window is
        // cut off at an end of the line.
        result[size_t(i)] = sum / weight;
    }
    return result;
}

std::vector<uint8_t> reference_upscale(const std::vector<uint8_t>& rgba, int32_t w, int32_t h, int32_t s) {
    // Four texels on each side are more than the filter's reach of three, so no output that is
    // kept sees the cut-off end of a padded line.
    const int32_t pw = w + 8, ph = h + 8;
    // Only the three colours are computed below and alpha stays at this 255, so the reference
    // holds for opaque pictures alone.
    std::vector<uint8_t> out(size_t(s * w) * size_t(s * h) * 4, 255);
    for (int32_t c = 0; c < 3; ++c) {
        std::vector<std::vector<double>> rows;
        for (int32_t j = 0; j < ph; ++j) {
            std::vector<double> line(static_cast<size_t>(pw));
            // Clamping the index replicates the border: for w = 2 the ten padded texels read
            // columns 0,0,0,0,0,1,1,1,1,1.
            for (int32_t i = 0; i < pw; ++i)
                line[size_t(i)] = rgba[(size_t(std::clamp(j - 4, 0, h - 1)) * size_t(w) +
                                        size_t(std::clamp(i - 4, 0, w - 1))) *
                                           4 +
                                       size_t(c)];
            std::vector<double> across = reference_axis(line, s);
            for (double& v : across)
                v = double(std::clamp(std::lround(v), 0l, 255l));
            rows.push_back(across);
        }
        for (int32_t x = 0; x < s * w; ++x) {
            std::vector<double> column(static_cast<size_t>(ph));
            // The padding rows stay in the column because the pass down needs them. Across, the
            // first 4 * s outputs belong to the left padding and are skipped; the same offset is
            // applied to y when the result is stored.
            for (int32_t j = 0; j < ph; ++j)
                column[size_t(j)] = rows[size_t(j)][size_t(x + 4 * s)];
            const std::vector<double> down = reference_axis(column, s);
            for (int32_t y = 0; y < s * h; ++y)
                out[(size_t(y) * size_t(s * w) + size_t(x)) * 4 + size_t(c)] =
                    uint8_t(std::clamp(std::lround(down[size_t(y + 4 * s)]), 0l, 255l));
        }
    }
    return out;
}

TEST(TextureUpscale, OpaqueImagesAgreeWithTheFilter) {
    struct Size {
        uint32_t w, h;
    } sizes[] = {{1, 1}, {2, 3}, {7, 5}, {16, 16}, {33, 8}};
    for (const Size& size : sizes)
        for (uint32_t s : {2u, 3u, 4u}) {
            // Smooth pictures and noise both.
            for (bool noise : {false, true}) {
                // The smooth case starts from this buffer as well: its colours are overwritten and
                // its alpha of 255 is kept.
                std::vector<uint8_t> rgba = random_image(size.w, size.h, size.w * 31 + s, true);
                if (!noise)
                    for (uint32_t y = 0; y < size.h; ++y)
                        for (uint32_t x = 0; x < size.w; ++x)
                            for (uint32_t c = 0; c < 3; ++c)
                                rgba[(y * size.w + x) * 4 + c] = uint8_t(40 + 9 * x + 5 * y + 30 * c);
                const std::vector<uint8_t> got = texture_upscale(rgba, size.w, size.h, s);
                const std::vector<uint8_t> want =
                    reference_upscale(rgba, int32_t(size.w), int32_t(size.h), int32_t(s));
                // Has to stop the test on a mismatch, since the loop below indexes both buffers by
                // the size of one.
                ASSERT_EQ(got.size(), want.size());
                int worst = 0;
                for (size_t i = 0; i < got.size(); ++i)
                    worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
                // Two levels leave room for fixed-point rounding, which can differ from the
                // reference in the pass across and again in the pass down.
                EXPECT_LE(worst, 2) << size.w << "x" << size.h << " s=" << s << " noise=" << noise;
            }
        }
}

// With one texel, every sample the filter takes is the same colour, so the output has to match
// exactly, without the tolerance used above.
TEST(TextureUpscale, OneTexelAndFlatColours) {
    const std::vector<uint8_t> one = {10, 200, 77, 255};
    const std::vector<uint8_t> got = texture_upscale(one, 1, 1, 2);
    ASSERT_EQ(got.size(), 16u);
    for (size_t i = 0; i < 16; i += 4)
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(i), got.begin() + long(i) + 4), one);
}

TEST(TextureUpscale, CoefficientsOfOnePosition) {
    for (int32_t in : {9, 24, 72})
        for (int32_t s : {2, 3, 4}) {
            const Coefficients table = coefficients(in, in * s);
            EXPECT_EQ(table.taps, 7);
            for (size_t i = 0; i < table.spans.size(); ++i) {
                // A span names the first input texel of an output position and how many follow it.
                // It has to stay inside the line, because this table has no padding of its own.
                const Coefficients::Span span = table.spans[i];
                EXPECT_LE(span.count, 7u);
                EXPECT_LE(span.first + span.count, uint32_t(in));
                int64_t sum = 0;
                // Weights lie in rows of `taps` entries, so position 2 starts at index 14. Slots
                // beyond the span's count must be zero.
                for (uint32_t n = 0; n < uint32_t(table.taps); ++n) {
                    const int32_t weight = table.weights[i * size_t(table.taps) + n];
                    if (n >= span.count) {
                        EXPECT_EQ(weight, 0);
                    }
                    sum += weight;
                }
                // 1 << 22 is the fixed-point value of one. Each weight in use may add one unit of
                // rounding error, so a span of six may miss the total by six.
                EXPECT_LE(std::llabs(sum - (1 << 22)), int64_t(span.count)) << in << " " << s << " " << i;
            }
        }
}

TEST(TextureUpscale, AllTransparent) {
    const uint32_t w = 6, h = 5, s = 3;
    std::vector<uint8_t> rgba = random_image(w, h, 4, false);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 0;
    const std::vector<uint8_t> got = texture_upscale(rgba, w, h, s);
    // Takes three channels out of four-byte texels and returns them packed, hence the index o * 3
    // here against o * 4 in the upscaled picture.
    const std::vector<uint8_t> rgb = resample(rgba, int32_t(w), int32_t(h), 3, int32_t(s));
    for (uint32_t y = 0; y < s * h; ++y)
        for (uint32_t x = 0; x < s * w; ++x) {
            const size_t o = size_t(y) * s * w + x;
            ASSERT_EQ(got[o * 4 + 3], 0);
            for (uint32_t c = 0; c < 3; ++c) {
                // With no opaque colour to bleed, each channel is the filtered value held within
                // the range of the 3x3 source texels around it. At s = 3, x = 4 lies over texel 1
                // and looks at columns 0 to 2. At the border the clamp repeats an edge texel,
                // which leaves the range unchanged.
                uint8_t lo = 255, hi = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int sx = std::clamp(int(x / s) + dx, 0, int(w) - 1);
                        const int sy = std::clamp(int(y / s) + dy, 0, int(h) - 1);
                        lo = std::min(lo, rgba[(size_t(sy) * w + size_t(sx)) * 4 + c]);
                        hi = std::max(hi, rgba[(size_t(sy) * w + size_t(sx)) * 4 + c]);
                    }
                EXPECT_EQ(got[o * 4 + c], std::clamp(rgb[o * 3 + c], lo, hi)) << x << "," << y << " " << c;
            }
        }
}

// Alpha above 0 everywhere, not all 255: no bleeding, and never alpha 0 in the output.
TEST(TextureUpscale, TranslucentNeverVanishes) {
    std::vector<uint8_t> rgba = random_image(9, 7, 8, false);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = uint8_t(1 + rgba[i] % 3); // tiny alphas: the filter's ringing would reach 0
    const std::vector<uint8_t> got = texture_upscale(rgba, 9, 7, 2);
    for (size_t i = 3; i < got.size(); i += 4)
        ASSERT_NE(got[i], 0) << i;
    // The colours are the plain four-channel resample.
    const std::vector<uint8_t> plain = resample(rgba, 9, 7, 4, 2);
    // Alpha is left out of the comparison because the upscaler may have to lift it off zero where
    // the plain resample does not.
    for (size_t i = 0; i < got.size(); ++i)
        if (i % 4 != 3) {
            ASSERT_EQ(got[i], plain[i]) << i;
        }
}

// One opaque texel in a transparent field of black: its colour is bled around it first, so the
// texels over it keep their colour instead of being darkened by the black around them.
TEST(TextureUpscale, BledColourAroundACutOut) {
    const uint32_t w = 16, h = 16;
    std::vector<uint8_t> rgba(w * h * 4, 0);
    // Texel (8, 8) covers output columns and rows 16 and 17 at scale 2, the four pixels looked at
    // below.
    const size_t centre = (8 * w + 8) * 4;
    rgba[centre] = 200;
    rgba[centre + 1] = 100;
    rgba[centre + 2] = 50;
    rgba[centre + 3] = 255;
    const std::vector<uint8_t> got = texture_upscale(rgba, w, h, 2);
    for (uint32_t y = 16; y < 18; ++y)
        for (uint32_t x = 16; x < 18; ++x) {
            const size_t o = (size_t(y) * 32 + x) * 4;
            EXPECT_NEAR(got[o], 200, 2);
            EXPECT_NEAR(got[o + 1], 100, 2);
            EXPECT_NEAR(got[o + 2], 50, 2);
            EXPECT_NE(got[o + 3], 0);
        }
    // Far from it everything is clear, with the black of the source around it.
    EXPECT_EQ(got[3], 0);
    EXPECT_EQ(got[0], 0);
}

// Over random cut-out shapes: alpha is never 0 over a covered source texel, and always 0 where the
// texel and its four neighbours lie over transparent ones.
TEST(TextureUpscale, AlphaRulesOverCutOuts) {
    std::mt19937 random(11);
    for (int round = 0; round < 40; ++round) {
        // Sides run from 3 to 22 and scales from 2 to 4. The draws happen in this order, so adding
        // one changes every later shape.
        const uint32_t w = 3 + random() % 20, h = 3 + random() % 20, s = 2 + random() % 3;
        std::vector<uint8_t> rgba = random_image(w, h, uint32_t(round), false);
        // Blobs: a few discs of opaque texels.
        for (size_t i = 3; i < rgba.size(); i += 4)
            rgba[i] = 0;
        // A disc's centre is always inside the picture, so even radius 0 covers one texel. Covered
        // alphas run from 128 to 255, and overlapping discs draw them anew.
        for (int disc = 0; disc < 3; ++disc) {
            const int cx = int(random() % w), cy = int(random() % h), r = int(random() % 4);
            for (int y = 0; y < int(h); ++y)
                for (int x = 0; x < int(w); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                        rgba[(size_t(y) * w + size_t(x)) * 4 + 3] = uint8_t(128 + random() % 128);
        }
        const std::vector<uint8_t> got = texture_upscale(rgba, w, h, s);
        const uint32_t ow = s * w, oh = s * h;
        auto source = [&](uint32_t x, uint32_t y) { return rgba[((y / s) * w + x / s) * 4 + 3]; };
        for (uint32_t y = 0; y < oh; ++y)
            for (uint32_t x = 0; x < ow; ++x) {
                const uint8_t alpha = got[(size_t(y) * ow + x) * 4 + 3];
                if (source(x, y) != 0) {
                    ASSERT_NE(alpha, 0) << round << " at " << x << "," << y;
                    continue;
                }
                // Neighbours are output pixels, not source texels. At s = 3, x = 4 has both side
                // neighbours over its own texel 1, while x = 5 touches texel 2. Beyond the picture
                // counts as transparent.
                const bool clear =
                    (y == 0 || source(x, y - 1) == 0) && (y + 1 == oh || source(x, y + 1) == 0) &&
                    (x == 0 || source(x - 1, y) == 0) && (x + 1 == ow || source(x + 1, y) == 0);
                // A transparent pixel next to a covered one may have any alpha, so the filter is
                // free to soften the edge there.
                if (clear) {
                    ASSERT_EQ(alpha, 0) << round << " at " << x << "," << y;
                }
            }
    }
}

TEST(TextureUpscale, BadSizesAndScalesThrow) {
    const std::vector<uint8_t> four(4 * 4 * 4, 9);
    // In the last case 65536 * 16384 * 4 is exactly 2^32, which is 0 in 32 bits and would match
    // the empty buffer. The check has to count in a wider type to refuse it.
    struct Case {
        const char* label;
        std::vector<uint8_t> rgba;
        uint32_t w, h, s;
    } cases[] = {
        {"scale 1", four, 4, 4, 1},
        {"scale 5", four, 4, 4, 5},
        {"width 0", {}, 0, 4, 2},
        {"height 0", {}, 4, 0, 2},
        {"a byte short", std::vector<uint8_t>(63, 9), 4, 4, 2},
        {"a byte long", std::vector<uint8_t>(65, 9), 4, 4, 2},
        {"byte count wraps 32 bits", {}, 65536, 16384, 2},
    };
    for (const Case& c : cases) {
        // Caught by hand so that the message is compared too; an exception of another type is not
        // accepted here.
        try {
            texture_upscale(c.rgba, c.w, c.h, c.s);
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "texture_upscale: bad size or scale") << c.label;
        }
    }
}

} // namespace
} // namespace dravel
