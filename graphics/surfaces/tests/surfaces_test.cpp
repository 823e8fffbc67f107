// Surfaces through their COM methods as the game calls them, over a window host with the game's
// window: the guest bytes after each step and the renderer surface read back from OpenGL.
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/testing/graphics_harness.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using user_test::UserMachine;

// Drives guest surfaces by COM slot number and checks the results in three places: the guest bytes
// at a surface's pixels, the host image behind them, and the renderer's copy read back as RGBA8. A
// test hands with_surfaces a body, which receives a Surfaces fixture with a window, a DirectDraw
// object and its adapter already set up. The fixture's helpers build DirectDraw structures in
// guest scratch memory and pass their addresses to the calls. Outcomes come in two kinds: an
// HRESULT, for conditions the game may meet and survive, and a fault message, for calls outside
// the supported subset.
constexpr uint32_t ddsd_caps = 1, ddsd_size = 6, ddsd_pixelformat = 0x1000;
// Values of ddsCaps.dwCaps. A surface is described by or-ing them, and GetSurfaceDesc reports them
// with the bits that creation added.
constexpr uint32_t offscreen = 0x40, primary = 0x200, sysmem = 0x800, texture = 0x1000, device3d = 0x2000;
constexpr uint32_t vidmem = 0x4000, zbuffer = 0x20000;
// HRESULTs the guest gets back. They are ordinary return values, unlike the faults, which are
// compared as text.
constexpr uint32_t busy = 0x887601AE, invalid_rect = 0x88760096, not_locked = 0x88760248;

// A DDPIXELFORMAT as eight guest words (size, flags, FourCC, bit count, then the red, green, blue
// and alpha masks) beside the host format that creation should derive from it. Only the words
// reach the guest; the host format is what a test compares with.
struct Format {
    std::array<uint32_t, 8> words;
    PixelFormat format;
};
// The first entry, X8R8G8B8, is the default of make, and word can read only surfaces with four
// bytes a texel like it, so moving entries changes what many tests exercise. Entries with an alpha
// mask carry flag 1 beside 0x40.
const Format formats[] = {
    {{32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0}, PixelFormat::X8R8G8B8},
    {{32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}, PixelFormat::A8R8G8B8},
    {{32, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0}, PixelFormat::R5G6B5},
    {{32, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000}, PixelFormat::A1R5G5B5},
    {{32, 0x41, 0, 16, 0xF00, 0xF0, 0xF, 0xF000}, PixelFormat::A4R4G4B4},
};
// For a z-buffer the same words are read differently: flag 0x400, 16 depth bits in the fourth
// word, stencil bits in the fifth and the depth mask 0xFFFF in the sixth. The tests pair it with
// R5G6B5 only to fill the Format, since make passes on nothing but the words.
constexpr std::array<uint32_t, 8> depth16 = {32, 0x400, 0, 16, 0, 0xFFFF, 0, 0};

