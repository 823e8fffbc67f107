/*
 * Checks the toolkit's text and shapes by drawing on a software canvas and reading the pixels
 * back. Text is compared with the coverage that the font itself renders, and shortening and
 * wrapping with simple oracles that measure candidates through the text cache. Shapes are compared
 * with worked colours and geometry. Further tests count cache entries and textures made, because
 * equal parameters must share a texture and a repeated frame must make none. The font folder has
 * to be registered before the tests run, since the expected text sizes come from its fixture font.
 */
#include "launcher/ui/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace dravel::launcher::ui_test {
namespace {

// The initialiser runs before main, so GoogleTest calls SetUp ahead of the first test and the font
// directory is set before a font is made. GoogleTest owns the environment and deletes it; the
// pointer exists just to have something to initialise.
const auto* const font_folder = testing::AddGlobalTestEnvironment(new FontFolder);

// A white tint leaves the coverage unchanged, so over black the red channel can be read as the
// coverage itself.
constexpr SDL_Color white{255, 255, 255, 255};

// Compares red, green and blue but not alpha, and reports each channel on its own so that a
// failure shows which one is off.
void expect_near(const Pixel& got, const Pixel& want, int tolerance, const std::string& label) {
    EXPECT_LE(std::abs(got.r - want.r), tolerance) << label << " red " << got.r << " want " << want.r;
    EXPECT_LE(std::abs(got.g - want.g), tolerance) << label << " green " << got.g << " want " << want.g;
    EXPECT_LE(std::abs(got.b - want.b), tolerance) << label << " blue " << got.b << " want " << want.b;
}

// --- Text ---

TEST(UiFonts, ClassesAreSizedByScaleAndTheTitleTakesTheGamesFont) {
    // Text entries report their size in logical units while the font renders in device pixels, so
    // the expectations at scale 2 halve what the font gives.
    Canvas one(1), two(2);
    // The body class is 15 units: a space of the fixture font at 15 and at 30 pixels per em.
    EXPECT_EQ(one.ui->text_texture("", body_font).height, coverage_of(u" ", 15).height);
    // The halving rounds up, so that an odd number of pixel rows still fits: 35 rows would count
    // as 18 units.
    EXPECT_EQ(two.ui->text_texture("", body_font).height, (coverage_of(u" ", 30).height + 1) / 2);
    EXPECT_EQ(one.ui->text_texture("", heading_font).height, coverage_of(u" ", 22).height);

    // Without the game's font the title is the bold 24-unit class; with it, the 29-unit "Carolingia",
    // whose 'A' is one em wide.
    fixtures::TemporaryFolder folder("dravel-ui-title");
    font_writer::FontSpec title;
    title.family = "Carolingia";
    title.glyphs = {{u'A', 0, 0, 2048, 1024, 2048}, {u' ', 0, 0, 0, 0, 512}};
    const std::string file = (folder.path() / "CAROLING.TTF").string();
    font_writer::write_file(file, title);
    EXPECT_EQ(one.ui->text_texture("A", title_font).width, coverage_of(u"A", 24, 700).width);
    // This is a second toolkit on the same renderer, with the font file as its third argument. It
    // is declared after the canvases and is thus destroyed before the renderer it draws with.
    Ui titled(one.renderer(), 1, file);
    EXPECT_EQ(titled.text_texture("A", title_font).width, 29);
    // The file changes the title class alone; the body text keeps the fixture font's width.
    EXPECT_EQ(titled.text_texture("A", body_font).width, coverage_of(u"A", 15).width);
    Ui titled_sharp(two.renderer(), 2, file);
    EXPECT_EQ(titled_sharp.text_texture("A", title_font).width, 29);
    // At scale 2 the title is 58 pixels wide, so the exact width is 29 with no fraction lost by
    // rounding up.
    EXPECT_FLOAT_EQ(titled_sharp.text_texture("A", title_font).exact_width, 29);
}

TEST(UiText, PixelsAreTheFontsCoverageTintedAtEachScale) {
    struct Case {
        const char* label;
        int scale;
        SDL_Color colour;
    };
    for (const Case& c : {Case{"white at 1", 1, white}, Case{"accent at 1", 1, colours::accent},
                          Case{"white at 2", 2, white}}) {
        // A new canvas for each case starts out black, which the blending expected below relies
        // on.
        Canvas canvas(c.scale);
        canvas.ui->text("AB.e", 10, 20, c.colour, body_font);
        const Picture picture = canvas.picture();
        const TextRun run = coverage_of(u"AB.e", 15 * c.scale);
        const Ui::TextEntry& entry = canvas.ui->text_texture("AB.e", body_font);
        // The width in units is rounded up and the exact width keeps the fraction: a run of 31
        // pixels at scale 2 has a width of (31 + 1) / 2 = 16 and an exact width of 15.5.
        EXPECT_EQ(entry.width, (run.width + c.scale - 1) / c.scale) << c.label;
        EXPECT_FLOAT_EQ(entry.exact_width, float(run.width) / float(c.scale)) << c.label;
        int inked = 0;
        // The loops go two pixels past the run in both directions, where the coverage counts as 0,
        // to show that nothing spills over its edges.
        for (int y = 0; y < run.height + 2; ++y)
            for (int x = 0; x < run.width + 2; ++x) {
                const int coverage =
                    x < run.width && y < run.height ? run.coverage[size_t(y * run.width + x)] : 0;
                inked += coverage == 255;
                // Over black, blending comes down to the colour times the coverage: 255 at a
                // coverage of 128 gives 128. The tolerance of 2 takes up rounding in the renderer.
                const Pixel want{c.colour.r * coverage / 255, c.colour.g * coverage / 255,
                                 c.colour.b * coverage / 255, 255};
                expect_near(picture.at(10 * c.scale + x, 20 * c.scale + y), want, 2,
                            std::string(c.label) + " at " + std::to_string(x) + "," + std::to_string(y));
                // The first wrong pixel ends the whole test; otherwise one shifted glyph would
                // report hundreds of failures.
                if (HasFailure()) return;
            }
        // Without this the comparison would also pass if the font rendered nothing at all.
        EXPECT_GT(inked, 20) << c.label;
    }
}

TEST(UiText, EdgeCasesOfTheTextCache) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    // An empty text draws nothing but has a line's height.
    ui.text("", 0, 0, white, body_font);
    // The pixels are read here, before other drawing can touch the canvas, to show that the empty
    // text left it black.
    const Picture picture = canvas.picture();
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(picture.at(x, y).r, 0);
    EXPECT_EQ(ui.text_texture("", body_font).height, ui.text_texture("A", body_font).height);
    EXPECT_GT(ui.text_texture("", body_font).height, 10);

