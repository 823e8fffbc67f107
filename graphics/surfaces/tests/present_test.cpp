// Presents of the primary as the game makes them, over a window host with the game's window: the
// inset geometry, the request word and its shown state, the hook and the statistics, and the window's
// picture read back from OpenGL.
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/skin/skin_exchange.h"
#include "graphics/testing/graphics_harness.h"
#include "graphics/testing/present_harness.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/cpu/control.h"
#include "user/testing/user_harness.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using namespace graphics_test;

// Checks where inset_view puts the game's 1024 x 768 picture: the largest 4:3 rectangle that fits
// the window, centred in it. For 1280 x 1024 the scale is min(1280 / 1024, 1024 / 768) = 1.25, so
// the picture is 1280 x 960 with 32 rows left above and below. A window narrower than 1024 or
// lower than 768 gets no inset, though the view still reports the source size.
TEST(Present, InsetViewFitsTheGameScreenIntoTheWindow) {
    // hd_width to centred are inputs set on p.ddraw, width and height are the arguments of
    // inset_view, and the last three fields are the expected result.
    struct Case {
        const char* label;
        uint32_t hd_width, hd_height, screen;
        bool centred;
        int32_t width, height;
        bool on;
        InsetView view;
        int32_t side;
    };
    // With side panels the source offset is the bar's width in game pixels, rounded down: at 1920
    // x 1080 the bar is 240 and the scale 1440 / 1024 = 1.40625, which gives 170; at 1680 x 1050,
    // 140 / 1.367 gives 102. The centred case takes (1920 - 1024) / 2 = 448 instead and reports no
    // side. Screens 0x24 and 0x05 keep both at 0.
    const Case cases[] = {
        {"1280 x 1024", 0, 0, 0, false, 1280, 1024, true, {0, 32, 1280, 960, true, 0, 1024, 768}, 0},
        {"1920 x 1080", 0, 0, 0, false, 1920, 1080, true, {240, 0, 1440, 1080, true, 0, 1024, 768}, 0},
        {"1024 x 768", 0, 0, 0, false, 1024, 768, true, {0, 0, 1024, 768, false, 0, 1024, 768}, 0},
        {"1000 wide", 0, 0, 0, false, 1000, 768, false, {0, 0, 0, 0, false, 0, 1024, 768}, 0},
        {"too low", 0, 0, 0, false, 1024, 767, false, {0, 0, 0, 0, false, 0, 1024, 768}, 0},
        {"side panels",
         1920,
         1080,
         0x04,
         false,
         1920,
         1080,
         true,
         {240, 0, 1440, 1080, true, 170, 1024, 768},
         170},
        {"network screen",
         1920,
         1080,
         0x24,
         false,
         1920,
         1080,
         true,
         {240, 0, 1440, 1080, true, 0, 1024, 768},
         0},
        {"centred", 1920, 1080, 0x04, true, 1920, 1080, true, {240, 0, 1440, 1080, true, 448, 1024, 768}, 0},
        {"1366 x 768",
         1366,
         768,
         0x08,
         false,
         1366,
         768,
         true,
         {171, 0, 1024, 768, false, 171, 1024, 768},
         171},
        {"16:10", 1680, 1050, 0x04, false, 1680, 1050, true, {140, 0, 1400, 1050, true, 102, 1024, 768}, 102},
        {"4:3", 1600, 1200, 0x04, false, 1600, 1200, true, {0, 0, 1600, 1200, true, 0, 1024, 768}, 0},
        {"world map", 1920, 1080, 0x05, false, 1920, 1080, true, {240, 0, 1440, 1080, true, 0, 1024, 768}, 0},
    };
    // The sizes under test are passed as arguments, so the host window can stay at 320 x 240. The
    // cases share one p, so each sets all four inputs and nothing carries over from the case
    // before.
    with_presents(320, 240, [&](Presents& p) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            p.ddraw.hd_width = c.hd_width;
            p.ddraw.hd_height = c.hd_height;
            p.ddraw.inset_screen = c.screen;
            p.ddraw.inset_centred = c.centred;
            const DirectDraw::Inset inset = p.ddraw.inset_view(c.width, c.height);
            const InsetView& v = inset.view;
            EXPECT_EQ(inset.on, c.on);
            // Compared as one list, so that a failure prints the whole geometry and not a single
            // number.
            EXPECT_EQ(std::vector<int32_t>({v.x, v.y, v.width, v.height, v.source_x, v.source_width,
                                            v.source_height, inset.side}),
                      std::vector<int32_t>({c.view.x, c.view.y, c.view.width, c.view.height, c.view.source_x,
                                            c.view.source_width, c.view.source_height, c.side}));
            EXPECT_EQ(v.scaled, c.view.scaled);
            if (c.on) {
                EXPECT_EQ(inset.window_width, uint32_t(c.width));
            }
            // The shown state of that inset.
            p.ddraw.shown_inset(inset);
            // The order of the tests matters: off gives 0, then a side panel gives 3, then bit
            // 0x20 of the screen gives 2, and other insets give 1. The centred case lands on 1
            // although its source offset is 448, because its side is 0.
            EXPECT_EQ(p.shown(), !c.on ? 0u : c.side ? 3u : (c.screen & 0x20) ? 2u : 1u);
        }
    });
}

