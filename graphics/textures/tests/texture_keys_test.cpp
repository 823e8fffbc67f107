/*
 * Checks the texture hash, the quick key, pack file names, the scale arithmetic and the PNG reader
 * and writer, against fixed values or by a round trip. Pixel images come from a seeded generator,
 * so a failure repeats, and a repitched copy holds the same pixels among other padding, which
 * neither hash nor key may see. The PNG tests write into a temporary folder of their own, read
 * back and compare most failure texts word for word. The last test lowers a limit of the whole
 * process and has to restore it before its checks run.
 */
#include "graphics/textures/texture_keys.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;

// The generator fills the padding as well as the pixels. A height of 0 gives an empty buffer while
// the pitch stays as computed.
PixelImage image_of(PixelFormat format, uint32_t width, uint32_t height, uint32_t pad, uint32_t seed) {
    PixelImage image;
    image.format = format;
    image.width = width;
    image.height = height;
    image.pitch = width * codec(format).bytes_per_pixel + pad;
    // The product is widened to size_t first, so a large pitch times height does not wrap in 32
    // bits.
    image.bytes.resize(size_t(image.pitch) * height);
    // The C++ standard fixes the output of mt19937 for a given seed, so these bytes are the same
    // on each platform.
    std::mt19937 random(seed);
    for (uint8_t& b : image.bytes)
        b = uint8_t(random());
    return image;
}

// The same pixels under another pitch, with other bytes in the padding.
PixelImage repitched(const PixelImage& image, uint32_t pad) {
    PixelImage other = image;
    const uint32_t row = image.width * codec(image.format).bytes_per_pixel;
    other.pitch = row + pad;
    // The rows are copied over this fill, so 0xA5 survives only in the padding. A 5x3 image of
    // 4-byte pixels with pad 12 gets a pitch of 32 and 96 bytes, 36 of them padding.
    other.bytes.assign(size_t(other.pitch) * image.height, 0xA5);
    for (uint32_t y = 0; y < image.height; ++y)
        std::copy_n(image.bytes.begin() + size_t(y) * image.pitch, row,
                    other.bytes.begin() + size_t(y) * other.pitch);
    return other;
}

TEST(TextureKeys, HashIsFnv1aOverTheRowsOnly) {
    // FNV-1a 64 of "a" and of "foobar", the published check values.
    PixelImage one;
    // One pixel of this format takes two bytes, so 'a' and 'b' are the whole image and a pitch of
    // 2 leaves no padding.
    one.format = PixelFormat::R5G6B5;
    one.width = 1;
    one.height = 1;
    one.pitch = 2;
    one.bytes = {'a', 'b'};
    EXPECT_EQ(texture_hash_bytes(texture_hash_basis, one.bytes.data(), 1), 0xaf63dc4c8601ec8cull);
    const uint8_t foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_EQ(texture_hash_bytes(texture_hash_basis, foobar, 6), 0x85944171f73967e8ull);
    // Equal to hashing the two bare bytes: width, height and format are not mixed into the hash.
    EXPECT_EQ(texture_hash(one), texture_hash_bytes(texture_hash_basis, one.bytes.data(), 2));

    // With no rows nothing is fed in, and the hash stays at its starting value.
    PixelImage empty = image_of(PixelFormat::A8R8G8B8, 4, 0, 0, 1);
    EXPECT_EQ(texture_hash(empty), texture_hash_basis);

    const PixelImage image = image_of(PixelFormat::A8R8G8B8, 5, 3, 0, 2);
    EXPECT_EQ(texture_hash(image),
              texture_hash_bytes(texture_hash_basis, image.bytes.data(), image.bytes.size()));
    // The pitch grows from 20 to 32 here, so a hash over the whole buffer would differ.
    EXPECT_EQ(texture_hash(repitched(image, 12)), texture_hash(image));
}