// A machine with DirectDraw bound, an adapter on the game's window.
struct Surfaces {
    // Leaves the fixture ready to create surfaces: DirectDraw is bound, an IDirectDraw7 pointer is
    // fetched through the guest export, and slot 20, SetCooperativeLevel, ties it to the window
    // with 8, the normal level. Color surfaces are refused without that last step, as the end of
    // the creation test shows.
    Surfaces(UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw)
        : m(machine), host(host), hwnd(hwnd), ddraw(ddraw) {
        ddraw.bind();
        const uint32_t out = m.scratch(4), iid = guid(iid_idirectdraw7);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, iid, 0}), 0u);
        adapter = m.memory.load32(out);
        EXPECT_EQ(com(adapter, 20, {hwnd, 8}), 0u);
    }
    uint32_t guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    // Runs a call that is expected to stop and returns its message. The arguments are moved inside
    // the lambda, so it can run only once.
    std::string fault(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return call_fault([&] { com(object, slot, std::move(arguments)); });
    }
    // Lays out a DDSURFACEDESC2 of 124 bytes: size, flags, height and width first, the pixel
    // format at 72, caps at 104 and caps2 at 108. Height comes before width in the structure, the
    // reverse of the parameters. The flags are written as given and not derived from the other
    // arguments, so a test can leave out a flag for a field it filled.
    uint32_t description(uint32_t flags, uint32_t caps, uint32_t width, uint32_t height,
                         const std::array<uint32_t, 8>* format = nullptr, uint32_t caps2 = 0) {
        const uint32_t d = m.scratch(124);
        const uint32_t head[4] = {124, flags, height, width};
        m.memory.write(d, head, sizeof head);
        if (format) m.memory.write(d + 72, format->data(), 32);
        m.memory.store32(d + 104, caps);
        m.memory.store32(d + 108, caps2);
        return d;
    }
    // CreateSurface: the HRESULT, and the surface in `made`.
    uint32_t create(uint32_t d, uint32_t& made) {
        const uint32_t out = m.scratch(4);
        const uint32_t hr = com(adapter, 6, {d, out, 0});
        // Read back even when the call failed, so that a test can check that a refused creation
        // left no pointer.
        made = m.memory.load32(out);
        return hr;
    }
    // Creates a surface that must succeed, with size, caps and pixel format all declared. A
    // failure is recorded but does not stop the test, so the caller would go on with whatever
    // pointer came back.
    uint32_t make(uint32_t width, uint32_t height, const Format& format = formats[0],
                  uint32_t caps = offscreen) {
        uint32_t made = 0;
        EXPECT_EQ(
            create(description(ddsd_caps | ddsd_size | ddsd_pixelformat, caps, width, height, &format.words),
                   made),
            0u);
        return made;
    }
    // A guest RECT. Right and bottom are exclusive: (1, 1, 3, 2) covers the two texels at x 1 and
    // 2 of row 1.
    uint32_t rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        const uint32_t r = m.scratch(16);
        const int32_t words[4] = {left, top, right, bottom};
        m.memory.write(r, words, sizeof words);
        return r;
    }
    // A DDBLTFX of 100 bytes holding its own size and, at offset 80, the fill colour. The
    // windowless clipper test overwrites the size with 96 to see it refused.
    uint32_t fx(uint32_t colour) {
        const uint32_t f = m.scratch(100);
        m.memory.store32(f, 100);
        m.memory.store32(f + 80, colour);
        return f;
    }
    // Lock: the pointer the game writes through, or 0 with the HRESULT in `hr`.
    uint32_t lock(uint32_t id, uint32_t r, uint32_t flags, uint32_t* hr = nullptr) {
        // Lock checks the size in the caller's structure before filling it, so 124 is stored
        // first. The pointer comes back at offset 36, lpSurface, and is read only when the HRESULT
        // is 0.
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        const uint32_t result = com(id, 25, {r, d, flags, 0});
        if (hr) *hr = result;
        return result ? 0 : m.memory.load32(d + 36);
    }
    // The renderer surface as RGBA8.
    std::vector<uint8_t> gpu(uint32_t id) {
        std::vector<uint8_t> rgba;
        // The renderer is reached through the host for the surface's own window. The result is
        // captured by reference, so this relies on render having run the lambda before it returns.
        host.render(ddraw.surface(id).window, [&](Renderer& renderer) { rgba = renderer.read(id); });
        return rgba;
    }
    // The surface's bytes as the guest sees them now, padding included. They can differ from the
    // host image while a lock is open, because guest writes are taken over at Unlock.
    std::vector<uint8_t> guest(uint32_t id) {
        const DirectDraw::Surface& s = ddraw.surface(id);
        std::vector<uint8_t> bytes(s.image.bytes.size());
        m.memory.read(s.pixels, bytes.data(), bytes.size());
        return bytes;
    }
    // One texel from guest memory, at y times the pitch plus x times 4. The factor 4 makes it
    // right only for 32-bit formats.
    uint32_t word(uint32_t id, uint32_t x, uint32_t y) {
        const DirectDraw::Surface& s = ddraw.surface(id);
        return m.memory.load32(s.pixels + y * s.image.pitch + x * 4);
    }

    UserMachine& m;
    WindowHost& host;
    uint32_t hwnd;
    DirectDraw& ddraw;
    // Guest address of the IDirectDraw7 object, which is also the key for ddraw.adapter. It is 0
    // until the constructor has made the object.
    uint32_t adapter = 0;
};

// Gives the body a fresh machine, host and DirectDraw with a 320 x 240 window. The fixture lives
// only as long as the body, so no surface pointer carries over from one test to another.
void with_surfaces(const std::function<void(Surfaces&)>& body) {
    graphics_test::with_window(320, 240,
                               [&](UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw) {
                                   Surfaces surfaces(machine, host, hwnd, ddraw);
                                   body(surfaces);
                               });
}

