#include "graphics/textures/texture_path.h"

#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "graphics/textures/tests/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Texture surfaces as DirectDraw keeps them, with a renderer that counts what it is asked.
class Surfaces : public TextureSurfaces {
  public:
    struct Surface {
        PixelImage image;
        uint64_t hash = 0;
        uint64_t upload_serial = 0;
        uint32_t replacement_scale = 0;
        bool on_gpu = false;
        const BackdropTile* tile = nullptr;
    };
    struct Shown {
        uint32_t id;
        uint32_t scale;
        std::vector<uint8_t> bytes;
        bool created;
    };

    TextureSurfaceFields texture_fields(uint32_t id) override {
        auto found = surfaces.find(id);
        if (found == surfaces.end()) return {};
        Surface& s = found->second;
        return {&s.image, &s.hash, &s.upload_serial, &s.replacement_scale, &s.tile};
    }
    void upload_whole(uint32_t id) override {
        Surface& s = surfaces.at(id);
        s.upload_serial = ++serial;
        s.hash = 0;
        if (s.replacement_scale) {
            s.replacement_scale = 0;
            path->reverted();
        }
        s.on_gpu = true;
        ++uploads;
    }
    void show_replacement(uint32_t id, uint32_t scale, std::shared_ptr<const TextureReplacement> picture,
                          bool opaque) override {
        Surface& s = surfaces.at(id);
        shown.push_back({id, scale, replacement_bytes(*picture, opaque), !s.on_gpu});
        s.on_gpu = true;
    }
    uint32_t texture_limit() override { return limit; }

    std::map<uint32_t, Surface> surfaces;
    TexturePath* path = nullptr;
    uint64_t serial = 0;
    uint64_t uploads = 0;
    std::vector<Shown> shown;
    uint32_t limit = 8192;
};

PixelImage texture(PixelFormat format, uint32_t w, uint32_t h, uint8_t seed) {
    PixelImage image;
    image.format = format;
    image.width = w;
    image.height = h;
    image.pitch = w * codec(format).bytes_per_pixel;
    image.bytes.resize(size_t(image.pitch) * h);
    for (size_t i = 0; i < image.bytes.size(); ++i)
        image.bytes[i] = uint8_t(seed + i * 31 + i / 97);
    return image;
}

// The picture a pack holds for a texture: k times its size, each texel a colour of its position.
std::vector<uint8_t> enlarged(uint32_t w, uint32_t h, uint8_t alpha) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = uint8_t(i / 4);
        rgba[i + 1] = uint8_t(i / 1024);
        rgba[i + 2] = 0x40;
        rgba[i + 3] = alpha;
    }
    return rgba;
}

struct Scene {
    TemporaryFolder folder;
    Surfaces surfaces;
    std::unique_ptr<TexturePath> path;

    void make(bool pack, bool threaded, bool dump) {
        CaptureStderr();
        std::shared_ptr<TexturePack> made;
        if (pack) made = std::make_shared<TexturePack>((folder / "pack").string(), threaded, 64 << 20, 0);
        std::unique_ptr<TextureDump> dumped;
        if (dump) dumped = std::make_unique<TextureDump>((folder / "dump").string());
        GetCapturedStderr();
        path = std::make_unique<TexturePath>(surfaces, made, std::move(dumped));
        surfaces.path = path.get();
    }
    void add(uint32_t id, const PixelImage& image) { surfaces.surfaces[id].image = image; }
    void picture_for(const PixelImage& image, uint32_t w, uint32_t h, uint8_t alpha = 200) {
        std::filesystem::create_directories(folder / "pack");
        const std::string name = "x_" + texture_file_name(image, texture_hash(image));
        ASSERT_TRUE(texture_png_write(folder / "pack" / name, w, h, enlarged(w, h, alpha)));
    }
};

TEST(TexturePath, DumpWithoutPackWritesOnceAndAppliesNothing) {
    Scene setup;
    setup.make(false, false, true);
    const PixelImage a = texture(PixelFormat::A4R4G4B4, 16, 8, 1);
    const PixelImage b = texture(PixelFormat::X8R8G8B8, 8, 8, 2);
    setup.add(1, a);
    setup.add(2, b);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(setup.path->unlock(1));
        EXPECT_FALSE(setup.path->unlock(2));
    }
    EXPECT_EQ(setup.surfaces.uploads, 6u);
    EXPECT_TRUE(setup.surfaces.shown.empty());
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(setup.folder / "dump")) {
        ++files;
        uint64_t hash = 0;
        EXPECT_TRUE(texture_pack_hash(entry.path().filename().string(), hash));
        EXPECT_TRUE(hash == texture_hash(a) || hash == texture_hash(b));
    }
    EXPECT_EQ(files, 2u);
}

