/*
 * Finds a font file for a requested family, weight and slant, opens it with FreeType and turns
 * UTF-16 text into metrics, placed glyphs and bitmaps of 8-bit coverage. A Font gets its path and
 * face index from match_font, which searches the private files first and then an index of the
 * system's fonts, filled once per process by the background scan or by the first match that needs
 * it. Text passes through the shared glyph cache, layout places and clips the glyphs, and compose
 * paints them into one bitmap. A Font that can't be made as asked throws GuestFault.
 */
#include "host/fonts/font.h"

#include "host/fonts/glyph_cache.h"

#include "platform/ascii.h"
#include "platform/file_mapping.h"
#include "platform/font_directories.h"
#include "runtime/errors.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace dravel {

namespace {

namespace fs = std::filesystem;

// FreeType measures in 1/64 of a pixel: ceil26(65) is 128 >> 6 = 2, floor26(-65) is -2, and
// rounded26(96), one and a half pixels, is 2.
int32_t ceil26(FT_Pos value) {
    return int32_t((value + 63) >> 6); // arithmetic shift: floor of (value + 63) / 64
}
int32_t floor26(FT_Pos value) {
    return int32_t(value >> 6);
}
int32_t rounded26(FT_Pos value) {
    return int32_t((value + 32) >> 6);
}

// What a font file may make us draw. A file the game registers can scale its glyphs past any screen
// (tiny ascent and descent under a cell height, a small em under huge outlines, huge advances): such a
// size, glyph or run is refused before FreeType or a run allocates its bitmap.
constexpr int64_t largest_em = 4096;              // pixels per em
constexpr int64_t largest_glyph = 2 * largest_em; // pixels on a side of one glyph's bitmap
constexpr int64_t largest_run = int64_t(1) << 26; // coverage bytes of one composed run

// The sum of the glyphs' advances: the width of a run.
int32_t run_width(const std::vector<std::shared_ptr<const CachedGlyph>>& glyphs) {
    // Tested after each glyph, not just at the end: layout adds the same advances in the same
    // order to an int32_t pen, which would overflow on the way even if later negative advances
    // brought the total back into range.
    int64_t width = 0;
    for (const auto& glyph : glyphs) {
        width += glyph->advance;
        if (width > INT32_MAX || width < INT32_MIN) throw GuestFault("unqualified native text width");
    }
    return int32_t(width);
}

// The process-wide index and the background scan that fills it. One object, so that at exit the scan is
// stopped and joined before the entries it writes are destroyed.
struct SystemIndex {
    std::once_flag once;
    std::vector<FontEntry> entries;
    std::atomic<bool> stop{false};
    std::mutex scan_lock;
    std::thread scan;

    ~SystemIndex() {
        // stop has to be set before the join: build_index tests it before each file it scans, and
        // the join would otherwise wait for the whole scan.
        stop = true;
        std::lock_guard lock(scan_lock);
        if (scan.joinable()) scan.join();
    }
};

SystemIndex& system_index() {
    static SystemIndex index;
    return index;
}

// FreeType reads each font through a mapping of ours rather than its own: it maps a file by its length,
// not in whole pages (see platform/file_mapping.h), and a font path that names a FIFO would block its open.
FT_Error open_face(FT_Library library, const platform::MappedFile& file, FT_Long index, FT_Face* face) {
    // FreeType takes no copy of the bytes, so the file must stay mapped until FT_Done_Face. An
    // empty mapping counts as a failure to open.
    if (file.empty()) return FT_Err_Cannot_Open_Resource;
    return FT_New_Memory_Face(library, file.data(), FT_Long(file.size()), index, face);
}

bool font_extension(const fs::path& path) {
    const std::string extension = ascii_lowercase(path.extension().string());
    return extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".otc";
}

void build_index(FT_Library library, std::vector<FontEntry>& entries, const std::atomic<bool>& stop) {
    std::vector<std::string> paths;
    for (const std::string& folder : system_font_directories()) {
        std::error_code error;
        fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
        if (error) continue;
        for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
            if (error) break;
            std::error_code status_error;
            if (fs::is_regular_file(walk->path(), status_error) && font_extension(walk->path()))
                paths.push_back(walk->path().string());
        }
    }
    // Directory order varies between systems. Sorting fixes the order of the index, and with it
    // which of two equal matches best returns and which font serves as the last resort.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        if (stop) return; // the process is ending: nobody will read the rest
        std::vector<FontEntry> faces = scan_font_file(library, path);
        entries.insert(entries.end(), faces.begin(), faces.end());
    }
}

