/*
 * Builds archives in memory, damages chosen fields and checks what the reader, the inflater and
 * the writer make of them. Most reader cases go through read_bytes, which writes the bytes to a
 * temporary file, reads it and collects the delivered pictures with the counters and the error.
 * Writer cases call texture_pak_add and judge the output by its raw fields, by reading it back, or
 * by the message when it is refused. Cases about special files, stderr or memory use call the
 * reader directly.
 */
#include "graphics/pak/texture_pak.h"

#include "fixtures/test_support.h"
#include "graphics/pak/tests/pak_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;
using namespace pak_builder;

struct Seen {
    uint32_t index;
    std::string name;
    PixelImage image;
    uint32_t format;
};

// The outcome of one read. Without a filter, entries equals rejected plus the pictures seen;
// skipped slots are outside that sum.
struct Read {
    bool ok = false;
    std::string error;
    TexturePakStats stats;
    std::vector<Seen> seen;
};

Read read_bytes(const std::vector<uint8_t>& bytes, const TexturePakFilter& filter = {}) {
    TemporaryFolder folder;
    const std::string path = (folder.path() / "texture.pak").string();
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is read.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    Read result;
    result.ok = texture_pak_read(
        path,
        [&](uint32_t index, const char* name, const PixelImage& image, uint32_t format) {
            // The name points into a parser buffer that lasts for one entry, so it has to be
            // copied here.
            result.seen.push_back({index, name, image, format});
        },
        result.stats, &result.error, false, filter);
    // The folder differs from run to run; with its path replaced, the expected messages can be
    // constants.
    if (result.error.rfind(path, 0) == 0) result.error = "PATH" + result.error.substr(path.size());
    return result;
}

TEST(TexturePak, DecodesBothKindsOfEntry) {
    const Entry raw = raw_entry("stash_button", 3, 2);
    const Entry packed = zlib_entry("ground01", 4, 5);
    const Read read = read_bytes(archive({raw, packed}));
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.seen.size(), 2u);
    EXPECT_EQ(read.stats.entries, 2u);
    EXPECT_EQ(read.stats.rejected, 0u);
    EXPECT_EQ(read.stats.skipped, 0u);

    const Seen& first = read.seen[0];
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.name, "stash_button");
    EXPECT_EQ(first.format, 6u);
    EXPECT_EQ(first.image.format, PixelFormat::A8R8G8B8);
    // 3 pixels of 4 bytes. The 4 x 5 picture below takes 2 bytes per pixel, hence its pitch of 8
    // and its 40 bytes.
    EXPECT_EQ(first.image.pitch, 12u);
    EXPECT_EQ(first.image.bytes, raw.data);

    const Seen& second = read.seen[1];
    EXPECT_EQ(second.index, 1u);
    EXPECT_EQ(second.format, 4u);
    EXPECT_EQ(second.image.format, PixelFormat::A4R4G4B4);
    EXPECT_EQ(second.image.width, 4u);
    EXPECT_EQ(second.image.height, 5u);
    EXPECT_EQ(second.image.pitch, 8u);
    ASSERT_EQ(second.image.bytes.size(), 40u);
    // zlib_entry fills byte i with 7 * i, so byte 3 must come back as 21.
    EXPECT_EQ(second.image.bytes[3], uint8_t(21));
}

