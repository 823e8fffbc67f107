// Presenting on a real window: captures of presented surfaces read back as BMP files through SDL,
// resampled pictures beside a processor implementation of the cubic kernel, the frame counter read
// from the window after the swap with the test's clock, and the timing lines.
#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "host/render/render_clock.h"
#include "host/testing/host_harness.h"
#include "host/testing/window_size.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using fixtures::ScopedVariable;
using fixtures::TemporaryFolder;
using testing::thrown;
using testing::with_host;
using Pixels = std::vector<uint8_t>;

constexpr uint32_t picture_id = 0x1000, backdrop_id = 0x2000;

// A picture of distinct, irregular bytes, opaque.
Pixels pattern(uint32_t width, uint32_t height, uint32_t seed) {
    Pixels pixels(size_t(width) * height * 4);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state = state * 1103515245u + 12345u;
        pixels[i] = i % 4 == 3 ? 255 : uint8_t(state >> 16);
    }
    return pixels;
}

// Four quadrants of solid colours: red, green, blue, white from the top left.
Pixels quadrants(uint32_t width, uint32_t height) {
    Pixels pixels(size_t(width) * height * 4);
    const uint8_t colours[4][4] = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* c = colours[(y >= height / 2) * 2 + (x >= width / 2)];
            std::copy(c, c + 4, &pixels[(size_t(y) * width + x) * 4]);
        }
    return pixels;
}

std::array<int, 4> at(const Pixels& pixels, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * width + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
}

// A BMP file read back as RGBA rows, top-down.
Pixels load_bmp(const std::filesystem::path& path, int& width, int& height) {
    SDL_Surface* loaded = SDL_LoadBMP(path.c_str());
    EXPECT_NE(loaded, nullptr) << path << ": " << SDL_GetError();
    if (!loaded) return {};
    SDL_Surface* rgba = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGBA32, 0);
    SDL_FreeSurface(loaded);
    width = rgba->w;
    height = rgba->h;
    Pixels pixels(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        std::memcpy(&pixels[size_t(y) * size_t(width) * 4],
                    static_cast<uint8_t*>(rgba->pixels) + y * rgba->pitch, size_t(width) * 4);
    SDL_FreeSurface(rgba);
    return pixels;
}

// Keys' kernel with a = -0.5.
double keys(double d) {
    d = std::fabs(d);
    if (d < 1) return (1.5 * d - 2.5) * d * d + 1;
    if (d < 2) return ((-0.5 * d + 2.5) * d - 4) * d + 2;
    return 0;
}

// The resampled picture of a source rectangle (storage texels x0..x1, y0..y1 of `storage`, of the
// given width) into w x h pixels.
Pixels resampled(const Pixels& storage, uint32_t storage_width, double x0, double y0, double x1, double y1,
                 uint32_t w, uint32_t h) {
    Pixels out(size_t(w) * h * 4);
    const double sx = std::clamp((x1 - x0) / w, 1.0, 4.0), sy = std::clamp((y1 - y0) / h, 1.0, 4.0);
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i) {
            const double px = x0 + (i + 0.5) * (x1 - x0) / w, py = y0 + (j + 0.5) * (y1 - y0) / h;
            double sum[3] = {}, weights = 0;
            for (int ty = int(std::ceil(py - 0.5 - 2 * sy)); ty <= int(std::floor(py - 0.5 + 2 * sy)); ++ty)
                for (int tx = int(std::ceil(px - 0.5 - 2 * sx)); tx <= int(std::floor(px - 0.5 + 2 * sx));
                     ++tx) {
                    const double weight = keys((tx + 0.5 - px) / sx) * keys((ty + 0.5 - py) / sy);
                    const int cx = std::clamp(tx, int(x0), int(x1) - 1),
                              cy = std::clamp(ty, int(y0), int(y1) - 1);
                    const auto texel = at(storage, storage_width, uint32_t(cx), uint32_t(cy));
                    for (int c = 0; c < 3; ++c)
                        sum[c] += weight * texel[c] / 255.0;
                    weights += weight;
                }
            for (int c = 0; c < 3; ++c)
                out[(size_t(j) * w + i) * 4 + c] =
                    uint8_t(std::lround(std::clamp(sum[c] / weights, 0.0, 1.0) * 255));
            out[(size_t(j) * w + i) * 4 + 3] = 255;
        }
    return out;
}