TEST(TextureKeys, QuickKeyFollowsPixelsFormatAndSize) {
    for (PixelFormat format : {PixelFormat::A8R8G8B8, PixelFormat::R5G6B5, PixelFormat::A4R4G4B4}) {
        // With seven tightly packed rows, these widths give buffers from 14 bytes (width 1,
        // two-byte pixels) to 1792 (width 64, four-byte pixels), both with and without a remainder
        // after whole 8-byte words.
        for (uint32_t width : {1u, 3u, 4u, 5u, 64u}) {
            const PixelImage image = image_of(format, width, 7, 0, width);
            const TextureKey key = texture_quick_key(image);
            // A pad of 6 makes the pitch of a one-pixel row 8 or 10 bytes, so with four-byte
            // pixels the pitch is not even a multiple of the pixel size.
            EXPECT_EQ(texture_quick_key(repitched(image, 6)), key) << width;
            // Every byte counts, the last one of a partial word too.
            for (size_t at : {size_t(0), image.bytes.size() / 2, image.bytes.size() - 1}) {
                PixelImage changed = image;
                // Flipping the lowest bit is the smallest change a byte can have, and it cannot
                // leave the value as it was.
                changed.bytes[at] ^= 1;
                EXPECT_NE(texture_quick_key(changed), key) << width << " byte " << at;
            }
            // The same bytes in another shape give another key.
            if (width > 1 && width % 7 != 0) {
                // Swapping the sides keeps the byte count: 4x7 at four bytes a pixel is 112 bytes,
                // and so is 7x4 with pitch 28. Width 7 is excluded because the swap would give the
                // same shape and rightly the same key.
                PixelImage reshaped = image;
                reshaped.width = 7;
                reshaped.height = width;
                reshaped.pitch = 7 * codec(format).bytes_per_pixel;
                EXPECT_NE(texture_quick_key(reshaped), key);
            }
        }
    }
    // The format enters the key: equal bytes, formats of the same size.
    PixelImage rgb = image_of(PixelFormat::X8R8G8B8, 8, 8, 0, 9);
    PixelImage argb = rgb;
    argb.format = PixelFormat::A8R8G8B8;
    EXPECT_NE(texture_quick_key(rgb), texture_quick_key(argb));
    // The hash takes bytes alone, so it cannot tell these two formats apart; the quick key can.
    EXPECT_EQ(texture_hash(rgb), texture_hash(argb));
}

TEST(TextureKeys, FileNamesAndReplacementNames) {
    const PixelImage image = image_of(PixelFormat::A4R4G4B4, 256, 128, 0, 3);
    // The hash is written as sixteen lowercase digits with its leading zero kept, as the name
    // parser needs the full sixteen.
    EXPECT_EQ(texture_file_name(image, 0x0123456789abcdefull), "256x128_A4R4G4B4_0123456789abcdef.png");
    const char* names[] = {"X8R8G8B8", "A8R8G8B8", "R5G6B5", "A1R5G5B5", "A4R4G4B4", "UNKNOWN"};
    // Ties the numeric order of the enum to the names: a format inserted in the middle shifts the
    // later ones and fails here. Value 5 has to give UNKNOWN.
    for (uint32_t f = 0; f < 6; ++f)
        EXPECT_STREQ(texture_format_name(PixelFormat(f)), names[f]);

    // Accepted names end in exactly sixteen hex digits and .png, both in either letter case, and
    // the digits either start the name or follow an underscore. Seventeen digits in a row, fifteen
    // digits, a 'g' among them or a second extension are refused.
    struct Case {
        const char* name;
        bool accepted;
        uint64_t hash;
    } cases[] = {
        {"0123456789abcdef.png", true, 0x0123456789abcdefull},
        {"menu_0123456789ABCDEF.PNG", true, 0x0123456789abcdefull},
        {"x_FEDCBA9876543210.Png", true, 0xfedcba9876543210ull},
        {"_0000000000000001.png", true, 1},
        {"a0123456789abcdef.png", false, 0},
        {"0123456789abcdeg.png", false, 0},
        {"0123456789abcdef.jpg", false, 0},
        {"0123456789abcdef.png.txt", false, 0},
        {"123456789abcdef.png", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        uint64_t hash = 0;
        EXPECT_EQ(texture_pack_hash(c.name, hash), c.accepted) << c.name;
        // After a refusal the output value is not checked, so callers should go by the returned
        // bool.
        if (c.accepted) {
            EXPECT_EQ(hash, c.hash) << c.name;
        }
    }
    uint64_t hash = 0;
    // A name made by texture_file_name has to parse back, so a dumped file can serve as a pack
    // file under its own name. 0xfeed is padded to 000000000000feed on the way.
    ASSERT_TRUE(texture_pack_hash(texture_file_name(image, 0xfeedull), hash));
    EXPECT_EQ(hash, 0xfeedull);
}

TEST(TextureKeys, ScalesAndRenderScaleFit) {
    // The result k is one whole factor shared by both sides, or 0 if there is none. 64x32 to
    // 256x128 gives 4; 64x64 to 128x192 would need 2 and 3, so it gives 0. Shrinking and a source
    // side of 0 also give 0.
    struct Scale {
        uint32_t w, h, W, H, k;
    } scales[] = {
        {64, 64, 128, 128, 2}, {64, 64, 64, 64, 1},   {64, 32, 256, 128, 4},
        {64, 64, 100, 100, 0}, {64, 64, 128, 192, 0}, {0, 64, 128, 128, 0},
        {64, 0, 128, 0, 0},    {128, 128, 64, 64, 0}, {3, 5, 48, 80, 16},
    };
    for (const Scale& s : scales)
        EXPECT_EQ(texture_scale(s.w, s.h, s.W, s.H), s.k) << s.w << "x" << s.h << " to " << s.W << "x" << s.H;

    // The factor is lowered from the wanted scale until both sides fit the maximum, but not below
    // 1. At 1024 wide with a maximum of 3000, 4 and 3 give 4096 and 3072, so 2 is left. In the
    // last row 0x80000000 times 2 would wrap to 0 in 32 bits and seem to fit.
    struct Fit {
        uint32_t w, h, scale, max, k;
    } fits[] = {
        {1024, 768, 4, 4096, 4}, {1024, 768, 4, 3000, 2}, {1024, 768, 2, 2047, 1},
        {1024, 768, 1, 8192, 1}, {4096, 64, 3, 8192, 2},  {0x80000000u, 1, 4, 0xFFFFFFFFu, 1},
    };
    for (const Fit& f : fits)
        EXPECT_EQ(render_scale_fit(f.w, f.h, f.scale, f.max), f.k)
            << f.w << "x" << f.h << " scale " << f.scale;
}

std::vector<uint8_t> rgba_pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    // The i / 13 term drifts against the multiple of 7, so the bytes do not simply repeat every
    // 256. Alpha varies too, which shows up any change to it on the way through the file.
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(i * 7 + i / 13);
    return rgba;
}