    // A run of width 0 (a lone combining accent) still gets a texture, one transparent pixel wide.
    const Ui::TextEntry& accent_only = ui.text_texture("\xCC\x81", body_font);
    // The entry keeps the true width of 0, although the texture needs at least one pixel because
    // SDL refuses to create one with a side of 0.
    EXPECT_EQ(accent_only.width, 0);
    EXPECT_EQ(accent_only.exact_width, 0.0f);
    int w = 0, h = 0;
    SDL_QueryTexture(accent_only.texture, nullptr, nullptr, &w, &h);
    EXPECT_EQ(w, 1);
    // The text "A" is already cached from the height check above, so this lookup adds no entry
    // while the reference to the accent's entry is still in use.
    EXPECT_EQ(h, ui.text_texture("A", body_font).height);
    canvas.clear();
    const SDL_FRect whole{50, 50, 1, float(h)};
    // The texture is copied directly and in full, since the entry's own width of 0 would leave its
    // one column of pixels out of the picture.
    SDL_RenderCopyF(canvas.renderer(), accent_only.texture, nullptr, &whole);
    const Picture after = canvas.picture();
    for (int y = 50; y < 50 + h; ++y)
        ASSERT_EQ(after.at(50, y).r, 0) << "the pixel beyond the run stays transparent";