// The request word is consumed by a present: its low byte raises the inset, the byte above it is
// the screen, and the present stores 0 back. Later presents find 0 there and keep the inset until
// offscreen work shows that the game has gone on to draw something else.
TEST(Present, RequestIsHeldAcrossPresentsUntilAnotherSurfaceIsWritten) {
    with_presents(1024, 768, [](Presents& p) {
        std::vector<std::pair<bool, InsetView>> told;
        // The callback runs at held presents too, not just when the inset is raised, which is why
        // two presents leave two entries below.
        p.ddraw.inset_callback = [&](bool on, const InsetView& view) { told.push_back({on, view}); };
        // Raised with side panels: on, and held at the next present.
        p.m.memory.store32(p.word, 0x0401);
        p.unlock_present();
        EXPECT_EQ(p.m.memory.load32(p.word), 0u);
        EXPECT_EQ(p.shown(), 3u);
        p.unlock_present();
        EXPECT_EQ(p.shown(), 3u);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_TRUE(told[1].first);
        EXPECT_EQ(told[1].second.source_x, 170);
        // A CPU blit into an offscreen surface between two presents drops it.
        const uint32_t other =
            p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat, offscreen, 8, 8));
        const uint32_t fx = p.m.scratch(100);
        p.m.memory.store32(fx, 100);
        // A colour fill is enough to count as a write: it has no source surface, just the fill
        // structure, whose first field is its size of 100 bytes.
        ASSERT_EQ(p.com(other, 5, {0, 0, 0, 0x400, fx}), 0u);
        p.unlock_present();
        EXPECT_EQ(p.shown(), 0u);
        EXPECT_FALSE(told.back().first);
        // A BeginScene between two presents drops it as well (the device counts the scene).
        p.m.memory.store32(p.word, 0x0001);
        p.unlock_present();
        EXPECT_EQ(p.shown(), 1u);
        // Both fields are set by hand, as no device runs here. The scene count shows up as
        // scenes=1 in the fifth trace and is back at 0 in the sixth, so a present starts it over.
        p.ddraw.offscreen_written = true;
        ++p.ddraw.inset_scenes;
        p.unlock_present();
        EXPECT_EQ(p.shown(), 0u);
        // Low bits zero: cleared and traced, but no inset.
        p.m.memory.store32(p.word, 0x10000);
        p.unlock_present();
        EXPECT_EQ(p.m.memory.load32(p.word), 0u);
        EXPECT_EQ(p.shown(), 0u);
        // The hook ran once a present, with the window.
        EXPECT_EQ(p.hooks, std::vector<uint32_t>(6, p.window));
        EXPECT_EQ(p.ddraw.presents, 6u);
        ASSERT_EQ(p.traces.size(), 6u);
        // The number after INSET_TRACE is the running count of presents. fresh=1 marks the present
        // that consumed a request; the second trace has on=1 with fresh=0, which is the held case.
        EXPECT_EQ(p.traces[0],
                  "INSET_TRACE 1 unlock raised=0x401 on=1 fresh=1 screen=0x4 centred=0 canvas=170 "
                  "backdrop=0 scenes=0");
        EXPECT_EQ(p.traces[1], "INSET_TRACE 2 unlock raised=0 on=1 fresh=0 screen=0x4 centred=0 canvas=170 "
                               "backdrop=0 scenes=0");
        EXPECT_EQ(p.traces[4], "INSET_TRACE 5 unlock raised=0 on=0 fresh=0 screen=0 centred=0 canvas=0 "
                               "backdrop=0 scenes=1");
        EXPECT_EQ(p.traces[5], "INSET_TRACE 6 unlock raised=0x10000 on=0 fresh=0 screen=0 centred=0 canvas=0 "
                               "backdrop=0 scenes=0");
        // A present of any other surface is none.
        p.ddraw.present_surface(other, "unlock");
        EXPECT_EQ(p.ddraw.presents, 6u);
    });
}