// Compares a w x h region of a capture (at ox, oy) with a picture, within the tolerance.
void expect_region(const Pixels& capture, int capture_width, int ox, int oy, const Pixels& want, uint32_t w,
                   uint32_t h, int tolerance, const std::string& what) {
    int failures = 0;
    for (uint32_t y = 0; y < h && failures < 10; ++y)
        for (uint32_t x = 0; x < w && failures < 10; ++x) {
            const auto got = at(capture, uint32_t(capture_width), uint32_t(ox) + x, uint32_t(oy) + y);
            const auto expected = at(want, w, x, y);
            for (int c = 0; c < 3; ++c)
                if (std::abs(got[c] - expected[c]) > tolerance) {
                    ADD_FAILURE() << what << " at " << x << "," << y << " channel " << c << ": " << got[c]
                                  << " want " << expected[c];
                    ++failures;
                }
        }
}

int64_t test_clock_ns = 0;
int64_t test_clock() {
    return test_clock_ns;
}

class GlPresent : public ::testing::Test {
  protected:
    ~GlPresent() override {
        set_render_clock(nullptr);
        *present_fps_counter() = false;
    }

    // Runs the body on the main thread with the renderer of a window of the given size.
    void with_window(int width, int height, const std::function<void(GlRenderer&)>& body) {
        WindowHost host;
        with_host(host, [&] {
            const uint32_t window = host.create_window("present", 0, 0, width, height, true, {}, 0, 0);
            ASSERT_TRUE(testing::window_reaches_size(host, window, width, height));
            host.render(window, [&](Renderer& renderer) { body(dynamic_cast<GlRenderer&>(renderer)); });
        });
    }

    // Presents with a capture and reads the capture back.
    Pixels present_captured(GlRenderer& renderer, int& width, int& height, uint32_t view_width = 0,
                            uint32_t view_height = 0, int32_t px = 0, int32_t py = 0, uint32_t pw = 0,
                            uint32_t ph = 0, const PresentBackdrop* backdrop = nullptr) {
        const auto path = folder / "capture.bmp";
        renderer.capture_next(path.string(), false);
        renderer.present(picture_id, 0, 0, 0, 0, view_width, view_height, px, py, pw, ph, backdrop);
        return load_bmp(path, width, height);
    }

    TemporaryFolder folder{"dravel-present"};
};