    // A class outside 0..6 is the body class: the same entry.
    EXPECT_EQ(&ui.text_texture("Same", 9), &ui.text_texture("Same", body_font));
    // The addresses are compared, not the contents: an equal copy under a second key would fail
    // here.
    EXPECT_EQ(&ui.text_texture("Same", -1), &ui.text_texture("Same", body_font));
    EXPECT_NE(&ui.text_texture("Same", small_font), &ui.text_texture("Same", body_font));

    // A character outside the Basic Multilingual Plane is drawn as '?'.
    EXPECT_EQ(ui.text_texture("A\xF0\x9F\x98\x80", body_font).exact_width,
              ui.text_texture("A?", body_font).exact_width);

    // 601 entries are emptied at the next miss, which is then the only entry.
    Canvas fresh(1);
    // A fresh canvas keeps the earlier lookups out of the count. The distinct texts fill the cache
    // to 601 entries; if the cache were emptied at a lower count, this loop would not end.
    for (int i = 0; fresh.ui->text_cache_size() < 601; ++i)
        fresh.ui->text_texture("entry " + std::to_string(i), body_font);
    fresh.ui->text_texture("entry 0", body_font); // a hit keeps them
    EXPECT_EQ(fresh.ui->text_cache_size(), 601u);
    // The miss empties the cache before its own entry goes in, which is why one entry is left and
    // not none. References taken from the cache earlier must not be used after such a miss.
    fresh.ui->text_texture("the next miss", body_font);
    EXPECT_EQ(fresh.ui->text_cache_size(), 1u);
}

// Besides the UTF-16 units the decoder reports the byte at which each character starts. The
// ellipsis oracle below cuts at those bytes, so the offsets matter as much as the units.
TEST(UiText, DecodingUtf8ByteByByte) {
    struct Case {
        const char* label;
        std::string bytes;
        std::u16string units;
        std::vector<size_t> starts;
    };
    // The odd results follow from joining payload bits unchecked. For E2 82 at the end, 2 shifted
    // left by 6 plus 2 is 0x82. A lone C3 leaves its payload, 3. For C3 followed by 'A', 3 shifted
    // left by 6 is 0xC0, and the low six bits of 0x41 add 1, which gives 0xC1 and uses up the 'A'.
    const Case cases[] = {
        {"ascii", "Ab", u"Ab", {0, 1}},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC!", u"\u00E9\u20AC!", {0, 2, 5}},
        {"beyond the plane", "\xF0\x9F\x98\x80x", u"?x", {0, 4}},
        {"a stray continuation byte is its own value",
         "\x80"
         "A",
         u"\u0080A",
         {0, 1}},
        {"a truncated sequence at the end gives one code point", "A\xE2\x82", u"A\u0082", {0, 1}},
        {"a lead byte alone", "A\xC3", u"A\u0003", {0, 1}},
        {"following bytes are not tested",
         "\xC3"
         "A",
         u"\u00C1",
         {0}},
    };
    for (const Case& c : cases) {
        // The list is new for each case, so offsets from the case before cannot be mistaken for
        // this one's.
        std::vector<size_t> starts;
        EXPECT_EQ(decode_utf8(c.bytes, &starts), c.units) << c.label;
        EXPECT_EQ(starts, c.starts) << c.label;
    }
}