TEST(TexturePng, WritesAndReadsBack) {
    TemporaryFolder folder;
    const std::string path = folder / "p.png";
    // The sides are odd and unequal, so swapped sides or rows rounded to some alignment would
    // show.
    const std::vector<uint8_t> rgba = rgba_pattern(17, 5);
    ASSERT_TRUE(texture_png_write(path, 17, 5, rgba));
    TextureReplacement picture;
    ASSERT_TRUE(texture_png_read(path, picture));
    EXPECT_EQ(picture.width, 17u);
    EXPECT_EQ(picture.height, 5u);
    EXPECT_EQ(picture.pixels, rgba);
    // Not w x h x 4 bytes: nothing is written.
    EXPECT_FALSE(texture_png_write(folder / "short.png", 17, 5, rgba_pattern(17, 4)));
    EXPECT_FALSE(std::filesystem::exists(folder / "short.png"));
}

// The side limit a caller gives is read from the header: a picture over it is refused before
// decoding, one at it is decoded; the limit never rises above 16384.
TEST(TexturePng, SideLimitFromTheHeader) {
    TemporaryFolder folder;
    // One picture is a single texel over the limit in width and the next in height, so a check of
    // one side alone fails.
    ASSERT_TRUE(texture_png_write(folder / "wide.png", 65, 2, std::vector<uint8_t>(65 * 2 * 4, 3)));
    ASSERT_TRUE(texture_png_write(folder / "tall.png", 1, 65, std::vector<uint8_t>(65 * 4, 3)));
    ASSERT_TRUE(texture_png_write(folder / "edge.png", 64, 64, std::vector<uint8_t>(64 * 64 * 4, 3)));
    // The caller's limit of 100000 gives way to the fixed one, and the message names the 16384
    // that was applied.
    ASSERT_TRUE(texture_png_write(folder / "over.png", 16385, 1, std::vector<uint8_t>(16385 * 4, 9)));
    struct Case {
        const char* file;
        uint32_t limit;
        std::string failure; // empty: decoded
    } cases[] = {
        {"wide.png", 64, "larger than 64 pixels on a side"},
        {"tall.png", 64, "larger than 64 pixels on a side"},
        {"edge.png", 64, ""},
        {"over.png", 100000, "larger than 16384 pixels on a side"},
    };
    for (const Case& c : cases) {
        TextureReplacement picture;
        std::string failure;
        EXPECT_EQ(texture_png_read(folder / c.file, picture, &failure, c.limit), c.failure.empty()) << c.file;
        // Also compared on success, where the text has to stay empty.
        EXPECT_EQ(failure, c.failure) << c.file;
        if (!c.failure.empty()) {
            EXPECT_TRUE(picture.pixels.empty()) << c.file;
        }
    }
}