TEST_F(GlPresent, ASurfaceIsLetterboxedIntoAWiderWindowWithBlackBordersTheRightWayUp) {
    with_window(1920, 1080, [&](GlRenderer& renderer) {
        renderer.create_surface(picture_id, 1024, 768, RenderFormat::colour, 1);
        renderer.upload(picture_id, quadrants(1024, 768), 0, 0, 0, 0);
        int width = 0, height = 0;
        const Pixels capture = present_captured(renderer, width, height);
        ASSERT_EQ(width, 1920);
        ASSERT_EQ(height, 1080);
        // The letterbox (240, 0, 1440, 1080): black either side, the top-left quadrant red at the top.
        for (uint32_t y : {0u, 539u, 1079u}) {
            EXPECT_EQ(at(capture, 1920, 239, y), (std::array<int, 4>{0, 0, 0, 255})) << y;
            EXPECT_EQ(at(capture, 1920, 1680, y), (std::array<int, 4>{0, 0, 0, 255})) << y;
        }
        EXPECT_EQ(at(capture, 1920, 240, 0), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(at(capture, 1920, 1679, 0), (std::array<int, 4>{0, 255, 0, 255}));
        EXPECT_EQ(at(capture, 1920, 240, 1079), (std::array<int, 4>{0, 0, 255, 255}));
        EXPECT_EQ(at(capture, 1920, 1679, 1079), (std::array<int, 4>{255, 255, 255, 255}));
        // Linear filtering across the middle: a blend of the two colours.
        const auto middle = at(capture, 1920, 960, 200);
        EXPECT_GT(middle[0], 0);
        EXPECT_GT(middle[1], 0);
    });
}

TEST_F(GlPresent, AtTheWindowsOwnSizeScaleOneIsExactAndScaleTwoIsFiltered) {
    with_window(1024, 768, [&](GlRenderer& renderer) {
        const Pixels picture = pattern(1024, 768, 1);
        renderer.create_surface(picture_id, 1024, 768, RenderFormat::colour, 1);
        renderer.upload(picture_id, picture, 0, 0, 0, 0);
        int width = 0, height = 0;
        Pixels capture = present_captured(renderer, width, height);
        expect_region(capture, width, 0, 0, picture, 1024, 768, 0, "scale 1");

        // At scale 2, distinct storage texels: each window pixel is the mean of its 2 x 2 block.
        renderer.destroy_surface(picture_id);
        renderer.create_surface(picture_id, 1024, 768, RenderFormat::colour, 1);
        const Pixels storage = pattern(2048, 1536, 2);
        renderer.replace(picture_id, 2, storage);
        capture = present_captured(renderer, width, height);
        Pixels mean(1024 * 768 * 4);
        for (uint32_t y = 0; y < 768; ++y)
            for (uint32_t x = 0; x < 1024; ++x)
                for (int c = 0; c < 4; ++c) {
                    int sum = 0;
                    for (uint32_t d = 0; d < 4; ++d)
                        sum += at(storage, 2048, 2 * x + d % 2, 2 * y + d / 2)[size_t(c)];
                    mean[(size_t(y) * 1024 + x) * 4 + size_t(c)] = uint8_t((sum + 2) / 4);
                }
        expect_region(capture, width, 0, 0, mean, 1024, 768, 1, "scale 2");
    });
}

TEST_F(GlPresent, APictureInsideAViewIsBlittedAtScaleOneAndResampledAtScaleTwo) {
    with_window(1600, 900, [&](GlRenderer& renderer) {
        const Pixels picture = pattern(1024, 768, 3);
        renderer.create_surface(picture_id, 1024, 768, RenderFormat::colour, 1);
        renderer.upload(picture_id, picture, 0, 0, 0, 0);
        int width = 0, height = 0;
        Pixels capture = present_captured(renderer, width, height, 1600, 900, 288, 66, 1024, 768);
        expect_region(capture, width, 288, 66, picture, 1024, 768, 0, "scale 1");
        EXPECT_EQ(at(capture, 1600, 287, 66), (std::array<int, 4>{0, 0, 0, 255}));
        EXPECT_EQ(at(capture, 1600, 288, 65), (std::array<int, 4>{0, 0, 0, 255}));

        renderer.destroy_surface(picture_id);
        renderer.create_surface(picture_id, 1024, 768, RenderFormat::colour, 1);
        const Pixels storage = pattern(2048, 1536, 4);
        renderer.replace(picture_id, 2, storage);
        capture = present_captured(renderer, width, height, 1600, 900, 288, 66, 1024, 768);
        // Only a corner of the picture, to keep the processor model quick.
        const Pixels full = resampled(storage, 2048, 0, 0, 2048, 1536, 1024, 768);
        Pixels corner(64 * 48 * 4);
        for (uint32_t y = 0; y < 48; ++y)
            std::copy_n(&full[size_t(y) * 1024 * 4], 64 * 4, &corner[size_t(y) * 64 * 4]);
        expect_region(capture, width, 288, 66, corner, 64, 48, 1, "scale 2 resampled");
    });
}

TEST_F(GlPresent, ResampledPicturesMatchTheKernelEnlargedAndReduced) {
    with_window(320, 240, [&](GlRenderer& renderer) {
        // Enlarged: 16 x 12 at scale 1 into 40 x 30.
        const Pixels small = pattern(16, 12, 5);
        renderer.create_surface(picture_id, 16, 12, RenderFormat::colour, 1);
        renderer.upload(picture_id, small, 0, 0, 0, 0);
        int width = 0, height = 0;
        Pixels capture = present_captured(renderer, width, height, 320, 240, 10, 20, 40, 30);
        expect_region(capture, width, 10, 20, resampled(small, 16, 0, 0, 16, 12, 40, 30), 40, 30, 1,
                      "enlarged");
        // Reduced from scale 2: storage 64 x 48 into 20 x 15 (a spread of 3.2), from a source
        // rectangle that does not start at the origin.
        renderer.destroy_surface(picture_id);
        renderer.create_surface(picture_id, 40, 30, RenderFormat::colour, 1);
        const Pixels storage = pattern(80, 60, 6);
        renderer.replace(picture_id, 2, storage);
        const auto path = folder / "reduced.bmp";
        renderer.capture_next(path.string(), false);
        renderer.present(picture_id, 8, 6, 32, 24, 320, 240, 100, 50, 20, 15, nullptr);
        capture = load_bmp(path, width, height);
        expect_region(capture, width, 100, 50, resampled(storage, 80, 16, 12, 80, 60, 20, 15), 20, 15, 1,
                      "reduced");
    });
}

TEST_F(GlPresent, AShadedBackdropIsClippedToTheFittedViewAndOneOfWidthZeroIsNotDrawn) {
    with_window(400, 300, [&](GlRenderer& renderer) {
        // A 16:9 view in a 4:3 window: fitted at (0, 37, 400, 225).
        renderer.create_surface(picture_id, 64, 48, RenderFormat::colour, 1);
        renderer.upload(picture_id, quadrants(64, 48), 0, 0, 0, 0);
        renderer.create_surface(backdrop_id, 8, 8, RenderFormat::colour, 1);
        Pixels grey(8 * 8 * 4);
        for (size_t i = 0; i < grey.size(); ++i)
            grey[i] = i % 4 == 3 ? 255 : 0x80;
        renderer.upload(backdrop_id, grey, 0, 0, 0, 0);
        PresentBackdrop backdrop;
        backdrop.surface = backdrop_id;
        backdrop.x = -100;
        backdrop.y = -100;
        backdrop.width = 1800;
        backdrop.height = 1100;
        backdrop.shade[0] = 0.25f;
        backdrop.shade[1] = 0;
        backdrop.shade[2] = 0.125f;
        backdrop.shade[3] = 0.5f;
        int width = 0, height = 0;
        Pixels capture = present_captured(renderer, width, height, 1600, 900, 800, 400, 64, 48, &backdrop);
        const double g = 128.0 / 255.0;
        const std::array<int, 4> shaded = {int(std::lround((g * 0.5 + 0.25) * 255)),
                                           int(std::lround(g * 0.5 * 255)),
                                           int(std::lround((g * 0.5 + 0.125) * 255)), 255};
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(at(capture, 400, 10, 40)[size_t(c)], shaded[size_t(c)], 1) << c;
            EXPECT_NEAR(at(capture, 400, 390, 259)[size_t(c)], shaded[size_t(c)], 1) << c;
        }
        EXPECT_EQ(at(capture, 400, 10, 36), (std::array<int, 4>{0, 0, 0, 255}));
        EXPECT_EQ(at(capture, 400, 10, 262), (std::array<int, 4>{0, 0, 0, 255}));
        // The picture over it at (200, 137): 800 x 400 of 1600 x 900 units, 16 x 12 pixels... its
        // top-left pixel red.
        EXPECT_EQ(at(capture, 400, 200, 137)[0], 255);
        backdrop.width = 0;
        capture = present_captured(renderer, width, height, 1600, 900, 800, 400, 64, 48, &backdrop);
        EXPECT_EQ(at(capture, 400, 10, 40), (std::array<int, 4>{0, 0, 0, 255}));
    });
}

