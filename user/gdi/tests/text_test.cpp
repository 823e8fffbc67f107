// Fonts and text: the game's font file registered and counted, logical fonts of its family, metrics,
// extents and kerning pairs as the host's fonts give them, and text drawn into guest pixels compared
// with the blend of the host's coverage computed here, at each placement, in both background modes.
#include "fixtures/text_font.h"
#include "host/fonts/font.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using user_test::UserMachine;

// Checks guest font and text calls against a host Font built from the same font file. SetUp writes
// that file, registers it with the guest and creates both the guest's font and private_font. A
// drawing test then makes a surface, sets modes and colors, reads the pixels, calls TextOut or
// DrawText, and compares the new pixels with expected(), which blends the host's coverage onto the
// old ones. The helpers read_pixels and expected work on the surface made last, so one surface has
// to be finished before the next is made.
constexpr uint32_t transparent = 1, opaque = 2;

// The test font with one kerning pair, so that the pairs have something to list.
font_writer::FontSpec kerned_font() {
    font_writer::FontSpec spec = fixtures::text_font_spec();
    spec.kern_table = true;
    spec.kerning = {{u'A', u'V', -256}, {u'T', u'o', -128}};
    return spec;
}

class Text : public ::testing::Test {
  protected:
    // The order matters: the file has to exist before the guest can register it, and it is
    // registered before a font of its family is asked for. private_font takes the same height 16
    // and weight 400 as the guest's font, since the comparisons rest on both rendering alike.
    void SetUp() override {
        font_file = (m.installation / "text.ttf").string();
        font_writer::write_file(font_file, kerned_font());
        ASSERT_EQ(gdi("AddFontResourceA", {m.put_string("text.ttf")}), 1u);
        font = create_font(16);
        private_font =
            std::make_unique<Font>("Dravel Text", 16, 400, false, std::vector<std::string>{font_file});
    }