// Both clocks are replaced by counters in nanoseconds, so the rates come out exact and do not
// depend on the machine.
TEST(Present, StatisticsLinesEvery300PresentsAndOnceASecond) {
    with_presents(320, 240, [](Presents& p) {
        std::vector<std::string> lines;
        p.ddraw.stats_log = [&](const std::string& line) { lines.push_back(line); };
        p.ddraw.draw_stats_on = 1;
        p.ddraw.perf_on = 1;
        uint64_t now = 0, cpu = 0;
        p.ddraw.perf_clock = [&] { return now; };
        p.ddraw.perf_cpu_clock = [&] { return cpu; };
        // 600 presents make two sets of 300. From the first present, at 5 ms, to the last, at 3000
        // ms, 2.995 s pass, so two full seconds complete and not three.
        for (int i = 0; i < 600; ++i) {
            p.ddraw.draw_calls += 3;
            p.ddraw.texture_changes += 2;
            p.ddraw.state_changes += 1;
            p.ddraw.perf_draws += 4;
            now += 5000000; // 200 presents a second, each 2.5 ms of the thread's time
            cpu += 2500000;
            p.ddraw.hd_present();
        }
        std::vector<std::string> stats, perf;
        // The GPU skinning's lines also fall due at the 600th present and are left out here. The
        // rest is sorted by prefix into the per-second and the per-300 lines.
        for (const std::string& line : lines)
            if (line.rfind("GPU_SKIN ", 0) != 0) (line.rfind("PERF ", 0) == 0 ? perf : stats).push_back(line);
        // Two equal lines show that the counters start over after a line: without that the second
        // would read 1800 / 300 = 6 draw calls.
        EXPECT_EQ(stats, std::vector<std::string>(
                             2, "DRAW_STATS per frame: 3 draw calls, 2 texture changes, 1 state changes\n"));
        ASSERT_EQ(perf.size(), 2u);
        for (const std::string& line : perf) {
            // The time of day varies but has a fixed width, so the length is checked against a
            // sample. "PERF " and hh:mm:ss take 13 characters, hence the comparison from index 13.
            // Busy is 2.5 ms of work in a 5 ms frame, 50%.
            ASSERT_EQ(line.size(),
                      std::string("PERF 00:00:00 ").size() +
                          std::string("fps=200.0 game_cpu_ms=2.50 game_busy=50% draws=4\n").size());
            EXPECT_EQ(line.substr(13), " fps=200.0 game_cpu_ms=2.50 game_busy=50% draws=4\n");
        }
    });
}

