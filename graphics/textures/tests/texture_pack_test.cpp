/*
 * Runs the texture pack and the texture dump on real folders of small PNG files. A pack scans its
 * folder when it is built and maps hashes to paths; request, ready and find then bring pictures
 * into a cache bounded in bytes, and identify works out the hash of an image. Several tests run
 * both without a worker, where results are there when the calls return, and with one, where they
 * poll. The counters tell a cached picture from a decoded one. Messages go to stderr, so capture
 * has to start before the pack is built, as the constructor already prints.
 */
#include "graphics/textures/texture_pack.h"

#include "fixtures/test_support.h"
#include "graphics/textures/tests/wait_for.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// All four channels hold the same value, so any single byte of a decoded picture tells which file
// it came from.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t value) {
    return std::vector<uint8_t>(size_t(w) * h * 4, value);
}

// Sixteen digits and the terminator fill the 17 bytes. The zero padding matters: the scan takes
// names with all sixteen digits.
std::string hex(uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A pack folder with one picture per hash (hash h: w x h texels of the value h).
void add_picture(const TemporaryFolder& folder, uint64_t hash, uint32_t w, uint32_t h) {
    // The picture's value is the low byte of its hash, so hash 0xa gives texels of 10. A failed
    // ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(texture_png_write(folder / (hex(hash) + ".png"), w, h, solid(w, h, uint8_t(hash))));
}

TEST(TexturePackScan, NamesDuplicatesAndSummary) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder / "a" / "deep");
    std::filesystem::create_directories(folder / "b");
    // This name and the next spell the same number in different letter case, so they collide
    // although folder and file name differ.
    ASSERT_TRUE(texture_png_write(folder / "a" / "deep" / "0123456789ABCDEF.png", 1, 1, solid(1, 1, 1)));
    ASSERT_TRUE(texture_png_write(folder / "b" / "x_0123456789abcdef.PNG", 1, 1, solid(1, 1, 2)));
    ASSERT_TRUE(texture_png_write(folder / "menu_00000000000000ff.png", 1, 1, solid(1, 1, 3)));
    // This file and the next two are the three counted as ignored below: seventeen digits in a
    // row, a 'g' among the digits, and no PNG name. The duplicate and the link are not in that
    // count.
    std::ofstream(folder / "a0123456789abcdef.png") << "x";
    std::ofstream(folder / "0123456789abcdeg.png") << "x";
    std::ofstream(folder / "readme.txt") << "x";
    // A link to a folder is not followed.
    std::filesystem::create_directory_symlink(folder / "a", folder / "link");

    CaptureStderr();
    TexturePack pack(folder.path().string(), false, 1 << 20, 0);
    const std::string err = GetCapturedStderr();
    ASSERT_EQ(pack.replacements.size(), 2u);
    const std::string kept = pack.replacements.at(0x0123456789abcdefull);
    // Directory iteration has no fixed order, so either file may be the one kept. The test looks
    // up which one it was and expects the message to name the other.
    const std::string other = kept.find("/a/deep/") != std::string::npos
                                  ? (folder / "b" / "x_0123456789abcdef.PNG").string()
                                  : (folder / "a" / "deep" / "0123456789ABCDEF.png").string();
    EXPECT_NE(err.find("DRAVEL_TEXTURE_PACK duplicate hash 0123456789abcdef: " + other + " ignored\n"),
              std::string::npos)
        << err;
    // Two textures are the shared hash and 0xff. The budget of 1 << 20 bytes is printed in MiB.
    EXPECT_NE(err.find("DRAVEL_TEXTURE_PACK dir=" + folder.path().string() +
                       " textures=2 ignored=3 cache_mb=1 upscale=0\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(pack.offers(0xff));
    EXPECT_FALSE(pack.offers(0xfe));
}

TEST(TexturePackScan, UnreadableFolderAndNoWorkers) {
    TemporaryFolder folder;
    CaptureStderr();
    {
        // Threading and an upscale of 7 are asked for, yet with no readable folder the pack falls
        // back to no upscale and no worker.
        TexturePack pack((folder / "gone").string(), true, 0, 7);
        EXPECT_EQ(pack.upscale, 0u);
        EXPECT_EQ(pack.worker_count(), 0u);
        // Nothing to serve and no workers: identification does nothing.
        PixelImage image;
        image.width = image.height = 1;
        image.pitch = 4;
        image.bytes = {1, 2, 3, 4};
        pack.identify(1, 1, texture_quick_key(image), image);
        EXPECT_TRUE(pack.identified().empty());
        // A hash of 0 means that the key is not known.
        EXPECT_EQ(pack.known_hash(texture_quick_key(image)), 0u);
    }
    TexturePack empty("", true, 128 << 20, 0);
    EXPECT_EQ(empty.worker_count(), 0u);
    // Read after both packs are built, so one capture holds the summary lines of both. The budgets
    // of 0 and 128 << 20 bytes appear as 0 and 128.
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("DRAVEL_TEXTURE_PACK cannot read " + (folder / "gone").string() + ": "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("textures=0 ignored=0 cache_mb=0 upscale=0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DRAVEL_TEXTURE_PACK dir=- textures=0 ignored=0 cache_mb=128 upscale=0\n"),
              std::string::npos)
        << err;
}

// Three pictures of 64 x 64 (16 KiB each) under a budget of two: which one goes depends on `ready`
// marking use and `find` not.
TEST(TexturePackCache, EvictsTheLeastRecentlyUsed) {
    TemporaryFolder folder;
    for (uint64_t h : {1, 2, 3})
        add_picture(folder, h, 64, 64);
    // The two counts are running totals since the pack was built, not the change made by the one
    // step.
    struct Step {
        char op; // r: ready, f: find
        uint64_t hash;
        uint64_t decoded; // after the step
        uint64_t evicted;
    };
    // In the first case the second ready of 1 leaves 2 as the oldest, so 3 pushes 2 out and asking
    // for 2 again is the fourth decode. In the second case find does not refresh 1, so 3 pushes 1
    // out and 2 is still cached.
    struct Case {
        const char* label;
        std::vector<Step> steps;
    } cases[] = {
        {"ready keeps the used one",
         {{'r', 1, 1, 0}, {'r', 2, 2, 0}, {'r', 1, 2, 0}, {'r', 3, 3, 1}, {'r', 1, 3, 1}, {'r', 2, 4, 2}}},
        {"find leaves the order",
         {{'r', 1, 1, 0}, {'r', 2, 2, 0}, {'f', 1, 2, 0}, {'r', 3, 3, 1}, {'r', 2, 3, 1}, {'f', 1, 4, 2}}},
        {"find decodes a missing one at once", {{'f', 3, 1, 0}, {'f', 3, 1, 0}, {'r', 3, 1, 0}}},
    };
    for (const Case& c : cases) {
        CaptureStderr();
        // A new pack for each case starts with an empty cache and counters at zero. The budget is
        // 32768 bytes, exactly two pictures.
        TexturePack pack(folder.path().string(), false, 2 * 64 * 64 * 4, 0);
        GetCapturedStderr();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            auto picture = s.op == 'r' ? pack.ready(s.hash, nullptr) : pack.find(s.hash, nullptr);
            // Has to be an ASSERT, as the next line reads through the pointer.
            ASSERT_TRUE(picture) << c.label << " step " << i;
            EXPECT_EQ(picture->pixels[0], uint8_t(s.hash)) << c.label << " step " << i;
            EXPECT_EQ(pack.stats().decoded, s.decoded) << c.label << " step " << i;
            EXPECT_EQ(pack.stats().evicted, s.evicted) << c.label << " step " << i;
        }
    }
}

