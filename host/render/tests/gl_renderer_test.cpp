// Render surfaces on a real OpenGL context: every result is read back from GL as pixels, through
// the surface's own framebuffer and texture, beside what the renderer's read gives.
#include "host/render/gl.h"
#include "host/render/gl_renderer.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using Pixels = std::vector<uint8_t>;
using testing::thrown;
using testing::with_host;

// A picture of distinct, irregular bytes.
Pixels pattern(uint32_t width, uint32_t height, uint32_t seed) {
    // Widening the first factor to size_t makes the whole product a size_t product, rather than
    // one that wraps in uint32_t.
    Pixels pixels(size_t(width) * height * 4);
    // The same arguments give the same picture on each call, which lets a test rebuild its
    // expected bytes instead of keeping them. The multiplier is odd, so different seeds give
    // different starting states; the wrap of unsigned arithmetic is intended.
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : pixels) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat quickly:
        // the lowest one merely alternates.
        byte = uint8_t(state >> 16);
    }
    return pixels;
}

// The pixel (x, y) of an RGBA picture of the given width.
std::vector<uint8_t> at(const Pixels& pixels, uint32_t width, uint32_t x, uint32_t y) {
    // There is no range check: x must be below width, or the offset slides into the next row. For
    // width 16, pixel (2, 1) starts at byte (1 * 16 + 2) * 4 = 72.
    const size_t offset = (size_t(y) * width + x) * 4;
    // The four bytes are returned as a copy in a vector, so tests can compare them with == and
    // gtest prints them on a mismatch.
    return {pixels.begin() + std::ptrdiff_t(offset), pixels.begin() + std::ptrdiff_t(offset + 4)};
}