// families are names a request may carry, names the installed families to try for them, in order
// of preference. Both are in lower case because they are compared with results of ascii_lowercase.
struct Substitutes {
    std::vector<std::string> families;
    std::vector<std::string> names;
};

const std::vector<Substitutes>& substitutes() {
    static const std::vector<Substitutes> table = {
        {{"times new roman", "times", "serif", "ms serif", "book antiqua", "georgia", "palatino linotype"},
         {"times new roman", "liberation serif", "tinos", "times", "dejavu serif", "noto serif"}},
        {{"arial", "helvetica", "sans-serif", "ms sans serif", "tahoma", "verdana", "microsoft sans serif",
          "system"},
         {"arial", "liberation sans", "arimo", "helvetica", "dejavu sans", "noto sans", "verdana"}},
        {{"courier new", "courier", "monospace", "lucida console", "consolas", "fixedsys"},
         {"courier new", "liberation mono", "cousine", "courier", "dejavu sans mono", "noto sans mono",
          "menlo"}},
    };
    return table;
}

const std::vector<std::string>* substitutes_of(const std::string& key) {
    for (const Substitutes& row : substitutes())
        if (std::find(row.families.begin(), row.families.end(), key) != row.families.end()) return &row.names;
    return nullptr;
}

// The lowest score |weight difference| + 10000 for the wrong slant; the first of equal scores.
const FontEntry* best(const std::vector<FontEntry>& entries, const std::string& family, uint32_t weight,
                      bool italic) {
    const FontEntry* chosen = nullptr;
    int64_t chosen_score = 0;
    for (const FontEntry& entry : entries) {
        if (entry.family != family) continue;
        // Asked for an upright 700, an upright 400 scores 300 and an italic 700 scores 10000, so
        // the right slant is preferred to the right weight.
        const int64_t score =
            std::abs(int64_t(entry.weight) - int64_t(weight)) + (entry.italic != italic ? 10000 : 0);
        if (!chosen || score < chosen_score) {
            chosen = &entry;
            chosen_score = score;
        }
    }
    return chosen;
}

} // namespace

std::vector<FontEntry> scan_font_file(FT_Library library, const std::string& path) {
    std::vector<FontEntry> entries;
    const platform::MappedFile file(path);
    FT_Face face = nullptr;
    if (open_face(library, file, 0, &face) != 0) return entries;
    // Only an open face tells how many there are, so face 0 is opened ahead of the loop, which
    // uses it for i = 0 and opens the others itself.
    const FT_Long faces = std::max<FT_Long>(face->num_faces, 1);
    for (FT_Long i = 0; i < faces; ++i) {
        if (i > 0 && open_face(library, file, i, &face) != 0) break;
        if (face->family_name) {
            uint32_t weight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
            // The bold flag only tells 700 from 400. The OS/2 table has the finer weight class,
            // which wins unless it is 0.
            if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
                os2 && os2->usWeightClass)
                weight = os2->usWeightClass;
            // The face's own index is stored, since unnamed faces are left out and positions in
            // the list wouldn't match the file.
            entries.push_back({ascii_lowercase(face->family_name), path, uint32_t(i), weight,
                               (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0});
        }
        FT_Done_Face(face);
        face = nullptr;
    }
    return entries;
}

std::vector<std::string> system_font_directories() {
    const char* override = std::getenv("DRAVEL_FONT_DIRS");
    if (!override || !*override) return platform::default_font_directories();
    std::vector<std::string> folders;
    std::string text = override;
    size_t start = 0;
    // Empty pieces are dropped: "a::b" gives a, then nothing at start 2, then b, where the missing
    // colon is taken as the end of the text; start becomes 5, past the length of 4, and the loop
    // ends.
    while (start <= text.size()) {
        const size_t colon = std::min(text.find(':', start), text.size());
        if (colon > start) folders.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return folders;
}

// Callers that arrive during the scan wait in call_once until it is over; after that the entries
// no longer change and are read without a lock. They keep nothing of the library, which may be
// freed afterwards.
const std::vector<FontEntry>& system_fonts(FT_Library library) {
    SystemIndex& index = system_index();
    std::call_once(index.once, [&] { build_index(library, index.entries, index.stop); });
    return index.entries;
}

void scan_system_fonts_soon() {
    SystemIndex& index = system_index();
    std::lock_guard lock(index.scan_lock);
    if (index.scan.joinable()) return;
    index.scan = std::thread([] {
        // The thread makes its own library because one FreeType library must not serve two threads
        // at once. If that fails, the index is left to the first match_font that needs it.
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) != 0) return;
        system_fonts(library);
        FT_Done_FreeType(library);
    });
}

