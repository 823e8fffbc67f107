/*
 * Checks the pixel conversions, fill and blit against hand-worked values, floating-point
 * references and round trips. Most tests build their pictures with image_of, whose padding and
 * filler byte make stray writes visible, then run one operation and compare bytes. Fault cases
 * compare the message that fault_of returns, so they also pin down which check fires. The random
 * tests use fixed seeds, so a failing round comes back on the next run.
 */
#include "graphics/pixels/pixel_format.h"

#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace dravel {
namespace {

using test::fault_of;

// `pad` bytes follow each row, and `byte` fills the padding as well as the pixels. The size is
// exactly pitch * height, as validate demands.
PixelImage image_of(PixelFormat format, uint32_t width, uint32_t height, uint32_t pad = 0, uint8_t byte = 0) {
    const uint32_t bpp = describe(format).bits / 8;
    PixelImage image{width, height, width * bpp + pad, format, {}};
    image.bytes.assign(size_t(image.pitch) * height, byte);
    return image;
}

constexpr PixelFormat sixteen_bit_formats[] = {PixelFormat::R5G6B5, PixelFormat::A1R5G5B5,
                                               PixelFormat::A4R4G4B4};

// The masks are spelled out again here, so an edit to the implementation's table, or a change in
// the order of its rows, fails this test.
TEST(PixelFormats, DescriptionsAreTheFormatsDirectDrawSees) {
    struct Row {
        PixelFormat format;
        PixelFormatDescription expected;
    } rows[] = {
        {PixelFormat::X8R8G8B8, {32, 0xFF0000, 0xFF00, 0xFF, 0}},
        {PixelFormat::A8R8G8B8, {32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
        {PixelFormat::R5G6B5, {16, 0xF800, 0x7E0, 0x1F, 0}},
        {PixelFormat::A1R5G5B5, {16, 0x7C00, 0x3E0, 0x1F, 0x8000}},
        {PixelFormat::A4R4G4B4, {16, 0xF00, 0xF0, 0xF, 0xF000}},
    };
    for (const Row& row : rows) {
        const PixelFormatDescription d = describe(row.format);
        EXPECT_EQ(d.bits, row.expected.bits);
        EXPECT_EQ(d.red_mask, row.expected.red_mask);
        EXPECT_EQ(d.green_mask, row.expected.green_mask);
        EXPECT_EQ(d.blue_mask, row.expected.blue_mask);
        EXPECT_EQ(d.alpha_mask, row.expected.alpha_mask);
        EXPECT_EQ(codec(row.format).bytes_per_pixel, row.expected.bits / 8);
    }
    // 5 is the first value past the enum, so it tests the edge of the range check that describe
    // and codec share.
    EXPECT_EQ(fault_of([] { describe(PixelFormat(5)); }), "invalid packed pixel format");
    EXPECT_EQ(fault_of([] { codec(PixelFormat(5)); }), "invalid packed pixel format");
}

// The rows sit on both sides of rounding boundaries. Expanding 5-bit 3 gives (15 + 255 * 3) / 31 =
// 25; packing 250 gives (7750 + 127) / 255 = 30, while 251 gives 7908 / 255 = 31.
TEST(PixelFormats, ChannelsExpandAndPackToTheNearestValue) {
    const FormatCodec& r565 = codec(PixelFormat::R5G6B5);
    const FormatCodec& argb4 = codec(PixelFormat::A4R4G4B4);
    const FormatCodec& argb1555 = codec(PixelFormat::A1R5G5B5);
    struct Row {
        const char* label;
        uint32_t got;
        uint32_t expected;
    } rows[] = {
        // Bit replication would give 24, 56 and 44.
        {"5-bit 3 expands", r565.red.expand[3], 25},
        {"5-bit 7 expands", r565.red.expand[7], 58},
        {"6-bit 11 expands", r565.green.expand[11], 45},
        {"5-bit 5 packs", r565.blue.pack[5], 1},
        {"5-bit 4 packs", r565.blue.pack[4], 0},
        {"5-bit 250 packs", r565.blue.pack[250], 30},
        {"5-bit 251 packs", r565.blue.pack[251], 31},
        {"1-bit alpha 127 packs", argb1555.alpha.pack[127], 0},
        {"1-bit alpha 128 packs", argb1555.alpha.pack[128], 0x8000},
        {"no alpha reads opaque", r565.alpha.expand[0], 255},
        {"no alpha packs nothing", r565.alpha.pack[255], 0},
        {"red shift", r565.red.shift, 11},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.expected) << row.label;
    // 255 / 15 is exactly 17, so 4-bit values expand without rounding.
    for (uint32_t v = 0; v < 16; ++v)
        EXPECT_EQ(argb4.green.expand[v], 17 * v) << "4-bit " << v;
}

// 0x7FFF in A1R5G5B5 is white with its alpha bit clear, so it must come out as 255, 255, 255, 0
// and not as opaque. R5G6B5 and X8R8G8B8 have no alpha channel and must read as 255.
TEST(PixelFormats, KnownPixelsUnpack) {
    struct Row {
        PixelFormat format;
        uint32_t pixel;
        uint8_t rgba[4];
    } rows[] = {
        {PixelFormat::R5G6B5, 0xF800, {255, 0, 0, 255}},
        {PixelFormat::A1R5G5B5, 0x7FFF, {255, 255, 255, 0}},
        {PixelFormat::A1R5G5B5, 0x801F, {0, 0, 255, 255}},
        {PixelFormat::A4R4G4B4, 0x1234, {34, 51, 68, 17}},
        {PixelFormat::A8R8G8B8, 0x80112233, {0x11, 0x22, 0x33, 0x80}},
        {PixelFormat::X8R8G8B8, 0x00112233, {0x11, 0x22, 0x33, 255}},
    };
    for (const Row& row : rows) {
        PixelImage image = image_of(row.format, 1, 1);
        // Stores the pixel low byte first, using as many bytes as the format has: two from a
        // 16-bit row, four from a 32-bit one.
        for (uint32_t i = 0; i < image.bytes.size(); ++i)
            image.bytes[i] = uint8_t(row.pixel >> (8 * i));
        const std::vector<uint8_t> rgba = unpack(image);
        ASSERT_EQ(rgba.size(), 4u);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(rgba[size_t(c)], row.rgba[c]) << "format " << uint32_t(row.format) << " channel " << c;
    }
}

// Every 16-bit pixel value against the nearest-value rule computed in floating point, and back.
TEST(PixelFormats, EverySixteenBitValueUnpacksToTheNearestAndPacksBack) {
    for (PixelFormat format : sixteen_bit_formats) {
        // 256 x 256 pixels hold each 16-bit value once, and without padding the value i sits at
        // byte 2 * i.
        PixelImage image = image_of(format, 256, 256);
        for (uint32_t i = 0; i < 65536; ++i) {
            image.bytes[2 * i] = uint8_t(i);
            image.bytes[2 * i + 1] = uint8_t(i >> 8);
        }
        const std::vector<uint8_t> rgba = unpack(image);
        const PixelFormatDescription d = describe(format);
        const uint32_t masks[4] = {d.red_mask, d.green_mask, d.blue_mask, d.alpha_mask};
        for (uint32_t i = 0; i < 65536; ++i) {
            for (int c = 0; c < 4; ++c) {
                // Stays 255 for a channel without a mask, which is the alpha of R5G6B5.
                uint32_t expected = 255;
                if (masks[c]) {
                    const uint32_t shift = uint32_t(__builtin_ctz(masks[c]));
                    const double most = double(masks[c] >> shift);
                    // The largest channel values (1, 15, 31 and 63) are odd, so no quotient falls
                    // exactly on a half and the direction in which lround breaks ties does not
                    // matter.
                    expected = uint32_t(std::lround(double((i & masks[c]) >> shift) * 255.0 / most));
                }
                ASSERT_EQ(rgba[4 * i + uint32_t(c)], expected)
                    << "format " << uint32_t(format) << " value " << i << " channel " << c;
            }
        }
        // Getting the same bytes back shows that expanding then packing loses nothing at any
        // channel level. The alpha of 255 made up for R5G6B5 must pack to no bits.
        PixelImage back = image_of(format, 256, 256);
        pack(back, rgba);
        EXPECT_EQ(back.bytes, image.bytes) << "format " << uint32_t(format);
    }
}

TEST(PixelFormats, ThirtyTwoBitPixelsRoundTrip) {
    std::mt19937 random(7);
    PixelImage image = image_of(PixelFormat::A8R8G8B8, 97, 61);
    for (uint8_t& byte : image.bytes)
        byte = uint8_t(random());
    PixelImage back = image_of(PixelFormat::A8R8G8B8, 97, 61);
    pack(back, unpack(image));
    EXPECT_EQ(back.bytes, image.bytes);

    // X8R8G8B8 reads as opaque and packs a zero fourth byte.
    image.format = PixelFormat::X8R8G8B8;
    const std::vector<uint8_t> rgba = unpack(image);
    // Prefilled with 0xEE, so a zero in the fourth byte can only have been written by pack. The
    // random fourth bytes of the source are left out of the comparison because X8R8G8B8 drops
    // them.
    PixelImage opaque = image_of(PixelFormat::X8R8G8B8, 97, 61, 0, 0xEE);
    pack(opaque, rgba);
    for (size_t i = 0; i < image.bytes.size(); i += 4) {
        ASSERT_EQ(rgba[i + 3], 255);
        ASSERT_EQ(opaque.bytes[i + 3], 0);
        for (size_t c = 0; c < 3; ++c)
            ASSERT_EQ(opaque.bytes[i + c], image.bytes[i + c]);
    }
}

// Three padding bytes per row hold 0xAB, a byte that none of the writes below would store, so a
// changed byte there means a write went past its row.
TEST(PixelFormats, BytesPastARowAreNeverWritten) {
    for (PixelFormat format : {PixelFormat::A8R8G8B8, PixelFormat::R5G6B5}) {
        const uint32_t bpp = describe(format).bits / 8;
        PixelImage image = image_of(format, 5, 4, 3, 0xAB);
        pack(image, std::vector<uint8_t>(5 * 4 * 4, 0x10));
        fill(image, {-2, -2, 9, 9}, 0x12345678);
        PixelImage source = image_of(format, 5, 4, 1, 0x33);
        blit(image, {0, 0, 5, 4}, source, {0, 0, 5, 4}, {0, 0, 100, 100});
        // Stretches two columns over twelve, so this blit takes the pixel-by-pixel path and must
        // clip at both sides; the one before has equal widths and copies whole spans.
        blit(image, {-3, 0, 9, 4}, source, {0, 0, 2, 4}, {0, 0, 100, 100});
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 5 * bpp; x < image.pitch; ++x)
                EXPECT_EQ(image.bytes[y * image.pitch + x], 0xAB) << "row " << y << " byte " << x;
    }
}

// Pixel i has blue i, and i stays below 12, so it fits four bits. Columns 1 and 2 of rows 1 and 2
// are pixels 5, 6, 9 and 10, which must arrive tightly packed without the rest of each row.
TEST(PixelFormats, UnpackOfARectangle) {
    PixelImage image = image_of(PixelFormat::A4R4G4B4, 4, 3);
    for (uint32_t i = 0; i < 12; ++i) {
        image.bytes[2 * i] = uint8_t(i); // blue = i
        image.bytes[2 * i + 1] = 0xF0;   // opaque
    }
    const std::vector<uint8_t> rgba = unpack(image, {1, 1, 3, 3});
    ASSERT_EQ(rgba.size(), 16u);
    const uint32_t expected_blue[] = {5, 6, 9, 10};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rgba[size_t(4 * i + 2)], 17 * expected_blue[i]);
}

TEST(PixelFormats, InvalidImagesAndRectanglesFault) {
    PixelImage good = image_of(PixelFormat::R5G6B5, 4, 4);
    // Changes a copy, so `good` stays valid for the rows after it. The actions run only in the
    // loop at the end and hold `good` by reference.
    auto changed = [&](auto change) {
        PixelImage image = good;
        change(image);
        return image;
    };
    struct Row {
        const char* label;
        std::function<void()> action;
        const char* fault;
    } rows[] = {
        {"format 5", [&] { validate(changed([](PixelImage& i) { i.format = PixelFormat(5); })); },
         "invalid packed pixel format"},
        {"width 0", [&] { validate(changed([](PixelImage& i) { i.width = 0; })); },
         "invalid packed surface storage"},
        {"height 0", [&] { validate(changed([](PixelImage& i) { i.height = 0; })); },
         "invalid packed surface storage"},
        {"width 2^31", [&] { validate(changed([](PixelImage& i) { i.width = 0x80000000; })); },
         "invalid packed surface storage"},
        {"pitch below a row", [&] { validate(changed([](PixelImage& i) { i.pitch = 7; })); },
         "invalid packed surface storage"},
        {"a byte too many", [&] { validate(changed([](PixelImage& i) { i.bytes.push_back(0); })); },
         "invalid packed surface storage"},
        {"an empty rectangle inside the image",
         [&] {
             // Lies inside the image but has left equal to right, so the emptiness check must
             // answer before the bounds check does.
             unpack(good, {1, 1, 1, 3});
         },
         "invalid surface rectangle"},
        {"a rectangle past the right",
         [&] {
             // Right is exclusive, so 4 would still be valid for this image of width 4 and 5 is
             // the first value past it.
             unpack(good, {1, 1, 5, 3});
         },
         "invalid packed surface read rectangle"},
        {"a rectangle above the top",
         [&] {
             unpack(good, {0, -1, 2, 2});
         },
         "invalid packed surface read rectangle"},
        {"RGBA a pixel short",
         [&] {
             PixelImage image = good;
             pack(image, std::vector<uint8_t>(15 * 4));
         },
         "invalid RGBA surface storage"},
        {"fill of an empty rectangle",
         [&] {
             PixelImage image = good;
             // Right is less than left; such a reversed rectangle counts as empty and faults,
             // unlike a proper one that merely misses the image.
             fill(image, {3, 0, 2, 4}, 0);
         },
         "invalid surface rectangle"},
        {"blit between formats",
         [&] {
             PixelImage image = good;
             // Both formats have two bytes per pixel, so a comparison of pixel sizes alone would
             // let this through; the formats themselves must match.
             blit(image, {0, 0, 4, 4}, image_of(PixelFormat::A1R5G5B5, 4, 4), {0, 0, 4, 4}, {0, 0, 4, 4});
         },
         "unqualified surface conversion or source rectangle"},
        {"blit from past the source",
         [&] {
             PixelImage image = good;
             // Only the bottom edge is out of range, 5 rows from an image of 4. The source is not
             // clipped, so this faults.
             blit(image, {0, 0, 4, 4}, good, {0, 0, 4, 5}, {0, 0, 4, 4});
         },
         "unqualified surface conversion or source rectangle"},
        {"blit of an empty source",
         [&] {
             PixelImage image = good;
             blit(image, {0, 0, 4, 4}, good, {2, 0, 2, 4}, {0, 0, 4, 4});
         },
         "invalid surface rectangle"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(fault_of(row.action), row.fault) << row.label;
}

// The value goes in without conversion: a 32-bit pixel becomes D4 C3 B2 A1 in memory and a 16-bit
// one D4 C3. The two rectangles that miss the image must leave it unchanged and still return the
// bytes per pixel.
TEST(PixelFormats, FillWritesTheRawValueInsideTheImage) {
    struct Row {
        const char* label;
        PixelFormat format;
        PixelRect rect;
    } rows[] = {
        {"inside", PixelFormat::A8R8G8B8, {1, 1, 3, 2}},
        {"over every edge", PixelFormat::R5G6B5, {-5, -5, 50, 50}},
        {"wholly outside", PixelFormat::A4R4G4B4, {10, 10, 12, 12}},
        {"left of the image", PixelFormat::X8R8G8B8, {-4, 0, 0, 3}},
    };
    for (const Row& row : rows) {
        PixelImage image = image_of(row.format, 5, 3, 2, 0x55);
        const uint32_t bpp = fill(image, row.rect, 0xA1B2C3D4);
        EXPECT_EQ(bpp, describe(row.format).bits / 8);
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t x = 0; x < 5; ++x) {
                // Right and bottom are exclusive, so the rectangle that ends at column 0 covers no
                // pixel of the image.
                const bool inside =
                    x >= row.rect.left && x < row.rect.right && y >= row.rect.top && y < row.rect.bottom;
                for (uint32_t b = 0; b < bpp; ++b) {
                    const uint8_t expected = inside ? uint8_t(0xA1B2C3D4u >> (8 * b)) : 0x55;
                    ASSERT_EQ(image.bytes[size_t(y) * image.pitch + size_t(x) * bpp + b], expected)
                        << row.label << " at " << x << "," << y;
                }
            }
    }
}

// A plain reference: every destination pixel inside the rectangle, the clip and the image reads the
// source pixel at the scaled centre.
PixelImage reference_blit(PixelImage destination, PixelRect d, const PixelImage& source, PixelRect s,
                          PixelRect clip) {
    // `destination` is taken by value, so the caller's image stays as it was and can then be given
    // to blit.
    const uint32_t bpp = describe(source.format).bits / 8;
    for (int64_t y = 0; y < destination.height; ++y)
        for (int64_t x = 0; x < destination.width; ++x) {
            if (x < d.left || x >= d.right || y < d.top || y >= d.bottom) continue;
            if (x < clip.left || x >= clip.right || y < clip.top || y >= clip.bottom) continue;
            // The centre is half a pixel in from the pixel's edge. Sizes here are at most 30, so a
            // quotient that is not whole lies at least 1/60 from a whole number, and rounding in
            // the division cannot push floor to the wrong pixel.
            const double u = (double(x - d.left) + 0.5) * double(s.right - s.left) / double(d.right - d.left);
            const double v = (double(y - d.top) + 0.5) * double(s.bottom - s.top) / double(d.bottom - d.top);
            const int64_t sx = s.left + int64_t(std::floor(u)), sy = s.top + int64_t(std::floor(v));
            for (uint32_t b = 0; b < bpp; ++b)
                destination.bytes[size_t(y) * destination.pitch + size_t(x) * bpp + b] =
                    source.bytes[size_t(sy) * source.pitch + size_t(sx) * bpp + b];
        }
    return destination;
}

TEST(PixelFormats, ScaledBlitsMatchAPlainReference) {
    std::mt19937 random(11);
    // Both ends are included, and `low` must not exceed `high`.
    auto coordinate = [&](int32_t low, int32_t high) {
        return int32_t(random() % uint32_t(high - low + 1)) + low;
    };
    for (int round = 0; round < 400; ++round) {
        const PixelFormat format = round % 2 ? PixelFormat::A8R8G8B8 : PixelFormat::A1R5G5B5;
        // The source has one padding byte per row and the destination two, so using one image's
        // pitch for the other shows up as wrong pixels.
        PixelImage source = image_of(format, uint32_t(coordinate(1, 20)), uint32_t(coordinate(1, 20)), 1);
        for (uint8_t& byte : source.bytes)
            byte = uint8_t(random());
        PixelImage destination =
            image_of(format, uint32_t(coordinate(1, 20)), uint32_t(coordinate(1, 20)), 2, 0x77);
        // Left and top stop one short of the size, which leaves room for at least one column and
        // row. The rectangle is thus never empty and never outside the source, either of which
        // would fault.
        PixelRect s{coordinate(0, int32_t(source.width) - 1), coordinate(0, int32_t(source.height) - 1), 0,
                    0};
        s.right = coordinate(s.left + 1, int32_t(source.width));
        s.bottom = coordinate(s.top + 1, int32_t(source.height));
        // May hang over any edge or miss the image altogether, but is at least one pixel wide and
        // high.
        PixelRect d{coordinate(-10, 20), coordinate(-10, 20), 0, 0};
        d.right = d.left + coordinate(1, 30);
        d.bottom = d.top + coordinate(1, 30);
        if (round % 3 == 0) d.right = d.left + (s.right - s.left); // unscaled rows copy whole spans
        // The clip can come out empty, for instance with left 10 and right 0; then nothing may be
        // drawn.
        PixelRect clip{coordinate(-5, 10), coordinate(-5, 10), coordinate(0, 25), coordinate(0, 25)};
        // Must be made before the blit, because it starts from the destination's untouched pixels.
        // The comparison covers the padding too.
        const PixelImage expected = reference_blit(destination, d, source, s, clip);
        blit(destination, d, source, s, clip);
        ASSERT_EQ(destination.bytes, expected.bytes) << "round " << round;
    }
}

TEST(PixelFormats, BlitScalingTakesPixelCentres) {
    PixelImage source = image_of(PixelFormat::A8R8G8B8, 8, 1);
    // Numbers the columns in the blue byte, which `columns` reads back, so a result lists the
    // source column each pixel came from.
    for (uint32_t x = 0; x < 8; ++x)
        source.bytes[4 * x] = uint8_t(x);
    auto columns = [](const PixelImage& image) {
        std::vector<int> result;
        for (uint32_t x = 0; x < image.width; ++x)
            result.push_back(image.bytes[4 * x]);
        return result;
    };
    PixelImage wide = image_of(PixelFormat::A8R8G8B8, 8, 1);
    // Four source columns over eight: offset k reads 2 + (2k + 1) * 4 / 16, so each column appears
    // twice.
    blit(wide, {0, 0, 8, 1}, source, {2, 0, 6, 1}, {0, 0, 8, 1});
    EXPECT_EQ(columns(wide), (std::vector<int>{2, 2, 3, 3, 4, 4, 5, 5}));
    PixelImage narrow = image_of(PixelFormat::A8R8G8B8, 4, 1);
    // Eight columns into four: the centre of each pair falls on the border between its two
    // columns, and the right-hand one is taken.
    blit(narrow, {0, 0, 4, 1}, source, {0, 0, 8, 1}, {0, 0, 4, 1});
    EXPECT_EQ(columns(narrow), (std::vector<int>{1, 3, 5, 7}));
}

// Shifts five pixels right by one within the same image. Pixels 1 to 6 must become 1, 1, 2, 3, 4,
// 5; reading pixels already overwritten could smear the first one along the row.
TEST(PixelFormats, BlitOntoItselfReadsThePixelsAsTheyWere) {
    PixelImage image = image_of(PixelFormat::R5G6B5, 6, 1);
    for (uint32_t x = 0; x < 6; ++x)
        image.bytes[2 * x] = uint8_t(x + 1);
    blit(image, {1, 0, 6, 1}, image, {0, 0, 5, 1}, {0, 0, 6, 1});
    for (uint32_t x = 0; x < 6; ++x)
        EXPECT_EQ(image.bytes[2 * x], x == 0 ? 1 : x) << "column " << x;
}

} // namespace
} // namespace dravel
