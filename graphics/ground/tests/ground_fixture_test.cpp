// The fixture game's terrain drawn through the fixture game module, frame by frame, once by the
// ground cache and once by the game's own quads (DRAVEL_GROUND_MESH=0), read back as pixels: the
// view moves, a tile changes and the view walks past more sectors than the cache keeps; unlit and
// lit. With lighting turned off for the cache, a lit frame is left to the game.
#include "fixtures/terrain_area.h"
#include "fixtures/test_support.h"
#include "graphics/ground/ground_mesh.h"
#include "graphics/ground/tests/ground_device.h"
#include "host/testing/host_harness.h"
#include "runtime/images/game_module.h"
#include "runtime/natives/native_paths.h"
#include "runtime/sha256/sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace area = fixtures::terrain;
using ground_test::Device;
using user_test::UserMachine;

constexpr uint32_t width = 320, height = 240;
using Frame = std::vector<uint32_t>;

struct Frames {
    std::vector<Frame> frames;
    uint64_t tiles = 0, draws = 0, restarts = 0;
    size_t caches = 0, sectors = 0;
    bool cached = false;
    bool captured = false; // the last frame's state was taken at a quad the game built itself
};

// The frames of the walk: the view, the view moved, a tile changed, and eight steps of one sector
// each, so that the view meets twenty sectors.
Frames run_frames(bool lit, const char* mesh_setting, const char* lit_setting = nullptr) {
    if (mesh_setting) ::setenv("DRAVEL_GROUND_MESH", mesh_setting, 1);
    if (lit_setting) ::setenv("DRAVEL_GROUND_MESH_LIT", lit_setting, 1);
    Frames run;
    WindowHost host;
    testing::with_host(host, [&] {
        UserMachine m(&host);
        m.register_class("GroundTest");
        const uint32_t hwnd = m.create_window("GroundTest", 0, 0, int32_t(width), int32_t(height));
        DirectDraw ddraw(m.control, m.loader, &m.menu, &host);
        ddraw.bind();
        run.cached = ddraw.ground_mesh != nullptr;
        const std::string executable = fixtures::read_file(m.installation / "Dravel.exe");
        register_generated(
            m.control, *load_game_module(FIXTURE_MODULE,
                                         sha256(std::vector<uint8_t>(executable.begin(), executable.end()))));
        Device dev(m, hwnd, width, height);
        fixtures::terrain::StandInTerrain t(m.memory, *m.control.heap);
        // Four opaque ground textures, two half-transparent overlays, a colour and its mask.
        const uint32_t colours[8] = {0xFF3A7D2C, 0xFF8C6B3E, 0xFF5E5E66, 0xFFB0A070,
                                     0x80D04040, 0x804060E0, 0xFFE0E0E0, 0};
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t texture = dev.texture(16, [&](uint32_t x, uint32_t y) {
                if (i == 7) return (x + y) % 4 < 2 ? 0xFF000000u : 0x00000000u;
                const uint32_t shade = ((x / 4 + y / 4) % 2) * 0x101010;
                return colours[i] - shade;
            });
            t.set_texture(i, texture, uint16_t(i % 3));
        }
        t.set_device(dev.device, width, height);
        if (lit) t.light({300, 240, 200, 500, 300, 150, 100, 100, 120, -200, 500, 90}, 180);
        // Grid tile (64, 64), where four sectors meet, at the middle of the screen at half size.
        const auto view = [&](float dx, float dy) {
            t.set_view(320 + dx, 240 - 24.0f * 128 + dy, 2.0f, 117, 23, -8, 9);
        };
        view(0, 0);
        const auto frame = [&] {
            ++ddraw.presents;
            const uint32_t result = m.call_address(area::draw_frame, {t.terrain(), dev.device});
            (void)result;
            run.frames.push_back(dev.read());
        };
        frame();
        frame();
        view(-20, -10);
        frame();
        m.memory.store32(t.tile(4, 0) + ground_layout::tile_heights, 0x0A0A0A0A);
        frame();
        frame();
        for (int32_t step = 1; step <= 8; ++step) {
            t.place_sectors(step, 0);
            frame();
        }
        if (ddraw.ground_mesh) {
            const GroundMesh& g = *ddraw.ground_mesh;
            run.tiles = g.stat_tiles;
            run.draws = g.stat_draws;
            run.restarts = g.stat_restarts;
            run.caches = g.caches.size();
            run.captured = g.state_captured;
        }
        run.sectors = t.sectors();
    });
    ::unsetenv("DRAVEL_GROUND_MESH");
    ::unsetenv("DRAVEL_GROUND_MESH_LIT");
    return run;
}

