/*
 * Tests font matching, metrics, rendering, kerning and the shared glyph cache against a fixed set
 * of font folders. The expected values come from three sources: a written font whose outlines are
 * known to the pixel, a direct FreeType rendering of a real face, and hand-made font files that
 * state extreme sizes or table lengths. The process-wide font index is built once from the fixture
 * folders, so tests that need another face write it outside those folders and pass it as a private
 * file. The glyph cache is also shared by the whole process, so tests that depend on its contents
 * clear it first.
 */
#include "host/fonts/font.h"

#include "host/fonts/glyph_cache.h"

#include "fixtures/test_support.h"
#include "host/fonts/tests/font_fixture.h"
#include "runtime/errors.h"
#include "runtime/testing/guest_test_support.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <thread>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using font_fixture::Folders;
using test::fault_of;

// Registered during static initialisation, so GoogleTest runs its SetUp before the first test and
// the folder variable is set before the index is built. GoogleTest owns the object and deletes it.
testing::Environment* const folders = testing::AddGlobalTestEnvironment(new Folders);

// One FreeType library for a scope. Its destructor also frees the faces still open in it, so a
// face that is closed by hand must be closed earlier.
struct Library {
    FT_Library handle = nullptr;
    Library() { FT_Init_FreeType(&handle); }
    ~Library() { FT_Done_FreeType(handle); }
};

// The background scan is stopped and joined before the index goes away: a process that ends while the
// scan still runs ends cleanly.
TEST(FontScan, EndingTheProcessDuringTheScanIsClean) {
    // Where the exit falls within the scan is a matter of timing, so one clean round would prove
    // little.
    for (int round = 0; round < 10; ++round) {
        // The exit happens in a child process, which leaves the test process and its own index
        // untouched.
        const fixtures::ChildEnd end = fixtures::run_in_child(
            []() -> int {
                scan_system_fonts_soon();
                std::exit(0); // runs the static destructors while the scan is at work
            },
            1);
        EXPECT_TRUE(end.exited && end.status == 0)
            << "round " << round << " status " << end.status << " signal " << end.signal;
    }
    // Asking twice must be harmless, and the index must still come out whole: 13 linked files, one
    // of them with two faces, and the written font make 15 entries.
    scan_system_fonts_soon();
    scan_system_fonts_soon();
    Library library;
    EXPECT_EQ(system_fonts(library.handle).size(), 15u);
}

// Gives the matched face as file name and face number, such as "wqy-microhei.ttc#1", so that
// expectations do not depend on the temporary folder's path.
std::string chosen(const std::string& family, uint32_t weight, bool italic,
                   const std::vector<std::string>& private_files = {}) {
    // A fresh library for each call is enough, since the index holds only strings and numbers and
    // does not need the library that built it.
    Library library;
    const auto [path, face] = match_font(library.handle, family, weight, italic, private_files);
    return fs::path(path).filename().string() + "#" + std::to_string(face);
}

