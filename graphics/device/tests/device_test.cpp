// The Direct3D 7 device through its COM methods over a window host: a frame drawn and read back by a
// Lock of the render target as the game would, the checks of every method, reference counts, state
// reuse between draws, and the vertex decoders.
#include "fixtures/fixture_areas.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/device/vertex_decode.h"
#include "graphics/testing/graphics_harness.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/cpu/entry_table.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using user_test::UserMachine;

// The code a draw returns while its target is locked; it is a result for the game to handle and
// not a fault.
constexpr uint32_t busy = 0x887601AE;
constexpr uint32_t callback_address = fixtures::fixture_area(fixtures::FixtureArea::graphics) + 0xC00;

// EnumTextureFormats' callback as a translated function: notes each format's flags and bit count,
// and answers 0 at the format `stop_at` (1-based; 0 never).
std::vector<std::pair<uint32_t, uint32_t>> formats_seen;
// The count and the list above are globals because the callback is a plain function that receives
// nothing but the processor state.
uint32_t stop_at = 0;
// Must point at the machine's memory before the callback is entered; the formats test sets it
// first.
Memory* callback_memory = nullptr;

// Follows the guest's stdcall convention by hand: at entry the stack pointer is at the return
// address, and the first argument lies 4 bytes above it.
void format_callback(X86* cpu) {
    const uint32_t format = callback_memory->load32(cpu->esp + 4);
    formats_seen.emplace_back(callback_memory->load32(format + 4), callback_memory->load32(format + 12));
    // The size is compared after the entry is added, so stop_at 2 answers 0 at the second format.
    // The size is at least 1 here, which is why a stop_at of 0 does not stop anything.
    cpu->eax = formats_seen.size() == stop_at ? 0 : 1;
    cpu->eip = callback_memory->load32(cpu->esp);
    // Pops the return address and the two arguments, 12 bytes in all. The return address has to be
    // read before the stack pointer moves.
    cpu->esp += 4 + 8;
}
// The target is four by three blocks of 16 pixels, and the quads of the frame test each fill one
// block.
constexpr uint32_t width = 64, height = 48;