TEST(TexturePak, DamagedArchives) {
    std::vector<uint8_t> good = archive({raw_entry("a", 1, 1), raw_entry("b", 2, 1)});
    std::vector<uint8_t> bad_magic = good;
    bad_magic[3] = 4;
    std::vector<uint8_t> one_count_more = archive({});
    put32(one_count_more, 4, 1);
    // A count of 1 needs 256 + 12 = 268 bytes, and this file ends at 267.
    one_count_more.resize(256 + 11);
    std::vector<uint8_t> last_byte = archive({raw_entry("last", 2, 2)});
    std::vector<uint8_t> past_end = last_byte;
    // The file is 256 + 12 + 80 + 16 = 364 bytes long, and the entry now claims to end at 365.
    put32(past_end, 256 + 8, get32(past_end, 256 + 8) + 1);
    std::vector<uint8_t> wrapping = archive({raw_entry("wrap", 1, 1)});
    put32(wrapping, 256 + 4, 0xFFFFFF00); // offset + size + 80 wraps in 32 bits
    // 0xFFFFFF00 + 0xB0 + 0x50 is exactly 2^32, so a 32-bit sum would be 0 and pass the bounds
    // check.
    put32(wrapping, 256 + 8, 0xB0);
    std::vector<uint8_t> huge_count = archive({});
    // In 32 bits 256 + 12 * 0xFFFFFFFF wraps to 244, which would fit this 256-byte file; only a
    // 64-bit sum shows the index as truncated.
    put32(huge_count, 4, 0xFFFFFFFF);
    Entry too_long = raw_entry("long", 2, 2);
    // 17 bytes where 2 x 2 x 4 = 16 are wanted: raw data must match the picture's size exactly.
    too_long.data.push_back(0);
    Entry zero_width = raw_entry("zero", 0, 2);
    // raw_entry makes no data for a width of 0, and a slot of size 0 is passed over as empty.
    // These 8 bytes take the entry as far as the width check.
    zero_width.data.assign(8, 0);
    Entry format_five = raw_entry("five", 1, 1);
    format_five.format = 5;

    // One archive and the counters it must give. A bad header or index fails the whole read, while
    // a bad entry only moves a counter and leaves ok true. The row for the largest picture wants
    // 65535 x 16383 x 2 = 2147319810 bytes, just under INT_MAX, so it gets past the integer limit
    // and is refused for its short stream.
    struct Row {
        const char* label;
        std::vector<uint8_t> bytes;
        bool ok;
        std::string error;
        uint32_t entries, rejected, skipped, seen;
    } rows[] = {
        {"empty file", {}, false, "PATH: not a texture pak", 0, 0, 0, 0},
        {"255 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 255), false,
         "PATH: not a texture pak", 0, 0, 0, 0},
        {"another magic", bad_magic, false, "PATH: not a texture pak", 0, 0, 0, 0},
        {"index a byte short", one_count_more, false, "PATH: truncated index", 0, 0, 0, 0},
        {"a count near 2^32", huge_count, false, "PATH: truncated index", 0, 0, 0, 0},
        {"count 0", archive({}), true, "", 0, 0, 0, 0},
        {"an empty slot is passed over", archive({empty_slot(), raw_entry("x", 1, 1)}), true, "", 1, 0, 0, 1},
        {"last data byte is the file's last", last_byte, true, "", 1, 0, 0, 1},
        {"one byte past the end", past_end, true, "", 0, 0, 1, 0},
        {"a wrapping offset", wrapping, true, "", 0, 0, 1, 0},
        {"raw size one more", archive({too_long}), true, "", 1, 1, 0, 0},
        {"format 5", archive({format_five}), true, "", 1, 1, 0, 0},
        {"width 0", archive({zero_width}), true, "", 1, 1, 0, 0},
        {"inflates one byte more", archive({zlib_entry("big", 3, 3, 1)}), true, "", 1, 1, 0, 0},
        {"inflates one byte fewer", archive({zlib_entry("small", 3, 3, -1)}), true, "", 1, 1, 0, 0},
        {"not a zlib stream", archive({Entry{"junk", 2, 2, texture_pak_zlib_a4r4g4b4, {1, 2, 3, 4}}}), true,
         "", 1, 1, 0, 0},
        {"slots naming one entry", shared_entry_archive(3, 16, 16), true, "", 3, 0, 0, 3},
        {"more than its stream can reach", shared_entry_archive(3, 8192, 8192), true, "", 3, 3, 0, 0},
        {"the largest picture", shared_entry_archive(3, 65535, 16383), true, "", 3, 3, 0, 0},
    };
    for (const Row& row : rows) {
        const Read read = read_bytes(row.bytes);
        EXPECT_EQ(read.ok, row.ok) << row.label;
        EXPECT_EQ(read.error, row.error) << row.label;
        EXPECT_EQ(read.stats.entries, row.entries) << row.label;
        EXPECT_EQ(read.stats.rejected, row.rejected) << row.label;
        EXPECT_EQ(read.stats.skipped, row.skipped) << row.label;
        EXPECT_EQ(read.seen.size(), row.seen) << row.label;
    }
}

