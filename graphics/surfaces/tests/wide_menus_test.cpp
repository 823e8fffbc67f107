// The game's menus in a wide HD window, through the COM methods over a window host: the menu tiles
// recognised as the game uploads them, drawn from the matching part of the wide picture, the sky
// stretched, the water widened, the side picture behind the inset and the fades that darken it, read
// back from the window where the result is a picture.
#include "fixtures/menu_area.h"
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/backdrops/wide_water.h"
#include "graphics/testing/present_harness.h"
#include "graphics/textures/texture_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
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

// A picture of 16 x 16 blocks, each of its own colour; blue tells the pictures apart.
constexpr auto block_colour = fixtures::menu_picture_pixel;
constexpr auto block_picture = fixtures::menu_picture_rgba;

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
    void blocks(const std::string& name, uint8_t blue) {
        ASSERT_TRUE(
            texture_png_write((dir / (name + ".png")).string(), 1366, 768, block_picture(1366, 768, blue)));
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

    // A Direct3D device on a render target of its own, and a pre-transformed quad (XYZRHW | DIFFUSE |
    // TEX1) drawn in one scene with the game's alpha blending of its fades.
    void make_device(uint32_t w, uint32_t h) {
        const uint32_t out = p.m.scratch(4);
        ASSERT_EQ(p.com(p.adapter, 0, {guest_guid(p.m, iid_idirect3d7), out}), 0u);
        const uint32_t d3d7 = p.m.memory.load32(out);
        target =
            p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat, offscreen | device3d, w, h));
        ASSERT_EQ(p.com(d3d7, 4, {guest_guid(p.m, iid_hal_device), target, out}), 0u);
        device = p.m.memory.load32(out);
        for (auto [state, value] : {std::pair{7u, 0u}, {27u, 1u}, {19u, 5u}, {20u, 6u}})
            ASSERT_EQ(p.com(device, 20, {state, value}), 0u);
    }
    uint32_t quad(float x0, float y0, float x1, float y1, uint32_t diffuse, uint32_t last_diffuse) {
        std::vector<uint32_t> v;
        const float corners[4][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1}, {x1, y1, 1, 1}};
        for (const auto& c : corners) {
            for (float f : {c[0], c[1], 0.5f, 1.0f})
                v.push_back(std::bit_cast<uint32_t>(f));
            v.push_back(v.size() == 3 * 7 + 4 ? last_diffuse : diffuse);
            v.push_back(std::bit_cast<uint32_t>(c[2]));
            v.push_back(std::bit_cast<uint32_t>(c[3]));
        }
        const uint32_t at = p.m.scratch(uint32_t(4 * v.size()));
        p.m.memory.write(at, v.data(), 4 * v.size());
        return at;
    }
    void draw_quad(float x0, float y0, float x1, float y1, uint32_t diffuse, uint32_t last_diffuse = 0) {
        ASSERT_EQ(p.com(device, 5), 0u);
        ASSERT_EQ(
            p.com(device, 25,
                  {5, 0x144, quad(x0, y0, x1, y1, diffuse, last_diffuse ? last_diffuse : diffuse), 4, 0}),
            0u);
        ASSERT_EQ(p.com(device, 6), 0u);
    }

    Presents& p;
    uint32_t target = 0, device = 0;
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

// A quad of the tile's place with texture coordinates 0..1, expanded with the item's fix-ups.
std::vector<RenderVertex> expanded(const DrawItem& fixed, float x0, float y0, float x1, float y1) {
    DrawBatch batch;
    const float corners[4][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1}, {x1, y1, 1, 1}};
    for (const auto& c : corners) {
        RenderVertex v;
        v.position[0] = c[0], v.position[1] = c[1];
        v.uv0[0] = c[2], v.uv0[1] = c[3];
        batch.vertices.push_back(v);
    }
    DrawItem item = fixed;
    item.first_vertex = 0;
    item.vertex_count = 4;
    batch.items = {item};
    expand_raw_vertices(batch);
    return batch.vertices;
}