// The shortening rule measured through the text cache, cutting only at the starts of characters: the
// oracle for the measured one.
std::string shortened_by_textures(Ui& ui, const std::string& text, int font_class, int max_width, Keep keep) {
    // Three kinds of text come back unchanged: one with a width limit of 0 or less, which means no
    // limit, one of at most four bytes, and one that already fits.
    if (max_width <= 0 || text.size() <= 4 || ui.text_texture(text, font_class).width <= max_width)
        return text;
    std::vector<size_t> starts;
    decode_utf8(text, &starts);
    std::string candidate;
    if (keep == Keep::start) {
        // Tries the longest beginning first and drops one character at a time, so the first
        // candidate that fits is also the longest. With one character left the loop stops whether
        // it fits or not. Here kept counts characters, and starts[kept] is the byte where the
        // dropped part begins.
        for (size_t kept = starts.size() - 1; kept >= 1; --kept) {
            candidate = text.substr(0, starts[kept]) + "...";
            if (kept == 1 || ui.text_texture(candidate, font_class).width <= max_width) break;
        }
        return candidate;
    }
    for (size_t i = 1; i < starts.size(); ++i) {
        // A cut that removes fewer than four bytes is passed over, as the three dots would take up
        // what it saves. For "/home/user" the first candidate is therefore "...e/user". The last
        // character is exempt, so that there is a candidate in the end.
        if (starts[i] < 4 && i + 1 < starts.size()) continue;
        candidate = "..." + text.substr(starts[i]);
        // The candidates get shorter as i grows, so the first that fits keeps the most of the end;
        // the last character is taken even if it is too wide.
        if (i + 1 == starts.size() || ui.text_texture(candidate, font_class).width <= max_width) break;
    }
    return candidate;
}

TEST(UiEllipsis, CutsWholeCharactersFromTheStartOrTheEnd) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    // Four bytes are returned as they are, even in a width of 1 that they cannot fit.
    EXPECT_EQ(ui.ellipsis("ABCD", body_font, 1), "ABCD");
    EXPECT_EQ(ui.ellipsis("ABCD", body_font, 1, Keep::start), "ABCD");
    // A limit of 0 or below switches shortening off for both ends of the text, rather than
    // reducing it to the dots.
    EXPECT_EQ(ui.ellipsis("/home/user/games/Dravel", body_font, 0), "/home/user/games/Dravel");
    EXPECT_EQ(ui.ellipsis("/home/user/games/Dravel", body_font, -5), "/home/user/games/Dravel");
    EXPECT_EQ(ui.ellipsis("/home/user/games/Dravel", body_font, 10000), "/home/user/games/Dravel");
    EXPECT_EQ(ui.ellipsis("/home/user/games/Dravel", body_font, 0, Keep::start), "/home/user/games/Dravel");
    // Nothing fits: the last character stays, or the first.
    EXPECT_EQ(ui.ellipsis("/home/user/games/Dravel", body_font, 1), "...l");
    // The euro sign takes three bytes and must survive whole; a cut counted in bytes would leave a
    // broken character after the dots.
    EXPECT_EQ(ui.ellipsis("/home/user/\xE2\x82\xAC", body_font, 1), "...\xE2\x82\xAC");
    EXPECT_EQ(ui.ellipsis("Cannot read it", body_font, 1, Keep::start), "C...");
    EXPECT_EQ(ui.ellipsis("\xE2\x82\xAC 100 Settings", body_font, 1, Keep::start), "\xE2\x82\xAC...");

    const std::string ascii = "/home/user/games/Dravel Amber";
    // Characters of two and three bytes stand next to each other and among plain letters, so that
    // over the many widths below the cuts fall on and beside them.
    const std::string mixed = "/home/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xE2\x82\xAC/donn\xC3\xA9"
                              "es/\xE2\x82\xAC"
                              "uro/file\xC3\xA9.txt";
    // The widths run from too narrow for much more than the dots up to 318 units, in steps of 7,
    // for both directions and three fonts of different size or weight.
    for (Keep keep : {Keep::end, Keep::start})
        for (int font_class : {body_font, small_font, bold_font})
            for (const std::string& path : {ascii, mixed})
                for (int max_width = 10; max_width <= 320; max_width += 7) {
                    const std::string got = ui.ellipsis(path, font_class, max_width, keep);
                    const std::string label = path + (keep == Keep::end ? " end" : " start") + " class " +
                                              std::to_string(font_class) + " in " + std::to_string(max_width);
                    EXPECT_EQ(got, shortened_by_textures(ui, path, font_class, max_width, keep)) << label;
                    // A text that came back whole has no dots, so the checks on its parts do not
                    // apply.
                    if (got == path) continue;
                    // The dots and a whole part of the text: its end, or its start.
                    const std::string part =
                        keep == Keep::end ? got.substr(3) : got.substr(0, got.size() - 3);
                    if (keep == Keep::end) {
                        // These are assertions because the checks after them assume that the dots
                        // are there and that the rest is a true piece of the path.
                        ASSERT_EQ(got.substr(0, 3), "...") << label;
                        ASSERT_EQ(path.substr(path.size() - part.size()), part) << label;
                    } else {
                        ASSERT_EQ(got.substr(got.size() - 3), "...") << label;
                        ASSERT_EQ(path.substr(0, part.size()), part) << label;
                    }
                    ASSERT_FALSE(part.empty()) << label;
                    // The byte at the cut must begin a character. UTF-8 continuation bytes have 10
                    // as their top two bits, as 0xA9 does in C3 A9. When the end is kept, that
                    // byte is the first one after the dots; when the start is kept, it is the
                    // first one dropped.
                    EXPECT_NE(uint8_t(keep == Keep::end ? part.front() : path[part.size()]) & 0xC0, 0x80)
                        << label;
                    // It fits, unless only one character is left.
                    if (decode_utf8(part).size() > 1) {
                        EXPECT_LE(ui.text_texture(got, font_class).width, max_width) << label;
                    }
                }
}