TEST(TexturePng, ReadFailuresSayWhy) {
    TemporaryFolder folder;
    // No limit is passed in this test, so the default of 16384 applies: 16385 is refused and 16384
    // decodes.
    ASSERT_TRUE(texture_png_write(folder / "wide.png", 16385, 1, std::vector<uint8_t>(16385 * 4, 9)));
    ASSERT_TRUE(texture_png_write(folder / "edge.png", 16384, 1, std::vector<uint8_t>(16384 * 4, 9)));
    std::ofstream(folder / "text.png") << "this is no picture at all";
    // A PNG whose compressed rows stop short: the decoder fails and leaves an empty reason.
    const unsigned char cut_rows[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
        0x52, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x0c,
        0x24, 0xbf, 0x95, 0x00, 0x00, 0x00, 0x4c, 0xe0, 0x95, 0x52, 0x37, 0x31, 0x31, 0x31, 0x05,
        0x02, 0x9a, 0x50, 0x4c, 0x6f, 0xdf, 0xbe, 0x03, 0x01, 0x9a, 0x51, 0x4c, 0xef, 0xde, 0xd1,
        0xd6, 0x0a, 0x26, 0x9a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x5e, 0x63, 0x64, 0xe0, 0x95, 0x52,
        0x37, 0x31, 0x31, 0x31, 0x05, 0x02, 0x9a, 0x50, 0x4c, 0x6f, 0xdf, 0xbe, 0x03, 0x01, 0x9a,
        0x51, 0x4c, 0xef, 0xde, 0xd1, 0xd6, 0x0a, 0x26, 0x9a, 0x3a, 0xae, 0x42, 0x60, 0x82};
    // Binary mode keeps the 0x0a bytes as they are, and the explicit length carries the zero
    // bytes. The temporary stream closes at the end of the statement, so the file is complete
    // before it is read.
    std::ofstream(folder / "cut.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut_rows), sizeof cut_rows);
    struct Case {
        std::string file;
        bool ok;
        std::string failure;
    } cases[] = {
        {"missing.png", false, "Unable to open file"},
        {"wide.png", false, "larger than 16384 pixels on a side"},
        {"edge.png", true, ""},
        {"text.png", false, "?"},
        {"cut.png", false, "unknown"},
    };
    for (const Case& c : cases) {
        TextureReplacement picture;
        std::string failure;
        EXPECT_EQ(texture_png_read(folder / c.file, picture, &failure), c.ok) << c.file;
        // A question mark stands for some reason in the decoder's own words: it must be there, but
        // its text is left open.
        if (c.failure == "?") {
            EXPECT_FALSE(failure.empty()) << c.file;
        } else if (!c.ok) {
            EXPECT_EQ(failure, c.failure) << c.file;
        }
    }
}

// A file-size limit makes the write fail half-way: false, the host's reason, and no partial file stays
// behind.
TEST(TexturePng, FailedWriteLeavesNoFile) {
    TemporaryFolder folder;
    const std::string path = folder / "big.png";
    std::mt19937 random(5);
    // Noise hardly compresses, so the PNG of these 262144 bytes far outgrows the 4096 allowed
    // below. A plain colour could shrink under the limit and be written without an error.
    std::vector<uint8_t> noise(256 * 256 * 4);
    for (uint8_t& b : noise)
        b = uint8_t(random());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write return an error instead.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // Only the soft limit goes down. The hard one stays, so the process may raise the soft limit
    // again without privileges.
    limited.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string failure;
    // The result is kept and checked after the limit is restored, as a failed check prints, and
    // that output may itself go to a file under the limit.
    const bool written = texture_png_write(path, 256, 256, noise, &failure);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(failure, "File too large");
    EXPECT_FALSE(std::filesystem::exists(path));
    // A folder that does not exist.
    EXPECT_FALSE(texture_png_write(folder / "none" / "x.png", 1, 1, {1, 2, 3, 4}, &failure));
    // The reason replaces the earlier one in the same string and is not appended to it.
    EXPECT_EQ(failure, "No such file or directory");
}

} // namespace
} // namespace dravel