TEST(WideMenus, SubstitutionsOfTheMenuTilesAndTheirFixUps) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.picture("charselect-dravel", 1200, 768, 128); // a canvas with alpha, narrower than the HD size
        wide.picture("main-dravel", 1366, 768);            // a canvas
        wide.picture("options-dravel", 1366, 768);         // opaque, not a canvas
        wide.picture("saveload", 1366, 768, 128);          // alpha, not a canvas
        MenuBackdrops& pictures = wide.make();
        ASSERT_EQ(pictures.backdrops.size(), 4u);
        const uint32_t texture = wide.upload("stone");
        using Role = BackdropTile::Role;
        struct Case {
            const char* label;
            BackdropTile tile;
            uint32_t hd_width;
            bool fixed;
            uint32_t picture; // stage-0 texture given, 0 = the game's
            float scale[2], offset[2], widen[2], from_x[2];
            int64_t requested;
        };
        const float third = float(1.0 / 3), reflect = 127.0f / 63, lift = -32.0f / 63;
        const Case cases[] = {
            {"grid of an opaque picture",
             {Role::grid, 2, 1, 2, "options-dravel"},
             1366,
             true,
             0xFFF00002,
             {float(256.0 / 1366), third},
             {float((256.0 + 171) / 1366), float(512.0 / 768)},
             {0, 0},
             {0, 0},
             3},
            {"left column of a canvas",
             {Role::grid, 1, 0, 0, "main-dravel"},
             1366,
             true,
             0xFFF00001,
             {1, third},
             {0, 0},
             {171, 0},
             {float(1.0 / 1366), float(0.5 / 1366)},
             2},
            {"right column of a narrower canvas with alpha",
             {Role::grid, 0, 3, 1, "charselect-dravel"},
             1366,
             true,
             0xFFF00000,
             {1, third},
             {0, float(256.0 / 768)},
             {0, 88},
             {float(1.0 / 1200), float((88 - 171 + 0.5) / 1200)},
             1},
            {"sky",
             {Role::sky, 1, 0, 0, "main-dravel"},
             1366,
             true,
             0,
             {1, 1},
             {0, 0},
             {171, 171},
             {0, 0},
             0},
            {"reflection without a picture",
             {Role::reflection, -1, 0, 0, "main-netherhold"},
             1366,
             true,
             0,
             {reflect, reflect},
             {lift, lift},
             {0, 0},
             {0, 0},
             0},
        };
        // These leave the draw as the game made it.
        const struct {
            const char* label;
            BackdropTile tile;
            uint32_t hd_width;
        } untouched[] = {
            {"grid of a picture with alpha", {Role::grid, 3, 1, 1, "saveload"}, 1366},
            {"grid naming no picture", {Role::grid, -1, 1, 1, "network"}, 1366},
            {"sky at 4:3", {Role::sky, 1, 0, 0, "main-dravel"}, 1024},
            {"floor at 4:3", {Role::floor, 1, 0, 0, "main-dravel"}, 1024},
        };
        std::vector<Case> all(std::begin(cases), std::end(cases));
        for (const auto& u : untouched)
            all.push_back({u.label, u.tile, u.hd_width, false, 0, {1, 1}, {0, 0}, {0, 0}, {0, 0}, 0});
        for (const Case& c : all) {
            SCOPED_TRACE(c.label);
            p.ddraw.hd_width = c.hd_width;
            pictures.requested = 0;
            p.ddraw.surface(texture).tile = &c.tile;
            DrawItem item;
            p.ddraw.backdrop_substitute(p.window, texture, 1, item);
            EXPECT_EQ(item.uv_fix, c.fixed);
            EXPECT_EQ(item.textures[0], c.picture);
            EXPECT_EQ(
                std::vector<float>({item.uv_scale[0], item.uv_scale[1], item.uv_offset[0], item.uv_offset[1],
                                    item.widen[0], item.widen[1], item.u_from_x[0], item.u_from_x[1]}),
                std::vector<float>({c.scale[0], c.scale[1], c.offset[0], c.offset[1], c.widen[0], c.widen[1],
                                    c.from_x[0], c.from_x[1]}));
            EXPECT_EQ(pictures.requested, c.requested);
            if (c.fixed) {
                EXPECT_EQ(item.uv_set, 1u);
            }
        }
        // Expanded: the opaque picture's tile shows the part of the picture that lies where the tile
        // lies on the 1024-wide screen, the picture centred on it.
        p.ddraw.hd_width = 1366;
        // The tile's quad, substituted and expanded.
        const auto drawn = [&](const BackdropTile& tile, float x0, float y0, float x1, float y1) {
            p.ddraw.surface(texture).tile = &tile;
            DrawItem item;
            p.ddraw.backdrop_substitute(p.window, texture, 0, item);
            return expanded(item, x0, y0, x1, y1);
        };
        const BackdropTile options{Role::grid, 2, 1, 2, "options-dravel"};
        std::vector<RenderVertex> v = drawn(options, 256, 512, 512, 768);
        EXPECT_NEAR(v[0].uv0[0] * 1366, 171 + 256, 1e-3);
        EXPECT_NEAR(v[3].uv0[0] * 1366, 171 + 512, 1e-3);
        EXPECT_NEAR(v[0].uv0[1] * 768, 512, 1e-3);
        EXPECT_NEAR(v[3].uv0[1] * 768, 768, 1e-3);
        // A canvas's left column reaches the window's edge and u follows x: each target column
        // shows the picture's column under it.
        const BackdropTile left{Role::grid, 1, 0, 0, "main-dravel"};
        v = drawn(left, 171, 0, 171 + 256, 256);
        EXPECT_EQ(v[0].position[0], 0.0f);
        EXPECT_EQ(v[1].position[0], 171.0f + 256);
        for (const RenderVertex& corner : v)
            EXPECT_NEAR(corner.uv0[0] * 1366, corner.position[0] + 0.5, 1e-3);
        // The sky quad is stretched by the side width on both sides, its texture along with it.
        const BackdropTile sky{Role::sky, 1, 0, 0, "main-dravel"};
        v = drawn(sky, 171, 0, 171 + 1024, 200);
        EXPECT_EQ(v[0].position[0], 0.0f);
        EXPECT_EQ(v[1].position[0], 1366.0f);
        EXPECT_NEAR(v[0].uv0[0], -171.0 / 1024, 1e-6);
        EXPECT_NEAR(v[1].uv0[0], 1 + 171.0 / 1024, 1e-6);
        // The picture was made once, at its id.
        EXPECT_EQ(pictures.backdrops[1].texture, 0xFFF00001u);
        EXPECT_EQ(pictures.backdrops[3].texture, 0u);
    });
}