// The GL storage of a colour surface, read through its framebuffer.
Pixels storage(const GlRenderer& renderer, uint32_t id) {
    const GlRenderer::Surface* surface = renderer.surface(id);
    EXPECT_NE(surface, nullptr);
    // GL holds width * scale by height * scale texels, so an 8 x 8 surface at scale 2 comes back
    // as 16 x 16.
    const GLsizei width = GLsizei(surface->width * surface->scale),
                  height = GLsizei(surface->height * surface->scale);
    Pixels pixels(size_t(width) * size_t(height) * 4);
    // Only the read binding changes, and it stays on this framebuffer after the return.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, surface->framebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // The pack alignment is context state, so it is set here rather than assumed. RGBA rows are a
    // multiple of 4 bytes in length, so no padding enters the vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// One mipmap level of a colour surface's texture, read through the texture itself.
Pixels texture_level(const GlRenderer& renderer, uint32_t id, int level) {
    const GlRenderer::Surface* surface = renderer.surface(id);
    glBindTexture(GL_TEXTURE_2D, surface->texture);
    // The size is asked of GL and not worked out from the surface. A level that was never
    // specified reports 0 x 0 and gives an empty vector, which a test's check of the size then
    // catches.
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &height);
    Pixels pixels(size_t(width) * size_t(height) * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // This route needs no framebuffer, so it checks the texture independently of what storage
    // reads.
    glGetTexImage(GL_TEXTURE_2D, level, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Each texel of a picture repeated into a block of scale x scale.
Pixels repeated(const Pixels& pixels, uint32_t width, uint32_t height, uint32_t scale) {
    Pixels result;
    // Walks the enlarged picture row by row, the order in which storage returns texels, so the two
    // compare directly. Integer division picks the source texel: at scale 2, columns 6 and 7 both
    // come from column 3.
    for (uint32_t y = 0; y < height * scale; ++y)
        for (uint32_t x = 0; x < width * scale; ++x) {
            auto texel = at(pixels, width, x / scale, y / scale);
            result.insert(result.end(), texel.begin(), texel.end());
        }
    return result;
}

// Each pixel the mean of the factor x factor block it stands for, within one step of rounding.
void expect_reduction(const Pixels& reduced, const Pixels& source, uint32_t width, uint32_t height,
                      uint32_t factor) {
    // width and height are those of the reduced picture; the source must be factor times as large
    // each way. With width 8 and factor 2, reduced pixel (3, 1) is checked against source columns
    // 6 and 7 of rows 2 and 3, in rows of 16.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                uint32_t sum = 0;
                for (uint32_t dy = 0; dy < factor; ++dy)
                    for (uint32_t dx = 0; dx < factor; ++dx)
                        sum += at(source, width * factor, x * factor + dx, y * factor + dy)[c];
                const double mean = double(sum) / double(factor * factor);
                const double got = reduced[(size_t(y) * width + x) * 4 + c];
                EXPECT_NEAR(got, mean, 1.0) << "pixel " << x << "," << y << " channel " << c;
            }
}

// Reorders a packed colour into the byte order of the pictures: 0x80FF4020 becomes FF, 40, 20, 80,
// with alpha moving from the top byte to the end.
std::vector<uint8_t> rgba_of(uint32_t argb) {
    return {uint8_t(argb >> 16), uint8_t(argb >> 8), uint8_t(argb), uint8_t(argb >> 24)};
}

// Each call of with_renderer has a WindowHost of its own, so tests can use the same surface ids
// without meeting one another's surfaces. The body runs inside the host's render callback, where
// the tests can make GL calls of their own beside the renderer's.
class GlRendererTest : public ::testing::Test {
  protected:
    // Runs the body on the main thread with the renderer of a 64 x 48 window.
    void with_renderer(const std::function<void(GlRenderer&)>& body) {
        WindowHost host;
        with_host(host, [&] {
            const uint32_t window = host.create_window("renderer", 0, 0, 64, 48, false, {}, 0, 0);
            // The cast is to a reference, so a renderer of another type throws std::bad_cast
            // instead of handing the body a null pointer.
            host.render(window, [&](Renderer& renderer) { body(dynamic_cast<GlRenderer&>(renderer)); });
        });
    }
};

TEST_F(GlRendererTest, ContextLogsNameTheContextAndTheDrawableOnce) {
    // These outlive the renderer on purpose: GL can only be queried inside the body, while the log
    // is compared after it.
    std::string version, renderer_name, glsl, drawable_lines;
    GLint texture_limit = 0, renderbuffer_limit = 0;
    uint32_t max_size = 0;
    ::testing::internal::CaptureStderr();
    // Capturing has already begun, so that lines logged while the context is being made are caught
    // as well as those the body causes.
    with_renderer([&](GlRenderer& renderer) {
        version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        renderer_name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture_limit);
        glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &renderbuffer_limit);
        max_size = renderer.max_texture_size();
        renderer.log_drawable(64, 48);
        // A drawable of twice the window's size, as a high-density display gives.
        renderer.log_drawable(128, 96);
        // A repeat of the size just logged must add no line; the last search for "SDL_DRAWABLE"
        // below checks that.
        renderer.log_drawable(128, 96);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DRAVEL_GL path=core-4.1\nOPENGL version=" + version + " renderer=" + renderer_name +
                       " GLSL=" + glsl + "\n"),
              std::string::npos)
        << err;
    // The ratio is drawable pixels per window point: 64 / 64 gives 1.00 here, and 128 / 64 gives
    // 2.00 with hidpi=1 absent in the line that follows.
    const std::string first = "SDL_DRAWABLE window=64x48 drawable=64x48 pixels_per_point=1.00 hidpi=0\n";
    const std::string resized = "SDL_DRAWABLE window=64x48 drawable=128x96 pixels_per_point=2.00 hidpi=0\n";
    // Searching for both lines joined into one string proves their order and that nothing was
    // logged between them.
    EXPECT_NE(err.find(first + resized), std::string::npos) << err;
    EXPECT_EQ(err.find(resized + "SDL_DRAWABLE"), std::string::npos) << err;
    // The reported limit has to suit textures and renderbuffers alike, hence the smaller of the
    // two.
    EXPECT_EQ(max_size, uint32_t(std::min(texture_limit, renderbuffer_limit)));

    // The variable must be set before the next renderer is made, since it changes the line logged
    // for the context.
    setenv("DRAVEL_GL_REEXEC", "1", 1);
    ::testing::internal::CaptureStderr();
    // The body is empty because making the renderer is enough to produce the line.
    with_renderer([](GlRenderer&) {});
    // The environment belongs to the whole process, so the variable is removed before later tests
    // make their renderers.
    unsetenv("DRAVEL_GL_REEXEC");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "DRAVEL_GL path=core-4.1 (after software-rendering re-exec)\n"),
              std::string::npos);
}

