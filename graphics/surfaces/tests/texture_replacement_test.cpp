// Replacement, dumped and upscaled textures through the COM methods over a window host: textures of
// every format written by Lock and Unlock, drawn on quads by the Direct3D device, presented, and read
// back from the renderer by a Lock of the render target as the game would.
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "graphics/ddraw/ddraw_table.h"
#include "graphics/ddraw/direct_draw.h"
#include "graphics/pak/tests/pak_builder.h"
#include "graphics/surfaces/tests/texture_pictures.h"
#include "graphics/testing/graphics_harness.h"
#include "graphics/textures/tests/wait_for.h"
#include "graphics/textures/texture_keys.h"
#include "graphics/textures/texture_pack.h"
#include "graphics/textures/texture_upscale.h"
#include "host/window/window_host.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::TemporaryFolder;
using texture_test::files_in;
using texture_test::marked_enlargement;
using texture_test::repeated;
using user_test::UserMachine;

constexpr uint32_t target_width = 256, target_height = 256;

// The DDPIXELFORMAT words of each texture format.
const std::map<PixelFormat, std::array<uint32_t, 8>> format_words = {
    {PixelFormat::X8R8G8B8, {32, 0x40, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0}},
    {PixelFormat::A8R8G8B8, {32, 0x41, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
    {PixelFormat::R5G6B5, {32, 0x40, 0, 16, 0xF800, 0x7E0, 0x1F, 0}},
    {PixelFormat::A1R5G5B5, {32, 0x41, 0, 16, 0x7C00, 0x3E0, 0x1F, 0x8000}},
    {PixelFormat::A4R4G4B4, {32, 0x41, 0, 16, 0xF00, 0xF0, 0xF, 0xF000}},
};

// A texture's pixels in its own format: a different value at every texel.
PixelImage pattern(PixelFormat format, uint32_t width, uint32_t height, uint32_t seed) {
    const uint32_t bpp = describe(format).bits / 8;
    PixelImage image{width, height, width * bpp, format, std::vector<uint8_t>(size_t(width) * height * bpp)};
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& byte : image.bytes) {
        state = state * 1103515245u + 12345u;
        byte = uint8_t(state >> 16);
    }
    return image;
}

struct Scene {
    Scene(UserMachine& machine, uint32_t hwnd, DirectDraw& ddraw) : m(machine), ddraw(ddraw) {
        ddraw.bind();
        const graphics_test::Adapter opened = graphics_test::open_adapter(m, hwnd);
        adapter = opened.ddraw7;
        d3d7 = opened.d3d7;
        const uint32_t out = m.scratch(4);
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        m.memory.store32(d + 4, 1);
        m.memory.store32(d + 104, 0x200);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        primary = m.memory.load32(out);
        target = surface(0x2040, target_width, target_height, format_words.at(PixelFormat::X8R8G8B8));
        depth = surface(0x20000, target_width, target_height, {32, 0x400, 0, 16, 0, 0xFFFF, 0, 0});
        EXPECT_EQ(com(target, 3, {depth}), 0u);
        EXPECT_EQ(com(d3d7, 4, {guid(iid_hal_device), target, out}), 0u);
        device = m.memory.load32(out);
        // Texels as they are: point sampling, the diffuse white modulating nothing away.
        EXPECT_EQ(com(device, 37, {0, 16, 1}), 0u);
        EXPECT_EQ(com(device, 37, {0, 17, 1}), 0u);
        for (auto [state, value] : {std::pair{7u, 0u}, {137u, 0u}, {22u, 1u}})
            EXPECT_EQ(com(device, 20, {state, value}), 0u);
    }
    uint32_t guid(const Guid& bytes) { return graphics_test::guest_guid(m, bytes); }
    uint32_t com(uint32_t object, uint32_t slot, std::vector<uint32_t> arguments = {}) {
        return graphics_test::com(m, object, slot, std::move(arguments));
    }
    uint32_t words(const std::vector<uint32_t>& values) {
        const uint32_t at = m.scratch(uint32_t(4 * values.size()));
        m.memory.write(at, values.data(), 4 * values.size());
        return at;
    }
    uint32_t surface(uint32_t caps, uint32_t w, uint32_t h, const std::array<uint32_t, 8>& format) {
        const uint32_t d = m.scratch(124), out = m.scratch(4);
        const uint32_t head[4] = {124, 0x1007, h, w};
        m.memory.write(d, head, sizeof head);
        m.memory.write(d + 72, format.data(), 32);
        m.memory.store32(d + 104, caps);
        EXPECT_EQ(com(adapter, 6, {d, out, 0}), 0u);
        return m.memory.load32(out);
    }
    uint32_t texture(const PixelImage& image) {
        const uint32_t id = surface(0x1000, image.width, image.height, format_words.at(image.format));
        write(id, image, {0, 0, int32_t(image.width), int32_t(image.height)});
        return id;
    }
    // The game's Lock of a rectangle (0 = the whole surface), the image's rows of it written, Unlock.
    void write(uint32_t id, const PixelImage& image, PixelRect rect, bool whole = true) {
        const uint32_t d = m.scratch(124);
        m.memory.store32(d, 124);
        const uint32_t r = whole ? 0
                                 : words({uint32_t(rect.left), uint32_t(rect.top), uint32_t(rect.right),
                                          uint32_t(rect.bottom)});
        ASSERT_EQ(com(id, 25, {r, d, 1, 0}), 0u);
        const uint32_t bits = m.memory.load32(d + 36), pitch = m.memory.load32(d + 16);
        const uint32_t bpp = describe(image.format).bits / 8;
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            m.memory.write(bits + uint32_t(y - rect.top) * pitch,
                           image.bytes.data() + size_t(y) * image.pitch + size_t(rect.left) * bpp,
                           size_t(rect.right - rect.left) * bpp);
        ASSERT_EQ(com(id, 32, {0}), 0u);
    }
    // A present: the render target blitted onto the primary.
    void present() {
        ASSERT_EQ(com(primary, 5, {words({0, 0, target_width, target_height}), target, 0, 0x1000000, 0}), 0u);
    }
    // One scene: each texture on a quad of its size times `k` at its place, the frame read back.
    std::vector<uint32_t> draw(const std::vector<std::pair<uint32_t, PixelRect>>& quads) {
        EXPECT_EQ(com(device, 5), 0u);
        EXPECT_EQ(com(device, 10, {0, 0, 3, 0xFF000000, std::bit_cast<uint32_t>(1.0f), 0}), 0u);
        for (const auto& [id, r] : quads) {
            std::vector<uint32_t> v;
            const float corners[4][4] = {{float(r.left), float(r.top), 0, 0},
                                         {float(r.right), float(r.top), 1, 0},
                                         {float(r.left), float(r.bottom), 0, 1},
                                         {float(r.right), float(r.bottom), 1, 1}};
            for (const auto& c : corners) {
                for (float f : {c[0], c[1], 0.5f, 1.0f})
                    v.push_back(std::bit_cast<uint32_t>(f));
                v.push_back(0xFFFFFFFF);
                v.push_back(0);
                v.push_back(std::bit_cast<uint32_t>(c[2]));
                v.push_back(std::bit_cast<uint32_t>(c[3]));
            }
            EXPECT_EQ(com(device, 35, {0, id}), 0u);
            EXPECT_EQ(com(device, 25, {5, 0x1C4, words(v), 4, 0}), 0u);
        }
        EXPECT_EQ(com(device, 35, {0, 0}), 0u);
        EXPECT_EQ(com(device, 6), 0u);
        present();
        const std::vector<uint32_t> frame = graphics_test::locked_pixels(m, target);
        EXPECT_EQ(frame.size(), size_t(target_width) * target_height);
        return frame;
    }

    UserMachine& m;
    DirectDraw& ddraw;
    uint32_t adapter = 0, d3d7 = 0, primary = 0, target = 0, depth = 0, device = 0;
};

void with_scene(const std::function<void(Scene&)>& body) {
    graphics_test::with_window(320, 240,
                               [&](UserMachine& machine, WindowHost&, uint32_t hwnd, DirectDraw& ddraw) {
                                   Scene scene(machine, hwnd, ddraw);
                                   body(scene);
                               });
}

// The pixels of the frame inside the rectangle that differ from the RGBA8 picture (colour only).
uint32_t differences(const std::vector<uint32_t>& frame, PixelRect r, const std::vector<uint8_t>& rgba,
                     uint32_t tolerance = 0) {
    uint32_t wrong = 0;
    const uint32_t width = uint32_t(r.right - r.left);
    for (int32_t y = r.top; y < r.bottom; ++y)
        for (int32_t x = r.left; x < r.right; ++x) {
            const uint32_t pixel = frame[size_t(y) * target_width + uint32_t(x)];
            const uint8_t* want = &rgba[(size_t(y - r.top) * width + uint32_t(x - r.left)) * 4];
            const int got[3] = {int(pixel >> 16 & 0xFF), int(pixel >> 8 & 0xFF), int(pixel & 0xFF)};
            for (int c = 0; c < 3; ++c)
                if (std::abs(got[c] - int(want[c])) > int(tolerance)) {
                    ++wrong;
                    break;
                }
        }
    return wrong;
}

// The game's textures of the dump scene: one 8 x 8 of each format, a second texture with the first's
// content, and one written whole and then in part.
struct Textures {
    std::vector<PixelImage> images;
    PixelImage rewritten;
    static constexpr PixelRect part = {2, 2, 6, 6};
    Textures() {
        uint32_t seed = 1;
        for (const auto& entry : format_words)
            images.push_back(pattern(entry.first, 8, 8, seed++));
        images.push_back(images[0]);
        images.push_back(pattern(PixelFormat::A8R8G8B8, 8, 8, seed++));
        rewritten = images.back();
        const PixelImage other = pattern(PixelFormat::A8R8G8B8, 8, 8, seed);
        for (int32_t y = part.top; y < part.bottom; ++y)
            std::memcpy(&rewritten.bytes[size_t(y) * 32 + size_t(part.left) * 4],
                        &other.bytes[size_t(y) * 32 + 8], 16);
    }
    // Quad i: 16 x 16 (twice the texture) at (16 i, 0).
    static PixelRect quad(size_t i) { return {int32_t(16 * i), 0, int32_t(16 * i + 16), 16}; }
};

// The dump scene: the textures written, presented, drawn twice their size, read back; the last one is
// then written in part and drawn again.
struct DumpRun {
    std::vector<uint32_t> frame, after_rewrite;
};
DumpRun dump_scene(Scene& s, const Textures& t) {
    DumpRun run;
    std::vector<uint32_t> ids;
    for (const PixelImage& image : t.images)
        ids.push_back(s.texture(image));
    s.present();
    std::vector<std::pair<uint32_t, PixelRect>> quads;
    for (size_t i = 0; i < ids.size(); ++i)
        quads.emplace_back(ids[i], Textures::quad(i));
    run.frame = s.draw(quads);
    s.write(ids.back(), t.rewritten, Textures::part, false);
    run.after_rewrite = s.draw(quads);
    return run;
}

// With the dump, every distinct texture uploaded whole is written once under the name the pack
// accepts and decodes to its pixels; a partial write writes nothing; the quads show the game's own
// pixels; a second run over the same folder writes none.
TEST(TextureReplacement, DumpWritesEachDistinctTextureOnceAndASecondRunWritesNone) {
    TemporaryFolder folder;
    const Textures t;
    for (int run = 0; run < 2; ++run) {
        const auto before = run ? files_in(folder.path()) : std::map<std::string, fs::file_time_type>{};
        with_scene([&](Scene& s) {
            s.ddraw.texture_path.dump = std::make_unique<TextureDump>(folder.path().string());
            const DumpRun drawn = dump_scene(s, t);
            for (size_t i = 0; i < t.images.size(); ++i) {
                EXPECT_EQ(differences(drawn.frame, Textures::quad(i), repeated(unpack(t.images[i]), 8, 8, 2)),
                          0u)
                    << i;
                const PixelImage& last = i + 1 == t.images.size() ? t.rewritten : t.images[i];
                EXPECT_EQ(
                    differences(drawn.after_rewrite, Textures::quad(i), repeated(unpack(last), 8, 8, 2)), 0u)
                    << i;
            }
            EXPECT_EQ(s.ddraw.texture_path.counters.replaced, 0u);
        });
        const auto files = files_in(folder.path());
        if (run == 1) {
            EXPECT_EQ(files, before);
            continue;
        }
        // Five formats and the texture written whole before its partial write; the copy adds none.
        EXPECT_EQ(files.size(), 6u);
        for (size_t i = 0; i < t.images.size(); ++i) {
            const std::string name = texture_file_name(t.images[i], texture_hash(t.images[i]));
            ASSERT_TRUE(files.count(name)) << name;
            TextureReplacement picture;
            ASSERT_TRUE(texture_png_read((folder / name).string(), picture)) << name;
            EXPECT_EQ(picture.width, 8u);
            EXPECT_EQ(picture.height, 8u);
            EXPECT_EQ(picture.pixels, unpack(t.images[i])) << name;
        }
        EXPECT_FALSE(files.count(texture_file_name(t.rewritten, texture_hash(t.rewritten))));
    }
}

// The dump enlarged twice (with a mark on every other texel that the game's pixels cannot show)
// made into a pack: each quad shows its replacement, the rewritten texture goes back to the game's
// pixels, and the statistics lines come at the 300th present.
TEST(TextureReplacement, PackMadeFromTheDumpShowsOnTheQuads) {
    TemporaryFolder dump, pack_folder;
    const Textures t;
    with_scene([&](Scene& s) {
        s.ddraw.texture_path.dump = std::make_unique<TextureDump>(dump.path().string());
        dump_scene(s, t);
    });
    std::map<uint64_t, std::vector<uint8_t>> enlarged;
    for (const auto& [name, time] : files_in(dump.path())) {
        TextureReplacement picture;
        ASSERT_TRUE(texture_png_read((dump / name).string(), picture));
        const std::vector<uint8_t> big = marked_enlargement(picture.pixels, 8, 8);
        ASSERT_TRUE(texture_png_write((pack_folder / name).string(), 16, 16, big));
        enlarged[std::stoull(name.substr(name.rfind('_') + 1), nullptr, 16)] = big;
    }
    ASSERT_EQ(enlarged.size(), 6u);

    with_scene([&](Scene& s) {
        ::testing::internal::CaptureStderr();
        s.ddraw.texture_path.pack =
            std::make_shared<TexturePack>(pack_folder.path().string(), false, 1 << 20, 0);
        ::testing::internal::GetCapturedStderr();
        std::vector<std::string> lines;
        s.ddraw.stats_log = [&lines](const std::string& line) { lines.push_back(line); };
        const DumpRun drawn = dump_scene(s, t);
        for (size_t i = 0; i < t.images.size(); ++i) {
            EXPECT_EQ(differences(drawn.frame, Textures::quad(i), enlarged.at(texture_hash(t.images[i]))), 0u)
                << i;
            if (i + 1 < t.images.size()) {
                EXPECT_EQ(differences(drawn.after_rewrite, Textures::quad(i),
                                      enlarged.at(texture_hash(t.images[i]))),
                          0u)
                    << i;
            }
        }
        EXPECT_EQ(differences(drawn.after_rewrite, Textures::quad(t.images.size() - 1),
                              repeated(unpack(t.rewritten), 8, 8, 2)),
                  0u);
        const TexturePath::Counters& c = s.ddraw.texture_path.counters;
        EXPECT_EQ(c.replaced, t.images.size());
        // Each texture is identified at its unlock and replaced at the next present; the copy of the
        // first is known by then and replaced at its own unlock.
        EXPECT_EQ(c.deferred, t.images.size() - 1);
        EXPECT_EQ(c.rejected, 0u);
        EXPECT_EQ(c.reverted, 1u);
        while (s.ddraw.presents < 300)
            s.present();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "DRAVEL_HD presents=300 scale=1 last300: scaled_reads=0 scaled_uploads=0 replaced=7 "
                  "deferred=6 rejected=0 reverted=1 pending=0\n");
        EXPECT_EQ(lines[1].rfind("DRAVEL_TEXTURE_PACK decoded=6 avg_ms=", 0), 0u) << lines[1];
    });
}