    uint32_t gdi(const std::string& name, const std::vector<uint32_t>& args) {
        return m.call("gdi32.dll", name, args);
    }
    uint32_t create_font(int32_t height, int32_t width = 0, const std::string& face = "Dravel Text") {
        // The block is a LOGFONTA, filled only at the fields the tests need: height, width,
        // weight, character set and face name. The name is written without a terminator, so the
        // rest of the scratch block has to be zero already.
        const uint32_t logfont = m.scratch(60);
        m.memory.store32(logfont, uint32_t(height));
        m.memory.store32(logfont + 4, uint32_t(width));
        m.memory.store32(logfont + 16, 400);
        m.memory.write(logfont + 23, "\x01", 1);
        m.memory.write(logfont + 28, face.data(), face.size());
        return gdi("CreateFontIndirectA", {logfont});
    }
    // A memory block of pixels under a surface DC: width x height, 32 bpp, top-down, filled with fill.
    uint32_t surface(int32_t width, int32_t height, uint8_t fill) {
        // The address and size are kept in the fixture because read_pixels and expected take them
        // from there. A second call replaces them, and the earlier surface can then no longer be
        // read back this way.
        pixels_width = width;
        pixels_height = height;
        pixels = m.scratch(uint32_t(width * height * 4));
        std::vector<uint8_t> bytes(size_t(width * height * 4), fill);
        m.memory.write(pixels, bytes.data(), bytes.size());
        const uint32_t hdc =
            m.menu.surface_dc(pixels, uint32_t(width), uint32_t(height), uint32_t(width * 4));
        // A new surface DC has no font with which text can be drawn, so the helper selects the
        // test's font. A test that needs another one selects it afterwards.
        gdi("SelectObject", {hdc, font});
        return hdc;
    }
    std::vector<uint8_t> read_pixels() const {
        std::vector<uint8_t> bytes(size_t(pixels_width * pixels_height * 4));
        m.memory.read(pixels, bytes.data(), bytes.size());
        return bytes;
    }
    // The pixels expected after blending the run at (x, y) onto `before`.
    std::vector<uint8_t> expected(std::vector<uint8_t> before, const TextRun& run, int32_t x, int32_t y,
                                  uint32_t text, uint32_t back, uint32_t mode) const {
        for (int32_t r = 0; r < run.height; ++r)
            for (int32_t c = 0; c < run.width; ++c) {
                const int32_t px = x + c, py = y + r;
                // Clips on all four sides, as a run may start at negative coordinates or reach
                // past the right or bottom edge.
                if (px < 0 || py < 0 || px >= pixels_width || py >= pixels_height) continue;
                const uint32_t a = run.coverage[size_t(r * run.width + c)];
                // In transparent mode a pixel without coverage keeps its bytes. In opaque mode it
                // still takes the background color, so the whole box of the run is filled.
                if (a == 0 && mode != opaque) continue;
                uint8_t* p = &before[size_t((py * pixels_width + px) * 4)];
                for (int k = 0; k < 3; ++k) {
                    // The colors hold red in their low byte while the pixels start with blue: k =
                    // 0 takes bits 16 to 23 and k = 2 takes bits 0 to 7. The fourth byte is not
                    // touched.
                    const uint32_t shift = 16 - 8 * uint32_t(k);
                    const uint32_t bg = mode == opaque ? (back >> shift & 0xFF) : p[k];
                    // Adding 127 before the division rounds to the nearest value. Ink 255 at
                    // coverage 128 over 64 gives (64 * 127 + 255 * 128 + 127) / 255 = 160.
                    p[k] = uint8_t((bg * (255 - a) + (text >> shift & 0xFF) * a + 127) / 255);
                }
            }
        return before;
    }
    int32_t run_height() const { return private_font->metrics().height; }
    // Builds a RECT of four 32-bit values in guest memory. Calls that write the measured size back
    // are checked at offset 8 for right and 12 for bottom.
    uint32_t rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
        const uint32_t at = m.scratch(16);
        const int32_t values[4] = {left, top, right, bottom};
        m.memory.write(at, values, 16);
        return at;
    }
    uint32_t wide(const std::u16string& text) {
        // Two bytes more than the text are taken but not written. They are the terminator that
        // calls with length -1 look for, so scratch memory has to come zeroed.
        const uint32_t at = m.scratch(uint32_t(text.size() * 2 + 2));
        m.memory.write(at, text.data(), text.size() * 2);
        return at;
    }

    UserMachine m{nullptr};
    std::string font_file;
    // The guest's handle for the 16-pixel font. surface() selects it into each DC it makes.
    uint32_t font = 0;
    // The host's rendering of the same file, from which tests take the expected metrics, extents
    // and coverage.
    std::unique_ptr<Font> private_font;
    uint32_t pixels = 0;
    int32_t pixels_width = 0, pixels_height = 0;
};

TEST_F(Text, FontRegistrationAndCreation) {
    // Registered twice, removed twice: the file stays until the second removal.
    EXPECT_EQ(gdi("AddFontResourceA", {m.put_string("text.ttf")}), 1u);
    // SetUp registered the file once already, so this second registration raises the count of the
    // one entry to 2 instead of adding another.
    EXPECT_EQ(m.menu.font_resources.begin()->second.references, 2u);
    EXPECT_EQ(gdi("RemoveFontResourceA", {m.put_string("text.ttf")}), 1u);
    EXPECT_EQ(m.menu.font_resources.size(), 1u);
    EXPECT_EQ(gdi("RemoveFontResourceA", {m.put_string("text.ttf")}), 1u);
    EXPECT_TRUE(m.menu.font_resources.empty());
    EXPECT_EQ(gdi("RemoveFontResourceA", {m.put_string("text.ttf")}), 0u);
    // The font created before keeps drawing.
    const uint32_t hdc = surface(8, 8, 0);
    const uint32_t size = m.scratch(8);
    // The registration is gone by now, yet the font handle made from it must still measure as the
    // host's font does.
    EXPECT_EQ(gdi("GetTextExtentPoint32W", {hdc, wide(u"Ab"), 2, size}), 1u);
    EXPECT_EQ(m.memory.load32(size), uint32_t(private_font->measure(u"Ab").first));
    EXPECT_EQ(m.memory.load32(size + 4), uint32_t(private_font->measure(u"Ab").second));
    // Not a font, missing, and a FIFO under the name: 0 at once.
    std::ofstream(m.installation / "junk.ttf") << "not a font";
    EXPECT_EQ(gdi("AddFontResourceA", {m.put_string("junk.ttf")}), 0u);
    EXPECT_EQ(gdi("AddFontResourceA", {m.put_string("absent.ttf")}), 0u);
    ASSERT_EQ(::mkfifo((m.installation / "pipe.ttf").c_str(), 0600), 0);
    EXPECT_EQ(gdi("AddFontResourceA", {m.put_string("pipe.ttf")}), 0u);
    EXPECT_TRUE(m.menu.font_resources.empty());

    EXPECT_EQ(font, first_font_handle);
    // Only width 0, which leaves the width to the font, is accepted here.
    EXPECT_EQ(call_fault([&] { create_font(16, 8); }), "unqualified logical font width or rotation");
    EXPECT_EQ(call_fault([&] { create_font(0); }), "unqualified logical font size or weight");
    // The refusal has to come before a handle is handed out, otherwise later fonts would get
    // shifted handles.
    EXPECT_EQ(m.menu.next_font, first_font_handle + 1) << "no handle taken by a refused font";
    // A selected font is not deleted; after deselection it is.
    EXPECT_EQ(gdi("DeleteObject", {font}), 0u);
    // Selecting no_font_handle gives the font back, which lets the deletion below succeed. The DC
    // then has no font to measure with, so the extent call faults.
    EXPECT_EQ(gdi("SelectObject", {hdc, no_font_handle}), font);
    EXPECT_EQ(call_fault([&] {
                  gdi("GetTextExtentPoint32W", {hdc, wide(u"A"), 1, size});
              }),
              "unqualified default GDI font");
    EXPECT_EQ(gdi("DeleteObject", {font}), 1u);
    EXPECT_FALSE(m.menu.fonts.count(font));
}