TEST_F(GlPresent, ScaledCapturesWriteBothFiles) {
    with_window(64, 48, [&](GlRenderer& renderer) {
        renderer.create_surface(picture_id, 32, 24, RenderFormat::colour, 2);
        const Pixels storage = pattern(64, 48, 7);
        renderer.replace(picture_id, 2, storage);
        ::testing::internal::CaptureStderr();
        renderer.capture_next((folder / "frame.one.bmp").string(), true);
        renderer.capture_next((folder / "frame").string(), true);
        renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
        const std::string err = ::testing::internal::GetCapturedStderr();
        for (const char* name : {"frame.one.bmp", "frame.one-x2.bmp", "frame", "frame-x2.bmp"})
            EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
        EXPECT_NE(err.find("FRAME_CAPTURE path=" + (folder / "frame.one.bmp").string() +
                           " source=SDL_drawable_before_swap\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("FRAME_CAPTURE path=" + (folder / "frame-x2.bmp").string() +
                           " source=scaled_surface_storage\n"),
                  std::string::npos)
            << err;
        // The storage capture holds the source at storage resolution, top row first.
        int width = 0, height = 0;
        const Pixels stored = load_bmp(folder / "frame-x2.bmp", width, height);
        ASSERT_EQ(width, 64);
        ASSERT_EQ(height, 48);
        expect_region(stored, width, 0, 0, storage, 64, 48, 0, "storage capture");

        // A scale-1 surface writes only the first file.
        renderer.create_surface(picture_id + 1, 32, 24, RenderFormat::colour, 1);
        renderer.capture_next((folder / "plain.bmp").string(), true);
        renderer.present(picture_id + 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
        EXPECT_TRUE(std::filesystem::exists(folder / "plain.bmp"));
        EXPECT_FALSE(std::filesystem::exists(folder / "plain-x1.bmp"));
    });
}

// Takes the calling thread into a mount namespace of its own whose mounts reach no other, where a
// test may lay a file system over a folder; false where the process may not.
bool own_mount_namespace() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A capture that cannot be written is evidence lost, not the game's end: one line names the file and
// the reason, no part of a file is left behind, and the renderer goes on presenting and capturing.
TEST_F(GlPresent, ACaptureThatCannotBeWrittenIsOneLineAndThePresentGoesOn) {
    namespace fs = std::filesystem;
    struct Case {
        const char* label;
        fs::path path;
        const char* reason;
        std::function<bool()> prepare; // false: this machine cannot show the case
        rlim_t size_limit;             // the file-size limit the present runs under; 0 for none
    };
    const fs::path read_only = folder / "read-only";
    bool mounted = false;
    const Case cases[] = {
        {"a folder in place of the picture", folder / "taken.bmp", "Is a directory",
         [&] { return fs::create_directories(folder / "taken.bmp"); }, 0},
        {"a folder that does not exist", folder / "missing" / "shot.bmp", "No such file or directory",
         [] { return true; }, 0},
        // A disk without room, as the process meets it: the file may not grow past the limit.
        {"a full disk", folder / "full.bmp", "File too large", [] { return true; }, 4096},
        {"a read-only disk", read_only / "shot.bmp", "Read-only file system",
         [&] {
             fs::create_directories(read_only);
             mounted = own_mount_namespace() &&
                       ::mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
             return mounted;
         },
         0},
    };
    with_window(64, 48, [&](GlRenderer& renderer) {
        renderer.create_surface(picture_id, 64, 48, RenderFormat::colour, 1);
        renderer.upload(picture_id, pattern(64, 48, 3), 0, 0, 0, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            if (!c.prepare()) {
                std::printf("skipped: this machine lets no test mount a file system of its own\n");
                continue;
            }
            rlimit unlimited{}, limited{};
            ::getrlimit(RLIMIT_FSIZE, &unlimited);
            limited = unlimited;
            if (c.size_limit) limited.rlim_cur = c.size_limit;
            const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
            ::testing::internal::CaptureStderr();
            renderer.capture_next(c.path.string(), false);
            ::setrlimit(RLIMIT_FSIZE, &limited);
            EXPECT_EQ(thrown<std::exception>(
                          [&] { renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr); }),
                      "");
            ::setrlimit(RLIMIT_FSIZE, &unlimited);
            std::signal(SIGXFSZ, ignored);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                      "FRAME_CAPTURE_FAILED path=" + c.path.string() + " reason=" + c.reason + "\n");
            EXPECT_FALSE(fs::is_regular_file(c.path));
            EXPECT_EQ(fixtures::temporaries_in(folder.path()), std::vector<std::string>{});
        }
        EXPECT_TRUE(fs::is_empty(folder / "taken.bmp")) << "the folder is left as it was";
        if (mounted) {
            EXPECT_EQ(::umount(read_only.c_str()), 0);
        }

        // The next capture is written as ever.
        int width = 0, height = 0;
        const Pixels shown = present_captured(renderer, width, height);
        ASSERT_EQ(width, 64);
        ASSERT_EQ(height, 48);
        expect_region(shown, width, 0, 0, pattern(64, 48, 3), 64, 48, 0, "the capture after");
    });
}