// The refusal of a picture its stream cannot fill keeps every stream that does fill its picture, up to
// the densest: 2 header bytes, 4 checksum bytes, and runs of 258 zero bytes at 13 bits each.
TEST(TexturePak, OnlyPicturesNoStreamCouldFillAreRefusedUnread) {
    // These streams yield at most 258 bytes per 13 bits, about 158 to 1, well within the limit.
    // One run gives 260 bytes from a stream of 11.
    for (size_t runs : {size_t(1), size_t(100), size_t(40000)}) {
        const std::vector<uint8_t> stream = zero_bomb(runs);
        const uint64_t filled = runs * 258 + 2;
        std::vector<uint8_t> out;
        EXPECT_TRUE(texture_inflate(stream.data(), stream.size(), filled, out)) << runs;
        EXPECT_EQ(out.size(), filled);
        // One byte more than the limit allows for a stream of this length.
        EXPECT_FALSE(texture_inflate(stream.data(), stream.size(),
                                     stream.size() * texture_inflate_ratio_limit + 1, out))
            << runs;
    }
}

TEST(TexturePak, AStreamInflatingFarPastItsPictureIsRejectedWithoutInflatingIt) {
    // 3 x 258 + 2 = 776 = 1 x 388 x 2. This shows that zero_bomb makes streams the decoder
    // accepts; otherwise the rejection below could come from a malformed stream.
    const Read sane = read_bytes(archive({{"sane", 1, 388, texture_pak_zlib_a4r4g4b4, zero_bomb(3)}}));
    ASSERT_EQ(sane.seen.size(), 1u) << "the stream does not inflate to its 776 bytes";
    EXPECT_EQ(sane.seen[0].image.bytes, std::vector<uint8_t>(776, 0));

    // A 1 x 1 picture wants 2 bytes; its stream of 1.6 MB would inflate to 256 MiB.
    const Entry bomb{"bomb", 1, 1, texture_pak_zlib_a4r4g4b4, zero_bomb((size_t(256) << 20) / 258)};
    // Built before the child starts, so that the archive's own memory is already in the child's
    // first reading.
    const std::vector<uint8_t> bytes = archive({bomb, zlib_entry("after", 2, 2)});
    // In a child of its own, whose peak starts at what it holds when forked.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&bytes] {
            const long before = fixtures::peak_kilobytes();
            TexturePakStats stats;
            uint32_t seen = 0;
            texture_pak_parse(bytes.data(), bytes.size(), "bomb",
                              [&](uint32_t, const char*, const PixelImage&, uint32_t) { ++seen; }, stats,
                              nullptr, false, {});
            const long grown = (fixtures::peak_kilobytes() - before) / 1024;
            // The bomb is rejected and the entry behind it still arrives, so one bad entry does
            // not end the walk.
            const bool counted = stats.entries == 2 && stats.rejected == 1 && seen == 1;
            // Growth is capped at 100 to keep it apart from 200, the mark for wrong counts. An
            // exit status also holds just 8 bits: an uncapped 256 would come back as 0 and pass.
            return counted ? int(std::min<long>(grown, 100)) : 200;
        },
        200);
    ASSERT_TRUE(end.exited);
    ASSERT_NE(end.status, 200) << "the bomb is not rejected, or the entry after it is lost";
    EXPECT_LT(end.status, 32) << "MiB taken while reading the entry";
}

TEST(TexturePak, MissingAndSpecialFilesAreNotArchives) {
    TemporaryFolder folder;
    const std::string fifo = (folder.path() / "fifo.pak").string();
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {(folder.path() / "missing.pak").string(), fifo, folder.path().string()}) {
        TexturePakStats stats;
        std::string error;
        // The empty callback is enough, as no entry is ever reached.
        EXPECT_FALSE(texture_pak_read(path, {}, stats, &error, false, {}));
        EXPECT_EQ(error, path + ": not a texture pak");
        EXPECT_EQ(PakBytes(path).size, 0u);
    }
}

