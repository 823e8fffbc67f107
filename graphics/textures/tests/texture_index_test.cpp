/*
 * Checks how a TexturePack learns the hashes of archive textures and keeps them in an index file.
 * The fixture writes two small archives to a temporary folder, index_with runs a pack over them
 * and returns its hashes and its log, and archive_hashes decodes the same archives separately to
 * give the expected set. The log tells the two paths apart: "index=read" when the archives were
 * gone through, "index=cached" when the file was taken. The last test goes on from the hashes to
 * the upscaled pictures.
 */
#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_pack.h"
#include "graphics/textures/texture_upscale.h"

#include "fixtures/test_support.h"
#include "graphics/textures/tests/wait_for.h"
#include "platform/replace_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

using fixtures::TemporaryFolder;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Makes opaque pixels that depend on the seed alone: seed 1 starts 17, 22, 27, 255. Because 17 is
// odd, seeds that differ as bytes give different colours at the same place, so pictures of
// different seeds do not share a hash by having equal contents.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint8_t seed) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = uint8_t(seed * 17 + i * 5);
    for (size_t i = 3; i < rgba.size(); i += 4)
        rgba[i] = 255;
    return rgba;
}

// An archive of `count` pictures written with the archive writer.
void write_archive(const std::string& path, uint8_t seed, int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> next;
        std::string error;
        // The writer takes the archive so far and gives a longer one, which becomes the input of
        // the next round. Widths run 8, 9, 10 and so on at height 4. A failed ASSERT leaves only
        // this function, before the file is written.
        ASSERT_TRUE(texture_pak_add(bytes, "tex" + std::to_string(i), 8 + uint32_t(i), 4,
                                    picture(8 + uint32_t(i), 4, uint8_t(seed + i)), next, error))
            << error;
        bytes = std::move(next);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

// What the index must hold: the hash of every picture the reader decodes.
std::set<uint64_t> archive_hashes(const std::vector<std::string>& paks,
                                  std::vector<PixelImage>* images = nullptr) {
    std::set<uint64_t> hashes;
    for (const std::string& path : paks) {
        TexturePakStats stats;
        texture_pak_read(
            path,
            [&](uint32_t, const char*, const PixelImage& image, uint32_t) {
                hashes.insert(texture_hash(image));
                if (images) images->push_back(image);
            },
            stats, nullptr, false, nullptr);
    }
    return hashes;
}

struct Indexed {
    std::set<uint64_t> hashes;
    std::string err;
};

// Runs one pack over the archives and reports what it found. The pack lives in an inner block so
// that it is destroyed, with its output finished, before the captured log is collected.
Indexed index_with(const std::vector<std::string>& paks, const std::string& index, bool threaded = false) {
    CaptureStderr();
    Indexed result;
    {
        TexturePack pack("", threaded, 1 << 20, 2, paks, index);
        // With threads the index is made ready in the background, so the hashes are copied only
        // after indexed() holds. Without threads the constructor must already have done the work,
        // which the next line checks.
        if (threaded) eventually([&] { return pack.indexed(); });
        EXPECT_TRUE(pack.indexed());
        result.hashes = pack.pak_hashes;
    }
    result.err = GetCapturedStderr();
    return result;
}

class TextureIndex : public testing::Test {
  protected:
    // Members are initialised in the order they are declared, so the folder must come before the
    // paths built from it.
    TemporaryFolder folder;
    std::vector<std::string> paks{(folder / "texture.pak").string(), (folder / "texture03.pak").string()};
    std::string index = (folder / "texture-upscale.index").string();
    void SetUp() override {
        // Seeds 1 to 5 and 40 to 42 do not overlap, so the archives hold 5 + 3 = 8 different
        // pictures.
        write_archive(paks[0], 1, 5);
        write_archive(paks[1], 40, 3);
    }
};

TEST_F(TextureIndex, BuiltOnceThenReadFromTheProfile) {
    const std::set<uint64_t> want = archive_hashes(paks);
    ASSERT_EQ(want.size(), 8u);
    for (bool threaded : {false, true}) {
        // The threaded round must not find the index left by the round before, or it would report
        // "cached" at once.
        std::filesystem::remove(index);
        const Indexed first = index_with(paks, index, threaded);
        EXPECT_EQ(first.hashes, want);
        EXPECT_NE(first.err.find("DRAVEL_TEXTURE_UPSCALE scale=2 textures=8 index=read indexed_ms="),
                  std::string::npos)
            << first.err;
        EXPECT_FALSE(std::filesystem::exists(index + ".tmp"));
        // The file: the text part, the count and the hashes in ascending order, little-endian.
        const std::string bytes = fixtures::read_file(index);
        const std::string text = texture_index_text(paks);
        // After the text come 8 bytes of count and eight hashes of 8 bytes, 72 bytes in all.
        ASSERT_EQ(bytes.size(), text.size() + 8 + 8 * 8);
        EXPECT_EQ(bytes.substr(0, text.size()), text);
        EXPECT_EQ(uint8_t(bytes[text.size()]), 8);
        EXPECT_EQ(bytes.substr(text.size() + 1, 7), std::string(7, '\0'));
        // Puts the first hash together from its highest byte, at offset 7, down to its lowest. The
        // set iterates in ascending order, so its first element is the one the file must start
        // with.
        uint64_t first_hash = 0;
        for (int i = 7; i >= 0; --i)
            first_hash = first_hash << 8 | uint8_t(bytes[text.size() + 8 + size_t(i)]);
        EXPECT_EQ(first_hash, *want.begin());

        const Indexed second = index_with(paks, index, threaded);
        EXPECT_EQ(second.hashes, want);
        EXPECT_NE(second.err.find("textures=8 index=cached"), std::string::npos) << second.err;
    }
}

TEST_F(TextureIndex, TextPartNamesEachArchive) {
    struct stat info {};
    ASSERT_EQ(::stat(paks[0].c_str(), &info), 0);
    // The time is in whole nanoseconds, so two writes within the same second can still be told
    // apart. An archive that is not there keeps its line, with zero for both size and time.
    const long long ns = (long long)info.st_mtim.tv_sec * 1000000000ll + info.st_mtim.tv_nsec;
    const std::string text = texture_index_text({paks[0], (folder / "missing.pak").string()});
    EXPECT_EQ(text, "dravel-native texture index 1\n" + paks[0] + " " + std::to_string(info.st_size) + " " +
                        std::to_string(ns) + "\n" + (folder / "missing.pak").string() + " 0 0\n");
}

TEST_F(TextureIndex, DamagedOrStaleIndexIsRebuilt) {
    // Makes an index with the right text part and any count, always followed by 64 zero bytes,
    // room for eight hashes. A count of 9 would need 72 bytes and so runs past the end; a count of
    // 8 fits exactly.
    auto count_file = [&](uint64_t count) {
        std::string bytes = texture_index_text(paks);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(char(uint8_t(count >> (8 * i))));
        bytes += std::string(64, '\0');
        return bytes;
    };
    struct Case {
        const char* label;
        std::function<void()> damage;
    } cases[] = {
        {"archive time changed",
         [&] {
             // Only the modification time changes; UTIME_OMIT keeps the access time, and the
             // contents stay the same. The index is therefore stale by its text part alone, while
             // the expected hashes do not change.
             const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 5}};
             ASSERT_EQ(::utimensat(AT_FDCWD, paks[1].c_str(), times, 0), 0);
         }},
        {"truncated",
         [&] {
             const std::string bytes = fixtures::read_file(index);
             // Losing 3 bytes leaves the last hash with 5 of its 8.
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 3);
         }},
        {"text part changed",
         [&] {
             std::string bytes = fixtures::read_file(index);
             // Flips one bit in the first line of the text, so the length stays right and only the
             // comparison of the text can catch it.
             bytes[10] ^= 1;
             std::ofstream(index, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"count too large",
         [&] { std::ofstream(index, std::ios::binary | std::ios::trunc) << count_file(0x1000001); }},
        {"count past the end",
         [&] { std::ofstream(index, std::ios::binary | std::ios::trunc) << count_file(9); }},
        {"not there", [&] { std::filesystem::remove(index); }},
    };
    // Each case starts from a valid index, damages it, expects a rebuild, then expects the rebuilt
    // file to be accepted. The first run also makes good whatever the case before left behind.
    for (const Case& c : cases) {
        index_with(paks, index);
        c.damage();
        const Indexed rebuilt = index_with(paks, index);
        EXPECT_NE(rebuilt.err.find("index=read"), std::string::npos) << c.label << rebuilt.err;
        EXPECT_EQ(rebuilt.hashes, archive_hashes(paks)) << c.label;
        EXPECT_NE(index_with(paks, index).err.find("index=cached"), std::string::npos) << c.label;
    }
    // A well-formed file with the current text part is taken as it stands.
    std::ofstream(index, std::ios::binary | std::ios::trunc) << count_file(8);
    // The eight zero hashes collapse into one element of the set. The archives would give eight,
    // so this result can only have come from the file.
    const Indexed eight = index_with(paks, index);
    EXPECT_NE(eight.err.find("index=cached"), std::string::npos) << eight.err;
    EXPECT_EQ(eight.hashes, std::set<uint64_t>{0});
}