// A canvas's view takes in the side panels of the game's wide surface, fitted into the window.
TEST(WideMenus, ACanvasWidensTheView) {
    with_presents(1920, 1080, [](Presents& p) {
        WidePictures wide(p);
        wide.picture("main-dravel", 1920, 1080);
        MenuBackdrops& pictures = wide.make();
        p.ddraw.hd_width = 1920;
        p.ddraw.hd_height = 1080;
        p.ddraw.inset_screen = 0x04;
        p.ddraw.inset_fresh = true;
        const auto view_of = [&](int32_t w, int32_t h, int32_t side) {
            DirectDraw::Inset inset = p.ddraw.inset_view(w, h);
            inset.side = side;
            pictures.requested = 1;
            p.ddraw.inset_backdrop(p.window, inset);
            EXPECT_EQ(inset.backdrop.surface, 0u);
            const InsetView& v = inset.view;
            return std::vector<int32_t>{v.x,      v.y,        v.width,        v.height,
                                        v.scaled, v.source_x, v.source_width, v.source_height};
        };
        // Side 170: a 1364 x 768 region from the left edge, fitted into 1920 x 1080.
        EXPECT_EQ(view_of(1920, 1080, 170), std::vector<int32_t>({1, 0, 1918, 1080, 1, 0, 1364, 768}));
        EXPECT_EQ(p.ddraw.current_backdrop, 1u);
        // 1:1 where the window is the region's size.
        EXPECT_EQ(view_of(1364, 768, 170), std::vector<int32_t>({0, 0, 1364, 768, 0, 0, 1364, 768}));
        // No side panels: the inset's own view.
        EXPECT_EQ(view_of(1920, 1080, 0), std::vector<int32_t>({240, 0, 1440, 1080, 1, 170, 1024, 768}));
    });
}