// Every 600 presents the GPU skinning's counters and the natives' deformations by caller, per frame,
// each set then counting from 0 again; without GPU skinning neither line.
TEST(Present, GpuSkinStatisticsEvery600Presents) {
    with_presents(320, 240, [](Presents& p) {
        ASSERT_TRUE(p.ddraw.gpu_skin);
        std::vector<std::string> lines;
        p.ddraw.stats_log = [&](const std::string& line) { lines.push_back(line); };
        GpuSkin& skin = *p.ddraw.gpu_skin;
        // These counters are global and outlive a test, so calls left by earlier tests would
        // otherwise enter the averages.
        for (auto& calls : skelda_skin_calls)
            calls = 0;
        int i = 0;
        // The frame number i runs on between calls, so that frames(599) followed by frames(1) is
        // one run of 600 and the remainders below keep their rhythm. The end is fixed before the
        // loop because i itself moves.
        const auto frames = [&](int n) {
            for (const int end = i + n; i < end; ++i) {
                skin.strided_draws += 3;
                skin.skinned_draws += 2;
                skin.skinned_vertices += 4000;
                skin.declined_meshes += i % 2;
                skin.declined_draws += i % 4 == 0;
                skin.materialized += i % 10 == 0;
                skin.uploads += i % 600 == 0;
                skelda_skin_calls[0] += 1;
                skelda_skin_calls[1] += i % 2;
                skelda_skin_calls[2] += 5;
                p.ddraw.hd_present();
            }
        };
        frames(599);
        EXPECT_TRUE(lines.empty());
        frames(1);
        // Totals over 600 frames: 300 declined meshes give 0.5, 150 declined draws give 0.25,
        // printed as 0.2, 60 materialized give 0.1, and a single upload gives 0.0017, printed as
        // 0.0. Of the deforms, 600, 300 and 3000 calls give 1.0, 0.5 and 5.0.
        const std::vector<std::string> expected = {
            "GPU_SKIN per frame: 3.0 strided draws, 2.0 skinned (4000 vertices); declined 0.5 meshes, 0.2 "
            "draws, "
            "0.1 materialized, 0.0 uploads\n",
            "GPU_SKIN deforms per frame: 1.0 other, 0.5 rendering, 5.0 for mesh draws\n"};
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(skin.strided_draws + skin.skinned_draws + skin.skinned_vertices + skin.declined_meshes +
                      skin.declined_draws + skin.materialized + skin.uploads,
                  0u);
        for (auto& calls : skelda_skin_calls)
            EXPECT_EQ(calls.load(), 0u);
        lines.clear();
        // A second full run must give the same averages; counters that had not been cleared would
        // double them.
        frames(600);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], expected[1]);

        lines.clear();
        // After this the reference skin no longer refers to a live object, so frames, which writes
        // through it, must not be called again. The loop below presents directly instead.
        p.ddraw.gpu_skin.reset();
        for (int i = 0; i < 600; ++i)
            p.ddraw.hd_present();
        EXPECT_TRUE(lines.empty());
    });
}

// Each pixel of the primary says where it lies.
uint32_t pattern(uint32_t x, uint32_t y) {
    // The low 8 bits of x go to red and those of y to green; blue holds bits 8 to 11 of x in its
    // high half and those of y in its low half. So (1300, 600), or (0x514, 0x258), gives 0x145852.
    // Positions are unique up to 4095 both ways.
    return ((x & 0xFF) << 16) | ((y & 0xFF) << 8) | (((x >> 8) & 0xF) << 4) | ((y >> 8) & 0xF);
}

// The picture of a 1024 x 768 window shows the primary's region at the window's place shifted by
// `source_x`, at 1:1 where the inset is not scaled.
void expect_region(Presents& p, const std::vector<uint8_t>& pixels, int width, int height, int32_t source_x) {
    const WindowState state = p.host.host_window_state(p.window);
    // The size is asserted before the loops because they index pixels by it, four bytes to a
    // pixel.
    ASSERT_EQ(width, 1024);
    ASSERT_EQ(height, 768);
    int wrong = 0;
    // A sparse grid is enough, since a shift by even one pixel changes the colour of each sample.
    // The first three mismatches are reported with their place, the rest just counted.
    for (int y = 0; y < height; y += 7)
        for (int x = 0; x < width; x += 5) {
            const uint32_t want = pattern(uint32_t(state.x + source_x + x), uint32_t(state.y + y));
            const uint8_t* got = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            if (got[0] != ((want >> 16) & 0xFF) || got[1] != ((want >> 8) & 0xFF) || got[2] != (want & 0xFF))
                if (++wrong < 4) ADD_FAILURE() << "at " << x << ", " << y;
        }
    EXPECT_EQ(wrong, 0);
}