// The rows cover case-insensitive names, substitutes for Windows families, and the choice of the
// nearest weight and slant. For example, 500 is 100 away from DejaVu Sans at 400 and 200 away from
// its bold at 700, so the regular file wins.
TEST(FontMatching, LogicalFontsFindTheirFiles) {
    struct Row {
        const char* family;
        uint32_t weight;
        bool italic;
        const char* file;
    } rows[] = {
        {"Arial", 400, false, "LiberationSans-Regular.ttf#0"},
        {"ARIAL", 700, false, "LiberationSans-Bold.ttf#0"},
        {"aRiAl", 400, true, "LiberationSans-Italic.ttf#0"},
        {"Arial", 700, true, "LiberationSans-BoldItalic.ttf#0"},
        {"MS Sans Serif", 400, false, "LiberationSans-Regular.ttf#0"},
        {"Tahoma", 400, false, "LiberationSans-Regular.ttf#0"},
        {"Times New Roman", 400, false, "LiberationSerif-Regular.ttf#0"},
        {"Georgia", 700, false, "LiberationSerif-Regular.ttf#0"},
        {"Courier New", 400, false, "LiberationMono-Regular.ttf#0"},
        {"Fixedsys", 400, false, "LiberationMono-Regular.ttf#0"},
        {"Carolingia", 400, false, "LiberationSans-Regular.ttf#0"}, // in no list: the sans-serif list
        {"DejaVu Sans", 600, false, "DejaVuSans-Bold.ttf#0"},       // 100 from 700, 200 from 400
        {"DejaVu Sans", 500, false, "DejaVuSans.ttf#0"},
        {"DejaVu Sans", 400, true, "DejaVuSans.ttf#0"}, // no italic face: the nearest weight
        {"Liberation Sans", 700, true, "LiberationSans-BoldItalic.ttf#0"},
        {"Liberation Sans", 400, true, "LiberationSans-Italic.ttf#0"},
        {"WenQuanYi Micro Hei", 400, false, "wqy-microhei.ttc#0"},
        {"WenQuanYi Micro Hei Mono", 400, false, "wqy-microhei.ttc#1"},
        {"Cantarell", 700, false, "Cantarell-Bold.otf#0"},
        {"Cantarell", 300, false, "Cantarell-Regular.otf#0"},
        {"Dravel Test", 400, false, "dravel-test.ttf#0"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(chosen(row.family, row.weight, row.italic), row.file) << row.family << " " << row.weight;
}

TEST(FontMatching, PrivateFilesComeFirst) {
    // The file lies beside the indexed "system" folder and not inside it, so it can be reached
    // only through the private list.
    const fs::path mine = Folders::root() / "other" / "mine.ttf";
    font_writer::FontSpec spec = font_fixture::test_font();
    // The family name is one the system index also has, so the match shows which of the two is
    // searched first.
    spec.family = "Liberation Sans";
    font_writer::write_file(mine.string(), spec);
    EXPECT_EQ(chosen("Liberation Sans", 400, false, {mine.string()}), "mine.ttf#0");
    EXPECT_EQ(chosen("Arial", 400, false, {mine.string()}), "LiberationSans-Regular.ttf#0")
        << "a private file matches by its own family, not through the substitutes";
    // A private path that does not exist is passed over and the search goes on to the system's
    // fonts.
    EXPECT_EQ(chosen("Arial", 400, false, {(Folders::root() / "none.ttf").string()}),
              "LiberationSans-Regular.ttf#0");
}

TEST(FontMatching, TheIndexAndItsFolders) {
    Library library;
    const std::vector<FontEntry>& index = system_fonts(library.handle);
    std::vector<std::string> files;
    for (const FontEntry& entry : index)
        files.push_back(fs::path(entry.path).filename().string() + "#" + std::to_string(entry.face));
    // Sorted by path; nested folders walked; the collection's two faces; nothing else.
    EXPECT_EQ(files.size(), 15u);
    // Only paths are compared, so the two faces of the collection count as equal here and their
    // order is not checked.
    EXPECT_TRUE(std::is_sorted(index.begin(), index.end(),
                               [](const FontEntry& a, const FontEntry& b) { return a.path < b.path; }));
    EXPECT_EQ(std::count(files.begin(), files.end(), "wqy-microhei.ttc#1"), 1);
    for (const FontEntry& entry : index)
        EXPECT_EQ(entry.family, [&] {
            std::string lower = entry.family;
            // The cast matters because std::tolower is undefined for negative values, which a
            // plain char can hold for bytes above 0x7F.
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
    // The dot after "Bold" keeps LiberationSans-BoldItalic.ttf from matching.
    const auto bold = std::find_if(index.begin(), index.end(), [](const FontEntry& e) {
        return e.path.find("LiberationSans-Bold.") != std::string::npos;
    });
    ASSERT_NE(bold, index.end());
    EXPECT_EQ(bold->weight, 700u);
    EXPECT_FALSE(bold->italic);

    const char* saved = std::getenv("DRAVEL_FONT_DIRS");
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    const std::string restore = saved ? saved : "";
    // Colons separate the folders, and the empty parts between and after them are dropped, so this
    // gives two folders and not four.
    setenv("DRAVEL_FONT_DIRS", "/a::/b:", 1);
    EXPECT_EQ(system_font_directories(), (std::vector<std::string>{"/a", "/b"}));
    setenv("DRAVEL_FONT_DIRS", "", 1);
    const std::vector<std::string> defaults = system_font_directories();
    ASSERT_GE(defaults.size(), 2u);
    EXPECT_EQ(defaults[0], "/usr/share/fonts");
    // The index was built above, so these changes do not reach it; putting the value back is for
    // later readers of the variable.
    setenv("DRAVEL_FONT_DIRS", restore.c_str(), 1);
}

TEST(FontResource, CountsFaces) {
    // A collection reports each face it holds, while a single font file reports 1.
    EXPECT_EQ(FontResource("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc").count(), 2);
    EXPECT_EQ(FontResource("/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf").count(), 1);
    // Unreadable content and an absent file give the same answer, 0.
    EXPECT_EQ(FontResource((Folders::root() / "system" / "broken.ttf").string()).count(), 0);
    EXPECT_EQ(FontResource((Folders::root() / "absent.ttf").string()).count(), 0);
    // A FIFO named as a font file is refused at once rather than waited on.
    const fs::path fifo = Folders::root() / "other" / "fifo.ttf";
    // Opening a FIFO for reading normally blocks until a writer comes, and none comes here, so a
    // plain open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(FontResource(fifo.string()).count(), 0);
    // Matching has to pass over the FIFO as well, since it reads the private files itself.
    EXPECT_EQ(chosen("Arial", 400, false, {fifo.string()}), "LiberationSans-Regular.ttf#0");
    fs::remove(fifo);
}

TEST(Font, RefusesSizesAndWeightsOutsideGdisRange) {
    // INT32_MIN is negative like an em size, but its magnitude does not fit in 32 bits, so it
    // cannot be negated. 1001 is the first weight past the range.
    EXPECT_EQ(fault_of([] { Font("Arial", 0, 400, false, {}); }), "unqualified logical font size or weight");
    EXPECT_EQ(fault_of([] { Font("Arial", INT32_MIN, 400, false, {}); }),
              "unqualified logical font size or weight");
    EXPECT_EQ(fault_of([] { Font("Arial", 16, 1001, false, {}); }),
              "unqualified logical font size or weight");
    // Each construction writes one line with the values as requested: "arial" keeps its case and
    // weight 0 is logged as 0, although the metrics then say 400.
    testing::internal::CaptureStderr();
    Font heaviest("Arial", -16, 1000, false, {});
    Font plain("arial", 12, 0, true, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "FONT requested=Arial resolved=Liberation Sans height=-16 weight=1000 italic=0\n"
              "FONT requested=arial resolved=Liberation Sans height=12 weight=0 italic=1\n");
    EXPECT_EQ(plain.metrics().weight, 400u) << "weight 0 is matched and reported as 400";
}

// A registered font file can scale its glyphs past any screen; what it would make us draw is refused
// before a bitmap is allocated, and the same files at sane sizes still draw.
TEST(Font, RefusesFilesThatWouldDrawPastAnyScreen) {
    font_writer::FontSpec huge; // the test font's em, ascent and descent
    huge.family = "Dravel Huge";
    huge.glyphs = {{u'W', 0, 0, 32000, 32000, 2048}, // 15625 pixels on a side at 1000 per em
                   {u'C', 0, 0, 0, 0, 640},          // 1280 pixels wide at 4096 per em, the run 4096 high
                   {u'X', 0, 0, 0, 0, 65535}};       // 131070 pixels wide at 4096 per em
    // Copied from the first font, so the two differ only in family, ascent and descent.
    font_writer::FontSpec flat = huge;
    flat.family = "Dravel Flat";
    flat.ascent = 1; // a cell height of 24 pixels asks an em of 49152 pixels
    flat.descent = 0;
    const std::string huge_file = (Folders::root() / "other" / "huge.ttf").string();
    const std::string flat_file = (Folders::root() / "other" / "flat.ttf").string();
    font_writer::write_file(huge_file, huge);
    font_writer::write_file(flat_file, flat);
    struct Row {
        const char* family;
        int32_t height;
        std::u16string text;
        bool render; // or only measure
        const char* fault;
    };
    // Several rows sit on either side of a limit. Thirteen C make a run of 16640 x 4096 = 68157440
    // pixels and are refused; twelve make 62914560 and pass. 16385 X measure 2147581950 pixels,
    // past the largest int32_t (2147483647), while 16383 measure 2147319810 and fit.
    const Row rows[] = {
        {"Dravel Flat", 24, u"C", false, "unqualified native font size"},
        {"Dravel Flat", -16, u"WC", true, "no fault"},
        {"Dravel Huge", -4097, u"C", false, "unqualified native font size"},
        {"Dravel Huge", -1000, u"W", false, "unqualified native glyph size"},
        {"Dravel Huge", -16, u"WCX", true, "no fault"},
        {"Dravel Huge", -4096, std::u16string(13, u'C'), true, "unqualified native text run size"},
        {"Dravel Huge", -4096, std::u16string(12, u'C'), true, "no fault"},
        {"Dravel Huge", -4096, std::u16string(16385, u'X'), false, "unqualified native text width"},
        {"Dravel Huge", -4096, std::u16string(16383, u'X'), false, "no fault"},
    };
    // Every font logs a line when it is built; the output is caught here and thrown away.
    testing::internal::CaptureStderr();
    for (const Row& row : rows) {
        // The font is built inside the call, so a fault from the constructor counts just like one
        // from measuring or rendering.
        const std::string fault = fault_of([&] {
            Font font(row.family, row.height, 400, false, {huge_file, flat_file});
            if (row.render)
                font.render(row.text);
            else
                font.measure(row.text);
        });
        EXPECT_EQ(fault, row.fault) << row.family << " " << row.height << " " << row.text.size();
    }
    testing::internal::GetCapturedStderr();
}

// The written font: every pixel known.
TEST(Font, WrittenGlyphsMeasureAndRenderExactly) {
    // At 16 pixels for an em of 2048 units, one pixel is 128 units, which gives every number
    // below.
    Font em("Dravel Test", -16, 400, false, {});
    const FontMetrics m = em.metrics();
    EXPECT_EQ(m.ascent, 13);
    EXPECT_EQ(m.descent, 3);
    EXPECT_EQ(m.height, 16);
    EXPECT_EQ(m.internal_leading, 0);
    EXPECT_EQ(m.average_width, 8);
    // The widest advance is that of A and D: 1280 / 128 = 10.
    EXPECT_EQ(m.maximum_advance, 10);
    EXPECT_EQ(m.default_character, 0x2E);
    EXPECT_EQ(m.break_character, 0x20);
    EXPECT_EQ(m.first_character, 0x20);
    EXPECT_EQ(m.last_character, 0xFF);
    EXPECT_EQ(em.measure(u""), std::make_pair(0, 16)) << "the empty string has the full height";
    // The terms are the advances of A, B, the space and C: 1280, 768, 512 and 640 units, each
    // divided by 128.
    EXPECT_EQ(em.measure(u"AB C"), std::make_pair(10 + 6 + 4 + 5, 16));
    EXPECT_EQ(em.measure(u"\x4E00"), std::make_pair(8, 16)) << "an unmapped unit measures as glyph 0";

    // The run is as wide as its advances, 10 + 6, and not as its ink, which ends at column 10. The
    // ascent of 13 puts the baseline under row 12.
    const TextRun run = em.render(u"AB");
    ASSERT_EQ(run.width, 16);
    ASSERT_EQ(run.height, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const bool a = x < 8 && y >= 5 && y < 13;            // 8 x 8 standing on the baseline (row 13)
            const bool b = x >= 8 && x < 10 && y >= 9 && y < 11; // 2 x 2 from pen 10, two pixels left
            EXPECT_EQ(run.coverage[size_t(y * 16 + x)], a || b ? 255 : 0) << x << "," << y;
        }

    // A cell height of 16 is ascender minus descender: the same size here.
    Font cell("Dravel Test", 16, 400, false, {});
    EXPECT_EQ(cell.metrics().height, 16);
    Font big("Dravel Test", -32, 400, false, {});
    EXPECT_EQ(big.metrics().height, 32);
}

TEST(Font, OverlappingGlyphsKeepTheLargerCoverage) {
    Font em("Dravel Test", -16, 400, false, {});
    // E drawn alone behind an empty C (pen 5) and D alone, against both in one run (E at pen 10).
    const TextRun both = em.render(u"DE"), d = em.render(u"D"), e = em.render(u"CE");
    // D is 8.5 pixels wide, so its column 8 is half covered. E spans 2 to 1.5 pixels left of its
    // pen, which from pen 10 is 8 to 8.5, the same column.
    ASSERT_EQ(both.width, 16);
    int overlapping = 0;
    for (int y = 0; y < both.height; ++y)
        for (int x = 0; x < both.width; ++x) {
            const uint8_t from_d = x < d.width ? d.coverage[size_t(y * d.width + x)] : 0;
            // C advances 5 pixels and D 10, so E sits 5 columns further left in "CE" than in "DE".
            const uint8_t from_e =
                x - 5 >= 0 && x - 5 < e.width ? e.coverage[size_t(y * e.width + x - 5)] : 0;
            // Only pixels that both glyphs cover partly are counted: where either is full, a sum
            // capped at 255 would equal the maximum and the comparison would prove nothing.
            overlapping += from_d && from_e && from_d < 255 && from_e < 255;
            EXPECT_EQ(both.coverage[size_t(y * both.width + x)], std::max(from_d, from_e)) << x << "," << y;
        }
    EXPECT_GT(overlapping, 0) << "the two glyphs share partly covered pixels";
}

TEST(Font, KerningPairsComeFromTheKernTable) {
    Font em("Dravel Test", -16, 400, false, {});
    const std::vector<KerningPair> pairs = em.kerning_pairs();
    // The written table has four pairs. A with A has amount 0 and is left out, and the two entries
    // for B with A become one.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, u'A');
    EXPECT_EQ(pairs[0].second, u'B');
    EXPECT_EQ(pairs[0].amount, -1) << "(-1600 - 1024) / 2048";
    EXPECT_EQ(pairs[1].first, u'B');
    EXPECT_EQ(pairs[1].second, u'A');
    // Adding the duplicates would give (6400 + 1024) / 2048 = 3, so 2 shows that the later one
    // replaces the earlier.
    EXPECT_EQ(pairs[1].amount, 2) << "the later pair wins: (4800 + 1024) / 2048";

    const fs::path folder = Folders::root() / "other";
    font_writer::FontSpec versioned = font_fixture::test_font();
    versioned.family = "Kern Version";
    versioned.kern_version = 1;
    font_writer::write_file((folder / "version.ttf").string(), versioned);
    // Built outside the fault check: a font with such a table still opens, and only asking for its
    // pairs fails.
    Font wrong("Kern Version", -16, 400, false, {(folder / "version.ttf").string()});
    EXPECT_EQ(fault_of([&] { wrong.kerning_pairs(); }), "unqualified native kerning table version");

    font_writer::FontSpec bare = font_fixture::test_font();
    bare.family = "No Kern";
    // A font without the table is no error; it just has no pairs.
    bare.kern_table = false;
    font_writer::write_file((folder / "bare.ttf").string(), bare);
    Font none("No Kern", -16, 400, false, {(folder / "bare.ttf").string()});
    EXPECT_TRUE(none.kerning_pairs().empty());
}

// The walk to the next subtable goes by each subtable's length, which the font states: a length of 0
// makes the walk read the same pairs again for every subtable the header counts (65535 times 65535
// pairs from a table of 400 KB took 40 seconds). Pairs beyond what the table's bytes can hold mean
// a damaged table, reported at once.
TEST(Font, KerningSubtablesThatDoNotAdvanceAreTruncated) {
    const fs::path folder = Folders::root() / "other";
    // A stated length of 0 does no harm with a single subtable, because the walk never has to step
    // past it. The last row's true length is 65552, and 65552 - 65536 = 16.
    struct Row {
        const char* family;
        uint16_t subtables;
        int32_t length;
        size_t pairs;
        const char* fault;
    } rows[] = {
        {"Kern Stuck", 65535, 0, 2000, "truncated native kerning table"},
        {"Kern Zero Length", 1, 0, 3, "no fault"},
        // 10923 pairs: 14 + 6 x 10923 does not fit the 16-bit length, which wraps to 16.
        {"Kern Wrapped", 1, -1, 10923, "no fault"},
    };
    for (const Row& row : rows) {
        font_writer::FontSpec spec = font_fixture::test_font();
        spec.family = row.family;
        spec.kern_subtables = row.subtables;
        spec.kern_length = row.length;
        // Every pair is the same, so however many are read, a successful call returns one.
        spec.kerning.assign(row.pairs, {u'A', u'B', -100});
        const std::string path = (folder / (std::string(row.family) + ".ttf")).string();
        font_writer::write_file(path, spec);
        Font font(row.family, -16, 400, false, {path});
        std::vector<KerningPair> pairs;
        EXPECT_EQ(fault_of([&] { pairs = font.kerning_pairs(); }), row.fault) << row.family;
        if (std::string(row.fault) == "no fault") {
            ASSERT_EQ(pairs.size(), 1u) << row.family;
            EXPECT_EQ(pairs[0].amount, -1) << row.family;
        }
    }
}

// A real font: widths and coverage as FreeType gives them for the same face and size.
TEST(Font, MatchesFreeTypeForARealFace) {
    // Repeated letters make the cache serve one glyph at several pen positions, and the accented
    // ones reach past ASCII.
    const std::u16string text = u"Dravel Amber, 1.2 \x00E9t\x00E9!";
    // Negative heights ask for an em size and the positive one for a cell height, so both kinds of
    // size request are compared.
    for (int32_t height : {-16, 16, -23}) {
        Font font("DejaVu Sans", height, 400, false, {});
        Library library;
        FT_Face face = nullptr;
        // The file is opened directly, past the index and the matching, so the expected pixels owe
        // nothing to the code under test.
        ASSERT_EQ(FT_New_Face(library.handle, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face),
                  0);
        FT_Size_RequestRec request{};
        request.type = height > 0 ? FT_SIZE_REQUEST_TYPE_REAL_DIM : FT_SIZE_REQUEST_TYPE_NOMINAL;
        // FreeType takes sizes in 64ths of a pixel.
        request.height = std::abs(height) * 64;
        ASSERT_EQ(FT_Request_Size(face, &request), 0);
        // The box is rounded outwards: an ascender of 833 64ths becomes 14 pixels, and a descender
        // of -230 becomes -4, so the height is their difference, 18.
        const int ascent = int((face->size->metrics.ascender + 63) / 64);
        const int run_height = ascent - int(std::floor(double(face->size->metrics.descender) / 64));
        int width = 0;
        for (char16_t c : text) {
            FT_Load_Char(face, c, FT_LOAD_DEFAULT);
            // Advances round to the nearest pixel one by one before they are added: 607 64ths give
            // 9 and 608 give 10. Rounding only the sum could give another width.
            width += int((face->glyph->advance.x + 32) >> 6);
        }
        std::vector<uint8_t> coverage(size_t(width * run_height), 0);
        int pen = 0;
        for (char16_t c : text) {
            FT_Load_Char(face, c, FT_LOAD_RENDER);
            const FT_Bitmap& b = face->glyph->bitmap;
            for (unsigned r = 0; r < b.rows; ++r)
                for (unsigned col = 0; col < b.width; ++col) {
                    // The bitmap's left offset is counted from the pen, and its top is a distance
                    // upwards from the baseline, which lies at row `ascent`.
                    const int x = pen + int(col) + face->glyph->bitmap_left,
                              y = ascent + int(r) - face->glyph->bitmap_top;
                    // Ink may reach past the advances or the line's height, and what falls outside
                    // the box is cut.
                    if (x >= 0 && x < width && y >= 0 && y < run_height)
                        coverage[size_t(y * width + x)] =
                            std::max(coverage[size_t(y * width + x)], b.buffer[r * unsigned(b.pitch) + col]);
                }
            pen += int((face->glyph->advance.x + 32) >> 6);
        }
        // Must come before the end of the iteration, where the library's destructor would free the
        // face itself.
        FT_Done_Face(face);
        // Rendered from nothing, from the glyphs the first render kept, from those a measure kept, and by
        // a second font of the same face and size: the same bytes each time.
        glyph_cache().clear();
        const TextRun cold = font.render(text);
        EXPECT_EQ(cold.width, width);
        EXPECT_EQ(cold.height, run_height);
        EXPECT_EQ(cold.coverage, coverage) << height;
        EXPECT_EQ(font.render(text).coverage, coverage) << height;
        glyph_cache().clear();
        EXPECT_EQ(font.measure(text), std::make_pair(width, run_height)) << height;
        // Counted after measuring and before the second font draws, so a glyph rendered anew for a
        // missing entry would raise it.
        const size_t kept = glyph_cache().glyph_count();
        // The other spelling of the name resolves to the same file, face and size, which is what
        // the glyphs are shared by.
        Font same("dejavu sans", height, 400, false, {});
        EXPECT_EQ(same.render(text).coverage, coverage) << height;
        EXPECT_EQ(glyph_cache().glyph_count(), kept) << "measuring kept every glyph the render needs";
    }
}

// The cache drops the least recently used glyphs past its bound, and never the newest.
TEST(GlyphCache, DropsTheLeastRecentlyUsedPastItsBound) {
    auto glyph = [](size_t bytes) {
        auto g = std::make_shared<CachedGlyph>();
        g->coverage.assign(bytes, 1);
        return std::shared_ptr<const CachedGlyph>(g);
    };
    // Taken from the cache itself, since the cost includes the size of the record, which depends
    // on the platform.
    const size_t one = GlyphCache::cost(*glyph(100));
    GlyphCache cache(3 * one);
    const uint32_t face = cache.face_id("a"), other = cache.face_id("b");
    EXPECT_EQ(cache.face_id("a"), face);
    EXPECT_NE(face, other);
    cache.insert(face, u'x', glyph(100));
    cache.insert(face, u'y', glyph(100));
    // The same character under another face is a separate entry. From newest to oldest the order
    // is now x of the other face, y, x.
    cache.insert(other, u'x', glyph(100));
    EXPECT_EQ(cache.bytes(), 3 * one);
    EXPECT_TRUE(cache.find(face, u'x')) << "x is now the most recently used";
    cache.insert(face, u'z', glyph(100));
    EXPECT_FALSE(cache.find(face, u'y')) << "the least recently used went";
    EXPECT_TRUE(cache.find(face, u'x'));
    EXPECT_TRUE(cache.find(other, u'x'));
    EXPECT_LE(cache.bytes(), cache.bound());
    std::vector<std::shared_ptr<const CachedGlyph>> found;
    // The missing y yields a null in its place, so the results still line up with the text.
    cache.find_all(face, u"xyz", found);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(found[0] && !found[1] && found[2]);
    // One glyph larger than the bound stays alone.
    cache.insert(face, u'w', glyph(10 * one));
    // The large glyph pushes out the others, but not itself, though the cache is then over its
    // bound.
    EXPECT_EQ(cache.glyph_count(), 1u);
    EXPECT_TRUE(cache.find(face, u'w'));
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
}

// 100 000 distinct glyphs and sizes (the CJK ideographs of a real face at five sizes): the process's cache
// stays within its bound throughout, and what it renders after evicting is still right.
TEST(GlyphCache, ManyGlyphsAndSizesStayWithinTheBound) {
    glyph_cache().clear();
    std::u16string ideographs;
    // The range ends at 0x9C1F, below the surrogates, so each ideograph is a single UTF-16 unit.
    for (char16_t c = 0x4E00; c < 0x4E00 + 20000; ++c)
        ideographs += c;
    size_t pairs = 0;
    const std::u16string sample = ideographs.substr(0, 40);
    std::vector<uint8_t> first_sample;
    for (int32_t height : {-9, -10, -11, -12, -13}) {
        Font font("WenQuanYi Micro Hei", height, 400, false, {});
        // The reference is drawn before the cache comes under pressure.
        if (height == -9) first_sample = font.render(sample).coverage;
        // Ten pieces of 2000 per size let the bound be checked after each piece and not only at
        // the end.
        for (size_t at = 0; at < ideographs.size(); at += 2000) {
            font.measure(ideographs.substr(at, 2000));
            pairs += 2000;
            ASSERT_LE(glyph_cache().bytes(), glyph_cache().bound());
        }
    }
    EXPECT_GE(pairs, 100000u);
    // Each glyph counts at least 128 bytes, so 100000 would need over 12800000, well past the
    // bound of 8388608.
    EXPECT_LT(glyph_cache().glyph_count(), pairs) << "the bound made the cache drop glyphs";
    // The four later sizes bring 80000 glyphs, more than the bound can hold, so the sample's
    // glyphs have to be rendered afresh.
    Font font("WenQuanYi Micro Hei", -9, 400, false, {});
    EXPECT_EQ(font.render(sample).coverage, first_sample) << "rendered again after its glyphs were dropped";
}

// Threads of the game and the launcher render with fonts of one face and size at once.
TEST(GlyphCache, ThreadsRenderTheSameBytes) {
    glyph_cache().clear();
    const std::u16string text = u"Amber of Dravel: 0123456789 \x00E9\x00E8 the quick brown fox";
    Font reference("DejaVu Sans", -15, 400, false, {});
    const std::vector<uint8_t> want = reference.render(text).coverage;
    // Cleared again so that the threads start without glyphs and race to render and insert the
    // same ones.
    glyph_cache().clear();
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counts need no lock; they are read after the
    // joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            Font font("DejaVu Sans", -15, 400, false, {});
            for (int i = 0; i < 50; ++i) {
                // The first thread empties the cache at rounds 0, 10, 20, 30 and 40 while the
                // others may be drawing. Their bytes must not change, since a glyph in use is kept
                // alive by its shared pointer.
                if (t == 0 && i % 10 == 0) glyph_cache().clear();
                wrong[size_t(t)] += font.render(text).coverage != want;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
} // namespace dravel