// A private face of the requested family wins over the system's even where its weight or slant
// fits worse. Private files are scanned again on each call, and the path is returned as a copy,
// since private_entries ends with the call.
std::pair<std::string, uint32_t> match_font(FT_Library library, const std::string& family, uint32_t weight,
                                            bool italic, const std::vector<std::string>& private_files) {
    std::vector<FontEntry> private_entries;
    for (const std::string& path : private_files) {
        std::vector<FontEntry> faces = scan_font_file(library, path);
        private_entries.insert(private_entries.end(), faces.begin(), faces.end());
    }
    const std::string key = ascii_lowercase(family);
    if (const FontEntry* entry = best(private_entries, key, weight, italic))
        return {entry->path, entry->face};
    const std::vector<FontEntry>& system = system_fonts(library);
    if (const FontEntry* entry = best(system, key, weight, italic)) return {entry->path, entry->face};
    // Families the system lacks (the game names Windows fonts) fall back to a look-alike, then to any font.
    for (const std::string& lookup : {key, std::string("sans-serif")}) {
        // A family without a row goes straight on to the sans-serif row. The first installed
        // family in a row is taken, and weight and slant only choose among its faces.
        if (const std::vector<std::string>* names = substitutes_of(lookup))
            for (const std::string& name : *names)
                if (const FontEntry* entry = best(system, name, weight, italic))
                    return {entry->path, entry->face};
    }
    if (!system.empty()) return {system.front().path, system.front().face};
    if (!private_entries.empty()) return {private_entries.front().path, private_entries.front().face};
    throw GuestFault("no font found (set DRAVEL_FONT_DIRS to a directory with .ttf files)");
}

struct FontResource::Impl {
    platform::MappedFile file;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    int32_t count = 0;
};

FontResource::FontResource(const std::string& path) : impl_(std::make_unique<Impl>()) {
    if (FT_Init_FreeType(&impl_->library) != 0) {
        impl_->library = nullptr;
        return;
    }
    impl_->file = platform::MappedFile(path);
    // An index of -1 asks FreeType just for the number of faces, but the face it returns must
    // still be released.
    if (open_face(impl_->library, impl_->file, -1, &impl_->face) == 0)
        impl_->count = int32_t(impl_->face->num_faces);
    else
        impl_->face = nullptr;
}

FontResource::~FontResource() {
    if (impl_->face) FT_Done_Face(impl_->face);
    if (impl_->library) FT_Done_FreeType(impl_->library);
}

int32_t FontResource::count() const {
    return impl_->count;
}

// The cleanup sits in this destructor because Font's constructor can throw once the library or
// face exists: Font's own destructor would not run then, but this one does. The mapping is
// released after the destructor's body, so it outlives the face that reads from it.
struct Font::Impl {
    platform::MappedFile file;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    uint32_t weight = 400;
    bool italic = false;
    uint32_t face_id = 0; // in the glyph cache
    std::mutex face_lock; // FreeType's face serves one thread at a time

    ~Impl() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // Units are looked up one by one, so a surrogate pair makes two lookups. A character that the
    // font lacks gives glyph 0, the font's missing-glyph shape.
    FT_UInt glyph_of(char16_t unit) const { return FT_Get_Char_Index(face, FT_ULong(unit)); }