// The first unlock identifies the texture; the present then asks for and shows its replacement; the
// next unlock of the same pixels shows it at once and uploads nothing; new pixels revert it.
TEST(TexturePath, IdentifiesThenReplacesAndReverts) {
    Scene setup;
    const PixelImage game = texture(PixelFormat::R5G6B5, 64, 64, 5);
    setup.picture_for(game, 128, 128);
    setup.make(true, false, false);
    setup.add(3, game);
    Surfaces& s = setup.surfaces;

    EXPECT_FALSE(setup.path->unlock(3));
    EXPECT_EQ(s.uploads, 1u);
    setup.path->present();
    ASSERT_EQ(s.shown.size(), 1u);
    EXPECT_EQ(s.shown[0].scale, 2u);
    EXPECT_FALSE(s.shown[0].created);
    // R5G6B5 has no alpha: every alpha byte of the shown picture is 255.
    for (size_t i = 3; i < s.shown[0].bytes.size(); i += 4)
        ASSERT_EQ(s.shown[0].bytes[i], 255) << i;
    EXPECT_EQ(s.shown[0].bytes[4], 1);
    EXPECT_EQ(s.surfaces[3].replacement_scale, 2u);
    EXPECT_EQ(s.surfaces[3].hash, texture_hash(game));
    EXPECT_EQ(setup.path->counters.deferred, 1u);

    // Rewritten with the same pixels: the replacement stays, nothing is uploaded.
    s.surfaces[3].replacement_scale = 0; // as after a partial write that reverted it
    EXPECT_TRUE(setup.path->unlock(3));
    EXPECT_EQ(s.uploads, 1u);
    EXPECT_EQ(s.shown.size(), 2u);
    EXPECT_EQ(setup.path->counters.replaced, 2u);

    // Other pixels: the game's picture goes back.
    s.surfaces[3].image.bytes[0] ^= 0xFF;
    EXPECT_FALSE(setup.path->unlock(3));
    EXPECT_EQ(s.uploads, 2u);
    EXPECT_EQ(s.surfaces[3].replacement_scale, 0u);
    EXPECT_EQ(setup.path->counters.reverted, 1u);
    setup.path->present();
    EXPECT_EQ(s.shown.size(), 2u);
}

TEST(TexturePath, AlphaKeptForFormatsWithAlpha) {
    Scene setup;
    const PixelImage game = texture(PixelFormat::A8R8G8B8, 8, 4, 9);
    setup.picture_for(game, 24, 12, 77);
    setup.make(true, false, false);
    setup.add(1, game);
    setup.path->unlock(1);
    setup.path->present();
    ASSERT_EQ(setup.surfaces.shown.size(), 1u);
    EXPECT_EQ(setup.surfaces.shown[0].scale, 3u);
    EXPECT_EQ(setup.surfaces.shown[0].bytes[3], 77);
}

TEST(TexturePath, RefusedSizesAreLoggedOnceAndCountedEachTime) {
    struct Case {
        const char* label;
        uint32_t w, h, limit;
    } cases[] = {
        {"not a multiple", 100, 100, 8192},
        {"other multiples", 128, 192, 8192},
        {"over sixteen times", 64 * 17, 64 * 17, 8192},
    };
    for (const Case& c : cases) {
        Scene setup;
        const PixelImage game = texture(PixelFormat::A1R5G5B5, 64, 64, 3);
        setup.picture_for(game, c.w, c.h);
        setup.make(true, false, false);
        setup.surfaces.limit = c.limit;
        setup.add(1, game);
        CaptureStderr();
        setup.path->unlock(1);
        setup.path->present();
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(setup.path->unlock(1)) << c.label;
        const std::string err = GetCapturedStderr();
        const std::string line = "DRAVEL_TEXTURE_PACK " + texture_file_name(game, texture_hash(game)) +
                                 ": replacement " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                                 " is not an integer multiple of 64x64 (or exceeds the GPU limit); ignored\n";
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << c.label << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << c.label;
        EXPECT_EQ(setup.path->counters.rejected, 4u) << c.label;
        EXPECT_TRUE(setup.surfaces.shown.empty()) << c.label;
        EXPECT_EQ(setup.surfaces.uploads, 4u) << c.label;
    }
}