// A new index that the disk cannot take (a file-size limit here, as a full disk shows itself) leaves
// the old index as it was and no part of the new one beside it; the hashes read serve the run all the
// same.
TEST_F(TextureIndex, AWriteCutShortLeavesTheOldIndexWhole) {
    index_with(paks, index);
    const std::string old = fixtures::read_file(index);
    // The second archive changes, so the index is stale and built anew.
    write_archive(paks[1], 70, 4);
    const std::set<uint64_t> now = archive_hashes(paks);
    // The size limit and the ignored signal hold for a whole process, so they are set in a child
    // and leave the other tests alone.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            // By default a write past the limit kills the process with SIGXFSZ. Ignored, the
            // signal gives way to a write error, as a full disk does.
            std::signal(SIGXFSZ, SIG_IGN);
            // Less than the index's text part: the write stops half-way.
            const rlimit limit{64, 64};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const TexturePack pack("", false, 1 << 20, 2, paks, index);
            return pack.indexed() && pack.pak_hashes == now ? 0 : 1;
        },
        2);
    ASSERT_TRUE(end.exited) << "signal " << end.signal;
    EXPECT_EQ(end.status, 0) << "1: other hashes, 2: an error";
    EXPECT_EQ(fixtures::read_file(index), old);
    EXPECT_FALSE(std::filesystem::exists(index + ".tmp"));
    // The temporary file may have a name other than ".tmp", so the whole folder is searched.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(index).parent_path()))
        EXPECT_FALSE(is_replacement_temporary(entry.path().filename().string())) << entry.path();
    // Without the limit the next start writes it.
    EXPECT_NE(index_with(paks, index).err.find("index=read"), std::string::npos);
    EXPECT_NE(index_with(paks, index).err.find("index=cached"), std::string::npos);
}