TEST(UiEllipsis, ALongPathMakesOneTextureAndIsMeasuredOnce) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    std::string path;
    while (path.size() < 650)
        path += "/folder-" + std::to_string(path.size());
    // The counter may already have moved while the canvas was set up, so the test looks at the
    // difference from here.
    const uint64_t before = ui.textures_made();
    // Shortening this path takes many trial cuts. One new texture means that the trials are
    // measured without drawing them and that just the final text is rendered.
    ui.text(path, 10, 10, white, body_font, 356);
    EXPECT_EQ(ui.textures_made(), before + 1);
    // Later frames with the same text and width must find their texture in the cache.
    for (int frame = 0; frame < 3; ++frame)
        ui.text(path, 10, 10, white, body_font, 356);
    EXPECT_EQ(ui.textures_made(), before + 1);
    const std::string shown = ui.ellipsis(path, body_font, 356);
    EXPECT_EQ(shown.substr(0, 3), "...");
    // Looking up the shortened text is a hit, since drawing stored it under the same string; the
    // last count in this test confirms it.
    EXPECT_LE(ui.text_texture(shown, body_font).width, 356);
    // A needlessly short cut would also fit in 356 units, so the result has to fill most of that
    // width too.
    EXPECT_GT(ui.text_texture(shown, body_font).width, 300);
    EXPECT_EQ(ui.textures_made(), before + 1);
}

// Word wrap by the rule, measured through the text cache: the oracle for the measured one.
std::vector<std::string> wrapped_by_textures(Ui& ui, const std::vector<std::string>& words, int max_width,
                                             int font_class) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : words) {
        const std::string candidate = line.empty() ? word : line + " " + word;
        // The width is tested just when the line already holds a word. A single word that is too
        // wide thus gets a line of its own instead of being split or giving an empty line.
        if (!line.empty() && ui.text_texture(candidate, font_class).width > max_width) {
            lines.push_back(line);
            line = word;
        } else {
            line = candidate;
        }
    }
    // The last line is still pending when the words run out; with no words at all there is nothing
    // to add, and the result is empty.
    if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST(UiWrap, WordsFillLinesUpToTheWidth) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    // Text made of white space gives no lines rather than one empty line, and the paragraph below
    // accordingly has a height of 0.
    EXPECT_TRUE(ui.wrap("   \n\t ", 100, body_font).empty());
    EXPECT_EQ(ui.paragraph("    ", 10, 10, 100, white, small_font, 17), 0);
    // A newline counts as a space like the others: it does not force a break, and runs of white
    // space shrink to one space.
    EXPECT_EQ(ui.wrap("  one\ntwo  three ", 10000, body_font), (std::vector<std::string>{"one two three"}));
    EXPECT_EQ(ui.wrap("one two", 1, body_font), (std::vector<std::string>{"one", "two"}));
    const std::vector<std::string> words = {"The",    "game's",       "own",         "screen", "size.",
                                            "Larger", "sizes",        "show",        "more",   "of",
                                            "the",    "w\xC3\xB6rld", "\xE2\x82\xAC"};
    std::string text;
    // The double spaces, including those after the last word, must disappear, because the oracle
    // is given the bare words.
    for (const std::string& word : words)
        text += word + "  ";
    // The narrowest widths force words onto lines of their own and the widest hold several, so the
    // rule is compared at many different break points.
    for (int font_class : {body_font, small_font})
        for (int max_width = 20; max_width <= 400; max_width += 23)
            EXPECT_EQ(ui.wrap(text, max_width, font_class),
                      wrapped_by_textures(ui, words, max_width, font_class))
                << max_width;
}