TEST_F(Text, TheInstallationsFontIsRegisteredAndMatched) {
    EXPECT_EQ(gdi("AddFontResourceA", {m.put_string("font\\CAROLING.TTF")}), 1u);
    // The second entry stands beside the one SetUp registered.
    EXPECT_EQ(m.menu.font_resources.size(), 2u);
    // The capture encloses just the creation, because the log line is compared whole, including
    // the negative height as it was requested.
    testing::internal::CaptureStderr();
    const uint32_t title = create_font(-20, 0, "Carolingia");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FONT requested=Carolingia resolved=Carolingia height=-20 weight=400 italic=0\n");
    EXPECT_EQ(title, font + 1);
    EXPECT_EQ(gdi("RemoveFontResourceA", {m.put_string("font\\CAROLING.TTF")}), 1u);
    EXPECT_EQ(m.menu.font_resources.size(), 1u);
}

TEST_F(Text, MetricsExtentsAndKerningPairs) {
    const uint32_t hdc = surface(4, 4, 0);
    const uint32_t out = m.scratch(56);
    ASSERT_EQ(gdi("GetTextMetricsA", {hdc, out}), 1u);
    const FontMetrics metrics = private_font->metrics();
    std::vector<uint8_t> bytes(56);
    m.memory.read(out, bytes.data(), 56);
    // The metrics are copied out of guest memory first. Reading through memcpy avoids an unaligned
    // or wrongly typed access to the byte buffer.
    auto at = [&](size_t offset) {
        int32_t v;
        std::memcpy(&v, &bytes[offset], 4);
        return v;
    };
    EXPECT_EQ(at(0), metrics.height);
    EXPECT_EQ(at(4), metrics.ascent);
    EXPECT_EQ(at(8), metrics.descent);
    EXPECT_EQ(at(12), metrics.internal_leading);
    EXPECT_EQ(at(20), metrics.average_width);
    EXPECT_EQ(at(24), metrics.maximum_advance);
    EXPECT_EQ(at(28), int32_t(metrics.weight));
    EXPECT_EQ(at(36), 96);
    EXPECT_EQ(bytes[44], metrics.first_character);
    EXPECT_EQ(bytes[46], metrics.default_character);
    // The low bit is set for a font of variable pitch and clear for a fixed one, the reverse of
    // what the host's flag says.
    EXPECT_EQ(bytes[51], metrics.fixed_pitch ? 0x04 : 0x05);
    EXPECT_EQ(bytes[52], 1) << "the LOGFONTA's character set";
    EXPECT_EQ(call_fault([&] { gdi("GetTextMetricsA", {0x77, out}); }), "invalid text metrics DC");

    const std::vector<KerningPair> pairs = private_font->kerning_pairs();
    ASSERT_EQ(pairs.size(), 2u);
    // With count 0 and no buffer the call only reports how many pairs there are.
    EXPECT_EQ(gdi("GetKerningPairsW", {hdc, 0, 0}), 2u);
    const uint32_t buffer = m.scratch(32);
    // The last error is cleared first, so the 122 read below must come from this call.
    m.set_last_error(0);
    // Room for one pair is too little for two. The call fails as a whole and leaves the buffer
    // untouched, where a larger count than needed simply returns 2.
    EXPECT_EQ(gdi("GetKerningPairsW", {hdc, 1, buffer}), 0u);
    EXPECT_EQ(m.last_error(), 122u);
    EXPECT_EQ(m.memory.load32(buffer), 0u) << "no partial copy";
    EXPECT_EQ(gdi("GetKerningPairsW", {hdc, 4, buffer}), 2u);
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Each pair takes 8 bytes: the first character in the low 16 bits, the second in the high
        // 16, then the signed amount. For A and V the first word is 0x00560041.
        EXPECT_EQ(m.memory.load32(buffer + uint32_t(i * 8)),
                  uint32_t(pairs[i].first | pairs[i].second << 16));
        EXPECT_EQ(int32_t(m.memory.load32(buffer + uint32_t(i * 8 + 4))), pairs[i].amount);
    }
    m.set_last_error(0);
    EXPECT_EQ(gdi("GetKerningPairsW", {hdc, 0, buffer}), 0u);
    EXPECT_EQ(m.last_error(), 122u) << "a buffer of count 0 is too small for two pairs";
    EXPECT_EQ(call_fault([&] {
                  // Length -1 is a fault here, while DrawText takes it as a text that runs up to
                  // its terminator.
                  gdi("GetTextExtentPoint32W", {hdc, wide(u"A"), uint32_t(-1), out});
              }),
              "invalid GetTextExtentPoint32W length");
}