TEST_F(GlRendererTest, SurfacesThatCannotBeMadeAreRefusedAndNotRecorded) {
    with_renderer([](GlRenderer& renderer) {
        // Surface 1 exists for the "id in use" case; the other cases name id 2, which must still
        // be free after each refusal.
        renderer.create_surface(1, 4, 4, RenderFormat::colour, 1);
        const uint32_t limit = renderer.max_texture_size();
        // The format is kept as a plain number so that the table can hold 3, which is cast to
        // RenderFormat only at the call.
        struct Case {
            const char* label;
            uint32_t id, width, height;
            uint32_t format, scale;
            std::string message;
        };
        // Sizes that are malformed and sizes that are too large have different messages. For the
        // scaled case, a limit of 16384 gives 16384 / 8 + 1 = 2049, and 2049 * 8 = 16392 is just
        // past it, although 2049 alone would fit.
        const Case cases[] = {
            {"scale 0", 2, 4, 4, 0, 0, "invalid native rendering surface"},
            {"scale 9", 2, 4, 4, 0, 9, "invalid native rendering surface"},
            {"width 0", 2, 0, 4, 0, 1, "invalid native rendering surface"},
            {"height 0", 2, 4, 0, 1, 1, "invalid native rendering surface"},
            {"id in use", 1, 4, 4, 0, 1, "invalid native rendering surface"},
            {"unknown format", 2, 4, 4, 3, 1, "invalid native rendering surface"},
            {"wider than GL allows", 2, limit + 1, 4, 0, 1, "surface exceeds GL limits"},
            {"scaled past the limit", 2, 4, limit / 8 + 1, 2, 8, "surface exceeds GL limits"},
            // In 32 bits 0x80000001 x 2 would come out as 2.
            {"a width whose scaled size wraps", 2, 0x80000001u, 4, 0, 2, "surface exceeds GL limits"},
            {"a depth whose scaled size wraps", 2, 4, 0x80000001u, 1, 2, "surface exceeds GL limits"},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(thrown<GuestFault>([&] {
                          renderer.create_surface(c.id, c.width, c.height, RenderFormat(c.format), c.scale);
                      }),
                      c.message)
                << c.label;
            // Id 1 is left out because that surface was made before the loop and is rightly still
            // recorded.
            if (c.id != 1) {
                EXPECT_EQ(renderer.surface(c.id), nullptr) << c.label;
            }
        }
        // Scale 8 is the largest accepted here, the neighbour of the refused 9.
        renderer.create_surface(3, 4, 4, RenderFormat::colour, 8);
        EXPECT_EQ(renderer.surface(3)->scale, 8u);
        renderer.create_surface(4, 4, 4, RenderFormat::depth_stencil, 2);
        // A depth surface has no texture, so its texture name is 0 and texture_level cannot be
        // used on it.
        EXPECT_EQ(renderer.surface(4)->texture, 0u);
        EXPECT_GE(renderer.surface(4)->stencil_bits, 8u);
    });
}

TEST_F(GlRendererTest, UploadsReadBackPixelForPixel) {
    with_renderer([](GlRenderer& renderer) {
        // Unequal sides make an exchange of width and height, or a wrong row length, visible.
        constexpr uint32_t width = 37, height = 23;
        renderer.create_surface(10, width, height, RenderFormat::colour, 1);
        Pixels picture = pattern(width, height, 1);
        renderer.upload(10, picture, 0, 0, 0, 0); // 0 x 0: the whole surface
        EXPECT_EQ(renderer.read(10), picture);
        // glReadPixels starts at GL's row 0, so equality also shows that the first row uploaded is
        // stored there and that no step flips the picture.
        EXPECT_EQ(storage(renderer, 10), picture);
        EXPECT_EQ(texture_level(renderer, 10, 0), picture);

        const Pixels patch = pattern(10, 7, 2);
        renderer.upload(10, patch, 5, 3, 10, 7);
        // Applies the patch to the expected picture by hand. Its first pixel lands at (5, 3), byte
        // (3 * 37 + 5) * 4 = 464; pixels around the patch keep the first upload's bytes, so the
        // comparisons below also catch a write outside it.
        for (uint32_t y = 0; y < 7; ++y)
            for (uint32_t x = 0; x < 10; ++x) {
                auto texel = at(patch, 10, x, y);
                std::copy(texel.begin(), texel.end(),
                          picture.begin() + std::ptrdiff_t(((y + 3) * width + x + 5) * 4));
            }
        EXPECT_EQ(renderer.read(10), picture);
        EXPECT_EQ(texture_level(renderer, 10, 0), picture);
        // The patch reaching the last column and row still fits.
        renderer.upload(10, pattern(2, 2, 3), width - 2, height - 2, 2, 2);
    });
}

