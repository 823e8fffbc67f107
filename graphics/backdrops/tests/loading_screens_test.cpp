// The game's loading screens in a wide HD window: LoadImageA of a 1024 x 768 loading bitmap takes the
// centre of its wide, opaque picture, and a BitBlt from it asks the next present for that picture.
#include "fixtures/resources.h"
#include "fixtures/test_support.h"
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/textures/texture_keys.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using user_test::UserMachine;

// Red and green come from the pixel's number, blue from its row plus the alpha. At a width of
// 1366, pixel 1366 starts row 1, so its blue is 0 with alpha 255 (256 cut to a byte) and 129 with
// alpha 128. The two pictures of the fixture therefore differ in colour as well as in alpha.
std::vector<uint8_t> picture_pixels(uint32_t w, uint32_t h, uint8_t alpha) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = uint8_t(i / 4 % 251);
        rgba[i + 1] = uint8_t(i / 4 / 5 % 241);
        rgba[i + 2] = uint8_t(i / 4 / 1366 + alpha);
        rgba[i + 3] = alpha;
    }
    return rgba;
}

// Puts an opaque and a translucent wide picture in a folder and four bitmaps in the emulated
// installation, then hands the pictures to the machine's menu. The tests load bitmaps through the
// emulated user32 and look at their pixels and at the menu's map from bitmap handle to picture
// index.
class LoadingScreens : public testing::Test {
  protected:
    void SetUp() override {
        const fs::path dir = temp / "backdrops";
        fs::create_directories(dir);
        ASSERT_TRUE(texture_png_write((dir / "loading-load_town.png").string(), 1366, 768,
                                      picture_pixels(1366, 768, 255)));
        ASSERT_TRUE(texture_png_write((dir / "loading-load_glass.png").string(), 1366, 768,
                                      picture_pixels(1366, 768, 128)));
        // Both archive lists are empty, so finished PNG files are the only source here. The folder
        // has to be filled before this line, as the constructor reads it.
        pictures = std::make_shared<MenuBackdrops>(dir.string(), std::vector<std::string>{},
                                                   std::vector<std::string>{});
        ASSERT_EQ(pictures->backdrops.size(), 2u);
        pictures->wide = true;
        m.menu.menu_backdrops(pictures);
        for (const char* folder : {"PIC", "small"})
            fs::create_directories(m.installation / folder);
        write("PIC/Load_Town.BMP", 1024, 768);
        write("PIC/Load_Glass.BMP", 1024, 768);
        write("PIC/Load_Other.BMP", 1024, 768);
        // The same base name at another size, so that only the size can keep the picture away.
        write("small/Load_Town.BMP", 640, 480);
    }
    void write(const std::string& name, int32_t w, int32_t h) {
        // Rows carry no padding: 1024 and 640 pixels give 3072 and 1920 bytes, both multiples of
        // four as bitmap rows must be.
        std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = uint8_t(i * 13);
        const std::vector<uint8_t> bytes = fixtures::bitmap_file(w, h, rgb);
        std::ofstream(m.installation / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Drops the 14-byte file header and the 40-byte info header; the pixels stay in the file's
        // own row order.
        files[name] = std::vector<uint8_t>(bytes.begin() + 54, bytes.end());
    }
    uint32_t load(const std::string& name) {
        return m.user32("LoadImageA", {0, m.put_string(name), 0, 0, 0, 0x2010});
    }
    std::vector<uint8_t> bits(uint32_t bitmap) {
        const Menu::Bitmap& b = m.menu.bitmaps.at(bitmap);
        std::vector<uint8_t> out(size_t(b.pitch) * size_t(b.height));
        m.memory.read(b.pixels, out.data(), out.size());
        return out;
    }

    fixtures::TemporaryFolder temp;
    UserMachine m{nullptr};
    std::shared_ptr<MenuBackdrops> pictures;
    std::map<std::string, std::vector<uint8_t>> files;
};

TEST_F(LoadingScreens, AWideOpaquePictureStandsInForTheLoadingBitmap) {
    // Three bytes a pixel in rows of 3072, lowest row first, which is also how the loaded bitmap's
    // bits lie, so the two can be compared byte for byte.
    std::vector<uint8_t> centre(size_t(3072) * 768, 0);
    const int town = pictures->find("loading-load_town");
    ASSERT_TRUE(pictures->centre_bitmap(town, 1024, 768, 3072, centre));
    struct Case {
        const char* label;
        const char* path; // as the game gives it
        const char* file; // the installation's file
        bool wide;
        bool replaced;
    };
    const Case cases[] = {
        {"wide, opaque, 1024 x 768", "PIC\\Load_Town.BMP", "PIC/Load_Town.BMP", true, true},
        {"not wide", "PIC\\Load_Town.BMP", "PIC/Load_Town.BMP", false, false},
        {"picture with alpha", "PIC\\Load_Glass.BMP", "PIC/Load_Glass.BMP", true, false},
        {"no picture", "PIC\\Load_Other.BMP", "PIC/Load_Other.BMP", true, false},
        {"not 1024 x 768", "small\\Load_Town.BMP", "small/Load_Town.BMP", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set before the load because the choice between picture and file falls there: the second
        // case gives the same path as the first and must get the file's own pixels.
        pictures->wide = c.wide;
        const uint32_t bitmap = load(c.path);
        ASSERT_NE(bitmap, 0u);
        EXPECT_EQ(bits(bitmap), c.replaced ? centre : files.at(c.file));
        if (c.replaced)
            EXPECT_EQ(m.menu.backdrop_bitmaps.at(bitmap), town);
        else
            EXPECT_EQ(m.menu.backdrop_bitmaps.count(bitmap), 0u);
    }
}

TEST_F(LoadingScreens, BlittingTheLoadingScreenRequestsItsPicture) {
    const uint32_t town = load("PIC\\Load_Town.BMP"), other = load("PIC\\Load_Other.BMP");
    const int index = pictures->find("loading-load_town");
    ASSERT_EQ(m.menu.backdrop_bitmaps.at(town), index);
    const uint32_t target = m.scratch(1024 * 768 * 4);
    const uint32_t surface = m.menu.surface_dc(target, 1024, 768, 4096);
    const uint32_t dc = m.call("gdi32.dll", "CreateCompatibleDC", {0});
    // Puts the previous object back after the copy, so that the bitmap is no longer selected when
    // it is deleted below.
    const auto blit = [&](uint32_t bitmap) {
        const uint32_t previous = m.call("gdi32.dll", "SelectObject", {dc, bitmap});
        EXPECT_EQ(m.call("gdi32.dll", "BitBlt", {surface, 0, 0, 1024, 768, dc, 0, 0, 0xCC0020}), 1u);
        m.call("gdi32.dll", "SelectObject", {dc, previous});
    };
    blit(other);
    // Zero stands for no request, which is why a picture is asked for as its index plus one: index
    // 0 is stored as 1.
    EXPECT_EQ(pictures->requested, 0);
    blit(town);
    EXPECT_EQ(pictures->requested, index + 1);
    // Deleting the bitmap forgets its picture.
    m.menu.release_surface_dc(surface);
    EXPECT_EQ(m.call("gdi32.dll", "DeleteObject", {town}), 1u);
    EXPECT_EQ(m.menu.backdrop_bitmaps.count(town), 0u);
}

} // namespace
} // namespace dravel