// A replacement larger than the renderer's largest texture is refused by the pack from its header,
// before it is decoded: the pack learns the limit when the first replacement is asked for.
TEST(TexturePath, ReplacementOverTheRendererLimitIsNeverDecoded) {
    Scene setup;
    const PixelImage game = texture(PixelFormat::A1R5G5B5, 64, 64, 3);
    setup.picture_for(game, 256, 256);
    setup.make(true, false, false);
    setup.surfaces.limit = 200;
    setup.add(1, game);
    CaptureStderr();
    setup.path->unlock(1);
    setup.path->present();
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(setup.path->unlock(1));
    const std::string err = GetCapturedStderr();
    const std::string line =
        "DRAVEL_TEXTURE_PACK cannot decode " +
        (setup.folder / "pack" / ("x_" + texture_file_name(game, texture_hash(game)))).string() +
        ": larger than 200 pixels on a side\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    EXPECT_EQ(setup.path->pack->stats().decoded, 0u);
    EXPECT_EQ(setup.path->pack->stats().failed, 1u);
    EXPECT_TRUE(setup.surfaces.shown.empty());
    EXPECT_EQ(setup.surfaces.uploads, 4u);
}

// A replacement asked for by one content must not land on content the game wrote after it, nor on a
// new surface at a released one's address.
TEST(TexturePath, PendingReplacementFollowsItsContent) {
    struct Case {
        const char* label;
        int between; // 0 nothing, 1 other pixels, 2 the same pixels again, 3 released and made anew
        bool applied;
    } cases[] = {
        {"kept", 0, true},
        {"other pixels", 1, false},
        {"same pixels", 2, true},
        {"released", 3, false},
    };
    for (const Case& c : cases) {
        Scene setup;
        const PixelImage game = texture(PixelFormat::A8R8G8B8, 32, 32, 4);
        setup.picture_for(game, 64, 64);
        setup.make(true, true, false);
        setup.add(1, game);
        Surfaces& s = setup.surfaces;
        TexturePack& pack = *setup.path->pack;
        // Identified on a worker; the present asks for the picture.
        setup.path->unlock(1);
        ASSERT_TRUE(eventually([&] { return pack.known_hash(texture_quick_key(game)) != 0; }));
        // The walk runs in this present too; whether the picture is decoded by then does not matter.
        setup.path->present();
        ASSERT_TRUE(eventually([&] { return pack.stats().decoded == 1; })) << c.label;
        // From here on the pack holds the picture, shown or not: a pending entry decides.
        s.surfaces[1].replacement_scale = 0;
        setup.path->pending_replacements[1] = texture_hash(game);
        s.surfaces[1].hash = texture_hash(game);
        s.shown.clear();
        if (c.between == 1) {
            s.surfaces[1].image.bytes[7] ^= 1;
            setup.path->unlock(1);
        } else if (c.between == 2) {
            s.surfaces[1].image = game;
            setup.path->unlock(1);
        } else if (c.between == 3) {
            setup.path->released(1);
            s.surfaces.erase(1);
            setup.add(1, texture(PixelFormat::A8R8G8B8, 32, 32, 8));
            s.surfaces[1].hash = texture_hash(game);
        }
        setup.path->present();
        EXPECT_EQ(!s.shown.empty(), c.applied) << c.label;
    }
}

// A threaded pack that has not decoded yet: the unlock uploads the game's pixels, keeps the hash
// pending, and a later present shows the picture.
TEST(TexturePath, DeferredUntilDecoded) {
    Scene setup;
    const PixelImage game = texture(PixelFormat::A4R4G4B4, 16, 16, 6);
    setup.picture_for(game, 32, 32);
    setup.make(true, true, false);
    setup.add(1, game);
    TexturePack& pack = *setup.path->pack;
    setup.path->unlock(1);
    ASSERT_TRUE(eventually([&] { return pack.known_hash(texture_quick_key(game)) != 0; }));
    setup.path->present(); // takes the identification, asks for the picture
    ASSERT_TRUE(eventually([&] {
        setup.path->present();
        return !setup.surfaces.shown.empty();
    }));
    EXPECT_EQ(setup.surfaces.shown[0].scale, 2u);
    EXPECT_EQ(setup.path->counters.deferred, 1u);
    EXPECT_TRUE(setup.path->pending_replacements.empty());
}

// At most 524288 texels per present, but the first ready one always.
TEST(TexturePath, PresentBudget) {
    Scene setup;
    std::vector<PixelImage> games;
    for (uint8_t i = 0; i < 3; ++i)
        games.push_back(texture(PixelFormat::X8R8G8B8, 512, 512, uint8_t(10 + i)));
    games.push_back(texture(PixelFormat::X8R8G8B8, 1024, 1024, 20));
    for (const PixelImage& g : games)
        setup.picture_for(g, g.width, g.height);
    setup.make(true, false, false);
    // Surface 1 (the large one) first in id order: applied alone in the first present.
    setup.add(1, games[3]);
    for (uint32_t i = 0; i < 3; ++i)
        setup.add(2 + i, games[i]);
    for (uint32_t id = 1; id <= 4; ++id) {
        setup.path->pending_replacements[id] = texture_hash(setup.surfaces.surfaces[id].image);
        setup.surfaces.surfaces[id].hash = setup.path->pending_replacements[id];
    }
    const size_t expected[] = {1, 3, 4};
    for (size_t present = 0; present < 3; ++present) {
        setup.path->present();
        EXPECT_EQ(setup.surfaces.shown.size(), expected[present]) << present;
    }
    EXPECT_EQ(setup.path->counters.deferred, 4u);
}