    // One glyph loaded and rendered by FreeType.
    std::shared_ptr<const CachedGlyph> rendered(char16_t unit) {
        // Held to the end, because the result sits in the face's single glyph slot, which the next
        // load overwrites.
        std::lock_guard guard(face_lock);
        if (FT_Load_Glyph(face, glyph_of(unit), FT_LOAD_DEFAULT) != 0)
            throw GuestFault("cannot render native glyph");
        if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            // The box around the outline's control points encloses the outline, so it bounds the
            // bitmap before FreeType allocates it. It is in 1/64 pixels: the limit of 8192 pixels
            // is 524288 here.
            FT_BBox box;
            FT_Outline_Get_CBox(&face->glyph->outline, &box);
            if (int64_t(box.xMax) - box.xMin > largest_glyph * 64 ||
                int64_t(box.yMax) - box.yMin > largest_glyph * 64)
                throw GuestFault("unqualified native glyph size");
        }
        if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0)
            throw GuestFault("cannot render native glyph");
        auto glyph = std::make_shared<CachedGlyph>();
        glyph->advance = rounded26(face->glyph->advance.x);
        const FT_Bitmap& bitmap = face->glyph->bitmap;
        if (bitmap.width && bitmap.rows) {
            if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY)
                throw GuestFault("unqualified native glyph pixel mode");
            glyph->left = face->glyph->bitmap_left;
            glyph->top = face->glyph->bitmap_top;
            glyph->width = int32_t(bitmap.width);
            glyph->rows = int32_t(bitmap.rows);
            glyph->coverage.resize(size_t(bitmap.width) * bitmap.rows);
            for (uint32_t r = 0; r < bitmap.rows; ++r) {
                // FreeType may pad its rows, so pitch can differ from width. The copy packs them,
                // and layout relies on that when it gives the glyph's width as its pitch.
                const uint8_t* row = bitmap.buffer + int64_t(r) * bitmap.pitch;
                std::copy(row, row + bitmap.width, glyph->coverage.begin() + int64_t(r) * bitmap.width);
            }
        }
        return glyph;
    }

    // The glyph of every unit of the text, from the cache where it holds them, rendered where not.
    void glyphs(const std::u16string& text, std::vector<std::shared_ptr<const CachedGlyph>>& out) {
        GlyphCache& cache = glyph_cache();
        cache.find_all(face_id, text, out);
        for (size_t i = 0; i < text.size(); ++i) {
            if (out[i]) continue;
            // A unit met twice in the text is rendered once.
            out[i] = cache.find(face_id, text[i]);
            if (out[i]) continue;
            out[i] = rendered(text[i]);
            cache.insert(face_id, text[i], out[i]);
        }
    }
};

Font::Font(const std::string& family, int32_t height, uint32_t weight, bool italic,
           const std::vector<std::string>& private_files)
    : impl_(std::make_unique<Impl>()) {
    // INT32_MIN has no positive counterpart in int32_t. A weight of 0 passes and stands for 400
    // below.
    if (height == 0 || height == INT32_MIN || weight > 1000)
        throw GuestFault("unqualified logical font size or weight");
    if (FT_Init_FreeType(&impl_->library) != 0) {
        impl_->library = nullptr;
        throw GuestFault("cannot initialize FreeType");
    }
    impl_->weight = weight ? weight : 400;
    impl_->italic = italic;
    const auto [path, index] = match_font(impl_->library, family, impl_->weight, italic, private_files);
    impl_->file = platform::MappedFile(path);
    if (open_face(impl_->library, impl_->file, FT_Long(index), &impl_->face) != 0) {
        impl_->face = nullptr;
        throw GuestFault("cannot open matched native font");
    }
    FT_Size_RequestRec request{};
    // The sign of the height picks its meaning: 16 asks for 16 pixels from ascender to descender,
    // -16 for an em of 16 pixels. Either becomes 16 * 64 = 1024 in FreeType's unit.
    request.type = height > 0 ? FT_SIZE_REQUEST_TYPE_REAL_DIM : FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.height = FT_Long(std::abs(int64_t(height)) * 64);
    if (FT_Request_Size(impl_->face, &request) != 0) throw GuestFault("cannot size matched native font");
    const FT_Size_Metrics& size = impl_->face->size->metrics;
    if (size.x_ppem > largest_em || size.y_ppem > largest_em)
        throw GuestFault("unqualified native font size");
    // The file's size and time of change are part of the face's name in the cache: a file written anew
    // under the same name is another face.
    std::error_code error;
    const auto changed = fs::last_write_time(path, error).time_since_epoch().count();
    const auto bytes = fs::file_size(path, error);
    // The height is part of the key because the cache holds rendered bitmaps. Weight and slant are
    // not, since they only choose the file and face and change nothing in the drawing. A failed
    // query of time or size doesn't throw; its value goes in as it is.
    impl_->face_id =
        glyph_cache().face_id(path + "\n" + std::to_string(index) + "\n" + std::to_string(height) + "\n" +
                              std::to_string(bytes) + "\n" + std::to_string(changed));
    std::fprintf(stderr, "FONT requested=%s resolved=%s height=%d weight=%u italic=%u\n", family.c_str(),
                 impl_->face->family_name ? impl_->face->family_name : "", height, weight, italic ? 1u : 0u);
}