TEST_F(GlRendererTest, UploadsThatDoNotFitAreRefusedAndChangeNothing) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 8, 8, RenderFormat::colour, 1);
        renderer.create_surface(2, 8, 8, RenderFormat::depth, 1);
        const Pixels picture = pattern(8, 8, 4);
        // Known contents go in first, so that the final read can show whether a refused upload
        // wrote anything.
        renderer.upload(1, picture, 0, 0, 0, 0);
        // The byte count is a field of its own, which lets a case give a buffer that disagrees
        // with its width and height.
        struct Case {
            const char* label;
            uint32_t id, x, y, width, height;
            size_t bytes;
            std::string message;
        };
        // In the cases about position the byte count matches the rectangle, so only the place is
        // wrong: 7 + 2 = 9 passes the edge at 8, and 0xFFFFFFF9 + 8 would wrap to 1. The
        // whole-surface case brings 64 bytes where 8 * 8 * 4 = 256 are needed.
        const Case cases[] = {
            {"unknown surface", 9, 0, 0, 1, 1, 4, "unknown native rendering surface"},
            {"a depth surface", 2, 0, 0, 1, 1, 4, "invalid RGBA surface upload"},
            {"past the right edge", 1, 7, 0, 2, 1, 8, "invalid RGBA surface upload"},
            {"past the bottom", 1, 0, 8, 1, 1, 4, "invalid RGBA surface upload"},
            {"a byte short", 1, 0, 0, 2, 2, 15, "invalid RGBA surface upload"},
            {"whole surface, bytes of a smaller one", 1, 0, 0, 0, 0, 4 * 4 * 4,
             "invalid RGBA surface upload"},
            // In 32 bits 0xFFFFFFFF + 2 comes out as 1, which would fit.
            {"an offset whose end wraps", 1, 0xFFFFFFFFu, 0, 2, 1, 8, "invalid RGBA surface upload"},
            {"a row offset whose end wraps", 1, 0, 0xFFFFFFF9u, 1, 8, 32, "invalid RGBA surface upload"},
            // In 32 bits 0x40000000 x 4 x 4 bytes comes out as 0.
            {"a byte count that wraps", 1, 0, 0, 0x40000000u, 4, 0, "invalid RGBA surface upload"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(thrown<GuestFault>(
                          [&] { renderer.upload(c.id, Pixels(c.bytes, 0xEE), c.x, c.y, c.width, c.height); }),
                      c.message)
                << c.label;
        // One comparison after the loop covers every case at once.
        EXPECT_EQ(renderer.read(1), picture);
    });
}

// At scale 2 an upload fills blocks of 2 x 2 texels at twice its place, and read gives each pixel
// back as the mean of its block.
TEST_F(GlRendererTest, ScaledUploadsFillBlocksOfTexels) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 8, 8, RenderFormat::colour, 2);
        // Uploads are counted in unscaled pixels: 8 * 8 * 4 bytes fill all 16 x 16 texels.
        renderer.upload(1, Pixels(8 * 8 * 4, 0), 0, 0, 0, 0);
        const Pixels patch = pattern(4, 4, 5);
        renderer.upload(1, patch, 1, 1, 4, 4);
        const Pixels texels = storage(renderer, 1);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // The patch covers pixels 1 to 4 each way, so at scale 2 its texels run from 1 * 2
                // = 2 to (1 + 4) * 2 - 1 = 9. Texel 9 maps back to patch pixel (9 - 2) / 2 = 3.
                const bool inside = x >= 2 && x <= 9 && y >= 2 && y <= 9;
                const auto expected =
                    inside ? at(patch, 4, (x - 2) / 2, (y - 2) / 2) : std::vector<uint8_t>(4, 0);
                // ASSERT stops at the first wrong texel instead of reporting hundreds. Inside a
                // lambda it returns from the lambda alone.
                ASSERT_EQ(at(texels, 16, x, y), expected) << "texel " << x << "," << y;
            }
        Pixels picture(8 * 8 * 4, 0);
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                auto texel = at(patch, 4, x, y);
                std::copy(texel.begin(), texel.end(),
                          picture.begin() + std::ptrdiff_t(((y + 1) * 8 + x + 1) * 4));
            }
        // The mean of four equal texels is that value, so this comparison can be exact.
        EXPECT_EQ(renderer.read(1), picture);
        // A second upload of another size re-specifies the staging surface.
        renderer.upload(1, pattern(3, 2, 6), 0, 0, 3, 2);
        // Patch pixel (2, 1) fills texel columns 4 and 5 of rows 2 and 3; (5, 3) is the far corner
        // of that block and of the whole patch.
        EXPECT_EQ(at(storage(renderer, 1), 16, 5, 3), at(pattern(3, 2, 6), 3, 2, 1));

        // Storage that is not made of uniform blocks reads back as the mean of each block.
        const Pixels fine = pattern(16, 16, 7);
        // replace takes one value per texel, whereas upload at scale 2 could only write uniform
        // blocks.
        renderer.replace(1, 2, fine);
        expect_reduction(renderer.read(1), fine, 8, 8, 2);
    });
}