TEST(TexturePak, FilterAndNames) {
    // Fills the name field to its last byte, leaving no zero byte in the archive to end the name.
    const std::string full(32, 'N');
    const std::vector<uint8_t> bytes = archive(
        {raw_entry(full, 1, 1), raw_entry("keep", 1, 1), zlib_entry("drop", 2, 2), raw_entry("past", 1, 1)});
    std::vector<uint8_t> damaged = bytes;
    // Slot 3 now runs past the end. Bounds are checked before the filter is asked, so the slot
    // counts as skipped even when the filter refuses every name.
    put32(damaged, 256 + 12 * 3 + 8, 0xFFFF);
    const Read none = read_bytes(damaged, [](const char*) { return false; });
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.seen.size(), 0u);
    // An entry the filter refuses is counted nowhere, neither as an entry nor as rejected.
    EXPECT_EQ(none.stats.entries, 0u);
    EXPECT_EQ(none.stats.rejected, 0u);
    EXPECT_EQ(none.stats.skipped, 1u);

    const Read some = read_bytes(bytes, [](const char* name) { return std::strcmp(name, "drop") != 0; });
    ASSERT_EQ(some.seen.size(), 3u);
    EXPECT_EQ(some.seen[0].name, full) << "a name of 32 characters arrives terminated";
    EXPECT_EQ(some.seen[1].name, "keep");
    // The index is the slot's number in the archive, not a count of delivered pictures: the third
    // one seen sits in slot 3.
    EXPECT_EQ(some.seen[2].index, 3u);
}