// The game's archive textures, uploaded as the fixture's graphics area uploads them.
struct Upscaling {
    TemporaryFolder folder;
    std::vector<std::string> paks;
    std::string index;
    Upscaling() {
        fixtures::write_fixture_texture_archives(folder.path());
        for (const char* name : fixtures::texture_archive_files)
            paks.push_back((folder / name).string());
        index = (folder / "texture-upscale.index").string();
    }
};

// Each texture drawn alone at twice its size from the target's corner: the frame shows the pack's
// upscaled picture, texel for texel, where the game's own pixels would show repeated texels.
void expect_upscaled(Scene& s, uint32_t id, const PixelImage& image) {
    const PixelRect quad{0, 0, int32_t(2 * image.width), int32_t(2 * image.height)};
    const std::vector<uint32_t> frame = s.draw({{id, quad}});
    const std::vector<uint8_t> upscaled = texture_upscale(unpack(image), image.width, image.height, 2);
    EXPECT_EQ(differences(frame, quad, upscaled), 0u) << image.width << "x" << image.height;
    EXPECT_NE(differences(frame, quad, repeated(unpack(image), image.width, image.height, 2)), 0u);
}

// With upscaling, the archives are indexed ("index=read", then "index=cached" at the next start) and
// every texture of theirs that the game uploads switches to its picture enlarged twice at a present
// once the workers have identified and upscaled it.
TEST(TextureReplacement, UpscaledArchiveTexturesShowEnlarged) {
    Upscaling setup;
    for (const char* index : {"index=read", "index=cached"}) {
        with_scene([&](Scene& s) {
            ::testing::internal::CaptureStderr();
            auto pack = std::make_shared<TexturePack>("", true, 64 << 20, 2, setup.paks, setup.index);
            s.ddraw.texture_path.pack = pack;
            ASSERT_TRUE(eventually([&] { return pack->indexed(); }));
            std::vector<std::pair<uint32_t, PixelImage>> uploaded;
            for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures())
                if (texture.width <= 128 && texture.height <= 128) {
                    const PixelImage image = fixtures::fixture_texture_image(texture);
                    uploaded.emplace_back(s.texture(image), image);
                }
            ASSERT_GE(uploaded.size(), 6u);
            EXPECT_TRUE(eventually([&] {
                s.present();
                for (const auto& entry : uploaded)
                    if (s.ddraw.surface(entry.first).replacement_scale != 2) return false;
                return true;
            }));
            for (const auto& [id, image] : uploaded)
                expect_upscaled(s, id, image);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("DRAVEL_TEXTURE_UPSCALE scale=2 "), std::string::npos) << err;
            EXPECT_NE(err.find(index), std::string::npos) << err;
            EXPECT_EQ(s.ddraw.texture_path.counters.deferred, uploaded.size());
            EXPECT_EQ(pack->stats().upscaled, uploaded.size());
        });
    }
}

