#include "graphics/backdrops/wide_water.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace dravel {
namespace {

std::vector<uint8_t> water(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(40 + (x * 3 + y * 5) % 120);
            p[1] = uint8_t(60 + (x * 7) % 90);
            p[2] = uint8_t(90 + (y * 11) % 100);
            p[3] = 255;
        }
    return rgba;
}

// The widened base as the rule says: the edge columns replaced, then each side mirrored.
std::vector<uint8_t> base(const std::vector<uint8_t>& t, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(size_t(2 * w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (int n = 0; n < int(2 * w); ++n) {
            const int k = n - int(w / 2);
            int e = k < 0 ? -k - 1 : k < int(w) ? k : 2 * int(w) - 1 - k;
            e = std::clamp(e, 0, int(w) - 1);
            e = std::clamp(e, 2, int(w) - 3); // the two outer columns stand in as the third
            std::copy_n(&t[(size_t(y) * w + size_t(e)) * 4], 4, &out[(size_t(y) * 2 * w + size_t(n)) * 4]);
        }
    return out;
}

// Six passes of a plain 49-texel box, summed afresh for every texel.
std::vector<uint8_t> box_blur(std::vector<uint8_t> image, int w, int h) {
    for (int pass = 0; pass < 6; ++pass) {
        std::vector<uint8_t> next(image.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c) {
                    unsigned sum = 0;
                    for (int i = -24; i <= 24; ++i) {
                        const int xx = pass % 2 == 0 ? std::clamp(x + i, 0, w - 1) : x;
                        const int yy = pass % 2 == 0 ? y : std::clamp(y + i, 0, h - 1);
                        sum += image[(size_t(yy) * size_t(w) + size_t(xx)) * 4 + size_t(c)];
                    }
                    next[(size_t(y) * size_t(w) + size_t(x)) * 4 + size_t(c)] = uint8_t(sum / 49);
                }
        image.swap(next);
    }
    return image;
}

TEST(WideWater, TooSmallGivesTransparentBlack) {
    const std::vector<uint8_t> out = wide_water_texture(water(4, 4), 4, 4, true, nullptr, false, false);
    EXPECT_EQ(out, std::vector<uint8_t>(8 * 4 * 4, 0));
    EXPECT_EQ(wide_water_texture(water(8, 8), 8, 9, false, nullptr, false, false),
              std::vector<uint8_t>(16 * 9 * 4, 0)); // a texture a row short
}

TEST(WideWater, ReflectionSidesAreTheBlurredTexture) {
    const uint32_t w = 256, h = 40;
    const std::vector<uint8_t> t = water(w, h);
    const std::vector<uint8_t> out = wide_water_texture(t, w, h, false, nullptr, false, false);
    const std::vector<uint8_t> wide = base(t, w, h);
    const std::vector<uint8_t> blurred = box_blur(wide, int(2 * w), int(h));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t n = 0; n < 2 * w; ++n) {
            const int b = int(w / 2);
            const int f = int(n) < b ? b - int(n) : int(n) >= b + int(w) ? int(n) - b - int(w) + 1 : 0;
            const size_t at = (size_t(y) * 2 * w + n) * 4;
            for (size_t c = 0; c < 4; ++c) {
                const float i = std::min(float(f) / 96.0f, 1.0f);
                const uint8_t want =
                    f == 0 ? wide[at + c] : uint8_t(std::round(wide[at + c] * (1 - i) + i * blurred[at + c]));
                ASSERT_EQ(out[at + c], want) << n << "," << y << " channel " << c;
            }
        }
}

// The main menu's floor takes its patches from the upper rows only (the far water): with every lower
// row transparent, the synthesised sides are opaque. The character selection may take any row.
TEST(WideWater, FloorPatchesComeFromTheAllowedRows) {
    const uint32_t w = 128, h = 128;
    std::vector<uint8_t> t = water(w, h);
    const uint32_t allowed = std::max(64u + 1, uint32_t(0.37 * h));
    for (uint32_t y = allowed; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            t[(size_t(y) * w + x) * 4 + 3] = 0;
    const std::vector<uint8_t> out = wide_water_texture(t, w, h, true, nullptr, false, false);
    EXPECT_EQ(out, wide_water_texture(t, w, h, true, nullptr, false, false)); // the same seed each call
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t n : {0u, 10u, 39u, 2 * w - 1, 2 * w - 40})
            ASSERT_EQ(out[(size_t(y) * 2 * w + n) * 4 + 3], 255) << n << "," << y;
    // The middle is the game's texture with its two outer columns on each side replaced.
    const std::vector<uint8_t> wide = base(t, w, h);
    for (uint32_t y = 0; y < h; ++y)
        ASSERT_TRUE(std::equal(&wide[(size_t(y) * 2 * w + 64) * 4], &wide[(size_t(y) * 2 * w + 64 + w) * 4],
                               &out[(size_t(y) * 2 * w + 64) * 4]));
    const std::vector<uint8_t> charselect = wide_water_texture(t, w, h, true, nullptr, true, false);
    bool some_clear = false;
    for (uint32_t y = 0; y < h; ++y)
        some_clear = some_clear || charselect[(size_t(y) * 2 * w + 5) * 4 + 3] < 255;
    EXPECT_TRUE(some_clear);
}

// A picture whose transparent parts show the game's floor as the plane maps it (39 brighter).
Backdrop picture_over(const std::vector<uint8_t>& t, uint32_t w, uint32_t h, bool charselect) {
    Backdrop picture{"main-dravel", 1366, 768, std::vector<uint8_t>(size_t(1366) * 768 * 4, 0), true, 0};
    const double c = charselect ? 1.44244 : 2.01616, d = charselect ? 421.19 : 191.11,
                 a = charselect ? -155.969 : -650.083, k = charselect ? 9.96099 : 3.97357,
                 x0 = charselect ? 9.8 : 8.3;
    for (uint32_t py = 0; py < 768; ++py)
        for (uint32_t px = 0; px < 1366; ++px) {
            uint8_t* p = &picture.pixels[(size_t(py) * 1366 + px) * 4];
            const double y = py + 0.5, x = px + 0.5 - 683;
            p[3] = 255;
            if (y <= d) continue;
            const double v = c + a / (y - d);
            const double u = (x - x0) / (k * (y - d)) + 0.5;
            const int i = int(v * h - 0.5);
            int j = int(std::floor(u * 2 * w - 0.5)) - int(w / 2);
            if (i < 0 || i >= int(h) || j < -int(w) / 2 || j >= int(w) + int(w) / 2) continue;
            j = std::clamp(j < 0        ? -j - 1
                           : j < int(w) ? j
                                        : 2 * int(w) - 1 - j,
                           0, int(w) - 1); // mirrored sides
            const uint8_t* s = &t[(size_t(i) * w + size_t(j)) * 4];
            for (int ch = 0; ch < 3; ++ch)
                p[ch] = uint8_t(std::min(255, s[ch] + 39));
            p[3] = 0;
        }
    return picture;
}

TEST(WideWater, PictureShowsWater) {
    const uint32_t w = 128, h = 128;
    const std::vector<uint8_t> t = water(w, h);
    Backdrop shows = picture_over(t, w, h, false);
    EXPECT_TRUE(picture_shows_water(shows, t, w, h, false));
    Backdrop opaque = shows;
    opaque.alpha = false;
    EXPECT_FALSE(picture_shows_water(opaque, t, w, h, false));
    // Covered (alpha above 160) everywhere but a few texels: too few samples.
    Backdrop covered = shows;
    for (size_t i = 3; i < covered.pixels.size(); i += 4)
        covered.pixels[i] = 200;
    for (size_t i = 0; i < 500; ++i)
        covered.pixels[(size_t(700) * 1366 + 300 + i) * 4 + 3] = 0;
    EXPECT_FALSE(picture_shows_water(covered, t, w, h, false));
    // Unrelated colours behind the transparency.
    Backdrop other = shows;
    std::mt19937 random(1);
    for (size_t i = 0; i < other.pixels.size(); i += 4)
        other.pixels[i] = other.pixels[i + 1] = other.pixels[i + 2] = uint8_t(random());
    EXPECT_FALSE(picture_shows_water(other, t, w, h, false));

    float colour[4];
    EXPECT_FALSE(picture_water(shows, 0, 768, colour));
    EXPECT_FALSE(picture_water(shows, 683, 700, colour));    // past the picture's right edge
    EXPECT_FALSE(picture_water(shows, -684, 700, colour));   // and its left
    EXPECT_FALSE(picture_water(covered, -600, 700, colour)); // alpha above 160
    EXPECT_TRUE(picture_water(covered, 0, 700, colour));
    EXPECT_EQ(colour[3], 255.0f);
    double x, y;
    EXPECT_FALSE(water_floor_point(false, 0.5, 2.01616, x, y));
    ASSERT_TRUE(water_floor_point(false, 0.5, 0.5, x, y));
    EXPECT_DOUBLE_EQ(x, 8.3);

    // The floor's sides continue from the picture; the reflection's fade to transparent black.
    const std::vector<uint8_t> floor = wide_water_texture(t, w, h, true, &shows, false, true);
    const std::vector<uint8_t> reflection = wide_water_texture(t, w, h, false, &shows, false, true);
    for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t n = 0; n < 39; ++n) {
            const size_t at = (size_t(row) * 2 * w + n) * 4; // f = 64 - n >= 25: the side colour alone
            ASSERT_EQ(reflection[at + 3], 0) << n;
            ASSERT_EQ(floor[at + 3], 255) << n;
        }
        const size_t next = (size_t(row) * 2 * w + 63) * 4; // f = 1: 1/48 of the way
        EXPECT_EQ(reflection[next + 3], uint8_t(std::round(255 * (1 - 0.5f / 24))));
    }
}

} // namespace
} // namespace dravel