// Builds what the tests share through the game's own calls: the adapter, the Direct3D object,
// three surfaces and a device. It keeps references to the machine, host and DirectDraw, so it must
// not outlive the window it was made for.
struct Scene {
    // The steps depend on each other: the surfaces need the adapter, and the device needs the
    // target. Failures are noted with EXPECT, because the ASSERT macros return from the function
    // and cannot be used in a constructor.
    Scene(UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw)
        : m(machine), host(host), ddraw(ddraw) {
        ddraw.bind();
        const uint32_t out = m.scratch(4);
        EXPECT_EQ(m.call("ddraw.dll", "DirectDrawCreateEx", {0, out, guid(iid_idirectdraw7), 0}), 0u);
        adapter = m.memory.load32(out);
        EXPECT_EQ(com(adapter, 20, {hwnd, 8}), 0u);
        EXPECT_EQ(com(adapter, 0, {guid(iid_idirect3d7), out}), 0u);
        d3d7 = m.memory.load32(out);
        // The capability bits decide what each surface may be: 0x2040 contains the 0x2000 that a
        // render target needs, while the texture has 0x1000 and is therefore refused as a target.
        target = surface(0x2040, width, height, 0);
        depth = surface(0x20000, width, height, 2);
        texture = surface(0x1000, 4, 4, 1);
        // Without an attached depth surface, a clear with the depth flag would fault.
        EXPECT_EQ(com(target, 3, {depth}), 0u);
        EXPECT_EQ(com(d3d7, 4, {guid(iid_hal_device), target, out}), 0u);
        device = m.memory.load32(out);
    }
    uint32_t guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    // Makes a call that is expected to fault and returns the fault's text, so that a test can
    // compare the message and not just the failure.
    std::string fault(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return call_fault([&] { com(object, slot, std::move(arguments)); });
    }
    // kind 0: X8R8G8B8 colour, 1: A8R8G8B8 colour, 2: a 16-bit z-buffer.
    uint32_t surface(uint32_t caps, uint32_t w, uint32_t h, int kind) {
        // Each row is a pixel format of eight words in the order size, flags, an unused word, bits
        // and four masks. The first word of every row is its own size, 32 bytes.
        static const uint32_t formats[3][8] = {{32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0},
                                               {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000},
                                               {32, 0x400, 0, 16, 0, 0xFFFF, 0, 0}};
        const uint32_t d = m.scratch(124), out = m.scratch(4);
        // The description begins with its size and flags, and then the height comes before the
        // width. The pixel format goes to offset 72 and the capabilities to offset 104.
        const uint32_t head[4] = {124, 0x1007, h, w};
        m.memory.write(d, head, sizeof head);
        m.memory.write(d + 72, formats[kind], 32);
        m.memory.store32(d + 104, caps);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        return m.memory.load32(out);
    }
    // Copies the values into scratch memory of the guest and returns the address, as the device
    // reads matrices by pointer.
    uint32_t floats(const std::vector<float>& values) {
        const uint32_t at = m.scratch(uint32_t(4 * values.size()));
        m.memory.write(at, values.data(), 4 * values.size());
        return at;
    }
    uint32_t words(const std::vector<uint32_t>& values) {
        const uint32_t at = m.scratch(uint32_t(4 * values.size()));
        m.memory.write(at, values.data(), 4 * values.size());
        return at;
    }
    // The game's Lock of a surface: its bytes as the guest sees them.
    std::vector<uint32_t> locked_pixels(uint32_t id) {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        EXPECT_EQ(com(id, 25, {0, d, 0x11, 0}), 0u);
        const uint32_t pitch = m.memory.load32(d + 16), bits = m.memory.load32(d + 36);
        const uint32_t w = m.memory.load32(d + 12), h = m.memory.load32(d + 8);
        std::vector<uint32_t> pixels(size_t(w) * h);
        // Rows are read one at a time because the guest's pitch need not equal four bytes per
        // pixel times the width; the result is packed without gaps.
        for (uint32_t y = 0; y < h; ++y)
            m.memory.read(bits + y * pitch, pixels.data() + size_t(y) * w, 4 * w);
        EXPECT_EQ(com(id, 32, {0}), 0u);
        return pixels;
    }
    // A pre-transformed quad (XYZRHW | DIFFUSE | SPECULAR | TEX1, code 0x1C4) as a triangle strip.
    uint32_t quad(float x0, float y0, float x1, float y1, uint32_t diffuse) {
        std::vector<uint32_t> v;
        // The corners run top left, top right, bottom left, bottom right, which is the order of a
        // strip. The last two numbers are texture coordinates, 0 or 1.
        const float corners[4][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1}, {x1, y1, 1, 1}};
        for (const auto& c : corners) {
            // Position x and y are in pixels, with a fixed depth of 0.5 and a fourth component of
            // 1. With two colours and two coordinates a vertex has eight words, so the quad takes
            // 128 bytes.
            for (float f : {c[0], c[1], 0.5f, 1.0f})
                v.push_back(std::bit_cast<uint32_t>(f));
            v.push_back(diffuse);
            v.push_back(0);
            v.push_back(std::bit_cast<uint32_t>(c[2]));
            v.push_back(std::bit_cast<uint32_t>(c[3]));
        }
        return words(v);
    }

    UserMachine& m;
    WindowHost& host;
    DirectDraw& ddraw;
    uint32_t adapter = 0, d3d7 = 0, target = 0, depth = 0, texture = 0, device = 0;
};

// Runs a test body with a new window and scene, so reference counts, device state and draw
// counters start afresh in each test.
void with_scene(const std::function<void(Scene&)>& body) {
    graphics_test::with_window(128, 96,
                               [&](UserMachine& machine, WindowHost& host, uint32_t hwnd, DirectDraw& ddraw) {
                                   Scene scene(machine, host, hwnd, ddraw);
                                   body(scene);
                               });
}