// A large archive takes its time to index on its own thread: the game's first present comes before
// it is done, and a texture uploaded meanwhile shows the game's pixels; once the index is published,
// the texture written again switches to its upscaled picture at a later present.
TEST(TextureReplacement, FirstPresentComesBeforeTheIndexOfALargeArchive) {
    Upscaling setup;
    {
        std::vector<pak_builder::Entry> entries;
        for (uint32_t i = 0; i < 64; ++i) {
            pak_builder::Entry entry;
            entry.name = "filler" + std::to_string(i);
            entry.width = entry.height = 512;
            entry.data.assign(size_t(512) * 512 * 4, uint8_t(i));
            entries.push_back(std::move(entry));
        }
        const std::vector<uint8_t> bytes = pak_builder::archive(entries);
        const fs::path large = setup.folder / "large.pak";
        std::ofstream(large, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        setup.paks.push_back(large.string());
    }
    const fixtures::FixtureTexture& stone = fixtures::fixture_textures().at(3);
    const PixelImage image = fixtures::fixture_texture_image(stone);
    with_scene([&](Scene& s) {
        ::testing::internal::CaptureStderr();
        auto pack = std::make_shared<TexturePack>("", true, 64 << 20, 2, setup.paks, setup.index);
        s.ddraw.texture_path.pack = pack;
        const uint32_t id = s.texture(image);
        s.present();
        const bool indexed_at_first_present = pack->indexed();
        EXPECT_EQ(s.ddraw.surface(id).replacement_scale, 0u);
        ASSERT_TRUE(eventually([&] { return pack->indexed(); }));
        ASSERT_TRUE(eventually([&] { return pack->known_hash(texture_quick_key(image)) != 0; }));
        s.write(id, image, {0, 0, int32_t(image.width), int32_t(image.height)});
        EXPECT_TRUE(eventually([&] {
            s.present();
            return s.ddraw.surface(id).replacement_scale == 2;
        }));
        expect_upscaled(s, id, image);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(indexed_at_first_present) << err;
        EXPECT_NE(err.find("index=read"), std::string::npos) << err;
    });
}

} // namespace
} // namespace dravel
