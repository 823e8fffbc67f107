// The shared stash file and the stash button's picture archive.
#include "addons/shared_stash/shared_stash.h"

#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "graphics/pak/tests/pak_builder.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using Item = SharedStash::Item;

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
std::vector<uint8_t> file_bytes(const fs::path& path) {
    return bytes_of(read_file(path));
}

TEST(SharedStashFile, EncodesTheFileImage) {
    const std::vector<uint8_t> empty = SharedStash::encode({});
    EXPECT_EQ(text_of(empty), std::string("DNSTASH\0\1\0\0\0\x14\0\0\0\x0a\0\0\0\0\0\0\0", 24));
    const std::vector<uint8_t> one = SharedStash::encode({{199, 0x1234, {7, 8, 9}}});
    EXPECT_EQ(one.size(), 24u + 12 + 3);
    EXPECT_EQ(get32(one, 20), 1u);
    EXPECT_EQ(std::vector<uint8_t>(one.begin() + 24, one.end()),
              (std::vector<uint8_t>{199, 0, 0, 0, 0x34, 0x12, 0, 0, 3, 0, 0, 0, 7, 8, 9}));
}

TEST(SharedStashFile, DecodesOnlyWholeFiles) {
    const std::vector<uint8_t> two = SharedStash::encode({{3, 10, {1, 2}}, {4, 11, {5}}});
    auto with = [&](size_t at, uint32_t value) {
        std::vector<uint8_t> bytes = two;
        put32(bytes, at, value);
        return bytes;
    };
    std::vector<uint8_t> magic = two;
    magic[7] = 'X';
    std::vector<uint8_t> many = SharedStash::encode({});
    put32(many, 20, 201);
    std::vector<uint8_t> cut_in_head(two.begin(), two.begin() + 24 + 14 + 11);
    std::vector<uint8_t> trailing = two;
    trailing.push_back(0);
    struct Row {
        const char* label;
        std::vector<uint8_t> bytes;
        std::string error; // empty: accepted
        size_t items;
    } rows[] = {
        {"the empty list", SharedStash::encode({}), "", 0},
        {"two items", two, "", 2},
        {"23 bytes", std::vector<uint8_t>(two.begin(), two.begin() + 23), "not a shared stash file", 0},
        {"another magic", magic, "not a shared stash file", 0},
        {"version 2", with(8, 2), "version 2 of 20x10 cells is not known", 0},
        {"another grid", with(12, 4294967295u), "version 1 of 4294967295x10 cells is not known", 0},
        {"201 items", many, "more items than cells", 0},
        {"slot 200", with(24 + 14, 200), "bad item 1", 1},
        {"tag 0", with(24 + 14 + 4, 0), "bad item 1", 1},
        {"length 0", with(24 + 14 + 8, 0), "bad item 1", 1},
        {"a length one byte too long", with(24 + 14 + 8, 2), "bad item 1", 1},
        {"a length near 2^32", with(24 + 8, 0xFFFFFFFF), "bad item 0", 0},
        {"cut short in an item's head", cut_in_head, "cut short", 1},
        {"a trailing byte", trailing, "bytes after the last item", 2},
        {"more items than the file holds", with(20, 3), "cut short", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        std::vector<Item> items{{1, 1, {1}}};
        std::string error = "untouched";
        EXPECT_EQ(SharedStash::decode(row.bytes, items, &error), row.error.empty());
        EXPECT_EQ(error, row.error.empty() ? "untouched" : row.error);
        EXPECT_EQ(items.size(), row.items);
        EXPECT_EQ(SharedStash::decode(row.bytes, items, nullptr), row.error.empty()) << "without a message";
    }
}

TEST(SharedStashFile, RandomItemListsComeBackUnchanged) {
    std::mt19937 random(66);
    for (int round = 0; round < 200; ++round) {
        std::vector<Item> items(random() % 201);
        for (Item& item : items) {
            item.slot = random() % SharedStash::cells;
            item.tag = random() | 1;
            item.bytes.resize(1 + random() % (round % 10 == 0 ? 65535 : 300));
            for (uint8_t& byte : item.bytes)
                byte = uint8_t(random());
        }
        const std::vector<uint8_t> bytes = SharedStash::encode(items);
        std::vector<Item> back;
        std::string error;
        ASSERT_TRUE(SharedStash::decode(bytes, back, &error)) << error;
        ASSERT_EQ(back, items) << "round " << round;
    }
}

class StashWrite : public ::testing::Test {
  protected:
    fixtures::TemporaryFolder folder{"dravel-stash"};
    fs::path path = folder / "SAVE" / "shared_stash.bin";
    fs::path backup = folder / "SAVE" / "shared_stash.bin.bak";
    std::vector<uint8_t> first = SharedStash::encode({{0, 1, {1}}});
    std::vector<uint8_t> second = SharedStash::encode({{1, 2, std::vector<uint8_t>(100000, 2)}});
    std::vector<uint8_t> third = SharedStash::encode({{2, 3, {3, 3, 3}}});
    std::string error;

    void SetUp() override { fs::create_directories(path.parent_path()); }
};

TEST_F(StashWrite, TheBackupIsTheImageBeforeTheLastSuccessfulWrite) {
    ASSERT_TRUE(SharedStash::write_file(path.string(), first, &error)) << error;
    EXPECT_EQ(file_bytes(path), first);
    EXPECT_FALSE(fs::exists(backup)) << "the first file makes no backup";
    ASSERT_TRUE(SharedStash::write_file(path.string(), second, &error)) << error;
    EXPECT_EQ(file_bytes(path), second);
    EXPECT_EQ(file_bytes(backup), first);
    ASSERT_TRUE(SharedStash::write_file(path.string(), third, &error)) << error;
    EXPECT_EQ(file_bytes(backup), second);
    EXPECT_EQ(fixtures::temporaries_in(folder.path()), std::vector<std::string>{});
}

// A process stopped after each step of a write: the file is the old image or the new one, whole, and
// the backup is the image before the last write that went through.
TEST_F(StashWrite, AtEveryInstantTheFileIsTheOldImageOrTheNew) {
    for (ReplaceStep stop : {ReplaceStep::created, ReplaceStep::written, ReplaceStep::synced,
                             ReplaceStep::closed, ReplaceStep::renamed, ReplaceStep::folder_synced}) {
        SCOPED_TRACE(int(stop));
        ASSERT_TRUE(SharedStash::write_file(path.string(), first, &error));
        ASSERT_TRUE(SharedStash::write_file(path.string(), second, &error));
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                replace_step_observer = [stop](ReplaceStep step, const std::string&, const std::string&) {
                    if (step == stop) ::_exit(0);
                };
                SharedStash::write_file(path.string(), third, nullptr);
                return 1;
            },
            2);
        ASSERT_TRUE(end.exited && end.status == 0);
        const bool renamed = stop == ReplaceStep::renamed || stop == ReplaceStep::folder_synced;
        EXPECT_EQ(file_bytes(path), renamed ? third : second);
        // Stopped right after the rename, the old image still waits under its second name.
        EXPECT_EQ(file_bytes(backup), stop == ReplaceStep::folder_synced ? second : first);
        // The next start removes what the stopped write left.
        remove_stale_temporaries(folder.path().string());
        EXPECT_EQ(fixtures::temporaries_in(folder.path()), std::vector<std::string>{});
        fs::remove(path);
        fs::remove(backup);
    }
}