TEST_F(GlRendererTest, ClearsFillTheirRectangleAtTheSurfacesScale) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 16, 16, RenderFormat::colour, 1);
        // The arguments are the surface, the flags, the ARGB colour, the depth, the stencil value
        // and the rectangle as x, y, width, height. Flag 1 selects colour, and an all-zero
        // rectangle means the whole surface.
        renderer.clear(1, 1, 0x80FF4020, 1.0f, 0, 0, 0, 0, 0);
        const Pixels whole = renderer.read(1);
        for (uint32_t i = 0; i < 16 * 16; ++i)
            ASSERT_EQ(at(whole, 16, i % 16, i / 16), rgba_of(0x80FF4020)) << i;
        renderer.clear(1, 1, 0xFF0000FF, 1.0f, 0, 2, 3, 5, 4);
        const Pixels part = renderer.read(1);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // The rectangle is half open: columns 2 up to but not including 2 + 5 = 7, and
                // rows 3 up to but not including 3 + 4 = 7.
                const bool inside = x >= 2 && x < 7 && y >= 3 && y < 7;
                ASSERT_EQ(at(part, 16, x, y), rgba_of(inside ? 0xFF0000FF : 0x80FF4020)) << x << "," << y;
            }
        // A rectangle without width clears everything.
        renderer.clear(1, 1, 0xFF00FF00, 1.0f, 0, 2, 3, 0, 4);
        // The corner lies far from (2, 3), which shows that the rectangle's position is ignored
        // too once its width is 0.
        EXPECT_EQ(at(renderer.read(1), 16, 15, 15), rgba_of(0xFF00FF00));

        renderer.create_surface(2, 8, 8, RenderFormat::colour, 2);
        renderer.clear(2, 1, 0xFF000000, 1.0f, 0, 0, 0, 0, 0);
        renderer.clear(2, 1, 0xFFFFFFFF, 1.0f, 0, 1, 1, 2, 2);
        // The raw texels are checked rather than read's averages, so an edge off by a single texel
        // shows. Pixels 1 and 2 become texels 2 to 5.
        const Pixels texels = storage(renderer, 2);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
                ASSERT_EQ(at(texels, 16, x, y), rgba_of(inside ? 0xFFFFFFFF : 0xFF000000)) << x << "," << y;
            }
    });
}

TEST_F(GlRendererTest, ClearsOfDepthAndStencilNeedTheirBuffers) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 8, 8, RenderFormat::colour, 1);
        renderer.create_surface(2, 8, 8, RenderFormat::depth_stencil, 1);
        renderer.create_surface(3, 8, 8, RenderFormat::depth, 1);
        // The accepted flags are the bits 1, 2 and 4 for colour, depth and stencil; 8 is none of
        // them.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.clear(1, 8, 0, 1.0f, 0, 0, 0, 0, 0); }),
                  "unqualified D3D clear flags");
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.clear(9, 1, 0, 1.0f, 0, 0, 0, 0, 0); }),
                  "unknown native rendering surface");
        // A clear names the colour surface, even to reach depth or stencil; a depth surface is
        // reached through the colour surface it is attached to.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.clear(2, 1, 0, 1.0f, 0, 0, 0, 0, 0); }),
                  "invalid D3D clear target");
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.clear(1, 4, 0, 1.0f, 0, 0, 0, 0, 0); }),
                  "clear requires an attached stencil buffer");
        renderer.attach_depth(1, 3);
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.clear(1, 4, 0, 1.0f, 0, 0, 0, 0, 0); }),
                  "clear requires an attached stencil buffer")
            << "a depth buffer without stencil";
        // Attaching surface 2 takes the place of surface 3, so the stencil clear that was refused
        // just above becomes possible.
        renderer.attach_depth(1, 2);
        // 7 is 1 + 2 + 4, so colour, depth and stencil are cleared in one call, each to a value
        // checked below.
        renderer.clear(1, 7, 0xFF102030, 0.25f, 0x5A, 0, 0, 0, 0);
        // The direct reads of depth and stencil go to the attachments of the bound read
        // framebuffer, so the binding must come first.
        glBindFramebuffer(GL_READ_FRAMEBUFFER, renderer.surface(1)->framebuffer);
        float depth = 0;
        uint8_t stencil = 0;
        glReadPixels(3, 3, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
        glReadPixels(3, 3, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil);
        // Normalised fixed-point depth cannot hold 0.25 exactly: in 24 bits the nearest value is
        // 4194304 / 16777215. Stencil values are integers and are compared exactly.
        EXPECT_NEAR(depth, 0.25f, 1e-6f);
        EXPECT_EQ(stencil, 0x5A);
        EXPECT_EQ(at(renderer.read(1), 8, 3, 3), rgba_of(0xFF102030));
    });
}