TEST(UiWrap, ParagraphDrawsEachLineOneLineHeightLower) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    const std::string text = "AAAA AAAA AAAA";
    // The wrapping width comes from the font's own measure of one word, with 2 units to spare, so
    // two words with a space between them do not fit.
    const int width = ui.text_texture("AAAA", small_font).width;
    ASSERT_EQ(ui.wrap(text, width + 2, small_font).size(), 3u);
    // The returned height is the number of lines times the line height: 3 * 17 = 51.
    EXPECT_EQ(ui.paragraph(text, 20, 40, width + 2, white, small_font, 17), 51);
    const Picture picture = canvas.picture();
    // The small class is 13 pixels high at scale 1, and the three lines hold the same word, so one
    // run serves as the expected picture for them all.
    const TextRun run = coverage_of(u"AAAA", 13);
    for (int line = 0; line < 3; ++line)
        for (int y = 0; y < run.height; ++y)
            for (int x = 0; x < run.width; ++x)
                ASSERT_NEAR(picture.at(20 + x, 40 + 17 * line + y).r, run.coverage[size_t(y * run.width + x)],
                            2)
                    << line << " " << x << "," << y;
}

// --- Shapes ---

TEST(UiShapes, BackdropPixelsFollowTheFormula) {
    struct Row {
        int x, y;
        Pixel want;
    };
    // Worked from the formula at the pixels' centres.
    const Row rows[] = {
        {0, 0, {25, 36, 38, 255}},     {116, 100, {26, 41, 43, 255}}, {520, 40, {24, 34, 36, 255}},
        {799, 599, {7, 10, 11, 255}},  {400, 300, {16, 22, 24, 255}}, {300, 500, {10, 13, 15, 255}},
        {700, 100, {21, 29, 31, 255}},
    };
    // The colours must match exactly at scale 1, where the sampled points are the very ones the
    // table was worked out for.
    Canvas canvas(1);
    canvas.ui->backdrop();
    const Picture picture = canvas.picture();
    for (const Row& row : rows)
        expect_near(picture.at(row.x, row.y), row.want, 0,
                    std::to_string(row.x) + "," + std::to_string(row.y));
    // At scale 2 the same colours, at twice the pixels.
    Canvas sharp(2);
    sharp.ui->backdrop();
    const Picture twice = sharp.picture();
    // The centre of pixel 2x at scale 2 lies at x + 0.25 units, not at x + 0.5 as in the table, so
    // the gradient may differ by 1 there.
    for (const Row& row : rows)
        expect_near(twice.at(2 * row.x, 2 * row.y), row.want, 1, "scale 2 " + std::to_string(row.x));
}

