// Writes a small TrueType font whose glyphs are rectangles on a 128-unit grid (whole pixels at 16 pixels
// per em in its 2048-unit em), so that tests know every pixel a glyph covers, with an optional 'kern'
// table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace dravel::font_writer {

// Assembles a complete TrueType file in memory from a FontSpec and can save it to disk. write()
// builds each table in its own Bytes buffer, collects the buffers in a map keyed by tag, then
// emits a directory and the padded tables in tag order. A glyph's index is its position in
// spec.glyphs plus one; cmap, loca, hmtx and kern all rely on that numbering, so it must change in
// all of them together.
struct Glyph {
    char16_t character;
    int16_t x_min, y_min, x_max, y_max; // font units; an empty box has no outline
    uint16_t advance;
};

struct KernPair {
    char16_t left, right;
    int16_t value;
};

struct FontSpec {
    std::string family = "Dravel Test";
    uint16_t weight = 400;
    bool italic = false;
    std::vector<Glyph> glyphs;
    std::vector<KernPair> kerning;
    bool kern_table = false;
    uint16_t kern_version = 0;
    uint16_t kern_subtables = 1;   // the count in the table's header; one subtable is written
    int32_t kern_length = -1;      // the subtable's length field; -1: 14 + 6 per pair, in 16 bits
    std::vector<uint8_t> kern_raw; // when not empty, the whole 'kern' table as it stands
    int16_t average_width = 1024;
    uint16_t default_character = 0x2E;
    uint16_t break_character = 0x20;
};

inline constexpr uint16_t units_per_em = 2048;
inline constexpr int16_t ascender = 1664;  // 13 pixels at 16 per em
inline constexpr int16_t descender = -384; // 3 pixels