TEST_F(GlRendererTest, CopiesMoveExactTexelsBetweenSurfaces) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 16, 16, RenderFormat::colour, 1);
        renderer.create_surface(2, 16, 16, RenderFormat::colour, 1);
        Pixels source = pattern(16, 16, 8);
        // Starts at byte 3 and steps by 4, so only alpha bytes change.
        for (size_t i = 3; i < source.size(); i += 4)
            source[i] = 0x40; // translucent, so that the opaque copy shows
        renderer.upload(1, source, 0, 0, 0, 0);
        renderer.upload(2, Pixels(16 * 16 * 4, 0), 0, 0, 0, 0);
        // The order is destination, its place, source, its place, size, then whether alpha is made
        // opaque. This moves 6 x 7 pixels from (2, 3) to (4, 5).
        renderer.copy(2, 4, 5, 1, 2, 3, 6, 7, false);
        Pixels copied = renderer.read(2);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // The destination spans columns 4 to 4 + 6 - 1 = 9 and rows 5 to 5 + 7 - 1 = 11.
                // Both offsets grow by 2, so subtracting 2 finds the source pixel.
                const bool inside = x >= 4 && x < 10 && y >= 5 && y < 12;
                ASSERT_EQ(at(copied, 16, x, y),
                          inside ? at(source, 16, x - 2, y - 2) : std::vector<uint8_t>(4, 0))
                    << x << "," << y;
            }
        // The opaque copy covers only the 2 x 2 corner, so (1, 1) is its last pixel and (2, 1) the
        // first one beyond it. Pixel (5, 6) belongs to the earlier copy and came from (3, 4).
        renderer.copy(2, 0, 0, 1, 0, 0, 2, 2, true);
        copied = renderer.read(2);
        auto opaque = at(source, 16, 1, 1);
        opaque[3] = 0xFF;
        EXPECT_EQ(at(copied, 16, 1, 1), opaque);
        EXPECT_EQ(at(copied, 16, 2, 1), std::vector<uint8_t>(4, 0)) << "outside the copy alpha stays";
        EXPECT_EQ(at(copied, 16, 5, 6), at(source, 16, 3, 4)) << "the earlier copy keeps its alpha";
    });
}

TEST_F(GlRendererTest, CopiesBetweenScalesRepeatOrFilter) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 4, 4, RenderFormat::colour, 1);
        renderer.create_surface(2, 4, 4, RenderFormat::colour, 2);
        const Pixels small = pattern(4, 4, 9);
        renderer.upload(1, small, 0, 0, 0, 0);
        // Places and sizes are in unscaled pixels, so 4 x 4 covers both surfaces whole although
        // one holds 8 x 8 texels. The comparison is exact: enlarging must repeat texels without
        // blending neighbours.
        renderer.copy(2, 0, 0, 1, 0, 0, 4, 4, false);
        EXPECT_EQ(storage(renderer, 2), repeated(small, 4, 4, 2));

        const Pixels fine = pattern(8, 8, 10);
        // Gives each texel its own value, so that the copy down has blocks with something to
        // average.
        renderer.replace(2, 2, fine);
        renderer.copy(1, 0, 0, 2, 0, 0, 4, 4, false);
        expect_reduction(renderer.read(1), fine, 4, 4, 2);
    });
}

TEST_F(GlRendererTest, CopiesOutsideTheirSurfacesAreRefused) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 8, 8, RenderFormat::colour, 1);
        renderer.create_surface(2, 8, 8, RenderFormat::colour, 1);
        renderer.create_surface(3, 8, 8, RenderFormat::depth, 1);
        // Places are signed, unlike the sizes, so that the table can hold -1.
        struct Case {
            const char* label;
            uint32_t to;
            int32_t dx, dy;
            uint32_t from;
            int32_t sx, sy;
            uint32_t width, height;
            std::string message;
        };
        // A copy onto its own surface is refused even when the rectangles are apart, as (0, 0) and
        // (4, 4) at 2 x 2 are. In the wrapping case 1 + 0xFFFFFFFF would be 0 in 32 bits and would
        // seem to fit within 8.
        const Case cases[] = {
            {"unknown source", 1, 0, 0, 9, 0, 0, 1, 1, "unknown native rendering surface"},
            {"unknown destination", 9, 0, 0, 1, 0, 0, 1, 1, "unknown native rendering surface"},
            {"onto itself", 1, 0, 0, 1, 4, 4, 2, 2, "invalid native surface copy"},
            {"a negative source place", 1, 0, 0, 2, -1, 0, 2, 2, "invalid native surface copy"},
            {"a negative destination place", 1, 0, -1, 2, 0, 0, 2, 2, "invalid native surface copy"},
            {"no width", 1, 0, 0, 2, 0, 0, 0, 2, "invalid native surface copy"},
            {"past the source", 1, 0, 0, 2, 7, 0, 2, 2, "invalid native surface copy"},
            {"past the destination", 1, 0, 7, 2, 0, 0, 2, 2, "invalid native surface copy"},
            {"a size that wraps past the end", 1, 1, 0, 2, 1, 0, 0xFFFFFFFFu, 1,
             "invalid native surface copy"},
            {"from a depth surface", 1, 0, 0, 3, 0, 0, 1, 1, "invalid native surface copy"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(thrown<GuestFault>([&] {
                          renderer.copy(c.to, c.dx, c.dy, c.from, c.sx, c.sy, c.width, c.height, false);
                      }),
                      c.message)
                << c.label;
    });
}

