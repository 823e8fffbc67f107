// The fixture game's textures in the windowed start, as a user runs it: with a texture dump, with a
// pack made from that dump, and with upscaling. The game's own read-back of its frames (a digest per
// quad in fixture-textures.txt) shows what was drawn.
#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "fixtures/texture_area.h"
#include "fixtures/window_area.h"
#include "graphics/surfaces/tests/texture_pictures.h"
#include "graphics/textures/texture_keys.h"
#include "graphics/textures/texture_upscale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using texture_test::files_in;
using texture_test::marked_enlargement;
using texture_test::repeated;
using namespace fixtures;

constexpr PixelFormat formats[5] = {PixelFormat::X8R8G8B8, PixelFormat::A8R8G8B8, PixelFormat::R5G6B5,
                                    PixelFormat::A1R5G5B5, PixelFormat::A4R4G4B4};

// Texture i as the game writes it; `rewritten` with the part written again after the frames.
PixelImage area_texture(uint32_t i, bool rewritten = false) {
    const TextureAreaTexture& t = texture_area_textures[i];
    const uint32_t bpp = describe(formats[t.format]).bits / 8;
    PixelImage image{t.width, t.height, t.width * bpp, formats[t.format], texture_area_bytes(i)};
    if (rewritten) {
        const int32_t* part = texture_area_rewrite;
        const uint32_t row = uint32_t(part[2] - part[0]) * bpp;
        std::vector<uint8_t> noise(size_t(row) * uint32_t(part[3] - part[1]));
        texture_area_noise(noise.data(), noise.size(), texture_area_rewrite_seed);
        for (int32_t y = part[1]; y < part[3]; ++y)
            std::memcpy(&image.bytes[size_t(y) * image.pitch + size_t(part[0]) * bpp],
                        &noise[size_t(y - part[1]) * row], row);
    }
    return image;
}

// The digest the game's read-back gives a quad showing the RGBA8 picture.
std::string digest(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    std::vector<uint32_t> pixels(size_t(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint32_t(rgba[4 * i]) << 16 | uint32_t(rgba[4 * i + 1]) << 8 | rgba[4 * i + 2];
    char text[24];
    std::snprintf(
        text, sizeof text, "%016llx",
        static_cast<unsigned long long>(texture_area_digest(pixels.data(), width, 0, 0, width, height)));
    return text;
}
std::string game_digest(const PixelImage& image) {
    return digest(repeated(unpack(image), image.width, image.height, 2), 2 * image.width, 2 * image.height);
}

struct Outcome {
    ProgramResult result;
    std::map<std::string, std::string> log; // name=value lines of fixture-textures.txt
};

class TextureRun : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto installed =
            run_command(shell_word(DRAVEL_FIXTURE_INSTALL) + " " + shell_word(installation));
        ASSERT_EQ(installed.status, 0) << installed.output;
        write_fixture_texture_archives(installation);
    }
    Outcome run(const std::vector<std::string>& environment) {
        std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy"};
        env.insert(env.end(), environment.begin(), environment.end());
        Outcome r;
        r.result = run_program(DRAVEL_NATIVE_FIXTURE,
                               {"--assets", installation.string(), "--profile", profile.string(),
                                "--game-module", DRAVEL_FIXTURE_GAME_MODULE},
                               folder.path().string(), {}, env);
        EXPECT_EQ(r.result.status, int(windowed_exit_code)) << r.result.out << r.result.err;
        std::string text = read_file((profile / texture_log_text).string());
        for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = text.substr(at, end - at);
            const size_t equals = line.find('=');
            r.log[line.substr(0, equals)] = line.substr(equals + 1);
        }
        EXPECT_EQ(r.log["textures_ok"], "1") << text;
        return r;
    }
    static std::string quad(const char* prefix, uint32_t i) {
        return std::string(prefix) + ".quad" + std::to_string(i);
    }

    TemporaryFolder folder{"dravel-texture-run"};
    const fs::path installation = folder / "Dravel Amber", profile = folder / "profile";
};

// With DRAVEL_TEXTURE_DUMP the run writes each texture uploaded whole once, decoding to its pixels,
// and draws the game's own pixels; the next run writes none. The dump enlarged twice (with a mark on
// every other texel) as DRAVEL_TEXTURE_PACK: the quads show the pack's pictures, and the texture
// written again shows the game's new pixels.
TEST_F(TextureRun, DumpThenAPackMadeOfItShowOnTheQuads) {
    const fs::path dump = folder / "dump", pack = folder / "pack";
    Outcome dumped = run({"DRAVEL_TEXTURE_DUMP=" + dump.string()});
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        EXPECT_EQ(dumped.log[quad("frame", i)], game_digest(area_texture(i))) << i;
        EXPECT_EQ(dumped.log[quad("rewritten", i)], game_digest(area_texture(i, i == 0))) << i;
    }
    const auto files = files_in(dump);
    fs::create_directories(pack);
    std::map<uint32_t, std::vector<uint8_t>> enlarged;
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        const PixelImage image = area_texture(i);
        const std::string name = texture_file_name(image, texture_hash(image));
        ASSERT_TRUE(files.count(name)) << name;
        TextureReplacement picture;
        ASSERT_TRUE(texture_png_read((dump / name).string(), picture)) << name;
        EXPECT_EQ(picture.pixels, unpack(image)) << name;
        const std::vector<uint8_t> big = marked_enlargement(picture.pixels, image.width, image.height);
        ASSERT_TRUE(texture_png_write((pack / name).string(), 2 * image.width, 2 * image.height, big));
        enlarged[i] = big;
    }
    const PixelImage rewritten = area_texture(0, true);
    EXPECT_FALSE(files.count(texture_file_name(rewritten, texture_hash(rewritten))));

    run({"DRAVEL_TEXTURE_DUMP=" + dump.string()});
    EXPECT_EQ(files_in(dump), files);

    Outcome packed = run({"DRAVEL_TEXTURE_PACK=" + pack.string()});
    EXPECT_NE(packed.result.err.find("DRAVEL_TEXTURE_PACK dir=" + pack.string() +
                                     " textures=" + std::to_string(texture_area_count) + " "),
              std::string::npos)
        << packed.result.err;
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        const TextureAreaTexture& t = texture_area_textures[i];
        const std::string shown = digest(enlarged[i], 2 * t.width, 2 * t.height);
        EXPECT_EQ(packed.log[quad("frame", i)], shown) << i;
        EXPECT_EQ(packed.log[quad("rewritten", i)], i == 0 ? game_digest(rewritten) : shown) << i;
    }
}