TEST(Present, CpuWrittenAndGpuBlittedPrimariesShowTheChosenRegion) {
    with_presents(1024, 768, [](Presents& p) {
        int width = 0, height = 0;
        // A CPU-written primary without the inset: the window's region, letterboxed into the window.
        std::vector<uint8_t> shot = capture(
            p, [&] { p.write_primary(pattern); }, width, height);
        expect_region(p, shot, width, height, 0);
        // With side panels: the region from 170 pixels in, not scaled.
        p.m.memory.store32(p.word, 0x0401);
        shot = capture(
            p, [&] { p.unlock_present(); }, width, height);
        expect_region(p, shot, width, height, 170);
        // A rendered frame blitted onto the whole primary, the inset raised again: the inset's region
        // reaches past the window's rectangle.
        const DirectDraw::Surface& s = p.ddraw.surface(p.screen);
        const uint32_t frame = p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat,
                                                      offscreen | device3d, s.image.width, s.image.height));
        // This comes before the upload, which names the frame by its surface handle.
        p.ddraw.ensure_gpu(frame);
        std::vector<uint8_t> rgba(size_t(s.image.width) * s.image.height * 4);
        for (uint32_t y = 0; y < s.image.height; ++y)
            for (uint32_t x = 0; x < s.image.width; ++x) {
                const uint32_t c = pattern(x, y);
                uint8_t* at = &rgba[(size_t(y) * s.image.width + x) * 4];
                at[0] = uint8_t(c >> 16), at[1] = uint8_t(c >> 8), at[2] = uint8_t(c), at[3] = 0xFF;
            }
        // The device's draw stands in: the renderer writes the frame, which is newer there.
        p.write_primary([](uint32_t, uint32_t) { return 0u; });
        p.host.render(p.window, [&](Renderer& renderer) {
            renderer.upload(frame, rgba, 0, 0, s.image.width, s.image.height);
        });
        // Marks the renderer's copy as the valid one. The frame's guest pixels were never given
        // the pattern, so a blit that read them would fail the region check.
        p.ddraw.surface(frame).gpu_newer = true;
        p.m.memory.store32(p.word, 0x0401);
        const size_t before = p.traces.size();
        shot = capture(
            p,
            [&] {
                // Null rectangles on both sides mean the whole frame onto the whole primary.
                ASSERT_EQ(p.com(p.screen, 5, {0, frame, 0, 0x1000000, 0}), 0u);
            },
            width, height);
        expect_region(p, shot, width, height, 170);
        ASSERT_EQ(p.traces.size(), before + 1);
        // Only the start of the line is compared: its number, the path blt-gpu, the request and
        // that the inset is on.
        const std::string traced =
            "INSET_TRACE " + std::to_string(before + 1) + " blt-gpu raised=0x401 on=1 ";
        EXPECT_EQ(p.traces.back().substr(0, traced.size()), traced);
        EXPECT_EQ(p.shown(), 3u);
        // The blit stays on the GPU, so the primary's guest pixels are now the older copy.
        EXPECT_TRUE(p.ddraw.surface(p.screen).gpu_newer);
    });
}

TEST(Present, ScaledInsetIsFittedIntoTheWindowWithBlackBands) {
    with_presents(1280, 1024, [](Presents& p) {
        const WindowState state = p.host.host_window_state(p.window);
        // Four quarters of the game's 1024 x 768 screen at the window's place.
        const auto quarters = [&](uint32_t x, uint32_t y) -> uint32_t {
            const int32_t sx = int32_t(x) - state.x, sy = int32_t(y) - state.y;
            if (sx < 0 || sy < 0 || sx >= 1024 || sy >= 768) return 0x808080;
            return (sx < 512 ? 0xFF0000u : 0x00FF00u) | (sy < 384 ? 0u : 0x0000FFu);
        };
        int width = 0, height = 0;
        // Stored before the write, because write_primary presents and that present has to find the
        // request.
        p.m.memory.store32(p.word, 0x0001);
        const std::vector<uint8_t> shot = capture(
            p, [&] { p.write_primary(quarters); }, width, height);
        ASSERT_EQ(width, 1280);
        ASSERT_EQ(height, 1024);
        EXPECT_EQ(p.shown(), 1u);
        const auto rgb = [&](int x, int y) {
            const uint8_t* at = &shot[(size_t(y) * size_t(width) + size_t(x)) * 4];
            return (uint32_t(at[0]) << 16) | (uint32_t(at[1]) << 8) | at[2];
        };
        // The picture lies at (0, 32, 1280, 960): black above and below it.
        for (int x : {0, 639, 1279}) {
            EXPECT_EQ(rgb(x, 0), 0u);
            EXPECT_EQ(rgb(x, 31), 0u);
            EXPECT_EQ(rgb(x, 992), 0u);
            EXPECT_EQ(rgb(x, 1023), 0u);
        }
        // The samples are the middles of the quarters, far from any edge that scaling could blend:
        // (320, 272) maps back to (320 / 1.25, 240 / 1.25) = (256, 192), inside the red quarter.
        EXPECT_EQ(rgb(320, 32 + 240), 0xFF0000u);
        EXPECT_EQ(rgb(960, 32 + 240), 0x00FF00u);
        EXPECT_EQ(rgb(320, 32 + 720), 0xFF00FFu);
        EXPECT_EQ(rgb(960, 32 + 720), 0x00FFFFu);
    });
}