TEST_F(GlRendererTest, DepthAttachesOnlyToAColourSurfaceOfItsSize) {
    with_renderer([](GlRenderer& renderer) {
        // Surface 3 differs from surface 1 in height and surface 4 in scale, while 2 and 5 match
        // it and differ in having a stencil. Each refusal below thus has a single cause.
        renderer.create_surface(1, 8, 8, RenderFormat::colour, 2);
        renderer.create_surface(2, 8, 8, RenderFormat::depth_stencil, 2);
        renderer.create_surface(3, 8, 4, RenderFormat::depth, 2);
        renderer.create_surface(4, 8, 8, RenderFormat::depth, 1);
        renderer.create_surface(5, 8, 8, RenderFormat::depth, 2);
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.attach_depth(1, 9); }),
                  "unknown native rendering surface");
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.attach_depth(9, 2); }),
                  "unknown native rendering surface");
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.attach_depth(1, 3); }), "invalid depth attachment");
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.attach_depth(1, 4); }), "invalid depth attachment");
        // Surfaces 2 and 5 agree in size and scale; the fault is that the target is itself a depth
        // surface.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.attach_depth(2, 5); }), "invalid depth attachment");
        renderer.attach_depth(1, 2);
        // The colour surface reports the stencil bits of whatever is attached to it, so the count
        // must follow each attachment.
        EXPECT_GE(renderer.surface(1)->stencil_bits, 8u);
        // The stencil-less buffer replaces the other at the depth point.
        renderer.attach_depth(1, 5);
        EXPECT_EQ(renderer.surface(1)->stencil_bits, 0u);
        glBindFramebuffer(GL_FRAMEBUFFER, renderer.surface(1)->framebuffer);
        // Starts at -1 because GL_NONE is 0: a query that wrote nothing would not pass for a
        // cleared attachment.
        GLint stencil_object = -1;
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &stencil_object);
        // Depth and stencil are separate attachment points, so attaching a depth-only buffer must
        // also empty the stencil point, or the former buffer would stay there.
        EXPECT_EQ(stencil_object, GL_NONE);
    });
}

TEST_F(GlRendererTest, ReplacementsTakeANewScaleWithBoxFilteredMipmaps) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 4, 4, RenderFormat::colour, 1);
        renderer.create_surface(2, 4, 4, RenderFormat::depth_stencil, 1);
        // Attached only so that the replacement has something to drop, which the stencil_bits
        // check below observes.
        renderer.attach_depth(1, 2);
        const Pixels picture = pattern(12, 12, 11);
        renderer.replace(1, 3, picture);
        const GlRenderer::Surface* surface = renderer.surface(1);
        EXPECT_EQ(surface->scale, 3u);
        // mip_levels counts the levels after level 0. Scale 3 halves once before falling below 2
        // and gives 1; the later scales 4 and 16 give 2 and 4.
        EXPECT_EQ(surface->mip_levels, 1u);
        EXPECT_EQ(surface->stencil_bits, 0u) << "the new framebuffer has no depth attachment";
        EXPECT_FALSE(surface->sampler.valid);
        EXPECT_EQ(texture_level(renderer, 1, 0), picture);
        // Level 1: 6 x 6, each texel the rounded mean of a 2 x 2 block of level 0.
        const Pixels level = texture_level(renderer, 1, 1);
        ASSERT_EQ(level.size(), 6u * 6 * 4);
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 6; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    uint32_t sum = 0;
                    // d runs over the 2 x 2 block: d % 2 is the column and d / 2 the row within
                    // it.
                    for (uint32_t d = 0; d < 4; ++d)
                        sum += at(picture, 12, 2 * x + d % 2, 2 * y + d / 2)[c];
                    // Adding 2 before the shift rounds to the nearest value, with halves going up:
                    // a sum of 5 gives 1, and a sum of 6 gives 2. No tolerance is allowed here.
                    ASSERT_EQ(level[(y * 6 + x) * 4 + c], (sum + 2) >> 2) << x << "," << y << " " << c;
                }

        // Each level is made from the one above it: 5 x 3 at scale 4 is 20 x 12, then 10 x 6, then 5 x 3.
        renderer.create_surface(3, 5, 3, RenderFormat::colour, 1);
        const Pixels odd = pattern(20, 12, 12);
        renderer.replace(3, 4, odd);
        EXPECT_EQ(renderer.surface(3)->mip_levels, 2u);
        const Pixels one = texture_level(renderer, 3, 1), two = texture_level(renderer, 3, 2);
        ASSERT_EQ(one.size(), 10u * 6 * 4);
        ASSERT_EQ(two.size(), 5u * 3 * 4);
        // Checks the last texel, (4, 2), against columns 8 and 9 of rows 4 and 5 of level 1. Going
        // through level 1 matters because it rounds twice: blocks summing to 2, 2, 0, 0 give means
        // 1, 1, 0, 0 and then 1, while their sixteen texels average 0.25.
        EXPECT_EQ(at(two, 5, 4, 2)[0], (uint32_t(at(one, 10, 8, 4)[0]) + at(one, 10, 9, 4)[0] +
                                        at(one, 10, 8, 5)[0] + at(one, 10, 9, 5)[0] + 2) >>
                                           2);

        // The new scale applies to the surface's 5 x 3 pixels, not to the 20 x 12 texels of the
        // last replacement, so 80 x 48 texels are due.
        renderer.replace(3, 16, Pixels(size_t(5 * 16) * (3 * 16) * 4, 0x11));
        EXPECT_EQ(renderer.surface(3)->mip_levels, 4u);
    });
}