TEST_F(Text, TextOutBlendsTheCoverageInBothModes) {
    struct Case {
        int32_t x, y;
        uint32_t mode;
    };
    // The third case is cut at the left and top. The fourth starts at (30, 10) on a surface of 40
    // x 20, where only 10 columns and 10 rows remain.
    const Case cases[] = {{3, 2, transparent}, {3, 2, opaque}, {-4, -3, transparent}, {30, 10, opaque}};
    const TextRun run = private_font->render(u"Hi.");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " mode " << c.mode);
        const uint32_t hdc = surface(40, 20, 0x40);
        gdi("SetBkMode", {hdc, c.mode});
        gdi("SetTextColor", {hdc, 0x0000FF});
        // Set in the transparent cases as well, where it must have no effect on the pixels.
        gdi("SetBkColor", {hdc, 0x204060});
        const std::vector<uint8_t> before = read_pixels();
        EXPECT_EQ(gdi("TextOutW", {hdc, uint32_t(c.x), uint32_t(c.y), wide(u"Hi."), 3}), 1u);
        const std::vector<uint8_t> after = read_pixels();
        EXPECT_EQ(after, expected(before, run, c.x, c.y, 0x0000FF, 0x204060, c.mode));
        m.menu.release_surface_dc(hdc);
    }
    // Full coverage in red gives a third byte of 255 and leaves the fourth.
    const uint32_t hdc = surface(40, 20, 0x40);
    gdi("SetBkMode", {hdc, transparent});
    gdi("SetTextColor", {hdc, 0x0000FF});
    gdi("TextOutW", {hdc, 0, 0, wide(u"H"), 1});
    const TextRun h = private_font->render(u"H");
    const std::vector<uint8_t> after = read_pixels();
    for (int32_t r = 0; r < h.height; ++r)
        for (int32_t c = 0; c < h.width; ++c)
            if (h.coverage[size_t(r * h.width + c)] == 255) {
                // Byte 2 is red. At full coverage the background drops out of the blend, and the
                // fourth byte keeps the fill, whereas a blit clears it.
                EXPECT_EQ(after[size_t((r * 40 + c) * 4 + 2)], 255);
                EXPECT_EQ(after[size_t((r * 40 + c) * 4 + 3)], 0x40);
            }
    EXPECT_EQ(call_fault([&] {
                  gdi("TextOutW", {hdc, 0, 0, wide(u"H"), uint32_t(-1)});
              }),
              "invalid TextOutW length");
    m.menu.windows[first_window_handle] = Menu::Window{};
    const uint32_t window_dc = m.user32("GetDC", {first_window_handle});
    // Selecting a font into a window DC is accepted. It is the drawing that faults, as such a DC
    // has no pixels.
    gdi("SelectObject", {window_dc, font});
    EXPECT_EQ(call_fault([&] {
                  gdi("TextOutW", {window_dc, 0, 0, wide(u"H"), 1});
              }),
              "unqualified text on a window DC");
}

