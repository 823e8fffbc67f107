// The game's menus in a wide HD window, through the COM methods over a window host: the menu tiles
// recognised as the game uploads them, drawn from the matching part of the wide picture, the sky
// stretched, the water widened, the side picture behind the inset and the fades that darken it, read
// back from the window where the result is a picture.
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/testing/present_harness.h"
#include "graphics/textures/texture_keys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using namespace graphics_test;

constexpr uint32_t texture_caps = 0x1000;

const fixtures::FixtureTexture& fixture_texture(const std::string& name) {
    for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures())
        if (texture.name == name) return texture;
    throw std::runtime_error("no fixture texture " + name);
}

// A wide picture whose every pixel says where it lies.
std::vector<uint8_t> wide_pattern(uint32_t w, uint32_t h, uint8_t alpha) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* at = &rgba[(size_t(y) * w + x) * 4];
            at[0] = uint8_t(x), at[1] = uint8_t(y), at[2] = uint8_t((x >> 8) * 64 + (y >> 8) * 16),
            at[3] = alpha;
        }
    return rgba;
}

// The fixture's archives and a folder of wide pictures, made into the menu backdrops of a 1366 x 768
// HD screen and handed to DirectDraw.
struct WidePictures {
    explicit WidePictures(Presents& p) : p(p) {
        fixtures::write_fixture_texture_archives(game);
        fs::create_directories(dir);
    }
    void picture(const std::string& name, uint32_t w, uint32_t h, uint8_t alpha = 255) {
        ASSERT_TRUE(texture_png_write((dir / (name + ".png")).string(), w, h, wide_pattern(w, h, alpha)));
    }
    MenuBackdrops& make() {
        const std::vector<std::string> paks = {(game / fixtures::texture_archive_files[0]).string(),
                                               (game / fixtures::texture_archive_files[1]).string()};
        pictures = std::make_shared<MenuBackdrops>(dir.string(), paks, paks);
        pictures->wide = true;
        p.ddraw.hd_width = 1366;
        p.ddraw.hd_height = 768;
        p.ddraw.menu_backdrops(pictures);
        return *pictures;
    }
    // A texture surface holding the fixture texture, written by Lock and Unlock of the whole surface.
    uint32_t upload(const std::string& name) {
        const PixelImage image = fixtures::fixture_texture_image(fixture_texture(name));
        const uint32_t texture = p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat,
                                                        texture_caps, image.width, image.height, argb));
        write(texture, image.bytes);
        return texture;
    }
    void write(uint32_t texture, const std::vector<uint8_t>& bytes, uint32_t rect = 0) {
        const uint32_t d = p.m.scratch(124);
        p.m.memory.store32(d, 124);
        ASSERT_EQ(p.com(texture, 25, {rect, d, 0, 0}), 0u);
        const uint32_t at = p.m.memory.load32(d + 36);
        if (rect == 0) p.m.memory.write(at, bytes.data(), bytes.size());
        ASSERT_EQ(p.com(texture, 32, {0}), 0u);
    }

    Presents& p;
    fixtures::TemporaryFolder temp;
    fs::path game = temp / "game";
    fs::path dir = temp / "backdrops";
    std::shared_ptr<MenuBackdrops> pictures;
};

TEST(WideMenus, UploadedMenuTilesAreRecognisedUntilRewritten) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.picture("main-dravel", 1366, 768);
        const MenuBackdrops& pictures = wide.make();
        ASSERT_EQ(pictures.backdrops.size(), 1u);
        // Tile 6 of the main menu lies in column 1, row 1.
        const uint32_t texture = wide.upload("GUI_OPTION6.TGA");
        const BackdropTile* tile = p.ddraw.surface(texture).tile;
        ASSERT_NE(tile, nullptr);
        EXPECT_EQ(tile->role, BackdropTile::Role::grid);
        EXPECT_EQ(std::vector<int32_t>({tile->backdrop, tile->column, tile->row}),
                  std::vector<int32_t>({0, 1, 1}));
        EXPECT_EQ(tile->screen, "main-dravel");
        // A write of part of it is no longer the game's tile.
        wide.write(texture, {}, p.rect(0, 0, 16, 16));
        EXPECT_EQ(p.ddraw.surface(texture).tile, nullptr);
        // A texture that shares only the first 1024 bytes of a tile is none.
        PixelImage image = fixtures::fixture_texture_image(fixture_texture("GUI_OPTION6.TGA"));
        image.bytes[2048] ^= 1;
        const uint32_t other = wide.upload("GUI_OPTION6.TGA");
        wide.write(other, image.bytes);
        EXPECT_EQ(p.ddraw.surface(other).tile, nullptr);
        // Without the menu pictures nothing is recognised.
        p.ddraw.menu_backdrops(nullptr);
        EXPECT_EQ(p.ddraw.surface(wide.upload("GUI_OPTION6.TGA")).tile, nullptr);
    });
}

} // namespace
} // namespace dravel
