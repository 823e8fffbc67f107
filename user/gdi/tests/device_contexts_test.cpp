// Device contexts and bitmaps over guest memory: selection and deletion rules, every blit against
// a per-pixel reference (bottom-up into top-down, each clipped edge, overlapping self-blits, the
// fourth byte 0), LoadImageA from the executable's RT_BITMAP and from files, and the faults.
#include "fixtures/resource_area.h"
#include "fixtures/window_area.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using user_test::UserMachine;

// Drives guest GDI and user32 calls through a UserMachine and compares what they leave in guest
// memory and in m.menu with values worked out in the test. The fixture turns names and signed
// coordinates into guest arguments, and call_fault yields the text of a refused call, which is
// compared word for word. Pictures come from load_resource or load_file, are selected into a
// memory DC, and are blitted onto a surface DC laid over scratch pixels. Handles, selections and
// the last error persist within a test, so the order of its calls matters.
constexpr uint32_t srccopy = 0xCC0020;

uint32_t gdi(UserMachine& m, const std::string& name, const std::vector<uint32_t>& args) {
    return m.call("gdi32.dll", name, args);
}

// A BMP file of a 24-bit picture (or another depth in its header only), rows bottom-up.
std::vector<uint8_t> bmp_file(int32_t width, int32_t height, uint16_t bits = 24,
                              uint32_t declared_width = 0) {
    // Rows are padded to a multiple of four bytes: width 1 gives (3 + 3) & ~3 = 4, width 640 gives
    // 1920 with no padding.
    const uint32_t pitch = (uint32_t(width) * 3 + 3) & ~3u;
    std::vector<uint8_t> bytes(54 + size_t(pitch) * size_t(height), 0);
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(2, uint32_t(bytes.size()));
    // The pixels follow the 14-byte file header and the 40-byte info header directly, so 54 is
    // also the offset from which a test compares them.
    put32(10, 54);
    put32(14, 40);
    // Only the header takes the declared width. The pitch and the buffer still follow the real
    // one, which lets a test claim more pixels than the file holds.
    put32(18, declared_width ? declared_width : uint32_t(width));
    put32(22, uint32_t(height));
    bytes[26] = 1;
    bytes[28] = uint8_t(bits);
    // The padding is filled too. Byte 54 becomes 378 mod 256 = 122, and each byte differs from its
    // neighbour, so a shifted copy shows.
    for (size_t i = 54; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

// GoogleTest makes a new fixture object for each test and with it a new machine, which is why a
// test can expect its first bitmap to get the first handle.
class DeviceContexts : public ::testing::Test {
  protected:
    void write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(m.installation / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // The flags are those of load_resource plus the bit 0x10, with which the second argument is
    // taken as a file name in guest memory instead of a resource id.
    uint32_t load_file(const std::string& name) {
        return m.user32("LoadImageA", {0, m.put_string(name), 0, 0, 0, 0x2010});
    }
    uint32_t load_resource() {
        return m.user32("LoadImageA", {0, fixtures::fixture_bitmap, 0, 0, 0, 0x2000});
    }
    // Negative coordinates travel as their two's complement: -10 arrives as 0xFFFFFFF6, and the
    // callee has to read it back as signed.
    uint32_t blit(uint32_t to, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t from, int32_t x1,
                  int32_t y1) {
        return gdi(m, "BitBlt",
                   {to, uint32_t(x), uint32_t(y), uint32_t(cx), uint32_t(cy), from, uint32_t(x1),
                    uint32_t(y1), srccopy});
    }

    UserMachine m{nullptr};
};

TEST_F(DeviceContexts, SelectionAndDeletionRules) {
    const uint32_t dc = gdi(m, "CreateCompatibleDC", {0});
    EXPECT_EQ(gdi(m, "GetDeviceCaps", {dc, 12}), 32u);
    EXPECT_EQ(gdi(m, "GetDeviceCaps", {dc, 14}), 1u);
    EXPECT_EQ(gdi(m, "GetDeviceCaps", {dc, 88}), 96u);
    EXPECT_EQ(call_fault([&] { gdi(m, "GetDeviceCaps", {dc, 8}); }), "unqualified GetDeviceCaps index 8");
    // The raster operation is the supported one. The call is refused because the new DC still
    // holds its default bitmap, which is no blit source or target.
    EXPECT_EQ(call_fault([&] { blit(dc, 0, 0, 1, 1, dc, 0, 0); }),
              "unqualified GDI blit raster operation or format");
    const uint32_t bitmap = load_resource();
    ASSERT_EQ(bitmap, first_bitmap_handle);
    // SelectObject returns the bitmap it replaces, so the first selection yields the default one.
    EXPECT_EQ(gdi(m, "SelectObject", {dc, bitmap}), default_bitmap_handle);
    const uint32_t second = gdi(m, "CreateCompatibleDC", {dc});
    EXPECT_EQ(gdi(m, "SelectObject", {second, bitmap}), 0u) << "selected into the first DC";
    // The refused selection must leave the second DC as it was, still holding its default bitmap.
    EXPECT_EQ(m.menu.device_contexts.at(second).bitmap, default_bitmap_handle);
    EXPECT_EQ(gdi(m, "DeleteObject", {bitmap}), 0u) << "still selected";
    // Selecting the default bitmap again is what frees the loaded one: DeleteObject returned 0
    // before this call and returns 1 after it.
    EXPECT_EQ(gdi(m, "SelectObject", {dc, default_bitmap_handle}), bitmap);
    EXPECT_EQ(m.menu.device_contexts.at(dc).width, 1);
    EXPECT_EQ(gdi(m, "DeleteObject", {bitmap}), 1u);
    EXPECT_EQ(gdi(m, "DeleteObject", {black_brush_handle}), 1u);
    EXPECT_EQ(call_fault([&] { gdi(m, "DeleteObject", {0}); }), "unqualified DeleteObject handle");
    EXPECT_EQ(call_fault([&] {
                  gdi(m, "SelectObject", {dc, black_brush_handle});
              }),
              "invalid or unqualified GDI object selection");
    EXPECT_EQ(gdi(m, "SelectObject", {dc, 0}), 0u);
    // The setter returns the previous mode, so this call reveals the starting mode 2 and the next
    // one shows that the 1 was stored. The two color setters below are checked the same way.
    EXPECT_EQ(gdi(m, "SetBkMode", {dc, 1}), 2u);
    EXPECT_EQ(gdi(m, "SetBkMode", {dc, 2}), 1u);
    EXPECT_EQ(call_fault([&] { gdi(m, "SetBkMode", {dc, 3}); }), "unqualified background mode");
    EXPECT_EQ(gdi(m, "SetTextColor", {dc, 0x123456}), 0u);
    EXPECT_EQ(gdi(m, "SetTextColor", {dc, 0}), 0x123456u);
    EXPECT_EQ(call_fault([&] {
                  // A color with a bit set above its 24 RGB bits is refused, not masked.
                  gdi(m, "SetTextColor", {dc, 0x01000000});
              }),
              "unqualified palette text color");
    EXPECT_EQ(gdi(m, "SetBkColor", {dc, 0x10}), 0xFFFFFFu);
    EXPECT_EQ(call_fault([&] { gdi(m, "SetBkColor", {0x1234, 0}); }), "invalid background color DC");
    EXPECT_EQ(gdi(m, "DeleteDC", {second}), 1u);
    EXPECT_EQ(call_fault([&] { gdi(m, "DeleteDC", {second}); }), "invalid or non-memory DC deletion");
    EXPECT_EQ(call_fault([&] { gdi(m, "CreateCompatibleDC", {0x77}); }), "invalid compatible DC source");
    // Window DCs: one per GetDC, released by their window, no pixels.
    m.menu.windows[first_window_handle] = Menu::Window{};
    EXPECT_EQ(call_fault([&] { m.user32("GetDC", {0}); }), "unqualified GetDC window");
    const uint32_t window_dc = m.user32("GetDC", {first_window_handle});
    EXPECT_NE(m.user32("GetDC", {first_window_handle}), window_dc);
    EXPECT_EQ(call_fault([&] { blit(window_dc, 0, 0, 1, 1, dc, 0, 0); }),
              "unqualified blit to or from a window DC");
    EXPECT_EQ(call_fault([&] {
                  // The release checks that window and DC belong together. The refused call must
                  // leave the DC in place, since the next one releases it under the right window.
                  m.user32("ReleaseDC", {first_window_handle + 1, window_dc});
              }),
              "invalid window DC release");
    EXPECT_EQ(m.user32("ReleaseDC", {first_window_handle, window_dc}), 1u);
    EXPECT_EQ(call_fault([&] { m.menu.release_surface_dc(dc); }), "invalid surface DC");
}

TEST_F(DeviceContexts, LoadImageFromTheResourceAndFromFiles) {
    const uint32_t bitmap = load_resource();
    const Menu::Bitmap& b = m.menu.bitmaps.at(bitmap);
    EXPECT_EQ(b.width, fixtures::fixture_bitmap_width);
    // Equal to three bytes per pixel only because the fixture's rows need no padding.
    EXPECT_EQ(b.pitch, fixtures::fixture_bitmap_width * 3);
    const std::vector<uint8_t> rgb = fixtures::fixture_bitmap_rgb();
    for (int32_t y : {0, 17, fixtures::fixture_bitmap_height - 1})
        for (int32_t x : {0, 5, fixtures::fixture_bitmap_width - 1}) {
            uint8_t bgr[3];
            // Rows lie bottom-up, so y = 0 is read from stored row height - 1, the last one in
            // memory.
            m.memory.read(b.pixels + uint32_t((b.height - 1 - y) * b.pitch + x * 3), bgr, 3);
            const uint8_t* want = &rgb[size_t(y * b.width + x) * 3];
            // Guest pixels are stored blue, green, red while the fixture's are red, green, blue,
            // hence the reversed indices.
            EXPECT_EQ(std::vector<uint8_t>(bgr, bgr + 3), (std::vector<uint8_t>{want[2], want[1], want[0]}));
        }
    // An absent resource is an ordinary failure, a 0 with a last error, where a malformed or
    // unsupported picture is a fault.
    EXPECT_EQ(m.user32("LoadImageA", {0, 999, 0, 0, 0, 0x2000}), 0u);
    EXPECT_EQ(m.last_error(), 1814u);

    // The installation's picture file, written from the fixture's pixels.
    const Menu::Bitmap& picture = m.menu.bitmaps.at(load_file(fixtures::gdi_picture_text));
    ASSERT_EQ(picture.width, fixtures::gdi_picture_width);
    const std::vector<uint8_t> picture_rgb = fixtures::fixture_picture_rgb();
    for (int32_t y = 0; y < picture.height; ++y)
        for (int32_t x = 0; x < picture.width; ++x) {
            uint8_t bgr[3];
            m.memory.read(picture.pixels + uint32_t((picture.height - 1 - y) * picture.pitch + x * 3), bgr,
                          3);
            const uint8_t* want = &picture_rgb[size_t(y * picture.width + x) * 3];
            ASSERT_EQ(std::vector<uint8_t>(bgr, bgr + 3), (std::vector<uint8_t>{want[2], want[1], want[0]}))
                << x << "," << y;
        }

    write("wide.bmp", bmp_file(640, 4));
    write("thin.bmp", bmp_file(1, 2));
    write("eight.bmp", bmp_file(4, 4, 8));
    // biWidth * 3 wraps 32 bits: 0x55555556 * 3 = 0x1'0000'0002.
    write("wrapped.bmp", bmp_file(1, 2, 24, 0x55555556));
    write("short.bmp", std::vector<uint8_t>{'B', 'M', 0, 0});
    const uint32_t wide = load_file("wide.bmp");
    EXPECT_EQ(m.menu.bitmaps.at(wide).pitch, 1920);
    std::vector<uint8_t> file = bmp_file(640, 4), copied(1920 * 4);
    m.memory.read(m.menu.bitmaps.at(wide).pixels, copied.data(), copied.size());
    // The pixels are taken over in the file's own row order: four rows of 1920 bytes equal the
    // file from offset 54 to its end.
    EXPECT_EQ(copied, std::vector<uint8_t>(file.begin() + 54, file.end()));
    // The file was written as thin.bmp, so the lookup has to ignore case. Its row of 3 bytes is
    // padded to 4.
    EXPECT_EQ(m.menu.bitmaps.at(load_file("THIN.BMP")).pitch, 4);
    EXPECT_EQ(call_fault([&] { load_file("eight.bmp"); }), "unqualified bitmap format bpp=8");
    // In 32 bits a row would come to 2 bytes, padded to 4, and two such rows would match the
    // file's 8 pixel bytes exactly. Only a wider calculation finds the extent invalid.
    EXPECT_EQ(call_fault([&] { load_file("wrapped.bmp"); }), "invalid bitmap pixel extent");
    EXPECT_EQ(call_fault([&] { load_file("short.bmp"); }), "invalid bitmap file header");
    EXPECT_EQ(load_file("missing.bmp"), 0u);
    EXPECT_EQ(m.last_error(), 2u);
    // A FIFO under the game's name is answered at once instead of blocking the run.
    ASSERT_EQ(mkfifo((m.installation / "fifo.bmp").c_str(), 0600), 0);
    EXPECT_EQ(load_file("fifo.bmp"), 0u);
    EXPECT_EQ(m.last_error(), 5u);
    EXPECT_EQ(call_fault([&] {
                  m.user32("LoadImageA", {0, 1, 0, 0, 0, 0});
              }),
              "unqualified bitmap source, size or flags");
    EXPECT_EQ(call_fault([&] {
                  // The file exists and loaded before, so the nonzero instance alone causes the
                  // refusal.
                  m.user32("LoadImageA", {0x400000, m.put_string("wide.bmp"), 0, 0, 0, 0x2010});
              }),
              "unqualified file bitmap instance");
}

// The reference of a blit: destination pixel (c, r) inside the clipped rectangle takes source
// pixel (c + x1 - x, r + y1 - y), rows counted from the top; everything else stays.
struct Surface {
    uint32_t address;
    // The pitch counts bytes, width and height count pixels.
    int32_t width, height, pitch;
};

TEST_F(DeviceContexts, BlitsMatchThePerPixelReference) {
    const uint32_t bitmap = load_resource();
    const uint32_t source = gdi(m, "CreateCompatibleDC", {0});
    gdi(m, "SelectObject", {source, bitmap});
    const std::vector<uint8_t> rgb = fixtures::fixture_bitmap_rgb();
    const int32_t sw = fixtures::fixture_bitmap_width, sh = fixtures::fixture_bitmap_height;
    const Surface s{m.scratch(40 * 30 * 4), 40, 30, 40 * 4};
    // The DC is laid directly over pixels the test owns, with no bitmap object between. 40 pixels
    // of 4 bytes give a pitch of 160.
    const uint32_t surface = m.menu.surface_dc(s.address, 40, 30, uint32_t(s.pitch));
    struct Case {
        int32_t x, y, cx, cy, x1, y1;
    };
    // Clipping moves the source along with the destination: with x = -10, column 0 takes source
    // column 10. In the last case nothing remains after clipping, so source column 9999 is not
    // refused and the call still returns 1.
    const Case cases[] = {
        {0, 0, 40, 30, 0, 0},   {5, 7, 10, 4, 20, 30},     {-10, 0, 20, 5, 0, 0}, // the left edge
        {35, 25, 10, 10, 1, 2}, {0, -3, 4, 8, 10, 10},     {38, 0, 5, 1, 59, 47}, // right, top, corner
        {100, 100, 5, 5, 0, 0}, {-50, 0, 20, 20, 9999, 0},                        // wholly outside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.cx) + "x" +
                     std::to_string(c.cy) + " from " + std::to_string(c.x1) + "," + std::to_string(c.y1));
        // The fill marks untouched pixels in all four bytes, so a write outside the clipped
        // rectangle shows, and so does a copied pixel whose fourth byte was not cleared.
        std::vector<uint8_t> before(size_t(s.pitch) * s.height, 0xAB);
        m.memory.write(s.address, before.data(), before.size());
        EXPECT_EQ(blit(surface, c.x, c.y, c.cx, c.cy, source, c.x1, c.y1), 1u);
        std::vector<uint8_t> after(before.size());
        m.memory.read(s.address, after.data(), after.size());
        for (int32_t r = 0; r < s.height; ++r)
            for (int32_t col = 0; col < s.width; ++col) {
                const bool inside = col >= c.x && col < c.x + c.cx && r >= c.y && r < c.y + c.cy;
                std::vector<uint8_t> want(4, 0xAB);
                if (inside) {
                    const uint8_t* p = &rgb[size_t((r + c.y1 - c.y) * sw + col + c.x1 - c.x) * 3];
                    want = {p[2], p[1], p[0], 0};
                }
                const uint8_t* got = &after[size_t(r * s.pitch + col * 4)];
                ASSERT_EQ(std::vector<uint8_t>(got, got + 4), want) << "pixel " << col << "," << r;
            }
    }
    (void)sh;
    // Ten columns starting five before the right edge would read five beyond it. The source is not
    // clipped as the destination is, but refused.
    EXPECT_EQ(call_fault([&] { blit(surface, 0, 0, 10, 10, source, sw - 5, 0); }),
              "unqualified GDI blit source extent");
    // x1 + the width wraps 32 bits: refused, not read far outside the source.
    EXPECT_EQ(call_fault([&] { blit(surface, 0, 0, 10, 10, source, 0x7FFFFFFC, 0); }),
              "unqualified GDI blit source extent");
    // An empty width is a fault, unlike a rectangle that becomes empty by clipping.
    EXPECT_EQ(call_fault([&] { blit(surface, 0, 0, 0, 10, source, 0, 0); }),
              "unqualified GDI blit dimensions");
    EXPECT_EQ(call_fault([&] {
                  gdi(m, "BitBlt", {surface, 0, 0, 1, 1, source, 0, 0, 0x00EE0086});
              }),
              "unqualified GDI blit raster operation or format");
}

TEST_F(DeviceContexts, SelfBlitsCopyFromTheUnchangedSource) {
    const Surface s{m.scratch(16 * 16 * 4), 16, 16, 64};
    const uint32_t surface = m.menu.surface_dc(s.address, 16, 16, 64);
    std::vector<uint8_t> picture(16 * 64);
    // The pattern repeats only after 256 bytes, which is four rows. The shifts below are smaller,
    // so a pixel taken from the wrong place differs.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = uint8_t(i * 13 + 1);
    // The opposite directions need opposite copy orders. With (1, 0), an ascending copy in place
    // would spread column 0 across the whole row.
    for (auto [dx, dy] : {std::pair{3, 2}, std::pair{-3, -2}, std::pair{0, 1}, std::pair{1, 0}}) {
        SCOPED_TRACE(std::to_string(dx) + "," + std::to_string(dy));
        m.memory.write(s.address, picture.data(), picture.size());
        EXPECT_EQ(blit(surface, dx, dy, 16, 16, surface, 0, 0), 1u);
        std::vector<uint8_t> after(picture.size());
        m.memory.read(s.address, after.data(), after.size());
        for (int32_t r = 0; r < 16; ++r)
            for (int32_t c = 0; c < 16; ++c) {
                std::vector<uint8_t> want(picture.begin() + r * 64 + c * 4,
                                          picture.begin() + r * 64 + c * 4 + 4);
                const int32_t sr = r - dy, sc = c - dx;
                // Pixels whose source would lie outside the surface are not written and keep their
                // old four bytes. Copied ones take three bytes and a fourth of 0.
                if (sr >= 0 && sr < 16 && sc >= 0 && sc < 16) {
                    want.assign(picture.begin() + sr * 64 + sc * 4, picture.begin() + sr * 64 + sc * 4 + 3);
                    want.push_back(0);
                }
                const uint8_t* got = &after[size_t(r * 64 + c * 4)];
                ASSERT_EQ(std::vector<uint8_t>(got, got + 4), want) << c << "," << r;
            }
    }
}

} // namespace
} // namespace dravel