TEST_F(Text, TextOnABottomUpBitmapOfThreeBytePixels) {
    // A 24-bit DIB, rows bottom-up with a padded pitch, selected into a memory DC.
    const int32_t width = 21, height = 18, pitch = 64;
    const uint32_t block = m.scratch(uint32_t(pitch * height));
    std::vector<uint8_t> start(size_t(pitch * height));
    // The pattern also fills the one padding byte of each row, 64 - 21 * 3, and the final
    // comparison covers the whole block, so a write into the padding shows.
    for (size_t i = 0; i < start.size(); ++i)
        start[i] = uint8_t(i * 13);
    m.memory.write(block, start.data(), start.size());
    // The bitmap is entered directly under the first handle, which gives the test full control of
    // its layout and address.
    m.menu.bitmaps.emplace(first_bitmap_handle, Menu::Bitmap{width, height, pitch, 24, block, false});
    const uint32_t hdc = gdi("CreateCompatibleDC", {0});
    gdi("SelectObject", {hdc, first_bitmap_handle});
    // A DC holds a bitmap and a font side by side, so this selection must not displace the bitmap
    // chosen just before.
    gdi("SelectObject", {hdc, font});
    gdi("SetBkMode", {hdc, transparent});
    gdi("SetTextColor", {hdc, 0x3060C0});
    const int32_t x = 2, y = 5;
    ASSERT_EQ(gdi("TextOutW", {hdc, uint32_t(x), uint32_t(y), wide(u"Wm"), 2}), 1u);
    const TextRun run = private_font->render(u"Wm");
    std::vector<uint8_t> want = start;
    for (int32_t r = 0; r < run.height; ++r)
        for (int32_t c = 0; c < run.width; ++c) {
            const int32_t px = x + c, py = y + r;
            const uint32_t a = run.coverage[size_t(r * run.width + c)];
            // Only the right and bottom edges need a test, since x and y are positive here.
            if (px >= width || py >= height || a == 0) continue;
            // Row py from the top is stored at height - 1 - py: the run's first pixel, at (2, 5),
            // lies at 12 * 64 + 2 * 3 = 774.
            uint8_t* p = &want[size_t((height - 1 - py) * pitch + px * 3)];
            // The color's bytes from high to low, which is the order blue, green, red of the
            // pixels.
            const uint32_t ink[3] = {0x30, 0x60, 0xC0};
            for (int k = 0; k < 3; ++k)
                p[k] = uint8_t((p[k] * (255 - a) + ink[k] * a + 127) / 255);
        }
    std::vector<uint8_t> got(want.size());
    m.memory.read(block, got.data(), got.size());
    EXPECT_EQ(got, want);
}