TEST(WideMenus, WidenedWaterIsMadeOncePerScreenAndRole) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.picture("charselect-dravel", 1366, 768);
        wide.picture("main-dravel", 1366, 768, 128);
        MenuBackdrops& pictures = wide.make();
        const auto recorded = [&](const std::string& name, uint32_t texture) {
            const BackdropTile* tile =
                pictures.tile(texture_hash(fixtures::fixture_texture_image(fixture_texture(name))));
            EXPECT_NE(tile, nullptr) << name;
            // The fixture's water textures are smaller than the sizes an upload is recognised at.
            p.ddraw.surface(texture).tile = tile;
        };
        const uint32_t floor = wide.upload("UI_MAIN_CENTER.TGA"), reflection = wide.upload("UI_MAIN_REF.TGA");
        const uint32_t select_reflection = wide.upload("UI_CHAR_REF.TGA");
        recorded("UI_MAIN_CENTER.TGA", floor);
        recorded("UI_MAIN_REF.TGA", reflection);
        recorded("UI_CHAR_REF.TGA", select_reflection);
        // A reflection before its screen's floor gets none, but keeps its own fix-up.
        DrawItem item;
        p.ddraw.backdrop_substitute(p.window, select_reflection, 0, item);
        EXPECT_EQ(item.textures[0], 0u);
        EXPECT_EQ(item.uv_scale[0], 127.0f / 63);
        // The floor decides whether the picture shows the water and is widened to twice its width.
        item = DrawItem{};
        p.ddraw.backdrop_substitute(p.window, floor, 0, item);
        EXPECT_EQ(item.textures[0], 0xFFF10000u);
        EXPECT_EQ(item.uv_scale[0], 0.5f);
        EXPECT_EQ(item.uv_offset[0], 0.25f);
        ASSERT_EQ(pictures.shows_water.count("main-dravel"), 1u);
        // The texture the renderer holds is the widened one.
        const PixelImage image = fixtures::fixture_texture_image(fixture_texture("UI_MAIN_CENTER.TGA"));
        const std::vector<uint8_t> expected =
            wide_water_texture(unpack(image), image.width, image.height, true, &pictures.backdrops[1], false,
                               pictures.shows_water.at("main-dravel"));
        std::vector<uint8_t> held;
        p.host.render(p.window, [&](Renderer& renderer) { held = renderer.read(0xFFF10000); });
        EXPECT_EQ(held, expected);
        // Made once: the same id again, and the reflection has the next.
        item = DrawItem{};
        p.ddraw.backdrop_substitute(p.window, floor, 0, item);
        EXPECT_EQ(item.textures[0], 0xFFF10000u);
        item = DrawItem{};
        p.ddraw.backdrop_substitute(p.window, reflection, 0, item);
        EXPECT_EQ(item.textures[0], 0xFFF10001u);
        EXPECT_EQ(item.uv_scale[0], 127.0f / 63 * 0.5f);
        EXPECT_EQ(item.uv_offset[0], -32.0f / 63 * 0.5f + 0.25f);
        EXPECT_EQ(pictures.water_textures.size(), 2u);
        // A texture other than A8R8G8B8 gets none.
        const uint32_t plain =
            p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat, texture_caps, 64, 64));
        const BackdropTile other{BackdropTile::Role::floor, 0, 0, 0, "charselect-dravel"};
        EXPECT_EQ(p.ddraw.wide_water(p.window, plain, other), 0u);
    });
}

TEST(WideMenus, APictureAboveTheRenderersLimitLeavesTheGamesTextures) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.picture("options-dravel", 1366, 768);
        wide.picture("worldmap", 1366, 768);
        MenuBackdrops& pictures = wide.make();
        p.ddraw.max_texture_size = 1024;
        const uint32_t texture = wide.upload("stone");
        const BackdropTile options{BackdropTile::Role::grid, 0, 1, 2, "options-dravel"};
        p.ddraw.surface(texture).tile = &options;
        DrawItem item;
        p.ddraw.backdrop_substitute(p.window, texture, 0, item);
        EXPECT_FALSE(item.uv_fix);
        EXPECT_EQ(item.textures[0], 0u);
        // The world map's inset shows without its picture, and the run goes on.
        p.m.memory.store32(p.word, 0x0101);
        p.unlock_present();
        EXPECT_EQ(p.ddraw.current_backdrop, 2u);
        EXPECT_EQ(pictures.backdrops[1].texture, 0u);
        EXPECT_EQ(p.shown(), 1u);
    });
}