// The frame of the fixture's scene, read back by the game's own Lock, against what it must be: the
// clear colour, a flat quad, a textured quad (the texture modulated by white), an indexed pair.
TEST(Device, AFrameReadBackByLockMatchesTheScene) {
    with_scene([](Scene& s) {
        // The texture: one colour, written through Lock and Unlock.
        const uint32_t d = s.m.scratch(124);
        s.m.memory.store32(d, 124);
        ASSERT_EQ(s.com(s.texture, 25, {0, d, 1, 0}), 0u);
        const uint32_t bits = s.m.memory.load32(d + 36), pitch = s.m.memory.load32(d + 16);
        // The rows are found through the pitch that Lock returned. Every texel gets the same
        // colour, so the expected result does not depend on filtering or exact coordinates.
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                s.m.memory.store32(bits + y * pitch + 4 * x, 0xFF30C060);
        ASSERT_EQ(s.com(s.texture, 32, {0}), 0u);

        for (auto [state, value] : {std::pair{7u, 0u}, {137u, 0u}, {22u, 1u}})
            ASSERT_EQ(s.com(s.device, 20, {state, value}), 0u);
        ASSERT_EQ(s.com(s.device, 5), 0u);
        // Flags 3 clear colour and depth together. The count and rectangle are 0, which is the
        // whole-surface form, and it passes because the default viewport covers the target.
        ASSERT_EQ(s.com(s.device, 10, {0, 0, 3, 0xFF102030, std::bit_cast<uint32_t>(1.0f), 0}), 0u);
        // Untextured: stage 0 takes the diffuse colour.
        ASSERT_EQ(s.com(s.device, 25, {5, 0x1C4, s.quad(0, 0, 16, 16, 0xFF8040C0), 4, 0}), 0u);
        // White vertices leave the texture's colour unchanged, so the quad should come out as
        // 0x30C060. The last argument of the draw is the accepted flag 1.
        ASSERT_EQ(s.com(s.device, 35, {0, s.texture}), 0u);
        ASSERT_EQ(s.com(s.device, 25, {5, 0x1C4, s.quad(32, 0, 48, 16, 0xFFFFFFFF), 4, 1}), 0u);
        // The texture is unbound so that the next quad shows its own diffuse colour.
        ASSERT_EQ(s.com(s.device, 35, {0, 0}), 0u);
        // An indexed pair of triangles making a quad.
        const uint32_t v = s.quad(0, 32, 16, 48, 0xFF00FF00);
        // The two triangles are 0, 1, 2 and 2, 1, 3: they share the diagonal between corners 1 and
        // 2 and cover the same area as the strip would.
        const uint16_t index_list[6] = {0, 1, 2, 2, 1, 3};
        const uint32_t ix = s.m.scratch(12);
        s.m.memory.write(ix, index_list, sizeof index_list);
        ASSERT_EQ(s.com(s.device, 26, {4, 0x1C4, v, 4, ix, 6, 8}), 0u);
        ASSERT_EQ(s.com(s.device, 6), 0u);

        const std::vector<uint32_t> frame = s.locked_pixels(s.target);
        // The target has no alpha, so the top byte is masked off before comparing.
        const auto at = [&](uint32_t x, uint32_t y) { return frame[y * width + x] & 0xFFFFFF; };
        // One point inside each of the three quads, then two points where only the clear has
        // drawn.
        EXPECT_EQ(at(8, 8), 0x8040C0u);
        EXPECT_EQ(at(40, 8), 0x30C060u);
        EXPECT_EQ(at(8, 40), 0x00FF00u);
        EXPECT_EQ(at(24, 24), 0x102030u);
        EXPECT_EQ(at(60, 44), 0x102030u);
        // Every pixel of the model, away from the edges of the quads.
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                // Drops the outer ring of each 16-pixel block, where rasterisation rules could
                // matter. That leaves 14 by 14 pixels in each of the twelve blocks, 2352 in all.
                if (x % 16 == 0 || x % 16 == 15 || y % 16 == 0 || y % 16 == 15) continue;
                const bool top = y < 16, bottom = y >= 32 && y < 48;
                const uint32_t expected = top && x < 16              ? 0x8040C0
                                          : top && x >= 32 && x < 48 ? 0x30C060
                                          : bottom && x < 16         ? 0x00FF00
                                                                     : 0x102030;
                // Differences are counted and checked once, so a wrong frame gives one failure and
                // not thousands.
                wrong += at(x, y) != expected;
            }
        EXPECT_EQ(wrong, 0u);
    });
}