TEST_F(Text, DrawTextPlacementPrefixesAndFormats) {
    const TextRun run = private_font->render(u"Save");
    struct Case {
        uint32_t format;
        int32_t x, y;
    };
    const int32_t l = 5, t = 2, r = 75, b = 30;
    // The expected corners follow from the box of 70 x 28 and the size of the run. A run 30 wide,
    // when centered, would start at 5 + (70 - 30) / 2 = 25.
    const Case cases[] = {
        {0x20, l, t},
        {0x20 | 0x1 | 0x4, l + (r - l - run.width) / 2, t + (b - t - run.height) / 2},
        {0x20 | 0x2 | 0x8, r - run.width, b - run.height},
        {0x2 | 0x8, r - run.width, t}, // without DT_SINGLELINE the text stays at the top
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const uint32_t hdc = surface(80, 32, 0x10);
        gdi("SetBkMode", {hdc, transparent});
        gdi("SetTextColor", {hdc, 0xC08040});
        const std::vector<uint8_t> before = read_pixels();
        // The return value is the height of the text, whatever its placement in the box.
        EXPECT_EQ(
            m.user32("DrawTextA", {hdc, m.put_string("Save"), uint32_t(-1), rect(l, t, r, b), c.format}),
            uint32_t(run.height));
        EXPECT_EQ(read_pixels(), expected(before, run, c.x, c.y, 0xC08040, 0, transparent));
        m.menu.release_surface_dc(hdc);
    }
    // The prefix underlines the 'S' on the run's second-to-last row.
    const uint32_t hdc = surface(80, 32, 0x10);
    gdi("SetBkMode", {hdc, opaque});
    gdi("SetBkColor", {hdc, 0x000000});
    gdi("SetTextColor", {hdc, 0xFFFFFF});
    TextRun underlined = run;
    // The underline is modelled as full coverage over the advance of the S, so the usual blend
    // then gives the expected pixels. The & itself takes no room, which is why the run of "Save"
    // can be reused.
    for (int32_t c = 0; c < private_font->measure(u"S").first; ++c)
        underlined.coverage[size_t((run.height - 2) * run.width + c)] = 255;
    std::vector<uint8_t> before = read_pixels();
    m.user32("DrawTextW", {hdc, wide(u"&Save"), uint32_t(-1), rect(0, 0, 80, 32), 0x20});
    EXPECT_EQ(read_pixels(), expected(before, underlined, 0, 0, 0xFFFFFF, 0, opaque));
    // "A&&B" draws "A&B" without an underline; a trailing '&' is dropped; DT_NOPREFIX keeps them.
    const std::pair<std::u16string, std::u16string> prefixes[] = {{u"A&&B", u"A&B"}, {u"AB&", u"AB"}};
    for (const auto& [text, drawn] : prefixes) {
        const uint32_t box = rect(0, 0, 80, 32);
        m.user32("DrawTextW", {hdc, wide(text), uint32_t(-1), box, 0x400});
        // The box starts at 0, so the right edge written back equals the width of the text really
        // laid out.
        EXPECT_EQ(int32_t(m.memory.load32(box + 8)), private_font->render(drawn).width);
    }
    // DT_CALCRECT writes right and bottom, leaves the pixels and ignores DT_CENTER.
    before = read_pixels();
    // The box is smaller than the text on purpose: right and bottom must come from the measured
    // run, not from the 12 and 5 passed in.
    const uint32_t box = rect(10, 4, 12, 5);
    EXPECT_EQ(m.user32("DrawTextA", {hdc, m.put_string("Save"), uint32_t(-1), box, 0x400 | 0x1 | 0x800}),
              uint32_t(run.height));
    EXPECT_EQ(int32_t(m.memory.load32(box)), 10);
    EXPECT_EQ(int32_t(m.memory.load32(box + 8)), 10 + run.width);
    EXPECT_EQ(int32_t(m.memory.load32(box + 12)), 4 + run.height);
    EXPECT_EQ(read_pixels(), before);
    // An explicit length includes the zero; LF is removed with DT_SINGLELINE.
    const uint32_t zero = m.scratch(4);
    m.memory.write(zero, "ab\0", 3);
    // The box is reused: left is still 10, and each measuring call overwrites the right edge, so
    // the results do not depend on one another.
    m.user32("DrawTextA", {hdc, zero, 3, box, 0x400});
    EXPECT_EQ(int32_t(m.memory.load32(box + 8)), 10 + private_font->render(std::u16string(u"ab\0", 3)).width);
    m.user32("DrawTextA", {hdc, m.put_string("a\nb"), uint32_t(-1), box, 0x420});
    EXPECT_EQ(int32_t(m.memory.load32(box + 8)), 10 + private_font->render(u"ab").width);

    // The fault texts name the format and the character in decimal, so 0xC appears as 12 and a tab
    // as 9. The formats 0x3 and 0xC each combine two alignments that exclude each other.
    const struct {
        std::string text;
        uint32_t format;
        std::string fault;
    } faults[] = {
        {"\xE9t\xE9", 0, "unqualified non-ASCII GDI text"},
        {"a\tb", 0x20, "unqualified multi-line DrawText char=9 length=3 format=32"},
        {"a\nb", 0, "unqualified multi-line DrawText char=10 length=3 format=0"},
        {"a", 0x3, "unqualified DrawText format 3"},
        {"a", 0xC, "unqualified DrawText format 12"},
        {"a", 0x10, "unqualified DrawText format 16"},
    };
    for (const auto& f : faults)
        EXPECT_EQ(call_fault([&] {
                      m.user32("DrawTextA", {hdc, m.put_string(f.text), uint32_t(-1), box, f.format});
                  }),
                  f.fault);
    // Made without the surface() helper, so no font has been selected into it.
    const uint32_t empty = m.menu.surface_dc(pixels, 1, 1, 4);
    EXPECT_EQ(call_fault([&] {
                  m.user32("DrawTextA", {empty, m.put_string("a"), uint32_t(-1), box, 0});
              }),
              "unqualified default GDI font");
    EXPECT_EQ(call_fault([&] {
                  m.user32("DrawTextA", {0x99, m.put_string("a"), uint32_t(-1), box, 0});
              }),
              "invalid text DC");
}