TEST(WideMenus, FullScreenFadesShadeTheSidePicture) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.blocks("worldmap", 64);
        MenuBackdrops& pictures = wide.make();
        wide.make_device(64, 48);
        const auto shade = [&] {
            return std::vector<float>{pictures.shade[0], pictures.shade[1], pictures.shade[2],
                                      pictures.shade_keep};
        };
        const auto start = [&] {
            pictures.shade[0] = 0.4f, pictures.shade[1] = 0.2f, pictures.shade[2] = 0;
            pictures.shade_keep = 1;
        };
        const std::vector<float> started = {0.4f, 0.2f, 0, 1};
        const float a = 128.0f / 255;
        // Black at half alpha over the whole target halves what the picture keeps and its colour.
        start();
        wide.draw_quad(0, 0, 64, 48, 0x80000000);
        std::vector<float> got = shade();
        EXPECT_NEAR(got[0], 0.4f * (1 - a), 1e-6);
        EXPECT_NEAR(got[1], 0.2f * (1 - a), 1e-6);
        EXPECT_NEAR(got[3], 1 - a, 1e-6);
        // A white one tints towards white.
        start();
        wide.draw_quad(-8, -8, 80, 60, 0x80FFFFFF);
        EXPECT_NEAR(shade()[2], a, 1e-6);
        // One pixel left uncovered, two colours, a texture or narrow pictures: no fade.
        start();
        wide.draw_quad(0, 0, 63, 48, 0x80000000);
        wide.draw_quad(0, 0, 64, 48, 0x80000000, 0x80000001);
        ASSERT_EQ(p.com(wide.device, 35, {0, wide.upload("stone")}), 0u);
        wide.draw_quad(0, 0, 64, 48, 0x80000000);
        ASSERT_EQ(p.com(wide.device, 35, {0, 0}), 0u);
        pictures.wide = false;
        wide.draw_quad(0, 0, 64, 48, 0x80000000);
        pictures.wide = true;
        EXPECT_EQ(shade(), started);
        // The next present of a fresh inset takes the frame's shade for its picture and starts again.
        p.m.memory.store32(p.word, 0x0101);
        p.unlock_present();
        EXPECT_EQ(std::vector<float>(p.ddraw.backdrop_shade.begin(), p.ddraw.backdrop_shade.end()), started);
        EXPECT_EQ(shade(), std::vector<float>({0, 0, 0, 1}));
        // A held inset keeps its shade.
        wide.draw_quad(0, 0, 64, 48, 0x80000000);
        p.unlock_present();
        EXPECT_EQ(std::vector<float>(p.ddraw.backdrop_shade.begin(), p.ddraw.backdrop_shade.end()), started);
    });
}

// Captures of a 1366 x 768 window of a 1366 x 768 HD screen: the inset lies at 171 unscaled, a side
// picture at 1:1 behind it.
TEST(WideMenus, SidePicturesAndCanvasesMatchByPixels) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.blocks("worldmap", 64);
        wide.blocks("network", 192);
        wide.picture("main-dravel", 1366, 768);
        MenuBackdrops& pictures = wide.make();
        const WindowState state = p.host.host_window_state(p.window);
        // Each pixel of the primary says where it lies.
        const auto primary = [](uint32_t x, uint32_t y) {
            return ((x & 0xFF) << 16) | ((y & 0xFF) << 8) | ((x >> 8) << 4);
        };
        p.write_primary(primary);
        int width = 0, height = 0;
        std::vector<uint8_t> shot;
        const auto rgb = [&](int x, int y) {
            const uint8_t* at = &shot[(size_t(y) * size_t(width) + size_t(x)) * 4];
            return std::array<int, 3>{at[0], at[1], at[2]};
        };
        const auto near = [](std::array<int, 3> got, uint32_t want, int tolerance) {
            const int w[3] = {int(want >> 16), int((want >> 8) & 0xFF), int(want & 0xFF)};
            for (int c = 0; c < 3; ++c)
                if (std::abs(got[c] - w[c]) > tolerance) return false;
            return true;
        };
        // The sides show the picture's blocks (at their centres), the middle the game's screen from
        // `source_x` on; `shade` scales the side colours.
        const auto expect_shot = [&](int blue, int32_t middle_from, int32_t middle_to, int32_t source_x,
                                     float keep) {
            ASSERT_EQ(width, 1366);
            ASSERT_EQ(height, 768);
            int wrong = 0;
            for (int y = 8; y < 768; y += 16)
                for (int x = 8; x < 1366; x += 16) {
                    if (x >= middle_from && x < middle_to) continue;
                    uint32_t want = 0;
                    if (blue >= 0) {
                        const uint32_t c = block_colour(uint32_t(x), uint32_t(y), uint8_t(blue));
                        want = (uint32_t(std::lround(((c >> 16) & 0xFF) * keep)) << 16) |
                               (uint32_t(std::lround(((c >> 8) & 0xFF) * keep)) << 8) |
                               uint32_t(std::lround((c & 0xFF) * keep));
                    }
                    if (!near(rgb(x, y), want, 3) && ++wrong < 4)
                        ADD_FAILURE() << "side at " << x << ", " << y;
                }
            for (int y = 3; y < 768; y += 29)
                for (int x = middle_from; x < middle_to; x += 7) {
                    const uint32_t want =
                        primary(uint32_t(state.x + source_x + x - middle_from), uint32_t(state.y + y));
                    if (!near(rgb(x, y), want, 0) && ++wrong < 8)
                        ADD_FAILURE() << "middle at " << x << ", " << y;
                }
            EXPECT_EQ(wrong, 0);
        };
        // A world-map request: "worldmap" behind the inset, centred at its scale.
        p.m.memory.store32(p.word, 0x0101);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        EXPECT_EQ(p.ddraw.current_backdrop, uint64_t(pictures.find("worldmap") + 1));
        expect_shot(64, 171, 171 + 1024, 0, 1);
        // Flag 0x20: "network".
        p.m.memory.store32(p.word, 0x2001);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        expect_shot(192, 171, 171 + 1024, 0, 1);
        // Neither: no picture.
        p.m.memory.store32(p.word, 0x0001);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        expect_shot(-1, 171, 171 + 1024, 0, 1);
        // A fade drawn by the game darkens the side picture with the inset.
        wide.make_device(64, 48);
        wide.draw_quad(0, 0, 64, 48, 0x80000000);
        p.m.memory.store32(p.word, 0x0101);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        expect_shot(64, 171, 171 + 1024, 0, 1 - 128.0f / 255);
        // A main-menu tile drawn from its canvas: the view widens to the 1366 x 768 region of the
        // game's wide surface.
        const uint32_t texture = wide.upload("GUI_OPTION1.TGA");
        ASSERT_NE(p.ddraw.surface(texture).tile, nullptr);
        ASSERT_EQ(p.com(wide.device, 35, {0, texture}), 0u);
        wide.draw_quad(171, 0, 171 + 256, 256, 0xFFFFFFFF);
        ASSERT_EQ(p.com(wide.device, 35, {0, 0}), 0u);
        EXPECT_EQ(pictures.requested, pictures.find("main-dravel") + 1);
        p.m.memory.store32(p.word, 0x0401);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        EXPECT_EQ(p.shown(), 3u);
        expect_shot(-1, 0, 1366, 0, 1);
    });
}