// Goes through the methods with values on both sides of each limit. The order matters, since later
// checks rely on the viewport, scene and texture that earlier calls left behind.
TEST(Device, EachMethodsChecksAndResults) {
    with_scene([](Scene& s) {
        const uint32_t dev = s.device;
        // Render states at their edges.
        EXPECT_EQ(s.com(dev, 20, {28, 0}), 0u);
        // State 28 takes nothing but 0, and the message carries both the state and the refused
        // value.
        EXPECT_EQ(s.fault(dev, 20, {28, 1}), "unqualified D3D render state 28=1");
        EXPECT_EQ(s.com(dev, 20, {16, 0}), 0u); // LASTPIXEL already 0
        EXPECT_EQ(s.fault(dev, 20, {16, 1}), "unqualified D3D render state 16=1");
        // 153 is one above the highest state number that the table lists.
        EXPECT_EQ(s.fault(dev, 20, {153, 0}), "unqualified D3D render state 153=0");
        // 11 is the last source blend factor accepted, so 12 is the first one refused.
        EXPECT_EQ(s.fault(dev, 20, {19, 12}), "unqualified D3D render state 19=12");
        EXPECT_EQ(s.com(dev, 20, {19, 11}), 0u);
        EXPECT_EQ(s.fault(dev, 20, {9, 1}), "unqualified D3D render state 9=1");
        // Stage states; ADDRESS sets U and V.
        EXPECT_EQ(s.com(dev, 37, {0, 12, 3}), 0u);
        EXPECT_EQ(s.ddraw.devices.at(dev).state.stage_states[0][13], 3u);
        EXPECT_EQ(s.ddraw.devices.at(dev).state.stage_states[0][14], 3u);
        EXPECT_EQ(s.fault(dev, 37, {2, 1, 1}), "unqualified D3D texture stage");
        // 24 is the highest stage state, so 25 is refused by its number, with the stage message
        // and not the value message.
        EXPECT_EQ(s.fault(dev, 37, {0, 25, 0}), "unqualified D3D texture stage");
        // The low four bits of 5 exceed 4, so the argument is refused although it is below 63.
        EXPECT_EQ(s.fault(dev, 37, {0, 2, 5}), "unqualified D3D texture state 2=5");
        EXPECT_EQ(s.fault(dev, 37, {0, 19, 1}), "unqualified D3D texture state 19=1");
        // Transforms.
        const uint32_t matrix = s.floats({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1});
        EXPECT_EQ(s.com(dev, 11, {3, matrix}), 0u);
        const uint32_t back = s.m.scratch(64);
        EXPECT_EQ(s.com(dev, 12, {3, back}), 0u);
        // Byte 20 is the sixth float, the second entry on the diagonal, which must be 2.
        EXPECT_EQ(s.m.memory.load32(back + 20), std::bit_cast<uint32_t>(2.0f));
        EXPECT_EQ(s.fault(dev, 11, {4, matrix}), "unqualified D3D transform");
        // Viewports.
        const auto viewport = [&](uint32_t x, uint32_t y, uint32_t w, uint32_t h, float z0, float z1) {
            return s.words({x, y, w, h, std::bit_cast<uint32_t>(z0), std::bit_cast<uint32_t>(z1)});
        };
        // A width of 0 yields an error code, not a fault, and the viewport in force stays.
        EXPECT_EQ(s.com(dev, 13, {viewport(0, 0, 0, 10, 0, 1)}), 0x80070057u);
        // One pixel too far: 1 + 64 is 65 on a target 64 wide. The full text is compared, with six
        // decimals for each depth.
        EXPECT_EQ(s.fault(dev, 13, {viewport(1, 0, width, height, 0, 1)}),
                  "unqualified D3D viewport 1,0 64x48 z 0.000000..1.000000 on a 64x48 target");
        // rfind with position 0 can match only at the start, so a result of 0 means that the
        // message begins with this text. The huge x checks that x plus width does not wrap to a
        // small sum.
        EXPECT_EQ(
            s.fault(dev, 13, {viewport(0xFFFFFFFF, 0, 2, 2, 0, 1)}).rfind("unqualified D3D viewport ", 0),
            0u);
        EXPECT_EQ(s.fault(dev, 13, {viewport(0, 0, 4, 4, 0.5f, 0.25f)}).rfind("unqualified D3D viewport ", 0),
                  0u);
        // This viewport is accepted and stays in force, which sets up the refused whole clear that
        // follows.
        EXPECT_EQ(s.com(dev, 13, {viewport(0, 0, 32, 24, 0, 1)}), 0u);
        // A whole clear under a smaller viewport is refused; a rectangle off the target clears nothing.
        EXPECT_EQ(s.fault(dev, 10, {0, 0, 1, 0, 0, 0}), "unqualified partial D3D clear");
        // Cut to the target, this rectangle has its left edge at 100 and its right edge at 64, so
        // the call succeeds without clearing.
        EXPECT_EQ(s.com(dev, 10, {1, s.words({100, 100, 200, 200}), 1, 0, 0, 0}), 0u);
        EXPECT_EQ(s.fault(dev, 10, {2, s.words({0, 0, 1, 1}), 1, 0, 0, 0}), "unqualified partial D3D clear");
        // The full viewport is restored so that the later checks do not run under the small one.
        EXPECT_EQ(s.com(dev, 13, {viewport(0, 0, width, height, 0, 1)}), 0u);
        // Scenes.
        EXPECT_EQ(s.fault(dev, 6), "unqualified D3D scene nesting");
        EXPECT_EQ(s.fault(dev, 25, {5, 0x1C4, s.quad(0, 0, 1, 1, 0), 4, 0}),
                  "D3D draw outside BeginScene/EndScene");
        EXPECT_EQ(s.com(dev, 5), 0u);
        EXPECT_EQ(s.fault(dev, 5), "unqualified D3D scene nesting");
        // Draw flags 1 and 8 taken, 4 refused; an index equal to the vertex count refused.
        const uint32_t q = s.quad(0, 0, 4, 4, 0xFFFFFFFF);
        // 9 is 1 and 8 together, showing that the two flags can be combined.
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 9}), 0u);
        EXPECT_EQ(s.fault(dev, 25, {5, 0x1C4, q, 4, 4}), "unqualified D3D draw flags 4");
        const uint32_t ix = s.m.scratch(8);
        // Read as little-endian 16-bit values, the two words give the indices 0, 1 and 4. With
        // four vertices the largest valid index is 3, so the third one faults.
        s.m.memory.store32(ix, 0x00010000);
        s.m.memory.store32(ix + 4, 0x00000004);
        EXPECT_EQ(s.fault(dev, 26, {4, 0x1C4, q, 4, ix, 3, 0}), "D3D index exceeds vertex count");
        EXPECT_EQ(s.fault(dev, 25, {5, 0x1, q, 4, 0}), "unqualified D3D7 FVF");
        // A locked target adds nothing.
        const uint64_t draws = s.ddraw.draw_calls;
        const uint32_t d = s.m.scratch(124);
        s.m.memory.store32(d, 124);
        ASSERT_EQ(s.com(s.target, 25, {0, d, 0, 0}), 0u);
        // The call reports the lock as a result, and the unchanged counter shows that it returned
        // before anything was queued.
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 0}), busy);
        EXPECT_EQ(s.ddraw.draw_calls, draws);
        EXPECT_EQ(s.com(s.target, 32, {0}), 0u);
        // Texture feedback and coordinates beyond the FVF.
        EXPECT_EQ(s.fault(dev, 35, {0, s.target}), "unqualified D3D texture surface");
        // With a texture bound and a vertex code that has no coordinates, index 0 is not below a
        // count of 0, so the draw must fault. Without the texture the stage would be skipped.
        EXPECT_EQ(s.com(dev, 35, {0, s.texture}), 0u);
        EXPECT_EQ(s.fault(dev, 25, {5, 0x44, s.quad(0, 0, 4, 4, 0), 4, 0}),
                  "D3D texture coordinate index exceeds FVF");
        EXPECT_EQ(s.com(dev, 6), 0u);
        // Lights.
        EXPECT_EQ(s.fault(dev, 44, {0, 1}), "unqualified D3D light enable");
        // A light is 26 words with its type in the first. Type 3 is the highest accepted, and 4 is
        // refused below.
        std::vector<uint32_t> light(26, 0);
        light[0] = 3;
        EXPECT_EQ(s.com(dev, 18, {0, s.words(light)}), 0u);
        // The same enable call faulted before the light was set; now its bit is recorded and the
        // call passes.
        EXPECT_EQ(s.com(dev, 44, {0, 1}), 0u);
        EXPECT_TRUE(s.ddraw.devices.at(dev).state.lights[0].enabled);
        light[0] = 4;
        EXPECT_EQ(s.fault(dev, 18, {1, s.words(light)}), "unqualified D3D light type");
        EXPECT_EQ(s.fault(dev, 18, {8, s.words(light)}), "unqualified D3D light index");
        // Calls device_method directly with a slot for which it has no case, so the call reaches
        // the default branch.
        EXPECT_EQ(call_fault([&] { s.ddraw.device_method(3, {dev}); }),
                  "unimplemented D3D device COM method");
        // The flags are refused even though the surface is the current target, because they are
        // tested before it is looked up.
        EXPECT_EQ(s.fault(dev, 8, {s.target, 1}), "unqualified render-target flags");
        EXPECT_EQ(s.fault(dev, 8, {s.texture, 0}), "unqualified D3D render target");
        EXPECT_EQ(s.fault(s.d3d7, 4, {s.guid(iid_hal_device), s.texture, s.m.scratch(4)}),
                  "unqualified D3D render target");
    });
}