// Texts are read up to their end and no further: a text ending on the last byte of a page draws, one
// running into the uncommitted page after it faults as a read of that page does, also for a wide unit
// that lies across the two pages.
TEST_F(Text, TextsAreReadUpToTheirEndAcrossPages) {
    constexpr uint32_t base = 0x68000000, end = base + 0x1000;
    m.memory.reserve(base, 0x2000, "text test");
    m.memory.commit(base, 0x1000, page_read | page_write, "text test");
    // Filling the page with letters leaves no stray zero that could end a text early.
    std::memset(m.memory.host(base), 'a', 0x1000);
    const uint32_t hdc = surface(8, 8, 0);
    const uint32_t box = rect(0, 0, 8, 8);
    // Four bytes are written, so the terminator falls on the last byte of the committed page.
    m.memory.write(end - 4, "abc", 4);
    EXPECT_EQ(m.user32("DrawTextA", {hdc, end - 4, uint32_t(-1), box, 0x400}), uint32_t(run_height()));
    EXPECT_EQ(int32_t(m.memory.load32(box + 8)), private_font->render(u"abc").width);
    // This overwrites the terminator. With an explicit length of 3 the call must not look at the
    // byte that follows, which is not readable.
    m.memory.write(end - 3, "xyz", 3);
    EXPECT_EQ(m.user32("DrawTextA", {hdc, end - 3, 3, box, 0x400}), uint32_t(run_height()));
    EXPECT_EQ(int32_t(m.memory.load32(box + 8)), private_font->render(u"xyz").width);
    // The expected text is taken from the memory check itself: one byte at the start of the second
    // page.
    const std::string beyond = call_fault([&] { m.memory.check(end, 1, page_read); });
    EXPECT_EQ(call_fault([&] { m.user32("DrawTextA", {hdc, end - 3, uint32_t(-1), box, 0x400}); }), beyond);
    EXPECT_EQ(call_fault([&] { m.user32("DrawTextA", {hdc, end - 3, 4, box, 0x400}); }), beyond);
    // Wide units start at end - 3 and end - 1. The first holds two letters and is not zero, so
    // reading goes on to the second, whose two bytes lie on different pages.
    const std::string across = call_fault([&] { m.memory.check(end - 1, 2, page_read); });
    EXPECT_EQ(call_fault([&] { m.user32("DrawTextW", {hdc, end - 3, uint32_t(-1), box, 0x400}); }), across);
}