Font::~Font() = default;

FontMetrics Font::metrics() const {
    const FT_Face face = impl_->face;
    const FT_Size_Metrics& size = face->size->metrics;
    FontMetrics m;
    // ceil26(-d) equals -floor26(d), so this height agrees with the one from measure and layout.
    m.ascent = ceil26(size.ascender);
    m.descent = ceil26(-size.descender);
    m.height = m.ascent + m.descent;
    m.internal_leading = std::max(0, m.height - int32_t(size.y_ppem));
    m.maximum_advance = ceil26(size.max_advance);
    m.weight = impl_->weight;
    m.italic = impl_->italic;
    m.fixed_pitch = FT_IS_FIXED_WIDTH(face);
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (!os2 || face->units_per_EM == 0) throw GuestFault("native font has no OS/2 metrics");
    const int64_t em = face->units_per_EM;
    // Font units to pixels, rounded: 1000 units at 16 pixels and 2048 units per em give (16000 +
    // 1024) / 2048 = 8.
    m.average_width = int32_t((int64_t(os2->xAvgCharWidth) * size.x_ppem + em / 2) / em);
    m.default_character = uint8_t(os2->usDefaultChar);
    m.break_character = uint8_t(os2->usBreakChar);
    return m;
}

std::pair<int32_t, int32_t> Font::measure(const std::u16string& text) const {
    std::vector<std::shared_ptr<const CachedGlyph>> glyphs;
    impl_->glyphs(text, glyphs);
    const int32_t width = run_width(glyphs);
    const FT_Size_Metrics& size = impl_->face->size->metrics;
    return {width, ceil26(size.ascender) - floor26(size.descender)};
}

// Refills line from scratch, so one TextLayout can serve many texts. The placed glyphs point into
// bitmaps that line.held keeps alive, so held must stay unchanged as long as they are in use.
void Font::layout(const std::u16string& text, TextLayout& line) const {
    const FT_Size_Metrics& size = impl_->face->size->metrics;
    const int32_t baseline = ceil26(size.ascender);
    line.height = baseline - floor26(size.descender);
    impl_->glyphs(text, line.held);
    line.width = run_width(line.held);
    line.glyphs.clear();
    line.overlapping = false;
    int32_t inked_right = INT32_MIN;
    int32_t pen = 0;
    for (const auto& glyph : line.held) {
        const int32_t at = pen;
        pen += glyph->advance;
        if (!glyph->width) continue;
        // The rows and columns of the bitmap that fall inside the run.
        const int32_t first_row = std::max(0, glyph->top - baseline);
        const int32_t last_row = std::min(glyph->rows, line.height + glyph->top - baseline);
        const int32_t first_column = std::max(0, -(at + glyph->left));
        const int32_t last_column = std::min(glyph->width, line.width - at - glyph->left);
        if (first_row >= last_row || first_column >= last_column) continue;
        PlacedGlyph placed;
        placed.x = at + glyph->left + first_column;
        placed.y = baseline + first_row - glyph->top;
        placed.width = last_column - first_column;
        placed.rows = last_row - first_row;
        placed.pitch = glyph->width;
        placed.coverage =
            glyph->coverage.data() + size_t(first_row) * size_t(glyph->width) + size_t(first_column);
        // Compares bitmap columns rather than ink, so glyphs that lean over each other's boxes
        // count even if they share no pixel.
        if (placed.x < inked_right) line.overlapping = true;
        inked_right = std::max(inked_right, placed.x + placed.width);
        line.glyphs.push_back(placed);
    }
}

TextRun Font::render(const std::u16string& text) const {
    TextLayout line;
    layout(text, line);
    return compose(line);
}