size_t differing(const Frame& a, const Frame& b) {
    size_t differ = 0;
    for (size_t k = 0; k < a.size(); ++k)
        differ += a[k] != b[k];
    return differ;
}

// Frame by frame alike, apart from at most 0.5 % of the pixels (on tile seams). The tile changed in
// frame 3 restarts its sector at the next frame: in frame 3 the cache still shows the old tile, as
// the game's own frame 2 does, with the same view.
constexpr size_t changed_frame = 3;

void expect_alike(const Frames& cache, const Frames& own) {
    ASSERT_EQ(cache.frames.size(), own.frames.size());
    for (size_t f = 0; f < own.frames.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        size_t ground = 0;
        for (uint32_t p : own.frames[f])
            ground += p != 0x203040;
        EXPECT_GT(ground, own.frames[f].size() * 9 / 10); // the ground fills the frame
        const Frame& like = own.frames[f == changed_frame ? f - 1 : f];
        const size_t differ = differing(cache.frames[f], like);
        EXPECT_LE(differ * 200, like.size()) << differ << " of " << like.size() << " differ";
    }
    EXPECT_GT(differing(own.frames[changed_frame], own.frames[changed_frame - 1]) * 200,
              own.frames[changed_frame].size())
        << "the changed tile shows";
}

TEST(GroundFixture, TheCacheDrawsTheFramesTheGamesOwnQuadsDraw) {
    const Frames own = run_frames(false, "0");
    ASSERT_FALSE(own.cached);
    const Frames cache = run_frames(false, nullptr);
    ASSERT_TRUE(cache.cached);
    expect_alike(cache, own);
    EXPECT_GT(cache.tiles, 0u);
    EXPECT_GT(cache.draws, 0u);
    EXPECT_GE(cache.restarts, 1u) << "the changed tile restarts its sector";
    EXPECT_GE(cache.sectors, 17u);
    EXPECT_LE(cache.caches, GroundMesh::cache_limit);
    EXPECT_TRUE(cache.captured);
    // The view moved between frames 1 and 2, and the walk changes every frame.
    EXPECT_NE(own.frames[1], own.frames[2]);
    EXPECT_NE(own.frames[5], own.frames[6]);
}

TEST(GroundFixture, TheCacheDrawsTheLitFramesTheGamesOwnQuadsDraw) {
    const Frames own = run_frames(true, "0");
    const Frames cache = run_frames(true, nullptr);
    expect_alike(cache, own);
    EXPECT_GT(cache.draws, 0u);
    const Frames unlit = run_frames(false, "0");
    EXPECT_NE(own.frames[0], unlit.frames[0]) << "the lights change the ground";
}

TEST(GroundFixture, LitGroundWithTheCachesLightingOffIsDrawnByTheGame) {
    const Frames own = run_frames(true, "0");
    const Frames left = run_frames(true, nullptr, "0");
    ASSERT_TRUE(left.cached);
    EXPECT_EQ(left.tiles, 0u);
    EXPECT_EQ(left.draws, 0u);
    EXPECT_EQ(left.caches, 0u);
    EXPECT_EQ(left.frames, own.frames);
}

// The row routine verified under the cache: the translation runs in a forked copy beside the native
// replacement the row hook was handed, and no call differs. Every eighth call is verified, rows of
// every kind of frame among them: each fork copies the whole process with its window.
TEST(GroundFixture, TheVerifiedRowRoutineShowsNoDifferenceUnderTheCache) {
    const Frames own = run_frames(false, "0");
    NativePath& path = g_native[tile_row_path];
    path.initialised = 0;
    ::setenv("DRAVEL_TILE_ROW", "verify:8", 1);
    ::testing::internal::CaptureStderr();
    const Frames cache = run_frames(false, nullptr);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ::unsetenv("DRAVEL_TILE_ROW");
    ASSERT_TRUE(cache.cached);
    EXPECT_EQ(path.mode, native_verify);
    EXPECT_GE(path.runs, 13u * 23u / 8) << "every eighth row of the frames";
    EXPECT_EQ(path.identical, path.runs);
    EXPECT_EQ(path.page_mismatch + path.register_mismatch + path.failed, 0u);
    EXPECT_EQ(printed.find("_VERIFY run="), std::string::npos) << printed;
    expect_alike(cache, own);
}

} // namespace
} // namespace dravel