TEST(TexturePackCache, BudgetOfOneMegabyte) {
    TemporaryFolder folder;
    add_picture(folder, 1, 512, 512);  // 1 MiB
    add_picture(folder, 2, 512, 512);  // 1 MiB
    add_picture(folder, 3, 1024, 512); // 2 MiB
    CaptureStderr();
    TexturePack pack(folder.path().string(), false, 1 << 20, 0);
    GetCapturedStderr();
    // Exactly as large as the budget, which still counts as fitting; the second picture then
    // pushes this one out.
    ASSERT_TRUE(pack.ready(1, nullptr));
    ASSERT_TRUE(pack.ready(2, nullptr));
    EXPECT_EQ(pack.stats().evicted, 1u);
    // The newest is never dropped: a picture over the budget stays cached alone.
    ASSERT_TRUE(pack.ready(3, nullptr));
    EXPECT_EQ(pack.stats().evicted, 2u);
    ASSERT_TRUE(pack.ready(3, nullptr));
    // Three decodes for four calls: the oversized picture was served from the cache the second
    // time.
    EXPECT_EQ(pack.stats().decoded, 3u);
}

TEST(TexturePackDecode, FailuresAreReportedOnceAndNeverRetried) {
    TemporaryFolder folder;
    add_picture(folder, 0xa, 16385, 1);
    // The scan goes by the name alone, so this file is taken into the pack and fails only when it
    // is decoded.
    std::ofstream(folder / (hex(0xb) + ".png")) << "no picture";
    for (bool threaded : {false, true}) {
        CaptureStderr();
        {
            TexturePack pack(folder.path().string(), threaded, 1 << 20, 0);
            for (int i = 0; i < 3; ++i) {
                pack.request(0xa, nullptr);
                pack.request(0xb, nullptr);
                // Without a worker the outcome is settled inside these calls. With one, the
                // failures come from the queue and are waited for below.
                if (!threaded) {
                    EXPECT_FALSE(pack.ready(0xa, nullptr));
                    EXPECT_FALSE(pack.find(0xb, nullptr));
                }
            }
            ASSERT_TRUE(eventually([&] { return pack.stats().failed == 2; })) << threaded;
            EXPECT_FALSE(pack.ready(0xa, nullptr));
            EXPECT_FALSE(pack.find(0xa, nullptr));
            // Still two after further calls, so a failed hash is remembered and not tried again.
            EXPECT_EQ(pack.stats().failed, 2u);
        }
        // The pack was destroyed at the end of the block and its worker joined, so messages
        // printed by the worker are already in the capture.
        const std::string err = GetCapturedStderr();
        const std::string wide = "DRAVEL_TEXTURE_PACK cannot decode " +
                                 (folder / (hex(0xa) + ".png")).string() +
                                 ": larger than 16384 pixels on a side\n";
        const size_t at = err.find(wide);
        EXPECT_NE(at, std::string::npos) << err;
        // Searching on from one past the first match finds a second copy of the line, if there is
        // one.
        EXPECT_EQ(err.find(wide, at + 1), std::string::npos) << err;
        EXPECT_NE(err.find("DRAVEL_TEXTURE_PACK cannot decode " + (folder / (hex(0xb) + ".png")).string()),
                  std::string::npos)
            << err;
    }
}