// A device context of the window system on a surface: GDI draws into the surface's guest pixels while
// the surface counts as locked, and releasing the primary's DC shows them in the window.
TEST(Present, SurfaceDeviceContextsDrawIntoTheGuestPixelsAndTheirReleasePresents) {
    with_presents(1024, 768, [](Presents& p) {
        p.write_primary(pattern);
        // A 24-bit bottom-up bitmap in a memory DC, each pixel its own colour.
        constexpr int32_t bw = 64, bh = 32, bpitch = bw * 3;
        const uint32_t bits = p.m.scratch(bpitch * bh);
        auto colour = [](int32_t x, int32_t y) { return 0x200000u | uint32_t(y * 4) << 8 | uint32_t(x * 3); };
        for (int32_t y = 0; y < bh; ++y)
            for (int32_t x = 0; x < bw; ++x) {
                const uint32_t c = colour(x, y);
                const uint8_t bgr[3] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
                // Bottom-up means that the last row comes first in memory, and each pixel is
                // stored blue, green, red. Pixel (10, 5) is 0x20141E and lies at (31 - 5) * 192 +
                // 30 = 5022 as 1E 14 20.
                p.m.memory.write(bits + uint32_t((bh - 1 - y) * bpitch + x * 3), bgr, 3);
            }
        p.m.menu.bitmaps.emplace(first_bitmap_handle, Menu::Bitmap{bw, bh, bpitch, 24, bits, false});
        const uint32_t memory_dc = p.m.call("gdi32.dll", "CreateCompatibleDC", {0});
        p.m.call("gdi32.dll", "SelectObject", {memory_dc, first_bitmap_handle});

        const uint32_t out = p.m.scratch(4);
        ASSERT_EQ(p.com(p.screen, 17, {out}), 0u);
        // Read now and kept, because out is passed again to the calls below.
        const uint32_t hdc = p.m.memory.load32(out);
        ASSERT_TRUE(p.m.menu.device_contexts.count(hdc));
        // The surface is busy while its DC is out.
        const uint32_t d = p.m.scratch(124);
        p.m.memory.store32(d, 124);
        // A second DC and a lock are refused with an error code, which the caller can handle,
        // whereas an unlock while the DC is out stops with a fault.
        EXPECT_EQ(p.com(p.screen, 17, {out}), 0x887601AEu);
        EXPECT_EQ(p.com(p.screen, 25, {0, d, 0, 0}), 0x887601AEu);
        EXPECT_EQ(kernel_test::call_fault([&] { p.com(p.screen, 32, {0}); }),
                  "surface DC requires ReleaseDC");
        const WindowState state = p.host.host_window_state(p.window);
        // The DC covers the whole primary, so the window's own position has to be added to reach
        // its pixel (100, 50).
        const int32_t at_x = state.x + 100, at_y = state.y + 50;
        EXPECT_EQ(p.m.call("gdi32.dll", "BitBlt",
                           {hdc, uint32_t(at_x), uint32_t(at_y), bw, bh, memory_dc, 0, 0, 0xCC0020}),
                  1u);
        // The wrong handle must leave the real DC out, since the release below still has to
        // succeed with hdc.
        EXPECT_EQ(kernel_test::call_fault([&] { p.com(p.screen, 26, {hdc + 1}); }),
                  "invalid surface DC release");
        // Counted just before the release, so that the one new trace and the one new hook call
        // belong to it.
        const size_t traces = p.traces.size(), hooks = p.hooks.size();
        int width = 0, height = 0;
        const std::vector<uint8_t> shot = capture(
            p, [&] { ASSERT_EQ(p.com(p.screen, 26, {hdc}), 0u); }, width, height);
        EXPECT_FALSE(p.m.menu.device_contexts.count(hdc));
        EXPECT_FALSE(p.ddraw.surface(p.screen).locked);
        ASSERT_EQ(p.traces.size(), traces + 1);
        const std::string traced = "INSET_TRACE " + std::to_string(traces + 1) + " release-dc ";
        EXPECT_EQ(p.traces.back().substr(0, traced.size()), traced);
        EXPECT_EQ(p.hooks.size(), hooks + 1);
        // The window shows the primary with the bitmap where GDI put it.
        ASSERT_EQ(width, 1024);
        ASSERT_EQ(height, 768);
        int wrong = 0;
        for (int y = 0; y < height; y += 3)
            for (int x = 0; x < width; x += 3) {
                // No inset is requested here, so window pixels map 1:1 to the primary and the
                // bitmap is expected at (100, 50), right side up.
                const int32_t bx = x - 100, by = y - 50;
                const uint32_t want = bx >= 0 && bx < bw && by >= 0 && by < bh
                                          ? colour(bx, by)
                                          : pattern(uint32_t(state.x + x), uint32_t(state.y + y));
                const uint8_t* got = &shot[(size_t(y) * size_t(width) + size_t(x)) * 4];
                if (got[0] != ((want >> 16) & 0xFF) || got[1] != ((want >> 8) & 0xFF) ||
                    got[2] != (want & 0xFF))
                    if (++wrong < 4) ADD_FAILURE() << "at " << x << ", " << y;
            }
        EXPECT_EQ(wrong, 0);

        // An offscreen surface whose newest pixels are on the GPU: its DC sees them, and its release
        // marks it written without a present.
        const uint32_t frame =
            p.create(p.description(ddsd_caps | ddsd_size | ddsd_pixelformat, offscreen, 16, 8));
        p.ddraw.ensure_gpu(frame);
        std::vector<uint8_t> rgba(16 * 8 * 4);
        // Blue carries the pixel's index, 0 to 127, so a swapped row or a wrong pitch would show.
        // It exists on the GPU alone until the DC is taken.
        for (size_t i = 0; i < rgba.size(); i += 4)
            rgba[i] = 0x11, rgba[i + 1] = 0x22, rgba[i + 2] = uint8_t(i / 4), rgba[i + 3] = 0xFF;
        p.host.render(p.window, [&](Renderer& renderer) { renderer.upload(frame, rgba, 0, 0, 16, 8); });
        p.ddraw.surface(frame).gpu_newer = true;
        // Cleared by hand so that the check after the release sees what the release itself did.
        // This flag takes part in dropping a held inset at the next present.
        p.ddraw.offscreen_written = false;
        ASSERT_EQ(p.com(frame, 17, {out}), 0u);
        const DirectDraw::Surface& f = p.ddraw.surface(frame);
        // Rows are found by the surface's pitch, and the mask leaves out the top byte, which is
        // not part of the colour.
        for (uint32_t i = 0; i < 16 * 8; ++i)
            EXPECT_EQ(p.m.memory.load32(f.pixels + (i / 16) * f.image.pitch + (i % 16) * 4) & 0xFFFFFF,
                      0x112200u | (i & 0xFF))
                << i;
        const size_t presented = p.traces.size();
        ASSERT_EQ(p.com(frame, 26, {p.m.memory.load32(out)}), 0u);
        EXPECT_TRUE(p.ddraw.offscreen_written);
        EXPECT_EQ(p.traces.size(), presented);
        // A surface released with its DC out takes the DC with it.
        ASSERT_EQ(p.com(frame, 17, {out}), 0u);
        // The result 0 is the reference count: this was the last reference, so f must not be used
        // from here on.
        EXPECT_EQ(p.com(frame, 2), 0u);
        EXPECT_FALSE(p.m.menu.device_contexts.count(p.m.memory.load32(out)));
        // Only 32-bit colour surfaces have DCs.
        static constexpr std::array<uint32_t, 8> r5g6b5 = {32, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0};
        const uint32_t texture_description =
            p.description(ddsd_caps | ddsd_size | ddsd_pixelformat, 0x1000, 8, 8);
        // Replaces the pixel format inside the description, 32 bytes at offset 72, with 16 bits
        // per pixel. The surface is created all the same; the fault comes when its DC is asked
        // for.
        p.m.memory.write(texture_description + 72, r5g6b5.data(), 32);
        const uint32_t texture = p.create(texture_description);
        EXPECT_EQ(kernel_test::call_fault([&] { p.com(texture, 17, {out}); }),
                  "unqualified surface DC pixel format");
    });
}

} // namespace
} // namespace dravel