// The glyph bits of a text ("S" and "5" share theirs).
std::vector<uint32_t> glyphs_of(const std::string& text) {
    static const std::pair<char, uint32_t> glyphs[] = {
        {'0', 31599}, {'1', 11415}, {'2', 29671}, {'3', 29647}, {'4', 23497}, {'5', 31183}, {'6', 31215},
        {'7', 29257}, {'8', 31727}, {'9', 31695}, {'F', 31140}, {'P', 31716}, {'S', 31183}, {'-', 448}};
    std::vector<uint32_t> bits;
    for (char c : text) {
        uint32_t glyph = 0;
        for (const auto& [character, value] : glyphs)
            if (character == c) glyph = value;
        bits.push_back(glyph);
    }
    return bits;
}

// The counter's glyphs read back from the window's pixels, square by square.
std::vector<uint32_t> counter_glyphs(const Pixels& shown, int width, int k, int characters) {
    std::vector<uint32_t> glyphs;
    const int left = k, top = k; // anchored at (0, 0)
    for (int i = 0; i < characters; ++i) {
        uint32_t bits = 0;
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 3; ++c) {
                const int x = left + k * (4 * i + 1 + c), y = top + k * (1 + r);
                if (at(shown, uint32_t(width), uint32_t(x), uint32_t(y))[0] == 255)
                    bits |= 1u << (14 - (3 * r + c));
            }
        glyphs.push_back(bits);
    }
    return glyphs;
}