// A PNG's header and a body that is no zlib stream at all: whatever the header declares is refused
// or passed by the header alone, and a decoder that got past it would fail on the body instead.
std::vector<uint8_t> declared_png(uint32_t w, uint32_t h) {
    std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // PNG stores numbers with the high byte first: 16384 becomes 00 00 40 00.
    auto put32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(uint8_t(v >> shift));
    };
    // A chunk is length, four type letters, data and checksum. The length counts the data alone,
    // and the type is copied without its terminator.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        put32(uint32_t(data.size()));
        bytes.insert(bytes.end(), type, type + 4);
        bytes.insert(bytes.end(), data.begin(), data.end());
        put32(0); // the decoder does not check the CRC
    };
    // Built apart from the file bytes because the chunk's length has to be written before its
    // data. Two sides of four bytes and the five bytes below make the 13 bytes an IHDR holds.
    std::vector<uint8_t> header;
    for (uint32_t v : {w, h})
        for (int shift = 24; shift >= 0; shift -= 8)
            header.push_back(uint8_t(v >> shift));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    chunk("IHDR", header);
    chunk("IDAT", std::vector<uint8_t>(64, 0xEE));
    chunk("IEND", {});
    return bytes;
}

// A small file declaring 16384 x 16384 texels (a GiB decoded) where the renderer takes 4096 on a side:
// refused by its header with a line that names the file and the limit, nothing decoded, never tried
// again; the reason is the header's, not the decoder's.
TEST(TexturePackDecode, PictureOverTheTextureLimitIsRefusedByItsHeader) {
    TemporaryFolder folder;
    // The whole file is 121 bytes: 8 of signature, 25 for IHDR, 76 for IDAT and 12 for IEND.
    const std::vector<uint8_t> huge = declared_png(16384, 16384);
    std::ofstream(folder / (hex(0xc) + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(huge.data()), std::streamsize(huge.size()));
    // Unlike the file above, this is a complete PNG that would decode if the limit were not
    // applied. The next one has its longer side exactly at the limit.
    add_picture(folder, 0xd, 4097, 1);
    add_picture(folder, 0xe, 4096, 2);
    CaptureStderr();
    {
        TexturePack pack(folder.path().string(), false, 1 << 20, 0);
        // Set before the first find, because a refusal is remembered and a decoded picture is
        // cached; a limit set afterwards would come too late for both.
        pack.limit_sides(4096);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(pack.find(0xc, nullptr));
            EXPECT_FALSE(pack.find(0xd, nullptr));
        }
        const TexturePack::Picture edge = pack.find(0xe, nullptr);
        ASSERT_TRUE(edge);
        EXPECT_EQ(edge->width, 4096u);
        // The one decode is the picture at the limit. The two refusals count as failures, once
        // each despite the two rounds.
        EXPECT_EQ(pack.stats().decoded, 1u);
        EXPECT_EQ(pack.stats().failed, 2u);
    }
    const std::string err = GetCapturedStderr();
    for (uint64_t hash : {0xcull, 0xdull}) {
        const std::string line = "DRAVEL_TEXTURE_PACK cannot decode " +
                                 (folder / (hex(hash) + ".png")).string() +
                                 ": larger than 4096 pixels on a side\n";
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
    }
}