TEST_F(TextureIndex, UnreadableArchiveIsPassedOver) {
    const std::vector<std::string> some{paks[0], (folder / "missing.pak").string()};
    const Indexed result = index_with(some, index);
    EXPECT_EQ(result.hashes, archive_hashes({paks[0]}));
    EXPECT_NE(result.err.find("DRAVEL_TEXTURE_UPSCALE "), std::string::npos);
    EXPECT_NE(result.err.find("textures=5 index=read"), std::string::npos) << result.err;
    // No index path, or nothing found: nothing is written.
    std::filesystem::remove(index);
    index_with({(folder / "missing.pak").string()}, index);
    EXPECT_FALSE(std::filesystem::exists(index));
    index_with(paks, "");
}

// The archive textures are upscaled: at once without threads, on the workers with them.
TEST_F(TextureIndex, UpscalesArchiveTextures) {
    std::vector<PixelImage> images;
    archive_hashes(paks, &images);
    ASSERT_EQ(images.size(), 8u);
    const PixelImage& game = images[2];
    const uint64_t hash = texture_hash(game);
    // One changed bit keeps the size but gives a texture whose hash is not in the index, so the
    // pack must not offer it.
    PixelImage stranger = game;
    stranger.bytes[0] ^= 1;
    for (bool threaded : {false, true}) {
        CaptureStderr();
        TexturePack pack("", threaded, 64 << 20, 3, paks, index);
        ASSERT_TRUE(eventually([&] { return pack.indexed(); }));
        GetCapturedStderr();
        if (threaded) {
            // The expected number of workers is capped at 3: 2 processors give 1, 4 give 2, and 8
            // give 3. An unknown count is reported as 0 and gives 1.
            const unsigned n = std::thread::hardware_concurrency();
            EXPECT_EQ(pack.worker_count(), std::min<size_t>(n < 4 ? 1 : n - 2, 3));
        }
        EXPECT_TRUE(pack.offers(hash));
        EXPECT_FALSE(pack.offers(texture_hash(stranger)));
        TexturePack::Picture got;
        if (threaded) {
            pack.request(hash, nullptr); // without the texture there is nothing to upscale
            pack.request(texture_hash(stranger), &stranger);
            // The same texture is asked for twice on purpose: the count of one upscale below shows
            // that the second request, like the stranger's, adds no work.
            pack.request(hash, &game);
            pack.request(hash, &game);
            ASSERT_TRUE(eventually([&] { return bool(got = pack.ready(hash, nullptr)); }));
        } else {
            EXPECT_FALSE(pack.ready(texture_hash(stranger), &stranger));
            EXPECT_FALSE(pack.ready(hash, nullptr));
            // Without workers, ready() does the upscaling itself, so it needs the texture; with a
            // null one it has nothing to give.
            got = pack.ready(hash, &game);
            ASSERT_TRUE(got);
        }
        EXPECT_EQ(got->width, 3 * game.width);
        EXPECT_EQ(got->height, 3 * game.height);
        // The result must match a direct call of the upscaler byte for byte, at the scale of 3
        // given to the pack.
        EXPECT_EQ(got->pixels, texture_upscale(unpack(game), game.width, game.height, 3));
        const TexturePack::Stats stats = pack.stats();
        EXPECT_EQ(stats.upscaled, 1u);
        EXPECT_EQ(stats.decoded, 0u);
        EXPECT_GE(stats.upscale_us, stats.upscale_max_us);
    }
}

} // namespace
} // namespace dravel