// The tiles of the main menu drawn by the device from a wide canvas: each target pixel shows the
// picture's pixel under it.
TEST(WideMenus, MenuTilesShowThePartsOfTheWidePicture) {
    with_presents(1366, 768, [](Presents& p) {
        WidePictures wide(p);
        wide.blocks("main-dravel", 64);
        wide.make();
        wide.make_device(1366, 768);
        ASSERT_EQ(p.com(wide.device, 5), 0u);
        ASSERT_EQ(p.com(wide.device, 20, {27, 0}), 0u);
        for (const uint32_t i : {0u, 5u, 11u}) {
            const uint32_t texture = wide.upload("GUI_OPTION" + std::to_string(i + 1) + ".TGA");
            ASSERT_EQ(p.com(wide.device, 35, {0, texture}), 0u);
            const float x0 = float(171 + 256 * (i % 4)), y0 = float(256 * (i / 4));
            ASSERT_EQ(p.com(wide.device, 25,
                            {5, 0x144, wide.quad(x0, y0, x0 + 256, y0 + 256, 0xFFFFFFFF, 0xFFFFFFFF), 4, 0}),
                      0u);
        }
        ASSERT_EQ(p.com(wide.device, 6), 0u);
        const uint32_t d = p.m.scratch(124);
        p.m.memory.store32(d, 124);
        ASSERT_EQ(p.com(wide.target, 25, {0, d, 0x11, 0}), 0u);
        const uint32_t bits = p.m.memory.load32(d + 36), pitch = p.m.memory.load32(d + 16);
        int wrong = 0;
        // Tile 1 reaches the left edge of the canvas, tile 12 its right edge; tile 6 lies inside.
        const struct {
            int x0, x1, y0, y1;
        } areas[] = {{0, 427, 0, 256}, {427, 683, 256, 512}, {939, 1366, 512, 768}};
        for (const auto& area : areas)
            for (int y = area.y0 + 8; y < area.y1; y += 16)
                for (int x = area.x0 + 8 - area.x0 % 16; x < area.x1; x += 16) {
                    if (x < area.x0) continue;
                    const uint32_t got =
                        p.m.memory.load32(bits + uint32_t(y) * pitch + uint32_t(x) * 4) & 0xFFFFFF;
                    if (got != block_colour(uint32_t(x), uint32_t(y), 64) && ++wrong < 4)
                        ADD_FAILURE() << std::hex << got << " at " << std::dec << x << ", " << y;
                }
        EXPECT_EQ(wrong, 0);
        ASSERT_EQ(p.com(wide.target, 32, {0}), 0u);
    });
}
} // namespace
} // namespace dravel