TEST(TexturePath, StatisticsLines) {
    Scene setup;
    const PixelImage game = texture(PixelFormat::A8R8G8B8, 4, 4, 1);
    setup.picture_for(game, 8, 8);
    setup.make(true, false, false);
    setup.path->pack->find(texture_hash(game), nullptr);
    CaptureStderr();
    setup.path->print_stats();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err.rfind("DRAVEL_TEXTURE_PACK decoded=1 avg_ms=", 0), 0u) << err;
    EXPECT_NE(err.find(" evicted=0 failed=0\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("DRAVEL_TEXTURE_UPSCALE"), std::string::npos) << err;
}

// Uploading a menu tile of the game sets the surface's tile; the same bytes in another format or
// shape, or a texture sharing only the first 1024 bytes of one, set none.
TEST(TexturePathTiles, UploadedMenuTilesAreRecognised) {
    TemporaryFolder folder;
    fixtures::write_fixture_texture_archives(folder.path());
    std::filesystem::create_directories(folder / "pictures");
    ASSERT_TRUE(texture_png_write(folder / "pictures" / "charselect-dravel.png", 1366, 768,
                                  std::vector<uint8_t>(size_t(1366) * 768 * 4, 255)));
    const std::vector<std::string> paks = {(folder / fixtures::texture_archive_files[0]).string(),
                                           (folder / fixtures::texture_archive_files[1]).string()};
    auto backdrops = std::make_shared<MenuBackdrops>((folder / "pictures").string(), paks, paks);
    for (bool with_pack : {false, true}) {
        Surfaces surfaces;
        CaptureStderr();
        std::shared_ptr<TexturePack> pack;
        if (with_pack) pack = std::make_shared<TexturePack>("", false, 1 << 20, 0);
        GetCapturedStderr();
        TexturePath path(surfaces, pack, nullptr, backdrops);
        surfaces.path = &path;
        ASSERT_TRUE(path.active());
        uint32_t id = 1;
        size_t recognised = 0;
        for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures()) {
            surfaces.surfaces[id].image = fixtures::fixture_texture_image(texture);
            EXPECT_FALSE(path.unlock(id));
            const BackdropTile* tile = surfaces.surfaces[id].tile;
            if (texture.name.rfind("GUI_CHAR_", 0) == 0) {
                ASSERT_NE(tile, nullptr) << texture.name;
                const int i = std::stoi(texture.name.substr(9)) - 1;
                EXPECT_EQ(tile->role, BackdropTile::Role::grid);
                EXPECT_EQ(tile->backdrop, 0);
                EXPECT_EQ(tile->column, i % 4) << texture.name;
                EXPECT_EQ(tile->row, i / 4) << texture.name;
                EXPECT_EQ(tile->screen, "charselect-dravel");
                ++recognised;
            } else if (texture.name.rfind("GUI_OPTION", 0) == 0) {
                EXPECT_EQ(tile, nullptr) << texture.name; // main-dravel has no picture here
            }
            ++id;
        }
        EXPECT_EQ(recognised, 10u);
        EXPECT_EQ(surfaces.uploads, id - 1);
        // GUI_CHAR_01 with a byte changed after its first 1024, and as X8R8G8B8.
        const auto& first =
            *std::find_if(fixtures::fixture_textures().begin(), fixtures::fixture_textures().end(),
                          [](const fixtures::FixtureTexture& t) { return t.name == "GUI_CHAR_01.TGA"; });
        PixelImage changed = fixtures::fixture_texture_image(first);
        changed.bytes[4096] ^= 1;
        surfaces.surfaces[id].image = changed;
        path.unlock(id);
        EXPECT_EQ(surfaces.surfaces[id].tile, nullptr);
        PixelImage other = fixtures::fixture_texture_image(first);
        other.format = PixelFormat::X8R8G8B8;
        surfaces.surfaces[id].image = other;
        path.unlock(id);
        EXPECT_EQ(surfaces.surfaces[id].tile, nullptr);
        // Written again with the tile's pixels: recognised again.
        surfaces.surfaces[id].image = fixtures::fixture_texture_image(first);
        path.unlock(id);
        EXPECT_NE(surfaces.surfaces[id].tile, nullptr);
    }
}

} // namespace
} // namespace dravel