// Glyphs drawn where they lie agree with the composed run: edges on half pixels give partial coverage,
// and glyphs that reach into their neighbours' boxes are blended once, with the larger coverage.
TEST_F(Text, PartialCoverageAndOverlappingGlyphs) {
    font_writer::FontSpec spec;
    spec.family = "Dravel Overlap";
    spec.glyphs = {{u'a', 64, 0, 704, 1216, 768},   // edges between pixels at 13 pixels
                   {u'b', -320, 0, 704, 1216, 768}, // reaches into the glyph before it
                   {u'c', 0, 0, 1536, 1536, 768},   // reaches into the glyph after it
                   {u'd', -640, 0, 704, 640, 768}}; // low, reaching into the glyph before it
    const std::string file = (m.installation / "overlap.ttf").string();
    font_writer::write_file(file, spec);
    ASSERT_EQ(gdi("AddFontResourceA", {m.put_string("overlap.ttf")}), 1u);
    const uint32_t overlap = create_font(13, 0, "Dravel Overlap");
    // Built from the same file at the same height and weight as the guest's font, as both must
    // place and cover glyphs alike.
    const Font reference("Dravel Overlap", 13, 400, false, {file});
    {
        // The case needs pixels under two glyphs of partial coverage (blending twice would differ) and
        // pixels where the later glyph covers less (the last one blended would win).
        TextLayout layout;
        reference.layout(u"abcd", layout);
        // Collects for each pixel of the layout the nonzero coverages of the glyphs over it, in
        // the order in which the layout lists them.
        std::vector<std::vector<uint8_t>> under(size_t(layout.width * layout.height));
        for (const PlacedGlyph& g : layout.glyphs)
            for (int32_t r = 0; r < g.rows; ++r)
                for (int32_t c = 0; c < g.width; ++c)
                    if (const uint8_t a = g.coverage[size_t(r * g.pitch + c)])
                        under[size_t((g.y + r) * layout.width + g.x + c)].push_back(a);
        int32_t both_partial = 0, later_lower = 0;
        for (const auto& a : under)
            if (a.size() == 2) {
                // Two coverages of 128 blended one after the other would leave about a quarter of
                // the background, while the larger one alone leaves half.
                both_partial += a[0] < 255 && a[1] < 255;
                later_lower += a[1] < a[0];
            }
        // Stops the test if the glyphs no longer produce such pixels, as the comparisons below
        // would then pass without checking the overlap.
        ASSERT_GT(both_partial, 0);
        ASSERT_GT(later_lower, 0);
    }
    const struct {
        std::u16string text;
        bool overlapping;
    } lines[] = {{u"aaa", false}, {u"a&aa", false}, {u"abcd", true}, {u"a&bcd", true}};
    for (const auto& line : lines) {
        std::u16string drawn = line.text;
        // What remains is the text as it appears. TextOutW is given this form, since it has no
        // prefixes to interpret.
        std::erase(drawn, u'&');
        TextLayout layout;
        reference.layout(drawn, layout);
        EXPECT_EQ(layout.overlapping, line.overlapping);
        for (const uint32_t mode : {transparent, opaque})
            for (const bool draw_text : {true, false}) {
                SCOPED_TRACE(testing::Message() << std::string(line.text.begin(), line.text.end()) << " mode "
                                                << mode << (draw_text ? " DrawTextW" : " TextOutW"));
                const uint32_t hdc = surface(30, 18, 0x50);
                // Replaces the 16-pixel font that surface() has just selected.
                gdi("SelectObject", {hdc, overlap});
                gdi("SetBkMode", {hdc, mode});
                gdi("SetTextColor", {hdc, 0x20C0F0});
                gdi("SetBkColor", {hdc, 0x402010});
                const std::vector<uint8_t> before = read_pixels();
                // With y = -2 the two top rows of the run are cut off, so clipping is checked
                // together with the overlap.
                const int32_t x = 1, y = -2;
                TextRun run;
                if (draw_text) {
                    // With the prefix the underline lies under the glyph after the '&'.
                    m.user32("DrawTextW", {hdc, wide(line.text), uint32_t(-1), rect(x, y, 40, 40), 0x20});
                    run = reference.render(drawn);
                    // The & follows the first character in both such lines, so the underline spans
                    // the second glyph, from the advance of one character to that of two.
                    if (drawn.size() < line.text.size())
                        for (int32_t c = reference.measure(drawn.substr(0, 1)).first;
                             c < reference.measure(drawn.substr(0, 2)).first; ++c)
                            run.coverage[size_t((run.height - 2) * run.width + c)] = 255;
                } else {
                    gdi("TextOutW", {hdc, uint32_t(x), uint32_t(y), wide(drawn), uint32_t(drawn.size())});
                    run = reference.render(drawn);
                }
                EXPECT_EQ(read_pixels(), expected(before, run, x, y, 0x20C0F0, 0x402010, mode));
                m.menu.release_surface_dc(hdc);
            }
    }
    // The runs hold partial coverage, or the case tests nothing more than the installation's font.
    const TextRun run = reference.render(u"a");
    EXPECT_TRUE(
        std::any_of(run.coverage.begin(), run.coverage.end(), [](uint8_t a) { return a && a < 255; }));
}

} // namespace
} // namespace dravel