TEST(Device, ReferenceCountsAndStateReuse) {
    with_scene([](Scene& s) {
        const uint32_t dev = s.device;
        // The device holds its target and the adapter; a texture set holds the texture.
        EXPECT_EQ(s.ddraw.surface(s.target).refcount, 2u);
        // Kept for the end of the test, where the device's release must have lowered it by exactly
        // one.
        const uint32_t adapter_count = s.ddraw.adapter(s.adapter).refcount;
        EXPECT_EQ(s.com(dev, 35, {0, s.texture}), 0u);
        EXPECT_EQ(s.ddraw.surface(s.texture).refcount, 2u);
        // Binding the same texture again must leave the count at 2; a second reference would have
        // no matching release.
        EXPECT_EQ(s.com(dev, 35, {0, s.texture}), 0u);
        EXPECT_EQ(s.ddraw.surface(s.texture).refcount, 2u);

        // Two draws with no Set between share one state; an unchanged Set keeps it.
        ASSERT_EQ(s.com(dev, 5), 0u);
        const uint32_t q = s.quad(0, 0, 4, 4, 0xFFFFFFFF);
        const uint64_t changes = s.ddraw.state_changes;
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 0}), 0u);
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 0}), 0u);
        // The first draw queues the state and the second finds it queued, so two draws add one
        // change.
        EXPECT_EQ(s.ddraw.state_changes, changes + 1);
        // Both calls set the value already in force, so they return early and the next draw still
        // shares the queued state.
        EXPECT_EQ(s.com(dev, 20, {27, 0}), 0u);
        EXPECT_EQ(s.com(dev, 37, {0, 1, 4}), 0u);
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 0}), 0u);
        EXPECT_EQ(s.ddraw.state_changes, changes + 1);
        // This is a real change, 0 to 1, and so the next draw has to queue a second state.
        EXPECT_EQ(s.com(dev, 20, {27, 1}), 0u);
        EXPECT_EQ(s.com(dev, 25, {5, 0x1C4, q, 4, 0}), 0u);
        EXPECT_EQ(s.ddraw.state_changes, changes + 2);
        ASSERT_EQ(s.com(dev, 6), 0u);

        // QueryInterface and the last Release give back what the device held.
        const uint32_t out = s.m.scratch(4);
        // The same pointer comes back with a second reference, so the first Release below returns
        // 1 and the next one 0.
        EXPECT_EQ(s.com(dev, 0, {s.guid(iid_iunknown), out}), 0u);
        EXPECT_EQ(s.m.memory.load32(out), dev);
        EXPECT_EQ(s.com(dev, 0, {s.guid(iid_idirectdraw7), out}), e_nointerface);
        EXPECT_EQ(s.com(dev, 2), 1u);
        EXPECT_EQ(s.com(dev, 2), 0u);
        EXPECT_EQ(s.ddraw.surface(s.target).refcount, 1u);
        EXPECT_EQ(s.ddraw.surface(s.texture).refcount, 1u);
        EXPECT_EQ(s.ddraw.adapter(s.adapter).refcount, adapter_count - 1);
        // The record has gone from the map, so even AddRef through the old pointer faults.
        EXPECT_EQ(call_fault([&] { s.ddraw.device_method(1, {dev}); }),
                  "invalid or released D3D device pointer");
    });
}