TEST_F(StashWrite, AFailedWriteSaysWhyAndChangesNeitherFile) {
    ASSERT_TRUE(SharedStash::write_file(path.string(), first, &error));
    ASSERT_TRUE(SharedStash::write_file(path.string(), second, &error));
    // A full disk, as the file-size limit shows it.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{50000, 50000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::string message;
            const bool written = SharedStash::write_file(
                path.string(), SharedStash::encode({{5, 5, std::vector<uint8_t>(60000, 5)}}), &message);
            return !written && message == "cannot write " + path.string() + ": File too large" ? 0 : 1;
        },
        2);
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(file_bytes(path), second);
    EXPECT_EQ(file_bytes(backup), first);

    // A folder in the file's place cannot be replaced.
    const fs::path taken = folder / "SAVE" / "taken";
    fs::create_directories(taken / "inside");
    EXPECT_FALSE(SharedStash::write_file(taken.string(), third, &error));
    EXPECT_EQ(error, "cannot rename over " + taken.string() + ": Is a directory");
    EXPECT_FALSE(SharedStash::write_file((folder / "missing" / "x").string(), third, &error));
    EXPECT_EQ(error, "cannot write " + (folder / "missing" / "x").string() + ": No such file or directory");
    EXPECT_EQ(fixtures::temporaries_in(folder.path()), std::vector<std::string>{});
}