TEST(UiShapes, PanelCornersBorderAndGradient) {
    Canvas canvas(1);
    const SDL_Color top{200, 0, 0, 255}, bottom{0, 0, 200, 255}, border{0, 255, 0, 255};
    // The rectangle covers pixels 100 to 299 across and 100 to 139 down. Top, bottom and border
    // colours share no channel, so red, green and blue show which part a pixel belongs to.
    canvas.ui->panel({100, 100, 200, 40}, 8, top, bottom, border, 1);
    const Picture picture = canvas.picture();
    // The corners are cut away by the radius; the middle of the top edge is border.
    expect_near(picture.at(100, 100), {0, 0, 0, 255}, 0, "corner");
    expect_near(picture.at(299, 139), {0, 0, 0, 255}, 0, "opposite corner");
    expect_near(picture.at(200, 100), {0, 255, 0, 255}, 0, "top border");
    expect_near(picture.at(100, 120), {0, 255, 0, 255}, 0, "left border");
    expect_near(picture.at(200, 139), {0, 255, 0, 255}, 0, "bottom border");
    // The column just left of the panel must stay black, so the border lies within the rectangle
    // instead of straddling its edge.
    expect_near(picture.at(99, 120), {0, 0, 0, 255}, 0, "outside");
    // Inside the border the fill runs from the top colour to the bottom one over the height.
    for (int row = 1; row < 39; ++row) {
        const double v = (row + 0.5) / 40;
        const int red = int(std::lround(200 - 200 * v)), blue = int(std::lround(200 * v));
        expect_near(picture.at(200, 100 + row), {red, 0, blue, 255}, 0, "row " + std::to_string(row));
    }
    // A half-covered pixel of the rounded corner mixes border and the backdrop.
    const Pixel edge = picture.at(102, 102);
    // The pixel's centre is 5.5 units from the centre of the corner's arc in both directions,
    // about 7.78 in all. That is just inside the radius of 8, so the edge passes through the pixel
    // and the border covers part of it.
    EXPECT_GT(edge.g, 0);
    EXPECT_LT(edge.g, 255);
}

TEST(UiShapes, APanelAtScale2IsTwiceThePixels) {
    Canvas canvas(2);
    const SDL_Color top{90, 90, 90, 255}, border{255, 255, 255, 255};
    canvas.ui->panel({100, 100, 200, 40}, 6, top, top, border, 1);
    // The key must match, character for character, the one that panel builds from size, radius,
    // colours and border width. A match returns the cached texture; with a mismatch the function
    // given here runs and fails the test, so a change to panel's key format has to be made here
    // too.
    SDL_Texture* texture = canvas.ui->shape_texture("panel 200 40 6 5a5a5aff 5a5a5aff ffffffff 1.00", 200, 40,
                                                    [](float, float, float) -> Ui::Rgba {
                                                        ADD_FAILURE() << "made again";
                                                        return {0, 0, 0, 0};
                                                    });
    int w = 0, h = 0;
    SDL_QueryTexture(texture, nullptr, nullptr, &w, &h);
    // The texture has two pixels for each unit of the 200 x 40 panel, so the copy at scale 2 does
    // not stretch it.
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 80);
    const Picture picture = canvas.picture();
    // One unit of border is two pixel rows, drawn into the 200 x 40 rectangle.
    expect_near(picture.at(400, 200), {255, 255, 255, 255}, 0, "first border row");
    expect_near(picture.at(400, 201), {255, 255, 255, 255}, 0, "second border row");
    expect_near(picture.at(400, 202), {90, 90, 90, 255}, 0, "fill");
    // In device pixels the panel spans 200 to 599 across and 200 to 279 down, so these checks take
    // the last covered row and column and the first ones beyond them.
    expect_near(picture.at(400, 279), {255, 255, 255, 255}, 0, "bottom border");
    expect_near(picture.at(400, 280), {0, 0, 0, 255}, 0, "below");
    expect_near(picture.at(599, 240), {255, 255, 255, 255}, 0, "right border");
    expect_near(picture.at(600, 240), {0, 0, 0, 255}, 0, "right of it");
}