TEST(Surfaces, CreationChecksSizesFormatsCapsAndTheBudget) {
    ::testing::internal::CaptureStderr();
    with_surfaces([](Surfaces& g) {
        uint32_t made = 0;
        // The primary has the display's size and is visible.
        EXPECT_EQ(g.fault(g.adapter, 6,
                          {g.description(ddsd_caps | ddsd_size, primary, 640, 480), g.m.scratch(4), 0}),
                  "unqualified explicit primary dimensions");
        ASSERT_EQ(g.create(g.description(ddsd_caps, primary, 0, 0), made), 0u);
        // The primary was described without a size, so its dimensions must come from the host's
        // display. The extra 0x8000 in its caps is the visible bit, which the caller did not ask
        // for.
        const DisplaySize display = g.host.display_size();
        const DirectDraw::Surface& p = g.ddraw.surface(made);
        EXPECT_EQ(p.image.width, uint32_t(display.width));
        EXPECT_EQ(p.image.height, uint32_t(display.height));
        EXPECT_EQ(p.caps, primary | 0x8000);
        // Pitches.
        EXPECT_EQ(g.ddraw.surface(g.make(640, 480)).image.pitch, 2560u);
        // Three texels of two bytes need 6 bytes, and the row is padded to 8. At 640 texels of
        // four bytes the pitch is exactly 2560.
        EXPECT_EQ(g.ddraw.surface(g.make(3, 5, formats[2])).image.pitch, 8u);
        // Every format, and a z-buffer of each kind.
        for (const Format& format : formats)
            EXPECT_EQ(g.ddraw.surface(g.make(8, 8, format, texture)).image.format, format.format);
        const uint32_t z = g.make(8, 8, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
        EXPECT_EQ(g.ddraw.surface(z).render_format, RenderFormat::depth);

        // GetSurfaceDesc: caps as stored.
        const auto caps_of = [&](uint32_t id) {
            const uint32_t d = g.m.scratch(124);
            g.m.memory.store32(d, 124);
            EXPECT_EQ(g.com(id, 22, {d}), 0u);
            EXPECT_EQ(g.m.memory.load32(d + 4), 0x100Fu);
            EXPECT_EQ(g.m.memory.load32(d + 36), 0u);
            return g.m.memory.load32(d + 104);
        };
        // Creation adds caps of its own. A texture with caps2 0x10, a managed one, is stored as
        // system memory, and explicit video memory gains 0x10000000, the local video memory bit.
        uint32_t managed = 0, video = 0;
        ASSERT_EQ(g.create(g.description(ddsd_caps | ddsd_size, texture, 16, 16, nullptr, 0x10), managed),
                  0u);
        EXPECT_EQ(caps_of(managed), texture | sysmem);
        ASSERT_EQ(g.create(g.description(ddsd_caps | ddsd_size, offscreen | vidmem, 16, 16), video), 0u);
        EXPECT_EQ(caps_of(video), offscreen | vidmem | 0x10000000u);

        // The budget: 256 MiB a DirectDraw object; a surface past it is refused and nothing is made.
        const size_t before = g.ddraw.surfaces.size();
        // The counter is set by hand to 1023 bytes below the limit. A 16 x 16 surface at 4 bytes a
        // texel takes 1024, so it goes over by a single byte, which pins the comparison to the
        // exact limit.
        g.ddraw.adapter(g.adapter).bytes_in_use = 0x10000000 - 1023;
        EXPECT_EQ(g.create(g.description(ddsd_caps | ddsd_size, offscreen, 16, 16), made),
                  dderr_outofvideomemory);
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(g.ddraw.surfaces.size(), before);
        // System memory is not charged, so the same size succeeds while the budget is still full.
        EXPECT_EQ(g.create(g.description(ddsd_caps | ddsd_size, offscreen | sysmem, 16, 16), made), 0u);
        EXPECT_EQ(g.ddraw.surface(made).budget_bytes, 0u);
        g.ddraw.adapter(g.adapter).bytes_in_use = 0;

        // The faults.
        const std::array<uint32_t, 8> odd_depth = {32, 0x400, 0, 24, 0, 0xFFFFFF, 0, 0};
        const std::array<uint32_t, 8> odd_colour = {32, 0x40, 0, 24, 0xFF0000, 0xFF00, 0xFF, 0};
        struct Row {
            uint32_t description;
            const char* message;
        };
        // Each row departs from an acceptable description in one respect: caps not flagged, an
        // unknown flag, cap or caps2 bit, the width flag left out, a zero or too large width, or a
        // pixel format missing or unsupported. All the descriptions are built before the loop
        // makes its first call.
        for (const Row& row : {
                 Row{g.description(ddsd_size, offscreen, 8, 8),
                     "unqualified color surface description or cooperative window"},
                 Row{g.description(ddsd_caps | ddsd_size | 0x8, offscreen, 8, 8),
                     "unqualified color surface description or cooperative window"},
                 Row{g.description(ddsd_caps | ddsd_size, 0x1, 8, 8),
                     "unqualified color surface description or cooperative window"},
                 Row{g.description(ddsd_caps | ddsd_size, offscreen, 8, 8, nullptr, 0x20),
                     "unqualified color surface description or cooperative window"},
                 Row{g.description(ddsd_caps | 2, offscreen, 8, 8), "missing color surface dimensions"},
                 Row{g.description(ddsd_caps | ddsd_size, offscreen, 0, 8),
                     "color surface exceeds admitted renderer dimensions"},
                 Row{g.description(ddsd_caps | ddsd_size, offscreen, g.ddraw.texture_limit() + 1, 8),
                     "color surface exceeds admitted renderer dimensions"},
                 Row{g.description(ddsd_caps | ddsd_size, zbuffer, 8, 8), "missing depth pixel format"},
                 Row{g.description(ddsd_caps | ddsd_size | ddsd_pixelformat, zbuffer, 8, 8, &odd_depth),
                     "unqualified depth format flags=400 bits=18 stencil=0"},
                 Row{g.description(ddsd_caps | ddsd_size | ddsd_pixelformat, offscreen, 8, 8, &odd_colour),
                     "unqualified color surface pixel format"},
             }) {
            SCOPED_TRACE(row.message);
            EXPECT_EQ(g.fault(g.adapter, 6, {row.description, g.m.scratch(4), 0}), row.message);
        }
        // Without a cooperative window nothing is made.
        EXPECT_EQ(g.com(g.adapter, 20, {0, 8}), 0u);
        EXPECT_EQ(
            g.fault(g.adapter, 6, {g.description(ddsd_caps | ddsd_size, offscreen, 8, 8), g.m.scratch(4), 0}),
            "unqualified color surface description or cooperative window");
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The figure is in whole mebibytes, rounded down: 0x10000000 - 1023 is just under 256, so it
    // reads 255.
    EXPECT_NE(err.find("DDRAW_OUT_OF_MEMORY 16x16 used_mb=255 surfaces="), std::string::npos) << err;
}

TEST(Surfaces, RenderScaleFitsTheLimitAndSaysSoOncePerSize) {
    ::testing::internal::CaptureStderr();
    with_surfaces([](Surfaces& g) {
        const uint32_t limit = g.ddraw.texture_limit();
        g.ddraw.render_scale = 3;
        // Half the limit fits at scale 2 exactly and not at 3. With a limit of 16384 the side is
        // 8192, so scale 3 would need 24576 texels and scale 2 needs 16384. The height of 16 plays
        // no part.
        const uint32_t side = limit / 2;
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(g.ddraw.surface(g.make(side, 16, formats[0], offscreen | device3d)).scale, 2u);
        // Not a render target: its own size.
        EXPECT_EQ(g.ddraw.surface(g.make(16, 16)).scale, 1u);
        EXPECT_EQ(g.ddraw.surface(g.make(16, 16, formats[0], offscreen | device3d)).scale, 3u);
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "DRAVEL_RENDER_SCALE ";
    // Equal first and last positions mean the line occurs at most once, although two surfaces of
    // that size were made. The comparison would also hold with no line at all, so the next check
    // is needed to show that one was written.
    EXPECT_EQ(err.find(line), err.rfind(line)) << err;
    EXPECT_NE(err.find(" at 3 exceeds the GPU limit "), std::string::npos) << err;
}

TEST(Surfaces, LocksWriteGuestBytesThatReachTheRendererByTheirRectangle) {
    with_surfaces([](Surfaces& g) {
        for (const Format& format : formats) {
            SCOPED_TRACE(int(format.format));
            const uint32_t id = g.make(8, 4, format, texture);
            const uint32_t bpp = describe(format.format).bits / 8;
            const uint32_t pitch = g.ddraw.surface(id).image.pitch;
            // The whole surface, then a rectangle of it.
            uint32_t at = g.lock(id, 0, 1);
            ASSERT_NE(at, 0u);
            EXPECT_EQ(at, g.ddraw.surface(id).pixels);
            // Fills all four rows with i * 7 + 1 cut to a byte. Byte 0 becomes 1, so the later
            // check that it did not turn into 0 has something to detect.
            for (uint32_t i = 0; i < pitch * 4; ++i)
                g.m.memory.write(at + i, std::array<uint8_t, 1>{uint8_t(i * 7 + 1)}.data(), 1);
            EXPECT_EQ(g.com(id, 32, {0}), 0u);
            EXPECT_EQ(g.gpu(id), unpack(g.ddraw.surface(id).image));
            at = g.lock(id, g.rect(2, 1, 5, 3), 0);
            // The pointer for a partial lock is already moved to the rectangle's corner: one row
            // down for top 1, plus two texels for left 2. The pitch stays that of the whole
            // surface.
            EXPECT_EQ(at, g.ddraw.surface(id).pixels + pitch + 2 * bpp);
            g.m.memory.write(at, std::vector<uint8_t>(3 * bpp, 0xFF).data(), 3 * bpp);
            // Outside the rectangle: not taken.
            g.m.memory.write(g.ddraw.surface(id).pixels, std::vector<uint8_t>(bpp, 0).data(), bpp);
            EXPECT_EQ(g.com(id, 32, {0}), 0u);
            // The host image shows what Unlock took over. The first texel inside the rectangle is
            // now 0xFF, while byte 0, zeroed in guest memory outside it, keeps its old value. The
            // renderer must agree with the image and not with the guest bytes.
            const DirectDraw::Surface& s = g.ddraw.surface(id);
            EXPECT_EQ(s.image.bytes[pitch + 2 * bpp], 0xFF);
            EXPECT_NE(s.image.bytes[0], 0);
            EXPECT_EQ(g.gpu(id), unpack(s.image));
        }
    });
}

TEST(Surfaces, LockRulesAndReadOnlyLocksRestoreTheGuestBytes) {
    with_surfaces([](Surfaces& g) {
        const uint32_t id = g.make(8, 8);
        uint32_t hr = 0;
        // 0x30 asks for read-only and write-only together, which returns E_INVALIDARG. The
        // rectangles after it return their own code: one reaches x 9 on a surface 8 wide, the
        // other is empty because left equals right.
        EXPECT_EQ(g.lock(id, 0, 0x30, &hr), 0u);
        EXPECT_EQ(hr, 0x80070057u);
        EXPECT_EQ(g.lock(id, g.rect(0, 0, 9, 8), 0, &hr), 0u);
        EXPECT_EQ(hr, invalid_rect);
        EXPECT_EQ(g.lock(id, g.rect(2, 0, 2, 8), 0, &hr), 0u);
        EXPECT_EQ(hr, invalid_rect);
        EXPECT_EQ(g.com(id, 32, {0}), not_locked);
        // No size was stored in these structures, yet the message names the flags or the event, so
        // that check comes ahead of the one on the structure.
        EXPECT_EQ(g.fault(id, 25, {0, g.m.scratch(124), 0x2, 0}), "unqualified surface lock flags or event");
        EXPECT_EQ(g.fault(id, 25, {0, g.m.scratch(124), 0, 5}), "unqualified surface lock flags or event");
        // Passed with no size stored in it, which is the one thing wrong with the next call.
        const uint32_t d = g.m.scratch(124);
        EXPECT_EQ(g.fault(id, 25, {0, d, 0, 0}), "unqualified surface output layout");

        const std::vector<uint8_t> before = g.guest(id);
        // A read-only lock, flag 0x10. The guest memory stays writable, so the store below does
        // land, and Unlock must put the old bytes back. The second Lock in between shows that a
        // surface takes one lock at a time.
        const uint32_t at = g.lock(id, 0, 0x10);
        ASSERT_NE(at, 0u);
        EXPECT_EQ(g.lock(id, 0, 0, &hr), 0u);
        EXPECT_EQ(hr, busy);
        g.m.memory.store32(at, 0x12345678);
        EXPECT_EQ(g.com(id, 32, {0}), 0u);
        EXPECT_EQ(g.guest(id), before);
        // Nothing was shown: no renderer surface was made.
        EXPECT_FALSE(g.ddraw.surface(id).on_gpu);

        // Depth surfaces can be made, but the processor has no access to their contents: Lock, Blt
        // in either direction and GetDC each stop with a message of their own.
        const uint32_t z = g.make(8, 8, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
        EXPECT_EQ(g.fault(z, 25, {0, g.m.scratch(124), 0, 0}), "unqualified depth lock/readback");
        EXPECT_EQ(g.fault(z, 5, {0, id, 0, 0x1000000, 0}), "unqualified depth blit");
        EXPECT_EQ(g.fault(id, 5, {0, z, 0, 0x1000000, 0}), "unqualified depth blit source");
        EXPECT_EQ(g.fault(z, 17, {g.m.scratch(4)}), "unqualified surface DC pixel format");
        // A locked surface has no DC to give.
        ASSERT_NE(g.lock(id, 0, 0), 0u);
        EXPECT_EQ(g.com(id, 17, {g.m.scratch(4)}), busy);
        EXPECT_EQ(g.com(id, 32, {0}), 0u);
    });
}

TEST(Surfaces, FillsClipToTheClippersWindowAndAWindowOffItFillsNothing) {
    with_surfaces([](Surfaces& g) {
        const uint32_t id = g.make(400, 300);
        // Flag 0x400 is the colour fill. The four texels read next show the exclusive edges: x 1
        // and 2 of row 1 are filled, x 3 and row 2 are not.
        EXPECT_EQ(g.com(id, 5, {g.rect(1, 1, 3, 2), 0, 0, 0x400, g.fx(0x00AABBCC)}), 0u);
        EXPECT_EQ(g.word(id, 1, 1), 0x00AABBCCu);
        EXPECT_EQ(g.word(id, 2, 1), 0x00AABBCCu);
        EXPECT_EQ(g.word(id, 3, 1), 0u);
        EXPECT_EQ(g.word(id, 1, 2), 0u);
        EXPECT_EQ(g.gpu(id), unpack(g.ddraw.surface(id).image));

        // A clipper on the game's 320 x 240 window: the fill stops at its edge.
        const uint32_t out = g.m.scratch(4);
        ASSERT_EQ(g.com(g.adapter, 4, {0, out, 0}), 0u);
        const uint32_t clipper = g.m.memory.load32(out);
        EXPECT_EQ(g.com(clipper, 8, {0, g.hwnd}), 0u);
        EXPECT_EQ(g.com(id, 28, {clipper}), 0u);
        // Release returns 1: the creator's reference is gone and the one taken by SetClipper
        // remains.
        EXPECT_EQ(g.com(clipper, 2), 1u); // the surface holds it
        // The clip region is the window's place on the display, used directly as surface
        // coordinates. The texel just past its right edge must lie inside the 400 wide surface for
        // the check to mean anything, so the 320 wide window has to start at x 79 or less.
        const WindowState state = g.host.window_state(g.m.menu.native_window(g.hwnd));
        EXPECT_EQ(g.com(id, 5, {0, 0, 0, 0x1000400, g.fx(0x00112233)}), 0u);
        EXPECT_EQ(g.word(id, uint32_t(state.x + state.width - 1), uint32_t(state.y)), 0x00112233u);
        EXPECT_EQ(g.word(id, uint32_t(state.x + state.width), uint32_t(state.y)), 0u);
        // A rectangle wholly outside the window's: nothing filled, and the call succeeds.
        const std::vector<uint8_t> before = g.guest(id);
        EXPECT_EQ(g.com(id, 5, {g.rect(state.x + state.width, 0, 400, 300), 0, 0, 0x400, g.fx(0x00FFFFFF)}),
                  0u);
        EXPECT_EQ(g.guest(id), before);
        EXPECT_EQ(g.fault(id, 7, {0, 0, g.make(4, 4), 0, 0x10}), "unqualified BltFast with clipper");

        // A fill must have no source, must have its DDBLTFX, and takes no other operation flag.
        // Each list breaks one of these.
        for (const auto& arguments : std::vector<std::vector<uint32_t>>{
                 {0, g.make(4, 4), 0, 0x400, g.fx(0)}, {0, 0, 0, 0x400, 0}, {0, 0, 0, 0x401, g.fx(0)}}) {
            EXPECT_EQ(g.fault(id, 5, arguments), "unqualified surface color-fill operation");
        }
        EXPECT_EQ(g.fault(id, 5, {0, 0, 0, 0x1000000, 0}), "unqualified surface copy operation");
        EXPECT_EQ(g.fault(id, 28, {0x12340}), "invalid or released clipper COM pointer");
    });
}

// A clipper without a window gives no clip region, but Blt asks for it only after its own checks: a
// locked source is busy and the game goes on, a call outside the subset is named for itself, and only
// a call that passed them stops at the missing region.
TEST(Surfaces, BltChecksItsCallBeforeAskingAWindowlessClipperForItsRegion) {
    with_surfaces([](Surfaces& g) {
        const uint32_t id = g.make(8, 8), source = g.make(4, 4);
        const uint32_t z = g.make(4, 4, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
        const uint32_t out = g.m.scratch(4);
        ASSERT_EQ(g.com(g.adapter, 4, {0, out, 0}), 0u);
        // SetHWnd, slot 8, is not called on this clipper, so it has no window to take a region
        // from.
        const uint32_t clipper = g.m.memory.load32(out);
        ASSERT_EQ(g.com(id, 28, {clipper}), 0u);
        const std::string no_region = "clipper has no qualified window region";
        const std::string fill = "unqualified surface color-fill operation";
        const std::string copy = "unqualified surface copy operation";
        // One Blt and its expected end. The source is locked only around its own case; left
        // locked, it would turn the later copies from it into busy results.
        struct Case {
            const char* label;
            std::vector<uint32_t> arguments; // Blt's after the surface
            bool lock_source;
            std::string fault; // empty: the call returns DDERR_SURFACEBUSY
        };
        const uint32_t short_fx = g.fx(0);
        g.m.memory.store32(short_fx, 96);
        // The last two rows are the control: they pass the checks and must then stop at the
        // missing region. Without them the other rows would prove nothing about the order, since
        // the region might not be asked for at all.
        for (const Case& c : std::vector<Case>{
                 {"copy from a locked source", {0, source, 0, 0x1000000, 0}, true, ""},
                 {"fill with a copy's source", {0, source, 0, 0x400, g.fx(0)}, false, fill},
                 {"fill with another flag", {0, 0, 0, 0x401, g.fx(0)}, false, fill},
                 {"fill without DDBLTFX", {0, 0, 0, 0x400, 0}, false, fill},
                 {"fill with a short DDBLTFX", {0, 0, 0, 0x400, short_fx}, false, fill},
                 {"copy with another flag", {0, source, 0, 0x1000001, 0}, false, copy},
                 {"copy without source", {0, 0, 0, 0x1000000, 0}, false, copy},
                 {"copy with DDBLTFX", {0, source, 0, 0, g.fx(0)}, false, copy},
                 {"copy from a z-buffer", {0, z, 0, 0, 0}, false, "unqualified depth blit source"},
                 {"qualified fill", {0, 0, 0, 0x1000400, g.fx(0x00112233)}, false, no_region},
                 {"qualified copy", {0, source, 0, 0x1000000, 0}, false, no_region}}) {
            SCOPED_TRACE(c.label);
            if (c.lock_source) {
                // The braces keep the macro's own if and else apart from the surrounding if.
                ASSERT_NE(g.lock(source, 0, 0), 0u);
            }
            if (c.fault.empty())
                EXPECT_EQ(g.com(id, 5, c.arguments), busy);
            else
                EXPECT_EQ(g.fault(id, 5, c.arguments), c.fault);
            if (c.lock_source) {
                EXPECT_EQ(g.com(source, 32, {0}), 0u);
            }
        }
    });
}

TEST(Surfaces, BlitsPlainStretchedAndFastWithTheirEdges) {
    with_surfaces([](Surfaces& g) {
        const uint32_t source = g.make(4, 4), destination = g.make(8, 8);
        uint32_t at = g.lock(source, 0, 0);
        // Writes 16 texels in one run, which works because a row of four 32-bit texels is 16 bytes
        // with no padding. Texel 0 becomes 0x00010101 and texel 15 becomes 0x00101010, so each
        // corner shows where it came from.
        for (uint32_t i = 0; i < 16; ++i)
            g.m.memory.store32(at + 4 * i, 0x00010101 * (i + 1));
        EXPECT_EQ(g.com(source, 32, {0}), 0u);

        // A null source rectangle means the whole source. The destination is also 4 x 4, so this
        // is a plain copy: (4, 4) gets source texel (0, 0) and (7, 7) gets (3, 3).
        EXPECT_EQ(g.com(destination, 5, {g.rect(4, 4, 8, 8), source, 0, 0x1000000, 0}), 0u);
        EXPECT_EQ(g.word(destination, 4, 4), 0x00010101u);
        EXPECT_EQ(g.word(destination, 7, 7), 0x00101010u);
        // Stretched twice as wide and high.
        EXPECT_EQ(g.com(destination, 5, {g.rect(0, 0, 8, 8), source, g.rect(0, 0, 4, 4), 0, 0}), 0u);
        // At twice the size each source texel covers a 2 x 2 block, so (1, 1) still shows source
        // (0, 0), and (7, 7) shows (3, 3).
        EXPECT_EQ(g.word(destination, 1, 1), 0x00010101u);
        EXPECT_EQ(g.word(destination, 7, 7), 0x00101010u);
        EXPECT_EQ(g.gpu(destination), unpack(g.ddraw.surface(destination).image));

        // BltFast to the last place that holds the source; one further faults, and so does a
        // position that wraps past 2^32.
        EXPECT_EQ(g.com(destination, 7, {4, 4, source, 0, 0x10}), 0u);
        const std::string edge = "unqualified BltFast destination rectangle";
        // 5 + 4 is 9, past the width of 8. For 0xFFFFFFFF the same sum in 32 bits wraps to 3,
        // which would look as if it fitted, so the bound must hold without the wrap. An empty
        // source rectangle gives the same message.
        EXPECT_EQ(g.fault(destination, 7, {5, 4, source, 0, 0}), edge);
        EXPECT_EQ(g.fault(destination, 7, {4, 5, source, 0, 0}), edge);
        EXPECT_EQ(g.fault(destination, 7, {0xFFFFFFFF, 0, source, 0, 0}), edge);
        EXPECT_EQ(g.fault(destination, 7, {0, 0xFFFFFFFD, source, 0, 0}), edge);
        EXPECT_EQ(g.fault(destination, 7, {0, 0, source, g.rect(1, 1, 1, 2), 0}), edge);
        EXPECT_EQ(g.fault(destination, 7, {0, 0, source, 0, 1}), "unqualified BltFast flags");

        // A locked source or destination is busy.
        ASSERT_NE(g.lock(source, 0, 0), 0u);
        EXPECT_EQ(g.com(destination, 5, {0, source, 0, 0, 0}), busy);
        EXPECT_EQ(g.com(destination, 7, {0, 0, source, 0, 0}), busy);
        EXPECT_EQ(g.com(source, 32, {0}), 0u);
    });
}

// The GPU copy of a source that was drawn on the GPU: a plain blit stays on the GPU and reads nothing
// back, a stretched one reads both surfaces back and blits on the processor.
TEST(Surfaces, BlitsFromAGpuNewerSourceStayOnTheGpuUnlessStretched) {
    with_surfaces([](Surfaces& g) {
        for (bool stretched : {false, true}) {
            SCOPED_TRACE(stretched);
            const uint32_t source = g.make(4, 4, formats[0], offscreen | device3d);
            const uint32_t destination = g.make(8, 8, formats[0]);
            // Both surfaces need a renderer copy first, since the source is then cleared in the
            // renderer without going through DirectDraw.
            g.ddraw.ensure_gpu(source);
            g.ddraw.ensure_gpu(destination);
            // The device's draw stands in: the renderer clears the source, which is now newer there.
            g.host.render(g.ddraw.surface(source).window, [&](Renderer& renderer) {
                renderer.clear(source, 1, 0x80FF0000, 1.0f, 0, 0, 0, 0, 0);
            });
            // Set by hand because the clear above bypassed DirectDraw. Without it the blit would
            // take the stale host image for the current contents.
            g.ddraw.surface(source).gpu_newer = true;
            const uint64_t serial = g.ddraw.upload_serial;
            EXPECT_EQ(
                g.com(destination, 5, {g.rect(0, 0, stretched ? 8 : 4, stretched ? 8 : 4), source, 0, 0, 0}),
                0u);
            const DirectDraw::Surface& s = g.ddraw.surface(source);
            const DirectDraw::Surface& d = g.ddraw.surface(destination);
            // A plain blit leaves both surfaces newer on the GPU. The stretched one ends with
            // neither flag set, because the source was read back and the result was made on the
            // processor. The upload serial advances by one either way.
            EXPECT_EQ(s.gpu_newer, !stretched);
            EXPECT_EQ(d.gpu_newer, !stretched);
            EXPECT_EQ(g.ddraw.upload_serial, serial + 1);
            const std::vector<uint8_t> rgba = g.gpu(destination);
            // Red, and into X8R8G8B8 the alpha is whole.
            EXPECT_EQ(rgba[0], 0xFF);
            EXPECT_EQ(rgba[2], 0);
            EXPECT_EQ(rgba[3], 0xFF);
            // X8R8G8B8 lies in memory as blue, green, red, unused, so byte 2 is red. After the
            // plain blit it is still 0, which shows that nothing was read back.
            if (stretched)
                EXPECT_EQ(s.image.bytes[2], 0xFF); // read back into the host image
            else
                EXPECT_EQ(s.image.bytes[2], 0);
            // A Lock of the destination reads the GPU copy back first.
            const uint32_t at = g.lock(destination, 0, 0);
            // The top byte has no meaning in X8R8G8B8 and is masked off. Reading the GPU's red
            // here shows that Lock brought the copy back before handing out the pointer, and that
            // clears the flag.
            EXPECT_EQ(g.m.memory.load32(at) & 0xFFFFFF, 0xFF0000u);
            EXPECT_FALSE(g.ddraw.surface(destination).gpu_newer);
            EXPECT_EQ(g.com(destination, 32, {0}), 0u);
        }
    });
}

TEST(Surfaces, AliasesZBuffersReleasesAndStalePointers) {
    with_surfaces([](Surfaces& g) {
        const uint32_t colour = g.make(8, 8, formats[0], offscreen | device3d);
        const uint32_t z = g.make(8, 8, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
        const uint32_t small_z = g.make(4, 4, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
        // Taken after the three surfaces were made, so it includes a reference for each. Releasing
        // the colour surface with its z-buffer must lower it by 2.
        const uint32_t adapter_count = g.ddraw.adapter(g.adapter).refcount;

        // The alias: one object, asked for twice, sharing the count; Blt through it acts on the surface.
        const uint32_t out = g.m.scratch(4), iid = g.guid(iid_idirectdrawsurface);
        EXPECT_EQ(g.com(colour, 0, {iid, out}), 0u);
        const uint32_t alias = g.m.memory.load32(out);
        EXPECT_EQ(g.com(colour, 0, {iid, out}), 0u);
        EXPECT_EQ(g.m.memory.load32(out), alias);
        // The surface starts at 1, the two QueryInterface calls make 3, and AddRef through the
        // alias makes 4. The releases below return 3, 2 and 1, leaving the creator's reference.
        EXPECT_EQ(g.com(alias, 1), 4u);
        EXPECT_EQ(g.com(alias, 5, {g.rect(0, 0, 1, 1), 0, 0, 0x400, g.fx(0x00123456)}), 0u);
        EXPECT_EQ(g.word(colour, 0, 0), 0x00123456u);
        EXPECT_EQ(g.com(colour, 0, {g.guid(iid_idirectdraw7), out}), e_nointerface);
        EXPECT_EQ(g.m.memory.load32(out), 0u);
        for (uint32_t count = 3; count >= 1; --count)
            EXPECT_EQ(g.com(alias, 2), count);

        // The z-buffer: attached once, found by its caps, the same size only.
        EXPECT_EQ(g.fault(colour, 3, {small_z}), "unqualified surface attachment");
        EXPECT_EQ(g.fault(z, 3, {colour}), "unqualified surface attachment");
        // Attaching takes a reference, so the z-buffer stands at 2, and GetAttachedSurface raises
        // it to 3. The two releases that follow bring it to 1, held by the colour surface alone. A
        // second attach returns DDERR_SURFACEALREADYATTACHED.
        EXPECT_EQ(g.com(colour, 3, {z}), 0u);
        EXPECT_EQ(g.com(colour, 3, {z}), 0x8876019Au);
        const uint32_t caps = g.m.scratch(16);
        g.m.memory.store32(caps, zbuffer);
        EXPECT_EQ(g.com(colour, 12, {caps, out}), 0u);
        EXPECT_EQ(g.m.memory.load32(out), z);
        g.m.memory.store32(caps, texture);
        // No attached surface has the texture cap, so the result is DDERR_NOTFOUND. A nonzero
        // second caps word is a fault instead.
        EXPECT_EQ(g.com(colour, 12, {caps, out}), 0x887600FFu);
        g.m.memory.store32(caps + 4, 1);
        EXPECT_EQ(g.fault(colour, 12, {caps, out}), "unqualified attached-surface capabilities");
        EXPECT_EQ(g.com(z, 2), 2u); // the GetAttachedSurface reference

        // Releasing the colour surface releases its z-buffer once and the DirectDraw object once.
        EXPECT_EQ(g.com(z, 2), 1u);
        EXPECT_EQ(g.com(colour, 2), 0u);
        EXPECT_EQ(g.ddraw.surfaces.count(z), 0u);
        EXPECT_EQ(g.ddraw.adapter(g.adapter).refcount, adapter_count - 2);
        // The fault text names the caller from this field, so it is set to a known address before
        // looking up pointers directly. A released pointer is reported with the call that released
        // it, while 0x1234, which was no surface, is only called invalid.
        g.ddraw.com_caller = 0x00401234;
        const std::string stale = call_fault([&] { g.ddraw.surface(colour); });
        EXPECT_EQ(stale.rfind("released surface COM pointer ", 0), 0u) << stale;
        EXPECT_NE(stale.find(" (call from 00401234; released by the call from 00401000, "), std::string::npos)
            << stale;
        EXPECT_EQ(call_fault([&] { g.ddraw.surface(0x1234); }),
                  "invalid surface COM pointer 00001234 (call from 00401234)");
    });
}

TEST(Surfaces, MovieSurfacesTakeFramesWithoutShowingThem) {
    with_surfaces([](Surfaces& g) {
        const uint32_t first = g.ddraw.movie_surface_create(8, 4),
                       second = g.ddraw.movie_surface_create(8, 4);
        EXPECT_NE(first, second);
        // Creation returns an alias pointer; the map leads from it to the surface that holds the
        // state. Retaining through either one raises the same count, from 1 to 3.
        const uint32_t id = g.ddraw.aliases.at(first);
        g.ddraw.movie_surface_retain(first);
        g.ddraw.movie_surface_retain(id);
        EXPECT_EQ(g.ddraw.surface(id).refcount, 3u);
        EXPECT_EQ(g.ddraw.surface(id).budget_bytes, 0u);
        // Each texel holds its own index times 0x00010203, so a shifted row or column would show.
        // Texel (7, 3) is entry 3 * 8 + 7 = 31, and the source pitch is 8 * 4 = 32 bytes.
        std::vector<uint32_t> frame(8 * 4);
        for (uint32_t i = 0; i < frame.size(); ++i)
            frame[i] = 0x00010203 * i;
        g.ddraw.movie_surface_write(first, {0, 0, 8, 4}, frame.data(), 32);
        EXPECT_EQ(g.word(id, 7, 3), frame[31]);
        EXPECT_EQ(g.gpu(id), unpack(g.ddraw.surface(id).image));
        EXPECT_EQ(call_fault([&] {
                      g.ddraw.movie_surface_write(first, {0, 0, 9, 4}, frame.data(), 32);
                  }),
                  "movie sample rectangle outside its surface");
        // A frame must not arrive while the game holds the surface's pointer, so the write stops
        // until Unlock.
        ASSERT_NE(g.lock(id, 0, 0), 0u);
        EXPECT_EQ(call_fault([&] {
                      g.ddraw.movie_surface_write(first, {0, 0, 8, 4}, frame.data(), 32);
                  }),
                  "movie frame for a locked surface");
        EXPECT_EQ(g.com(id, 32, {0}), 0u);
        EXPECT_EQ(g.ddraw.movie_surface_release(first), 2u);
    });
}

// The window closed while surfaces live on the GPU: DirectDraw goes after the host has stopped, and
// nothing leaves its destructor.
TEST(Surfaces, DirectDrawOutlivingTheHostEndsQuietly) {
    // Both are declared outside the block so that they can outlive the host's run. DirectDraw
    // comes second because it is built from parts of the machine, and reverse destruction order
    // then ends it first.
    std::optional<UserMachine> machine;
    std::optional<DirectDraw> ddraw;
    {
        WindowHost host;
        testing::with_host(host, [&] {
            machine.emplace(&host);
            machine->register_class("SurfaceTest");
            const uint32_t hwnd = machine->create_window("SurfaceTest", 0, 0, 64, 64);
            ddraw.emplace(machine->control, machine->loader, &machine->menu, &host);
            // The fixture holds only references, so its end inside the lambda releases no surface.
            // The colour surface and its z-buffer are still alive when DirectDraw is destroyed.
            Surfaces g(*machine, host, hwnd, *ddraw);
            const uint32_t colour = g.make(8, 8, formats[0], offscreen | device3d);
            const uint32_t z = g.make(8, 8, Format{depth16, PixelFormat::R5G6B5}, zbuffer);
            EXPECT_EQ(g.com(colour, 3, {z}), 0u);
            // Makes sure there is a renderer surface to give up. Without one the destructor would
            // have nothing to do with the stopped host, and the test would prove little.
            EXPECT_TRUE(g.ddraw.surface(colour).on_gpu);
        });
        // with_host returns after the host has stopped, so the reset below runs with no renderer
        // to ask. It must finish without throwing.
        EXPECT_FALSE(host.running());
        EXPECT_NO_THROW(ddraw.reset());
        // The window emulation goes before the host object it registered its notifier with.
        machine.reset();
    }
}

} // namespace
} // namespace dravel