// Pictures for the button: RGBA8, rows from the top.
std::vector<uint8_t> filled(uint32_t size, std::array<uint8_t, 4> colour) {
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < size * size; ++i)
        pixels.insert(pixels.end(), colour.begin(), colour.end());
    return pixels;
}
void set(std::vector<uint8_t>& pixels, uint32_t size, uint32_t x, uint32_t y, std::array<uint8_t, 4> colour) {
    std::copy(colour.begin(), colour.end(), pixels.begin() + (size_t(y) * size + x) * 4);
}
std::array<uint8_t, 4> pixel(const std::vector<uint8_t>& picture, uint32_t x, uint32_t y) {
    const uint8_t* p = picture.data() + (size_t(y) * 256 + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

constexpr std::array<uint8_t, 4> grey{100, 100, 100, 255};
constexpr std::array<uint8_t, 4> ink{200, 150, 50, 255}; // inside the glyph colours
constexpr std::array<uint8_t, 4> top_colour{136, 221, 238, 255}, bottom_colour{0, 120, 160, 255};

TEST(StashButton, TheFrameIsCleanedOfItsBluishGlyph) {
    // A grey frame carrying one bluish pixel, and a weak bluish one that marks nothing.
    std::vector<uint8_t> frame = filled(34, grey);
    set(frame, 34, 10, 10, {0, 0, 200, 255});
    set(frame, 34, 20, 20, {0, 0, 200, 128});
    // A corner pixel of another grey, which the cleaning never reaches.
    set(frame, 34, 0, 0, {90, 90, 90, 255});
    const std::vector<uint8_t> glyph = filled(15, {0, 0, 0, 0});
    const std::vector<uint8_t> picture = SharedStash::button_texture(frame, frame, glyph, glyph);
    for (uint32_t left : {0u, 36u})
        for (uint32_t top : {0u, 36u}) {
            EXPECT_EQ(pixel(picture, left + 10, top + 10), grey) << "filled in the second pass";
            EXPECT_EQ(pixel(picture, left + 9, top + 11), grey) << "filled in the first";
            EXPECT_EQ(pixel(picture, left + 20, top + 20), (std::array<uint8_t, 4>{0, 0, 200, 128}));
            EXPECT_EQ(pixel(picture, left, top), (std::array<uint8_t, 4>{90, 90, 90, 255}));
        }
    // The gap and everything past the four buttons stay transparent.
    EXPECT_EQ(pixel(picture, 34, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(picture, 70, 70), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(picture, 255, 255), (std::array<uint8_t, 4>{0, 0, 0, 0}));

    // Marked pixels whose neighbours are all marked or weak keep their colours.
    std::vector<uint8_t> blue = filled(34, {0, 0, 200, 255});
    const std::vector<uint8_t> kept = SharedStash::button_texture(blue, blue, glyph, glyph);
    EXPECT_EQ(pixel(kept, 5, 5), (std::array<uint8_t, 4>{0, 0, 200, 255}));
}

TEST(StashButton, AGlyphIsCentredShadowedAndFilled) {
    const std::vector<uint8_t> frame = filled(34, grey);
    // First glyph: two pixels side by side in row 5; the ring and colours outside the range do not count.
    std::vector<uint8_t> first = filled(15, {0, 0, 0, 255});
    set(first, 15, 7, 5, ink);
    set(first, 15, 8, 5, ink);
    set(first, 15, 0, 0, ink);                  // the outer ring
    set(first, 15, 3, 3, {150, 150, 50, 255});  // red too low
    set(first, 15, 3, 4, {200, 150, 120, 255}); // blue too high
    set(first, 15, 3, 5, {200, 150, 50, 128});  // alpha too low
    // Second glyph: a column of rows 2 to 6.
    std::vector<uint8_t> second = filled(15, {0, 0, 0, 0});
    for (uint32_t row = 2; row <= 6; ++row)
        set(second, 15, 7, row, ink);
    const std::vector<uint8_t> picture = SharedStash::button_texture(frame, frame, first, second);

    // hx = (33 - 1) / 2 = 16, hy = 33 / 2 = 16: the pixels land at (16, 16) and (17, 16).
    EXPECT_EQ(pixel(picture, 16, 16), top_colour) << "one row: the top colour";
    EXPECT_EQ(pixel(picture, 17, 16), top_colour);
    const std::array<uint8_t, 4> once{25, 25, 25, 255}, twice{6, 6, 6, 255};
    struct Shadow {
        uint32_t x, y;
        std::array<uint8_t, 4> colour;
    } shadows[] = {{15, 16, once},  {18, 16, once}, {16, 15, once}, {17, 15, once}, {16, 17, once},
                   {17, 17, twice}, {18, 17, once}, {15, 15, grey}, {15, 17, grey}, {19, 16, grey}};
    for (const Shadow& s : shadows)
        EXPECT_EQ(pixel(picture, s.x, s.y), s.colour) << s.x << "," << s.y;

    // The column: hx = 33 / 2 = 16, hy = (33 - 4) / 2 = 14; rows 14 to 18 of the button.
    EXPECT_EQ(pixel(picture, 36 + 16, 14), top_colour);
    EXPECT_EQ(pixel(picture, 36 + 16, 16), (std::array<uint8_t, 4>{68, 170, 199, 255})) << "t = 128";
    EXPECT_EQ(pixel(picture, 36 + 16, 18), bottom_colour);
    // Dimmed to 55 % below.
    EXPECT_EQ(pixel(picture, 36 + 16, 36 + 14), (std::array<uint8_t, 4>{74, 121, 130, 255}));
    EXPECT_EQ(pixel(picture, 36 + 16, 36 + 18), (std::array<uint8_t, 4>{0, 66, 88, 255}));
    EXPECT_EQ(pixel(picture, 16, 36 + 16), (std::array<uint8_t, 4>{74, 121, 130, 255}));
}

// The pieces' archive: GUI_MAIN_02.TGA raw, GUI_MAIN_ICONS.TGA compressed, with the frames and glyphs
// where the button takes them from.
std::vector<uint8_t> pieces_archive(uint16_t icons_width = 118) {
    std::vector<uint8_t> main02 = filled(0, {});
    main02.assign(size_t(222) * 192 * 4, 0);
    for (uint32_t y = 124; y < 192; ++y)
        for (uint32_t x = 188; x < 222; ++x) {
            const std::array<uint8_t, 4> colour{uint8_t(60 + (y < 158 ? 0 : 40)), 80, 90, 255};
            std::copy(colour.begin(), colour.end(), main02.begin() + (size_t(y) * 222 + x) * 4);
        }
    std::vector<uint8_t> packed;
    std::string error;
    EXPECT_TRUE(texture_pak_add({}, "GUI_MAIN_02.TGA", 222, 192, main02, packed, error)) << error;
    // The icons as A4R4G4B4 texels: ink (0xFC93 is alpha 15, red 12, green 9, blue 3) at two glyph places.
    std::vector<uint8_t> texels(size_t(icons_width) * 16 * 2, 0);
    for (uint32_t x : {5u, 6u, 107u, 108u})
        if (x < icons_width) {
            texels[(size_t(7) * icons_width + x) * 2] = 0x93;
            texels[(size_t(7) * icons_width + x) * 2 + 1] = 0xFC;
        }
    pak_builder::Entry icons{"GUI_MAIN_ICONS.TGA", icons_width, 16, texture_pak_zlib_a4r4g4b4,
                             pak_builder::zlib(texels)};
    std::vector<uint8_t> both = pak_builder::archive({icons});
    // Both in one archive: the icons' entry copied beside the raw one.
    std::vector<uint8_t> out;
    const std::vector<uint8_t> picture(size_t(222) * 192 * 4, 0);
    EXPECT_TRUE(texture_pak_add(both, "GUI_MAIN_02.TGA", 222, 192, main02, out, error)) << error;
    return out;
}

// The button picture composed from the pieces of pieces_archive(): its frames' colours and its glyphs'
// ink, as the icons' A4R4G4B4 texels unpack.
std::vector<uint8_t> pieces_picture() {
    std::vector<uint8_t> upper = filled(34, {60, 80, 90, 255}), lower = filled(34, {100, 80, 90, 255});
    std::vector<uint8_t> first = filled(15, {0, 0, 0, 0}), second = first;
    for (uint32_t x : {4u, 5u}) {
        set(first, 15, x, 6, {204, 153, 51, 255});
        set(second, 15, x, 6, {204, 153, 51, 255});
    }
    return SharedStash::button_texture(upper, lower, first, second);
}

class StashArchive : public ::testing::Test {
  protected:
    fixtures::TemporaryFolder folder{"dravel-stash-pak"};
    fs::path texture = folder / "texture.pak";
    fs::path texture03 = folder / "texture03.pak";
    fs::path output = folder / "profile" / "shared-stash-texture03.pak";
    std::string error;

    void SetUp() override {
        write_bytes(texture, pieces_archive());
        fs::create_directories(output.parent_path());
    }
    bool build(const fs::path& source) {
        return SharedStash::build_texture_pak(texture.string(), source.string(), output.string(), &error);
    }
    // Builds again and tells whether the output was left as it was: the same file, changed at the
    // same time.
    bool rebuild_leaves_output(const fs::path& source) {
        struct stat before {
        }, after{};
        if (::stat(output.c_str(), &before) != 0 || !build(source) || ::stat(output.c_str(), &after) != 0)
            return false;
        return after.st_ino == before.st_ino && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
               after.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
    }
};

TEST_F(StashArchive, WithoutTexture03TheArchiveHoldsThePictureAlone) {
    ASSERT_TRUE(build(folder / "missing.pak")) << error;
    const std::vector<uint8_t> archive = file_bytes(output);
    ASSERT_EQ(archive.size(), 262504u);
    EXPECT_EQ(get32(archive, 0), texture_pak_magic);
    EXPECT_EQ(get32(archive, 4), 2u);
    EXPECT_EQ(get32(archive, 8), 80u + 262144);
    EXPECT_EQ(std::vector<uint8_t>(archive.begin() + 12, archive.begin() + 268), std::vector<uint8_t>(256, 0))
        << "the rest of the header and index entry 0";
    EXPECT_EQ(get32(archive, 268), 4u);
    EXPECT_EQ(get32(archive, 272), 280u);
    EXPECT_EQ(get32(archive, 276), 262144u);
    std::vector<uint8_t> name(32, 0);
    std::memcpy(name.data(), "DN_SHARED_STASH.TGA", 19);
    EXPECT_EQ(std::vector<uint8_t>(archive.begin() + 280, archive.begin() + 312), name);
    EXPECT_EQ(get32(archive, 312), 256u | 256u << 16);
    EXPECT_EQ(get32(archive, 316), 0x04000006u);
    EXPECT_EQ(std::vector<uint8_t>(archive.begin() + 320, archive.begin() + 360),
              std::vector<uint8_t>(40, 0));

    // The payload is the picture composed from the pieces, as blue, green, red, alpha.
    const std::vector<uint8_t> picture = pieces_picture();
    for (size_t i = 0; i < picture.size(); i += 4) {
        const size_t at = 360 + i;
        ASSERT_EQ((std::array<uint8_t, 4>{archive[at + 2], archive[at + 1], archive[at], archive[at + 3]}),
                  (std::array<uint8_t, 4>{picture[i], picture[i + 1], picture[i + 2], picture[i + 3]}))
            << "pixel " << i / 4;
    }
    EXPECT_EQ(pixel(picture, 16, 16), top_colour) << "the glyph is there";
}

TEST_F(StashArchive, ABuildOverItsOwnOutputGivesTheSameBytesAndWritesNothing) {
    // The game's archive with an entry to keep, an empty slot, and the picture in another letter case.
    std::vector<uint8_t> game =
        pak_builder::archive({pak_builder::raw_entry("KEEP.TGA", 2, 2), pak_builder::empty_slot(),
                              pak_builder::raw_entry("dn_shared_stash.tga", 1, 1)});
    write_bytes(texture03, game);
    ASSERT_TRUE(build(texture03)) << error;
    const std::vector<uint8_t> built = file_bytes(output);
    EXPECT_EQ(get32(built, 4), 3u) << "the zero entry, KEEP.TGA, the picture";
    EXPECT_FALSE(fs::exists(output.string() + ".bak"));

    // A second start: nothing is written.
    EXPECT_TRUE(rebuild_leaves_output(texture03)) << error;

    // Built from an archive that already holds the picture (under any case): the same bytes.
    const fs::path copy = folder / "holding.pak";
    std::vector<uint8_t> holding = built;
    std::memcpy(holding.data() + get32(built, 12 * 2 + 256 + 4), "Dn_Shared_Stash.tga", 19);
    write_bytes(copy, holding);
    const fs::path other = folder / "profile" / "other.pak";
    ASSERT_TRUE(SharedStash::build_texture_pak(texture.string(), copy.string(), other.string(), &error))
        << error;
    EXPECT_EQ(file_bytes(other), built);

    // A changed source rewrites the archive, the previous one kept as the backup.
    write_bytes(texture03, pak_builder::archive({pak_builder::raw_entry("NEW.TGA", 1, 1)}));
    ASSERT_TRUE(build(texture03)) << error;
    EXPECT_EQ(file_bytes(output.string() + ".bak"), built);
}

// The copy is made from the game's archive in pieces read from its file (which may be gigabytes), and
// compared with the current copy the same way: its bytes are those of the copy made in memory from
// the whole archive. Entries span several pieces, stand in the file in another order than in the
// index, and hold runs of zeros.
TEST_F(StashArchive, TheCopyMadeInPiecesHoldsTheBytesOfTheCopyMadeInMemory) {
    pak_builder::Entry zeros{"ZEROS.TGA", 1024, 768, texture_pak_raw_a8r8g8b8,
                             std::vector<uint8_t>(size_t(1024) * 768 * 4 + 5, 0)};
    zeros.data[(1u << 20) + 7] = 9; // one byte between the zeros, in the second piece
    std::vector<uint8_t> game = pak_builder::archive(
        {pak_builder::raw_entry("WIDE.TGA", 700, 500, 3), pak_builder::empty_slot(), zeros,
         pak_builder::raw_entry("Dn_Shared_Stash.TGA", 2, 2), pak_builder::raw_entry("B.TGA", 3, 3)});
    // The index names the last entry first and the first last.
    for (size_t field = 0; field < 12; ++field)
        std::swap(game[256 + field], game[256 + 4 * 12 + field]);
    write_bytes(texture03, game);
    std::vector<uint8_t> expected;
    ASSERT_TRUE(
        SharedStash::pak_with(game, SharedStash::picture_name, 256, 256, pieces_picture(), expected, &error))
        << error;

    ASSERT_TRUE(build(texture03)) << error;
    EXPECT_EQ(file_bytes(output), expected);
    EXPECT_EQ(get32(expected, 4), 5u) << "the zero entry, B.TGA, ZEROS.TGA, WIDE.TGA, the picture";

    // A current copy is found current and not written again.
    EXPECT_TRUE(rebuild_leaves_output(texture03)) << error;

    // A copy that differs in one byte far into it is made again; the one it replaces is the backup.
    std::vector<uint8_t> damaged = expected;
    damaged[expected.size() - 262144 - 80 - 3] ^= 1;
    write_bytes(output, damaged);
    ASSERT_TRUE(build(texture03)) << error;
    EXPECT_EQ(file_bytes(output), expected);
    EXPECT_EQ(file_bytes(output.string() + ".bak"), damaged);
}

TEST_F(StashArchive, MissingPiecesAndDamagedArchivesAreRefused) {
    write_bytes(texture, pieces_archive(117));
    EXPECT_FALSE(build(folder / "missing.pak"));
    EXPECT_EQ(error, "GUI_MAIN_ICONS.TGA not found in " + texture.string());

    write_bytes(texture, pak_builder::archive({pak_builder::raw_entry("gui_main_02.tga", 1, 1)}));
    EXPECT_FALSE(build(folder / "missing.pak"));
    EXPECT_EQ(error, "GUI_MAIN_02.TGA not found in " + texture.string()) << "names are exact";

    write_bytes(texture, {1, 2, 3});
    EXPECT_FALSE(build(folder / "missing.pak"));
    EXPECT_EQ(error, texture.string() + ": not a texture pak");

    write_bytes(texture, pieces_archive());
    std::vector<uint8_t> damaged = pak_builder::archive({pak_builder::raw_entry("X.TGA", 1, 1)});
    put32(damaged, 256 + 8, 1000);
    write_bytes(texture03, damaged);
    EXPECT_FALSE(build(texture03));
    EXPECT_EQ(error, texture03.string() + ": entry 0 runs past the end");
    EXPECT_FALSE(fs::exists(output)) << "nothing written";
}

} // namespace
} // namespace dravel