// Writes without bounds tests, relying on the clipping in layout. A run of zero or negative width
// gets an empty bitmap, and layout places no glyphs in it.
TextRun Font::compose(const TextLayout& line) {
    TextRun run;
    run.width = line.width;
    run.height = line.height;
    if (int64_t(std::max(run.width, 0)) * std::max(run.height, 0) > largest_run)
        throw GuestFault("unqualified native text run size");
    run.coverage.assign(size_t(std::max(run.width, 0)) * size_t(std::max(run.height, 0)), 0);
    for (const PlacedGlyph& glyph : line.glyphs)
        for (int32_t r = 0; r < glyph.rows; ++r) {
            const uint8_t* source = glyph.coverage + size_t(r) * size_t(glyph.pitch);
            uint8_t* target = run.coverage.data() + size_t(glyph.y + r) * size_t(run.width) + size_t(glyph.x);
            for (int32_t c = 0; c < glyph.width; ++c)
                target[c] = std::max(target[c], source[c]); // overlaps keep the larger
        }
    return run;
}

// Gives pairs of characters, not glyphs, with amounts in pixels at this font's size, sorted by
// left and then right character. A font without a kern table gives an empty list.
std::vector<KerningPair> Font::kerning_pairs() const {
    GlyphCache& cache = glyph_cache();
    if (auto cached = cache.kerning(impl_->face_id)) return *cached;
    std::lock_guard guard(impl_->face_lock);
    const FT_Face face = impl_->face;
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) != 0) return {};
    std::vector<uint8_t> table(length);
    if (length && FT_Load_Sfnt_Table(face, TTAG_kern, 0, table.data(), &length) != 0)
        throw GuestFault("cannot read native kerning table");
    // Font tables are big-endian: bytes 1 and 2 make 258. Each read is tested against the table's
    // end, so a count or length from the file can't lead past it.
    auto u16 = [&table](size_t at) -> uint32_t {
        if (at + 2 > table.size()) throw GuestFault("truncated native kerning table");
        return uint32_t(table[at]) << 8 | table[at + 1];
    };
    if (u16(0) != 0) throw GuestFault("unqualified native kerning table version");
    const uint32_t subtables = u16(2);

    // Glyph to the lowest character code that maps to it.
    std::map<FT_UInt, uint16_t> characters;
    FT_UInt glyph = 0;
    // Codes come in ascending order and emplace leaves an existing entry alone, which is how the
    // lowest code wins.
    for (FT_ULong code = FT_Get_First_Char(face, &glyph); glyph != 0;
         code = FT_Get_Next_Char(face, code, &glyph))
        if (code <= 0xFFFF) characters.emplace(glyph, uint16_t(code));

    const int64_t em = face->units_per_EM;
    const int64_t ppem = face->size->metrics.x_ppem;
    std::map<std::pair<uint16_t, uint16_t>, int32_t> pairs;
    size_t at = 4;
    // Subtables lie one after the other, so all of them together hold no more pairs than the table
    // has room for; more means subtables that overlap (or a length of 0 that never moves on), whose
    // pairs would be read again and again.
    size_t room = table.size() / 6;
    for (uint32_t s = 0; s < subtables; ++s) {
        const uint32_t sub_length = u16(at + 2);
        const uint32_t coverage = u16(at + 4);
        // Takes only horizontal kerning in format 0, the plain list of pairs; other subtables are
        // stepped over by their length.
        if ((coverage >> 8) == 0 && (coverage & 1)) {
            const uint32_t count = u16(at + 6);
            if (count > room) throw GuestFault("truncated native kerning table");
            room -= count;
            for (uint32_t p = 0; p < count; ++p) {
                // The subtable's header takes 6 bytes and the list's own header 8, hence 14. A
                // pair is left glyph, right glyph and a signed value, 2 bytes each.
                const size_t pair = at + 14 + 6 * size_t(p);
                const auto left = characters.find(u16(pair)), right = characters.find(u16(pair + 2));
                const int64_t value = int16_t(u16(pair + 4));
                if (left == characters.end() || right == characters.end() || value == 0) continue;
                const int64_t product = value * ppem;
                // Halves round away from 0: -100 units at 16 pixels and 2048 units per em give
                // (-1600 - 1024) / 2048 = -1. A pair met again in a later subtable replaces the
                // earlier amount.
                pairs[{left->second, right->second}] =
                    int32_t((product + (product < 0 ? -em / 2 : em / 2)) / em);
            }
        }
        at += sub_length;
    }
    auto result = std::make_shared<std::vector<KerningPair>>();
    for (const auto& [key, amount] : pairs)
        result->push_back({key.first, key.second, amount});
    // face_id stands for one file, face and height, so amounts for different sizes don't mix in
    // the cache.
    cache.set_kerning(impl_->face_id, result);
    return *result;
}

} // namespace dravel