TEST(TexturePak, VerboseLinesNameTheEntry) {
    TemporaryFolder folder;
    const std::string path = (folder.path() / "t.pak").string();
    Entry bad = raw_entry("bad", 2, 1);
    bad.format = 5;
    std::vector<uint8_t> bytes = archive({bad, raw_entry("gone", 1, 1)});
    // The second slot's size now reaches past the end. Its header is not read then, which is why
    // its message has a number but no name.
    put32(bytes, 256 + 12 + 8, 0x1000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    TexturePakStats stats;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(texture_pak_read(path, {}, stats, nullptr, true, {}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              path + " #0 bad: unsupported or corrupt (format 5, 2x1, 8 bytes)\n" + path +
                  " #1: entry runs past the end of the file; skipped\n");
}

// RGBA bytes that step by 3 and wrap at 256, so that swapped channels or shifted pixels show up in
// a comparison.
std::vector<uint8_t> picture(uint32_t width, uint32_t height, uint8_t seed) {
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(seed + 3 * i);
    return rgba;
}

TEST(TexturePakWriter, AddsAPictureThatReadsBack) {
    std::vector<uint8_t> first;
    std::string error;
    ASSERT_TRUE(texture_pak_add({}, "stash", 3, 2, picture(3, 2, 9), first, error)) << error;
    // No old archive: an empty first slot and the new entry at offset 280.
    EXPECT_EQ(get32(first, 4), 2u);
    EXPECT_EQ(get32(first, 256), 0u);
    EXPECT_EQ(get32(first, 256 + 4), 0u);
    EXPECT_EQ(get32(first, 256 + 8), 0u);
    EXPECT_EQ(get32(first, 268), texture_pak_added_kind);
    // The header and two slots take 256 + 2 * 12 = 280 bytes, and the data is 3 x 2 x 4 = 24.
    EXPECT_EQ(get32(first, 268 + 4), 280u);
    EXPECT_EQ(get32(first, 268 + 8), 24u);
    EXPECT_EQ(get32(first, 8), 80u + 24u);
    // 3 * 2 * 1024 is the data size of 24 shifted up by 8 bits; the low byte holds format 6.
    EXPECT_EQ(get32(first, 280 + 36), (3u * 2u * 1024u) | 6u);
    EXPECT_EQ(first.size(), 280u + 80u + 24u);

    // The game's own entries are kept with their kind; the same name in another case is replaced.
    std::vector<uint8_t> game =
        archive({zlib_entry("ground", 2, 2), raw_entry("STASH", 1, 1), raw_entry("sky", 1, 2)});
    // The builder writes kind 1, so a 9 in the result can only have been copied from here.
    put32(game, 256, 9);
    std::vector<uint8_t> second;
    ASSERT_TRUE(texture_pak_add(game, "Stash", 2, 2, picture(2, 2, 1), second, error)) << error;
    const Read read = read_bytes(second);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.seen.size(), 3u);
    // STASH is dropped from the middle and its replacement goes last, so ground and sky move
    // together and keep their order.
    EXPECT_EQ(read.seen[0].index, 1u) << "behind the empty first slot";
    EXPECT_EQ(read.seen[0].name, "ground");
    EXPECT_EQ(read.seen[1].name, "sky");
    EXPECT_EQ(read.seen[2].name, "Stash");
    EXPECT_EQ(get32(second, 256 + 12), 9u) << "a copied entry keeps its kind";
    EXPECT_EQ(read.seen[2].image.format, PixelFormat::A8R8G8B8);
    EXPECT_EQ(unpack(read.seen[2].image), picture(2, 2, 1));
}

TEST(TexturePakWriter, NamesCompareOverThirtyTwoCharacters) {
    const std::string stored(32, 'q');
    std::vector<uint8_t> out;
    std::string error;
    // The new name equals the first entry's over all 32 stored characters and replaces it. The
    // name qq ends at its third byte, where the new one still has a q, so that entry stays.
    ASSERT_TRUE(texture_pak_add(archive({raw_entry(stored, 1, 1), raw_entry("qq", 1, 1)}), stored + "-longer",
                                1, 1, picture(1, 1, 0), out, error));
    const Read read = read_bytes(out);
    ASSERT_EQ(read.seen.size(), 2u);
    EXPECT_EQ(read.seen[0].name, "qq");
    EXPECT_EQ(read.seen[1].name, std::string(31, 'q')) << "a stored name always ends in a zero byte";
}

TEST(TexturePakWriter, RefusesDamagedArchivesAndBadPictures) {
    std::vector<uint8_t> past = archive({raw_entry("a", 1, 1), raw_entry("b", 1, 1)});
    // The reader would skip this entry and go on; the writer refuses the whole archive, since
    // rewriting it would lose the entry.
    put32(past, 256 + 12 + 8, 100);
    std::vector<uint8_t> truncated = archive({});
    // Three slots need 256 + 36 = 292 bytes, and the file has 256.
    put32(truncated, 4, 3);
    struct Row {
        const char* label;
        std::vector<uint8_t> old;
        uint32_t width, height;
        std::vector<uint8_t> rgba;
        std::string error;
    } rows[] = {
        {"short old file", std::vector<uint8_t>(10, 0), 1, 1, picture(1, 1, 0), "not a texture pak"},
        {"truncated index", truncated, 1, 1, picture(1, 1, 0), "truncated index"},
        {"an entry past the end", past, 1, 1, picture(1, 1, 0), "entry 1 runs past the end"},
        {"width 0", {}, 0, 1, {}, "picture size 0x1 is outside 1 to 65535"},
        {"height 65536", {}, 1, 65536, picture(1, 1, 0), "picture size 1x65536 is outside 1 to 65535"},
        {"bytes short of the size", {}, 2, 2, picture(2, 1, 0), "picture of 2x2 needs 16 bytes, not 8"},
    };
    for (const Row& row : rows) {
        // A marker byte: a refused call must leave the caller's output as it was.
        std::vector<uint8_t> out = {0x42};
        std::string error;
        EXPECT_FALSE(texture_pak_add(row.old, "x", row.width, row.height, row.rgba, out, error)) << row.label;
        EXPECT_EQ(error, row.error) << row.label;
        EXPECT_EQ(out, std::vector<uint8_t>{0x42}) << row.label << ": no output on failure";
    }
}

} // namespace
} // namespace dravel