TEST(TexturePackThreads, RequestsDecodeOnceInTheBackground) {
    TemporaryFolder folder;
    for (uint64_t h = 1; h <= 8; ++h)
        add_picture(folder, h, 32, 32);
    CaptureStderr();
    // The eight pictures take 4 KiB each, far below 64 MiB, so nothing is evicted and a second
    // decode could come only from a repeated job.
    TexturePack pack(folder.path().string(), true, 64 << 20, 0);
    GetCapturedStderr();
    ASSERT_EQ(pack.worker_count(), 1u);
    // Threaded, `ready` never decodes on the caller's thread.
    EXPECT_FALSE(pack.ready(1, nullptr));
    // Each picture is asked for four times while it may be waiting, being decoded or already
    // cached; none of these states may lead to another decode.
    for (int round = 0; round < 4; ++round)
        for (uint64_t h = 1; h <= 8; ++h)
            pack.request(h, nullptr);
    pack.request(99, nullptr); // not in the pack: nothing is queued
    for (uint64_t h = 1; h <= 8; ++h) {
        // Declared outside the lambda, because the poll that succeeds stores the picture here for
        // the checks after it.
        TexturePack::Picture picture;
        ASSERT_TRUE(eventually([&] { return bool(picture = pack.ready(h, nullptr)); })) << h;
        EXPECT_EQ(picture->width, 32u);
        EXPECT_EQ(picture->pixels[5], uint8_t(h));
    }
    // Cached now: more requests queue nothing.
    for (uint64_t h = 1; h <= 8; ++h)
        pack.request(h, nullptr);
    EXPECT_EQ(pack.stats().decoded, 8u);
    // The added 1 turns "greater" into "at least": the total time may equal the longest single
    // decode but not fall below it.
    EXPECT_GT(pack.stats().decode_us + 1, pack.stats().decode_max_us);
}

TEST(TexturePackThreads, IdentifiesOnAWorker) {
    TemporaryFolder folder;
    // Gives the pack something to serve, as a pack with nothing to offer starts no worker and
    // identifies nothing. The image below need not match this picture.
    add_picture(folder, 1, 2, 2);
    PixelImage image;
    image.format = PixelFormat::A8R8G8B8;
    image.width = 3;
    image.height = 2;
    // A row is 12 bytes, so each of the two rows ends in 4 bytes of padding that the worker's hash
    // has to leave out too.
    image.pitch = 16;
    image.bytes.assign(32, 0);
    for (size_t i = 0; i < image.bytes.size(); ++i)
        image.bytes[i] = uint8_t(i * 3);
    const TextureKey key = texture_quick_key(image);
    for (bool threaded : {false, true}) {
        CaptureStderr();
        TexturePack pack(folder.path().string(), threaded, 1 << 20, 0);
        GetCapturedStderr();
        EXPECT_EQ(pack.known_hash(key), 0u);
        // Two surfaces share one key and one image, and both must get a result of their own.
        pack.identify(7, 42, key, image);
        pack.identify(8, 43, key, image);
        std::vector<TexturePack::Identified> got;
        ASSERT_TRUE(eventually([&] {
            // Each call hands over the finished results and empties the list, so they are gathered
            // across polls; one poll may see just the first.
            for (const auto& r : pack.identified())
                got.push_back(r);
            return got.size() == 2;
        }));
        EXPECT_EQ(got[0].hash, texture_hash(image));
        EXPECT_EQ(got[1].hash, texture_hash(image));
        // The test does not rely on the order of the results, so it compares sums: 7 + 8 for the
        // surfaces and 42 + 43 for the serials.
        EXPECT_EQ(got[0].surface + got[1].surface, 15u);
        EXPECT_EQ(got[0].serial + got[1].serial, 85u);
        EXPECT_EQ(pack.known_hash(key), texture_hash(image));
        EXPECT_TRUE(pack.identified().empty());
    }
}