// What the last present showed. Mesa keeps the back buffer's contents across the swap, so that the
// swapped frame is read from there.
Pixels shown_pixels(int width, int height) {
    Pixels pixels(size_t(width) * size_t(height) * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // Bottom-up rows to top-down.
    Pixels flipped(pixels.size());
    for (int y = 0; y < height; ++y)
        std::copy_n(&pixels[size_t(height - 1 - y) * size_t(width) * 4], size_t(width) * 4,
                    &flipped[size_t(y) * size_t(width) * 4]);
    return flipped;
}

TEST_F(GlPresent, TheFrameCounterShowsDashesForHalfASecondThenTheRateAndCapturesNeverShowIt) {
    set_render_clock(test_clock);
    *present_fps_counter() = true;
    with_window(640, 480, [&](GlRenderer& renderer) {
        renderer.create_surface(picture_id, 640, 480, RenderFormat::colour, 1);
        Pixels red(640 * 480 * 4);
        for (size_t i = 0; i < red.size(); i += 4)
            red[i] = red[i + 3] = 255;
        renderer.upload(picture_id, red, 0, 0, 0, 0);
        const int k = 2; // anchor height 480 < 810
        // 48 presents a second.
        test_clock_ns = 1'000'000'000;
        for (int i = 0; i < 24; ++i) {
            renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
            test_clock_ns += 20833334;
        }
        EXPECT_EQ(renderer.frames_per_second(), -1);
        Pixels shown = shown_pixels(640, 480);
        EXPECT_EQ(counter_glyphs(shown, 640, k, 6), glyphs_of("-- FPS"));
        // The 25th present, half a second after the first: 24 presents after the first in 0.5 s.
        int width = 0, height = 0;
        const Pixels capture = present_captured(renderer, width, height);
        EXPECT_EQ(renderer.frames_per_second(), 48);
        shown = shown_pixels(640, 480);
        EXPECT_EQ(counter_glyphs(shown, 640, k, 6), glyphs_of("48 FPS"));
        // The box: 25 K by 7 K of black and white from (K, K), the picture around it.
        for (int y = k; y < 8 * k; ++y)
            for (int x = k; x < 26 * k; ++x) {
                const auto p = at(shown, 640, uint32_t(x), uint32_t(y));
                ASSERT_TRUE(p[1] == p[0] && p[2] == p[0]) << x << "," << y;
            }
        EXPECT_EQ(at(shown, 640, uint32_t(26 * k), uint32_t(k)), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(at(shown, 640, uint32_t(k), uint32_t(8 * k)), (std::array<int, 4>{255, 0, 0, 255}));
        EXPECT_EQ(at(shown, 640, uint32_t(k - 1), uint32_t(k)), (std::array<int, 4>{255, 0, 0, 255}));
        // The capture was taken before the counter was drawn.
        EXPECT_EQ(at(capture, 640, uint32_t(k + 1), uint32_t(k + 1)), (std::array<int, 4>{255, 0, 0, 255}));
    });
}

TEST_F(GlPresent, GpuTimeWritesItsFirstLineAtThe306thPresent) {
    ScopedVariable gpu("DRAVEL_GPU_TIME", "1");
    with_window(64, 48, [&](GlRenderer& renderer) {
        renderer.create_surface(picture_id, 64, 48, RenderFormat::colour, 1);
        int first_line = 0;
        for (int present = 1; present <= 320 && first_line == 0; ++present) {
            ::testing::internal::CaptureStderr();
            renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
            // The query begun six presents ago has finished once this one's swap has.
            glFinish();
            const std::string err = ::testing::internal::GetCapturedStderr();
            if (err.find("DRAVEL_GPU_TIME avg_ms=") != std::string::npos) first_line = present;
        }
        EXPECT_EQ(first_line, 306);
    });
}

TEST_F(GlPresent, PerfLogWritesOnceASecondOfTheClockAndNothingForOtherValues) {
    set_render_clock(test_clock);
    for (const char* value : {"1", "2", "yes"}) {
        ScopedVariable perf("DRAVEL_PERF_LOG", value);
        with_window(64, 48, [&](GlRenderer& renderer) {
            renderer.create_surface(picture_id, 64, 48, RenderFormat::colour, 1);
            test_clock_ns = 5'000'000'000;
            ::testing::internal::CaptureStderr();
            std::vector<int> lines_at;
            for (int present = 1; present <= 25; ++present) {
                const std::string before = ::testing::internal::GetCapturedStderr();
                if (before.find("PERF_GL gl_cpu_ms=") != std::string::npos) lines_at.push_back(present - 1);
                ::testing::internal::CaptureStderr();
                renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
                test_clock_ns += 100'000'000;
            }
            if (::testing::internal::GetCapturedStderr().find("PERF_GL") != std::string::npos)
                lines_at.push_back(25);
            // The window starts at the first present; lines at 1 s (the 11th) and 2 s (the 21st).
            if (std::string(value) == "1")
                EXPECT_EQ(lines_at, (std::vector<int>{11, 21}));
            else
                EXPECT_TRUE(lines_at.empty()) << value;
        });
    }
}

TEST_F(GlPresent, PresentRefusesUnknownAndDepthSurfaces) {
    with_window(64, 48, [&](GlRenderer& renderer) {
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.present(9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr); }),
                  "unknown native rendering surface");
        renderer.create_surface(picture_id, 8, 8, RenderFormat::depth, 1);
        EXPECT_EQ(
            thrown<GuestFault>([&] { renderer.present(picture_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr); }),
            "invalid presentation surface");
        renderer.create_surface(backdrop_id, 8, 8, RenderFormat::colour, 1);
        PresentBackdrop backdrop;
        backdrop.surface = 77;
        backdrop.width = backdrop.height = 4;
        EXPECT_EQ(thrown<GuestFault>(
                      [&] { renderer.present(backdrop_id, 0, 0, 0, 0, 64, 48, 0, 0, 0, 0, &backdrop); }),
                  "unknown native rendering surface");
    });
}

} // namespace
} // namespace dravel