TEST(UiShapes, DividersWithAndWithoutOrnament) {
    Canvas canvas(1);
    canvas.ui->divider(100, 200, 200, white, false);
    canvas.ui->divider(100, 300, 200, white, true);
    const Picture picture = canvas.picture();
    for (int y : {200, 300}) {
        // The line lies on the row of y, fading to both ends as a sine of the way along.
        for (int x : {0, 20, 60, 100, 150, 199}) {
            // The fraction is taken at the pixel's centre: at x = 0 it is 0.0025, for a brightness
            // of about 2, and at x = 100 it is 0.5025, for the full 255.
            const int want = int(std::lround(255 * std::sin(std::min((x + 0.5) / 200, 1.0) * 3.14159)));
            EXPECT_NEAR(picture.at(100 + x, y).r, want, 1) << y << " at " << x;
        }
        // Column 150 is 50 units from the middle, far from the diamond, so the rows next to the
        // line must be empty with and without the ornament.
        EXPECT_EQ(picture.at(150, y - 1).r, 0) << y;
        EXPECT_EQ(picture.at(150, y + 1).r, 0) << y;
    }
    // The diamond: four units each way from the middle.
    EXPECT_EQ(picture.at(200, 197).r, 0);
    EXPECT_EQ(picture.at(200, 297).r, 255);
    EXPECT_EQ(picture.at(200, 303).r, 255);
    EXPECT_EQ(picture.at(197, 300).r, 255);
    // The two offsets add up in a diamond: three up alone is still inside, but five left and three
    // up is not.
    EXPECT_EQ(picture.at(195, 297).r, 0);
    EXPECT_EQ(picture.at(200, 305).r, 0);
}

// Counts cache entries from a starting point and raises the expected number by one for each
// parameter that must make a new shape. What must not make one is position, an icon's colour, and
// a change of border width too small for two decimals.
TEST(UiShapes, KeysAreSharedByEqualParameters) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    const SDL_Color a{10, 20, 30, 255}, b{40, 50, 60, 255};
    ui.panel({0, 0, 50, 20}, 4, a, b, a, 1.001f);
    const size_t shapes = ui.shape_cache_size();
    // Both 1.001 and 1.004 are written as 1.00 in the key, and the new position is not part of it,
    // so the first panel's texture is used again.
    ui.panel({300, 300, 50, 20}, 4, a, b, a, 1.004f);
    EXPECT_EQ(ui.shape_cache_size(), shapes) << "widths equal to two decimals";
    ui.panel({0, 0, 50, 20}, 4, a, b, a, 1.01f);
    EXPECT_EQ(ui.shape_cache_size(), shapes + 1);
    // The two gradient colours are swapped, which shows that their order counts and not merely
    // which colours occur.
    ui.panel({0, 0, 50, 20}, 4, b, a, a, 1.01f);
    EXPECT_EQ(ui.shape_cache_size(), shapes + 2) << "colours are in the key";
    ui.icon(Icon::Gear, 0, 0, 18, a);
    // An icon is stored in white and tinted as it is copied, so a second colour needs no second
    // texture; another size, as below, does.
    ui.icon(Icon::Gear, 40, 0, 18, b);
    EXPECT_EQ(ui.shape_cache_size(), shapes + 3) << "an icon in two colours";
    ui.icon(Icon::Gear, 40, 0, 16, b);
    EXPECT_EQ(ui.shape_cache_size(), shapes + 4);
    ui.divider(0, 100, 80, a, false);
    ui.divider(50, 200, 80, a, false);
    // The first two dividers differ in position alone and share an entry; the ornament makes this
    // one a second, hence the rise by 2.
    ui.divider(0, 100, 80, a, true);
    EXPECT_EQ(ui.shape_cache_size(), shapes + 6);
    ui.backdrop();
    ui.backdrop();
    EXPECT_EQ(ui.shape_cache_size(), shapes + 7);
    // The shapes are made once; a frame after them makes no texture.
    const uint64_t made = ui.textures_made();
    // Both shapes were made earlier in the test. The icon comes back at another place and in a
    // third colour, and still nothing new may be made.
    ui.panel({0, 0, 50, 20}, 4, a, b, a, 1.001f);
    ui.icon(Icon::Gear, 7, 7, 18, white);
    EXPECT_EQ(ui.textures_made(), made);
}

} // namespace
} // namespace dravel::launcher::ui_test