// Runs the enumeration once to the end and once with a callback that stops at the second format.
TEST(Device, TextureFormatsComeInOrderUntilTheCallbackSaysNo) {
    with_scene([](Scene& s) {
        callback_memory = &s.m.memory;
        // Registers the host function at a guest address, so the device can invoke it as it would
        // the game's own code.
        s.m.control.entry(callback_address, format_callback, entry_call, "device test");
        for (uint32_t stop : {0u, 2u}) {
            formats_seen.clear();
            stop_at = stop;
            // The method reports success whether the list was finished or cut short.
            EXPECT_EQ(s.com(s.device, 4, {callback_address, 0}), 0u);
            std::vector<std::pair<uint32_t, uint32_t>> expected = {
                {0x40, 16}, {0x41, 16}, {0x41, 16}, {0x40, 32}, {0x41, 32}};
            // The format at which the callback says no has been seen as well, so stopping at 2
            // leaves two entries.
            if (stop) expected.resize(stop);
            EXPECT_EQ(formats_seen, expected);
        }
    });
}

// The decoders over plain guest memory.
TEST(VertexDecoders, StreamsIndicesAndCodes) {
    kernel_test::KernelMachine m;
    // A strided draw: positions in a stream of stride 12, one diffuse repeated by stride 0, and the
    // 0x20 bit that reads nothing.
    const uint32_t positions = m.scratch(36), diffuse = m.scratch(4), streams = m.scratch(96);
    const float p[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    m.memory.write(positions, p, sizeof p);
    m.memory.store32(diffuse, 0x80FF4000);
    // The table is a row of pairs, address and stride, one pair per stream. Stream 0 holds the
    // positions, stream 1 is empty and stream 2 is the colour; the entries not listed are 0.
    const uint32_t table[24] = {positions, 12, 0, 0, diffuse, 0};
    m.memory.write(streams, table, sizeof table);
    // The codes differ in bit 0x20 alone, and the same result is expected from both.
    for (uint32_t fvf : {0x42u, 0x62u}) {
        const DecodedVertices out = decode_strided(m.memory, fvf, streams, 3);
        ASSERT_EQ(out.vertices.size(), 3u);
        // The third vertex starts at byte 24, which holds 7, 8 and 9. The streams have no fourth
        // component, so it is filled in as 1.
        EXPECT_EQ(out.vertices[2].position[0], 7.0f);
        EXPECT_EQ(out.vertices[2].position[3], 1.0f);
        for (const RenderVertex& v : out.vertices) {
            // The colour 0x80FF4000 is alpha 128, red 255, green 64 and blue 0. It decodes to
            // floats in the order red, green, blue, alpha.
            EXPECT_EQ(v.diffuse[0], 1.0f);
            EXPECT_EQ(v.diffuse[1], 64.0f / 255.0f);
            EXPECT_EQ(v.diffuse[2], 0.0f);
            EXPECT_EQ(v.diffuse[3], 128.0f / 255.0f);
        }
    }
    EXPECT_EQ(call_fault([&] { decode_strided(m.memory, 0x44, streams, 3); }),
              "unqualified D3D7 strided FVF");
    // Bit 0x10 asks for stream 1, which the table leaves empty, so the missing data is reported
    // with the stream's number.
    EXPECT_EQ(call_fault([&] { decode_strided(m.memory, 0x52, streams, 3); }),
              "invalid D3D7 strided stream 1 data=0 stride=0");
    // A position is three floats, 12 bytes, so a stride of 8 would make the elements overlap and
    // is refused.
    const uint32_t short_stride[24] = {positions, 8};
    m.memory.write(streams, short_stride, sizeof short_stride);
    EXPECT_EQ(call_fault([&] { decode_strided(m.memory, 0x2, streams, 3); }),
              "invalid D3D7 strided stream 0 data=" + std::to_string(positions) + " stride=8");
    // A stream whose last element reaches past guest memory.
    const uint32_t far[24] = {positions, 0x40000000};
    // The eighth element starts at 7 times 0x40000000, which does not fit in 32 bits; an offset
    // computed in 32 bits would wrap.
    m.memory.write(streams, far, sizeof far);
    // Only the fact of a fault is checked, as its text comes from the memory check and not from
    // the decoder.
    EXPECT_NE(call_fault([&] { decode_strided(m.memory, 0x2, streams, 8); }), "no fault");

    // FVF vertices.
    EXPECT_EQ(call_fault([&] { decode_vertices(m.memory, 0x14, positions, 1); }), "unqualified D3D7 FVF");
    EXPECT_EQ(call_fault([&] { decode_vertices(m.memory, 0x32, positions, 1); }), "unqualified D3D7 FVF");
    EXPECT_EQ(call_fault([&] { decode_vertices(m.memory, 0x302, positions, 1); }), "unqualified D3D7 FVF");
    // With code 0x2 a vertex is just its position, 12 bytes without gaps, so the second vertex has
    // 5 as its y.
    const DecodedVertices plain = decode_vertices(m.memory, 0x2, positions, 3);
    EXPECT_EQ(plain.vertices[1].position[1], 5.0f);
    // 0x20000000 vertices of 12 bytes need 6 GiB, more than a 32-bit address space holds.
    EXPECT_NE(call_fault([&] { decode_vertices(m.memory, 0x2, positions, 0x20000000); }), "no fault");

    // Indices.
    const uint32_t ix = m.scratch(8);
    // The two words hold the indices 1, 2 and 3, followed by an unused 0. They are valid for four
    // vertices, while with three the index 3 is already one too many.
    m.memory.store32(ix, 0x00020001);
    m.memory.store32(ix + 4, 0x00000003);
    EXPECT_EQ(decode_indices(m.memory, ix, 3, 4), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(call_fault([&] { decode_indices(m.memory, ix, 3, 3); }), "D3D index exceeds vertex count");
    // No indices means nothing to compare, so an empty list is no fault even when there are no
    // vertices.
    EXPECT_TRUE(decode_indices(m.memory, ix, 0, 0).empty());
}

} // namespace
} // namespace dravel