// Destroying the pack with queued work joins its workers and drops the jobs.
TEST(TexturePackThreads, StopsWithQueuedJobs) {
    TemporaryFolder folder;
    for (uint64_t h = 1; h <= 64; ++h)
        add_picture(folder, h, 64, 64);
    // How far the worker gets before the pack goes away varies from run to run, so this is tried
    // three times.
    for (int round = 0; round < 3; ++round) {
        CaptureStderr();
        auto pack = std::make_unique<TexturePack>(folder.path().string(), true, 1 << 20, 0);
        GetCapturedStderr();
        for (uint64_t h = 1; h <= 64; ++h)
            pack->request(h, nullptr);
        // Destroyed right after 64 requests. There is nothing to compare: the test passes if this
        // returns, and a deadlock or a crash would show here.
        pack.reset();
    }
}

// 4x2 pixels of two bytes fill the 16 bytes without padding. The seed shifts the byte run, 1 to 16
// or 2 to 17, so different seeds give different textures.
PixelImage small_texture(uint8_t seed) {
    PixelImage image;
    image.format = PixelFormat::R5G6B5;
    image.width = 4;
    image.height = 2;
    image.pitch = 8;
    image.bytes.resize(16);
    for (size_t i = 0; i < 16; ++i)
        image.bytes[i] = uint8_t(seed + i);
    return image;
}

TEST(TextureDump, WritesEachTextureOnce) {
    TemporaryFolder folder;
    // Neither folder level exists yet; the dump makes both.
    TextureDump dump((folder / "made" / "here").string());
    const PixelImage image = small_texture(1);
    const uint64_t hash = texture_hash(image);
    const std::string path = (folder / "made" / "here" / texture_file_name(image, hash)).string();
    EXPECT_TRUE(dump.write(image, hash));
    // False means that no file was written by this call, here because the texture is already
    // dumped.
    EXPECT_FALSE(dump.write(image, hash));
    TextureReplacement back;
    ASSERT_TRUE(texture_png_read(path, back));
    // The file holds the texture unpacked to RGBA, with no loss on the way.
    EXPECT_EQ(back.pixels, unpack(image));

    // A second dump (a second run) leaves the existing file alone.
    std::ofstream(path, std::ios::trunc) << "kept";
    // A new object knows nothing of the earlier writes, so it has to notice the file on disk. The
    // text put there shows that it was not overwritten.
    TextureDump again((folder / "made" / "here").string());
    EXPECT_FALSE(again.write(image, hash));
    EXPECT_EQ(fixtures::read_file(path), "kept");
    EXPECT_TRUE(again.write(small_texture(2), texture_hash(small_texture(2))));
}

TEST(TextureDump, FolderThatCannotBeMade) {
    TemporaryFolder folder;
    // A plain file stands where a folder is needed, so creation fails whatever rights the user
    // has; a folder without write permission would not stop root.
    std::ofstream(folder / "file") << "x";
    const std::string dir = (folder / "file" / "dump").string();
    CaptureStderr();
    // The constructor reports the failure and still yields a usable object, whose writes then
    // return false.
    TextureDump dump(dir);
    const PixelImage image = small_texture(3);
    const uint64_t hash = texture_hash(image);
    EXPECT_FALSE(dump.write(image, hash));
    EXPECT_FALSE(dump.write(image, hash));
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("DRAVEL_TEXTURE_DUMP cannot create " + dir + ": "), std::string::npos) << err;
    const std::string line = "DRAVEL_TEXTURE_DUMP cannot write " + dir + "/" +
                             texture_file_name(image, hash) + ": Not a directory\n";
    const size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    // Two failed writes of the same texture print a single line.
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

} // namespace
} // namespace dravel