TEST_F(GlRendererTest, ReplacementsThatDoNotFitAreRefusedAndLeaveTheSurface) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 4, 4, RenderFormat::colour, 1);
        renderer.create_surface(2, 4, 4, RenderFormat::depth, 1);
        const uint32_t limit = renderer.max_texture_size();
        // Fits at scale 1, but at scale 16 becomes about twice the limit in width. A height of 1
        // keeps the buffer small: with a limit of 16384 it is 2048 * 16 * 16 * 4 bytes, or 2 MiB.
        renderer.create_surface(3, limit / 8, 1, RenderFormat::colour, 1);
        const Pixels picture = pattern(4, 4, 13);
        renderer.upload(1, picture, 0, 0, 0, 0);
        struct Case {
            const char* label;
            uint32_t id, scale;
            size_t bytes;
            std::string message;
        };
        // Apart from the case about bytes, each known surface gets the count its scale calls for,
        // such as 68 x 68 texels for 4 * 17, so the count is not what is refused.
        const Case cases[] = {
            {"unknown surface", 9, 2, 8 * 8 * 4, "unknown native rendering surface"},
            {"scale 17", 1, 17, size_t(68) * 68 * 4, "invalid native texture replacement"},
            {"scale 0", 1, 0, 0, "invalid native texture replacement"},
            {"a depth surface", 2, 2, 8 * 8 * 4, "invalid native texture replacement"},
            {"bytes of another size", 1, 2, 4 * 4 * 4, "invalid native texture replacement"},
            {"past GL's limit", 3, 16, size_t(limit / 8) * 16 * 16 * 4,
             "texture replacement exceeds GL limits"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(thrown<GuestFault>([&] { renderer.replace(c.id, c.scale, Pixels(c.bytes, 0x22)); }),
                      c.message)
                << c.label;
        // Both the recorded scale and the pixels must survive: a refusal has to come before either
        // is touched.
        EXPECT_EQ(renderer.surface(1)->scale, 1u);
        EXPECT_EQ(renderer.read(1), picture);
    });
}

TEST_F(GlRendererTest, DestroyedAndDepthSurfacesCannotBeRead) {
    with_renderer([](GlRenderer& renderer) {
        renderer.create_surface(1, 4, 4, RenderFormat::colour, 1);
        renderer.create_surface(2, 4, 4, RenderFormat::depth, 1);
        // read serves colour surfaces only; the depth surface exists, so its message differs from
        // that for an unknown id.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.read(2); }), "unqualified depth surface readback");
        renderer.destroy_surface(1);
        EXPECT_EQ(renderer.surface(1), nullptr);
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.read(1); }), "unknown native rendering surface");
        // Destroying twice is a fault, not a silent no-op.
        EXPECT_EQ(thrown<GuestFault>([&] { renderer.destroy_surface(1); }),
                  "unknown native rendering surface");
        // The caller's ids are the caller's: a destroyed id can be made again.
        renderer.create_surface(1, 2, 2, RenderFormat::colour, 1);
    });
}

} // namespace
} // namespace dravel