// Under a file-size limit of 1 KiB (as a full disk shows itself) the dump writes the pictures that fit
// and refuses the others in plain words with the host's reason, leaving no part of them, and the run ends as
// it should, not by the limit's signal; the next run, without the limit, writes the rest.
TEST_F(TextureRun, UnderAFileSizeLimitTheDumpKeepsWholePicturesAndTheNextRunWritesTheRest) {
    const fs::path dump = folder / "dump";
    // Every picture in the dump decodes.
    auto expect_whole = [&dump] {
        for (const auto& [name, time] : files_in(dump)) {
            TextureReplacement picture;
            EXPECT_TRUE(texture_png_read((dump / name).string(), picture)) << name << " is not whole";
        }
    };
    // The run's output goes through a pipe, which no file-size limit reaches.
    const CommandOutcome limited = run_command(
        "bash -c " +
        shell_word("ulimit -f 1 && SDL_AUDIODRIVER=dummy DRAVEL_TEXTURE_DUMP=" + shell_word(dump) + " exec " +
                   shell_word(DRAVEL_NATIVE_FIXTURE) + " --assets " + shell_word(installation) +
                   " --profile " + shell_word(profile) + " --game-module " +
                   shell_word(DRAVEL_FIXTURE_GAME_MODULE)));
    EXPECT_EQ(limited.status, int(windowed_exit_code)) << limited.output;
    EXPECT_NE(limited.output.find("PROCESS_EXIT code=" + std::to_string(windowed_exit_code)),
              std::string::npos)
        << limited.output;
    expect_whole();
    size_t written = 0, refused = 0;
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        const PixelImage image = area_texture(i);
        const std::string name = texture_file_name(image, texture_hash(image));
        const bool said = limited.output.find("DRAVEL_TEXTURE_DUMP cannot write " + (dump / name).string() +
                                              ": File too large\n") != std::string::npos;
        EXPECT_NE(fs::exists(dump / name), said) << name << "\n" << limited.output;
        (said ? refused : written) += 1;
    }
    EXPECT_GT(written, 0u) << "the small pictures fit";
    EXPECT_GT(refused, 0u) << "the larger ones do not";
    EXPECT_EQ(temporaries_in(profile), std::vector<std::string>{});

    const Outcome next = run({"DRAVEL_TEXTURE_DUMP=" + dump.string()});
    EXPECT_EQ(next.result.err.find("DRAVEL_TEXTURE_DUMP cannot write"), std::string::npos) << next.result.err;
    expect_whole();
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        const PixelImage image = area_texture(i);
        const std::string name = texture_file_name(image, texture_hash(image));
        TextureReplacement picture;
        ASSERT_TRUE(texture_png_read((dump / name).string(), picture)) << name;
        EXPECT_EQ(picture.pixels, unpack(image)) << name;
    }
}

// With DRAVEL_TEXTURE_UPSCALE=2 the archives are indexed ("index=read", then "index=cached" at the
// next start) and the two archive textures the game draws show enlarged by the upscaler; the others,
// which no archive holds, show the game's pixels.
TEST_F(TextureRun, UpscalingShowsTheArchiveTexturesEnlarged) {
    for (const char* index : {"index=read", "index=cached"}) {
        Outcome upscaled = run({"DRAVEL_TEXTURE_UPSCALE=2"});
        EXPECT_NE(upscaled.result.err.find(index), std::string::npos) << upscaled.result.err;
        for (uint32_t i = 0; i < texture_area_count; ++i) {
            const TextureAreaTexture& t = texture_area_textures[i];
            const PixelImage image = area_texture(i);
            const std::string shown = t.archive ? digest(texture_upscale(unpack(image), t.width, t.height, 2),
                                                         2 * t.width, 2 * t.height)
                                                : game_digest(image);
            EXPECT_EQ(upscaled.log[quad("frame", i)], shown) << i;
        }
    }
}

// The archive textures the game draws are the archives' own.
TEST(TextureArea, ItsArchiveTexturesAreTheArchives) {
    for (uint32_t i = 0; i < texture_area_count; ++i) {
        if (!texture_area_textures[i].archive) continue;
        const PixelImage image = area_texture(i);
        bool found = false;
        for (const FixtureTexture& texture : fixture_textures()) {
            const PixelImage archived = fixture_texture_image(texture);
            found = found || (archived.format == image.format && archived.width == image.width &&
                              archived.height == image.height && archived.bytes == image.bytes);
        }
        EXPECT_TRUE(found) << i;
    }
}

} // namespace
} // namespace dravel