// Appends big-endian numbers, the byte order of TrueType. Each call keeps only the low bits of its
// argument, so signed values go out in two's complement: -384 becomes FE 80.
class Bytes {
  public:
    void u8(uint32_t v) { data.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void zeros(size_t n) { data.insert(data.end(), n, 0); }
    std::vector<uint8_t> data;
};

inline std::vector<uint8_t> write(const FontSpec& spec) {
    std::map<std::string, std::vector<uint8_t>> tables;
    const uint16_t glyph_count = uint16_t(spec.glyphs.size() + 1); // glyph 0: .notdef, empty
    // Bold starts at weight 700 here, in the OS/2 selection flags and in the subfamily name; the
    // three must agree or the font describes itself inconsistently. Weight 700 with italic gives 1
    // | 2 = 3.
    const uint16_t mac_style = uint16_t((spec.weight >= 700 ? 1 : 0) | (spec.italic ? 2 : 0));

    Bytes head;
    head.u32(0x00010000);
    head.u32(0x00010000);
    head.u32(0);
    head.u32(0x5F0F3CF5);
    head.u16(0x000B);
    head.u16(units_per_em);
    head.zeros(16);
    head.u16(0);
    head.u16(uint16_t(descender));
    head.u16(2048);
    head.u16(uint16_t(ascender));
    head.u16(mac_style);
    head.u16(8);
    head.u16(2);
    head.u16(1); // long offsets in loca
    head.u16(0);
    tables["head"] = head.data;

    Bytes hhea;
    hhea.u32(0x00010000);
    hhea.u16(uint16_t(ascender));
    hhea.u16(uint16_t(descender));
    hhea.u16(0);
    uint16_t widest = 0;
    for (const Glyph& g : spec.glyphs)
        widest = std::max(widest, g.advance);
    hhea.u16(widest);
    hhea.zeros(6);
    hhea.u16(1);
    hhea.zeros(14);
    hhea.u16(glyph_count);
    tables["hhea"] = hhea.data;

    Bytes maxp;
    maxp.u32(0x00010000);
    maxp.u16(glyph_count);
    maxp.u16(4);
    maxp.u16(1);
    maxp.zeros(4);
    maxp.u16(2);
    maxp.zeros(16);
    tables["maxp"] = maxp.data;

    Bytes os2;
    os2.u16(4);
    os2.u16(uint16_t(spec.average_width));
    os2.u16(spec.weight);
    os2.u16(5);
    os2.zeros(2 * 11 + 2 + 10 + 16);
    os2.data.insert(os2.data.end(), {'D', 'R', 'V', 'L'});
    // Bit 0 is italic, bit 5 bold and bit 6 regular, the last set only when neither of the others
    // is: 400 upright gives 0x40, 700 italic 0x21.
    os2.u16(uint16_t((spec.italic ? 1 : 0) | (spec.weight >= 700 ? 0x20 : 0) |
                     (!spec.italic && spec.weight < 700 ? 0x40 : 0)));
    os2.u16(0x20);
    os2.u16(0x7E);
    os2.u16(uint16_t(ascender));
    os2.u16(uint16_t(descender));
    os2.u16(0);
    os2.u16(uint16_t(ascender));
    os2.u16(uint16_t(-descender));
    os2.u32(1);
    os2.u32(0);
    os2.u16(1024);
    os2.u16(1408);
    os2.u16(spec.default_character);
    os2.u16(spec.break_character);
    os2.u16(1);
    tables["OS/2"] = os2.data;

    // name: family and subfamily, Windows Unicode.
    const std::string subfamily =
        spec.weight >= 700 ? (spec.italic ? "Bold Italic" : "Bold") : (spec.italic ? "Italic" : "Regular");
    Bytes name;
    const std::string strings[2] = {spec.family, subfamily};
    name.u16(0);
    name.u16(2);
    name.u16(6 + 12 * 2);
    uint16_t offset = 0;
    for (int i = 0; i < 2; ++i) {
        name.u16(3);
        name.u16(1);
        name.u16(0x409);
        name.u16(uint16_t(i + 1));
        name.u16(uint16_t(strings[i].size() * 2));
        name.u16(offset);
        // Offsets count bytes of UTF-16, two per character: "Dravel Test" takes 22, so the
        // subfamily starts at 22.
        offset = uint16_t(offset + strings[i].size() * 2);
    }
    for (const std::string& s : strings)
        for (char c : s)
            name.u16(uint8_t(c));
    tables["name"] = name.data;

    // cmap: format 4, one segment per glyph plus the closing one.
    std::vector<std::pair<char16_t, uint16_t>> map;
    for (size_t i = 0; i < spec.glyphs.size(); ++i)
        map.push_back({spec.glyphs[i].character, uint16_t(i + 1)});
    // Format 4 needs its segments in ascending order of end code, while the spec may list glyphs
    // in any order.
    std::sort(map.begin(), map.end());
    const uint16_t segments = uint16_t(map.size() + 1);
    Bytes cmap;
    cmap.u16(0);
    cmap.u16(1);
    cmap.u16(3);
    cmap.u16(1);
    cmap.u32(12);
    cmap.u16(4);
    // 14 header bytes, 2 of padding and four 2-byte arrays: three glyphs make 4 segments and 48
    // bytes. The field has room for 8188 glyphs before it wraps.
    cmap.u16(uint16_t(16 + 8 * segments));
    cmap.u16(0);
    cmap.u16(uint16_t(2 * segments));
    // Finds the largest power of two not above the segment count, for the binary search fields: 5
    // segments give power 4 and selector 2, so 8, 2 and 10 - 8 = 2 are written.
    uint16_t power = 1, selector = 0;
    while (power * 2 <= segments) {
        power = uint16_t(power * 2);
        ++selector;
    }
    cmap.u16(uint16_t(2 * power));
    cmap.u16(selector);
    cmap.u16(uint16_t(2 * segments - 2 * power));
    for (const auto& [c, g] : map)
        cmap.u16(c);
    cmap.u16(0xFFFF);
    cmap.u16(0);
    for (const auto& [c, g] : map)
        cmap.u16(c);
    cmap.u16(0xFFFF);
    // The reader adds the delta to the character modulo 65536: 'A' (65) as glyph 1 stores 0xFFC0,
    // and 65 + 0xFFC0 wraps to 1.
    for (const auto& [c, g] : map)
        cmap.u16(uint16_t(g - c));
    // The closing segment's 0xFFFF plus 1 wraps to glyph 0.
    cmap.u16(1);
    for (uint16_t i = 0; i < segments; ++i)
        cmap.u16(0);
    tables["cmap"] = cmap.data;

    Bytes glyf, loca, hmtx;
    loca.u32(0);
    hmtx.u16(1024); // .notdef: 8 pixels at 16 per em
    hmtx.u16(0);
    loca.u32(0); // .notdef has no outline
    for (const Glyph& g : spec.glyphs) {
        if (g.x_max > g.x_min && g.y_max > g.y_min) {
            glyf.u16(1);
            glyf.u16(uint16_t(g.x_min));
            glyf.u16(uint16_t(g.y_min));
            glyf.u16(uint16_t(g.x_max));
            glyf.u16(uint16_t(g.y_max));
            glyf.u16(3);
            glyf.u16(0);
            for (int i = 0; i < 4; ++i)
                glyf.u8(0x01); // on curve, 16-bit x and y deltas
            // Clockwise: bottom left, top left, top right, bottom right.
            const int16_t xs[4] = {g.x_min, g.x_min, g.x_max, g.x_max};
            const int16_t ys[4] = {g.y_min, g.y_max, g.y_max, g.y_min};
            int16_t last = 0;
            for (int16_t x : xs) {
                glyf.u16(uint16_t(int16_t(x - last)));
                last = x;
            }
            last = 0;
            for (int16_t y : ys) {
                glyf.u16(uint16_t(int16_t(y - last)));
                last = y;
            }
            // An outline takes 34 bytes, padded to 36 so that the next one starts on a 4-byte
            // boundary.
            while (glyf.data.size() % 4)
                glyf.u8(0);
        }
        // The end of this glyph and the start of the next. An empty box adds no bytes, so its two
        // offsets are equal, which marks a glyph without an outline.
        loca.u32(uint32_t(glyf.data.size()));
        hmtx.u16(g.advance);
        hmtx.u16(uint16_t(g.x_min));
    }
    tables["glyf"] = glyf.data;
    tables["loca"] = loca.data;
    tables["hmtx"] = hmtx.data;

    Bytes post;
    post.u32(0x00030000);
    post.zeros(28);
    tables["post"] = post.data;

    if (!spec.kern_raw.empty()) {
        tables["kern"] = spec.kern_raw;
    } else if (spec.kern_table) {
        // Takes the first glyph with the character; one that the spec lacks becomes glyph 0, so
        // the pair is still written.
        auto glyph_of = [&](char16_t c) {
            for (size_t i = 0; i < spec.glyphs.size(); ++i)
                if (spec.glyphs[i].character == c) return uint16_t(i + 1);
            return uint16_t(0);
        };
        Bytes kern;
        kern.u16(spec.kern_version);
        kern.u16(spec.kern_subtables);
        kern.u16(0);
        // Two pairs give 14 + 12 = 26. From 10921 pairs on, the sum exceeds 16 bits and only its
        // low half is written: 65540 becomes 4.
        kern.u16(uint16_t(spec.kern_length >= 0 ? size_t(spec.kern_length) : 14 + 6 * spec.kerning.size()));
        kern.u16(0x0001);
        kern.u16(uint16_t(spec.kerning.size()));
        kern.zeros(6);
        for (const KernPair& pair : spec.kerning) {
            kern.u16(glyph_of(pair.left));
            kern.u16(glyph_of(pair.right));
            kern.u16(uint16_t(pair.value));
        }
        tables["kern"] = kern.data;
    }

    Bytes file;
    const uint16_t count = uint16_t(tables.size());
    file.u32(0x00010000);
    file.u16(count);
    uint16_t range = 1, shift = 0;
    while (range * 2 <= count) {
        range = uint16_t(range * 2);
        ++shift;
    }
    file.u16(uint16_t(range * 16));
    file.u16(shift);
    file.u16(uint16_t(count * 16 - range * 16));
    // The first table follows the 12-byte header and 16 bytes per entry: 172 for ten tables,
    // already a multiple of 4.
    uint32_t at = 12 + 16 * uint32_t(count);
    for (const auto& [tag, bytes] : tables) { // std::map keeps the tags sorted
        for (char c : tag)
            file.u8(uint8_t(c));
        file.u32(0);
        file.u32(at);
        file.u32(uint32_t(bytes.size()));
        // The entry holds the unpadded length, but the position advances by the padded one, 54
        // becoming 56, to match the padding loop below.
        at += uint32_t((bytes.size() + 3) & ~size_t(3));
    }
    for (const auto& [tag, bytes] : tables) {
        file.data.insert(file.data.end(), bytes.begin(), bytes.end());
        while (file.data.size() % 4)
            file.u8(0);
    }
    return file.data;
}

// Replaces whatever the path held. The temporary stream is destroyed at the end of its statement,
// so the file is closed before the function returns and can be opened at once.
inline void write_file(const std::string& path, const FontSpec& spec) {
    const std::vector<uint8_t> bytes = write(spec);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace dravel::font_writer
