/*
 * Builds picture folders and small texture archives in a temporary directory and compares what
 * MenuBackdrops makes of them with results worked out separately here. The helpers generate
 * pictures and masks, put the game's screen together from the fixture's tiles and apply the mask
 * rules pixel by pixel, so that a composed picture can be checked byte for byte. The folder is
 * read during construction, so a test writes its files first and builds a new object after
 * changing them. The mirrored network picture and the hashing of damaged archives are tested
 * through their free functions, without a picture folder.
 */
#include "graphics/backdrops/menu_backdrops.h"

#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "fixtures/texture_archives.h"
#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::TemporaryFolder;

// Colours follow the pixel's number n: red is n % 251 and green n / 7 % 253, so pixel 1000 has red
// 247 and green 142. A shifted row or column therefore shows up as a difference. The alpha is the
// same throughout.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t alpha) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = uint8_t(i / 4 % 251);
        rgba[i + 1] = uint8_t(i / 4 / 7 % 253);
        rgba[i + 2] = 90;
        rgba[i + 3] = alpha;
    }
    return rgba;
}

// A failed ASSERT in a helper returns from the helper only; the test goes on with the failure
// recorded.
void picture(const fs::path& path, uint32_t w, uint32_t h, uint8_t alpha = 255) {
    ASSERT_TRUE(texture_png_write(path.string(), w, h, solid(w, h, alpha))) << path;
}

// A mask whose red bytes take each of the three meanings: keep (200), add (40), replace (0).
std::vector<uint8_t> mask_bytes(uint32_t w, uint32_t h) {
    // Only the red byte carries the mask; the other three stay at 255.
    std::vector<uint8_t> rgba(size_t(w) * h * 4, 255);
    // The fixed seed gives the same mask on each run, so a failure can be repeated.
    std::mt19937 random(3);
    const uint8_t values[3] = {200, 40, 0};
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgba[i] = values[random() % 3];
    return rgba;
}

// The game's screen of a screen-table row, from the fixture's own tiles.
std::vector<uint8_t> fixture_screen(const std::string& row) {
    // The row must be in the screen table: the search result is dereferenced without a check for
    // the end.
    const auto& screens = backdrop_screens();
    const BackdropScreen& screen =
        *std::find_if(screens.begin(), screens.end(), [&](const BackdropScreen& s) { return s.name == row; });
    // Starts at zero, so a tile the fixture does not have leaves a transparent black square.
    std::vector<uint8_t> out(size_t(1024) * 768 * 4, 0);
    for (size_t i = 0; i < 12; ++i)
        for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures())
            if (texture.name == screen.tiles[i]) {
                const std::vector<uint8_t> rgba = unpack(fixtures::fixture_texture_image(texture));
                for (size_t y = 0; y < 256; ++y)
                    std::copy_n(rgba.begin() + long(y * 1024), 1024,
                                out.begin() + long((256 * (i / 4) + y) * 4096 + 1024 * (i % 4)));
            }
    return out;
}

// The mask rules written out plainly as the expected result. Outside the centred 4:3 area the
// sides picture stays as it is, whatever the mask holds there.
std::vector<uint8_t> composed(const std::vector<uint8_t>& sides, const std::vector<uint8_t>& mask,
                              const std::vector<uint8_t>& screen, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out = sides;
    // k is the whole-number scale of the screen and x0 the left edge of its area. 1366 x 768 gives
    // k = 1 and x0 = 171, so columns 171 to 1194 can take screen pixels; at k = 2 each screen
    // pixel would cover 2 x 2 picture pixels.
    const uint32_t k = h / 768, x0 = (w - k * 1024) / 2;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = x0; x < x0 + k * 1024; ++x) {
            const size_t at = (size_t(y) * w + x) * 4;
            const uint8_t m = mask[at];
            // From 128 up the sides pixel is kept. Up to 31 the screen pixel replaces it, and from
            // 32 to 127 the two are added, alpha included; the sum wraps at 256 and does not
            // saturate, so 200 + 100 becomes 44.
            if (m >= 128) continue;
            const uint8_t* s = &screen[(size_t(y / k) * 1024 + (x - x0) / k) * 4];
            for (size_t c = 0; c < 4; ++c)
                out[at + c] = m <= 31 ? s[c] : uint8_t(out[at + c] + s[c]);
        }
    return out;
}

// Gives each test fresh archives and an empty picture folder. The order of the members matters:
// game and dir are built from temp, which has to be initialised before them.
class Backdrops : public testing::Test {
  protected:
    TemporaryFolder temp;
    fs::path game = temp / "game";
    fs::path dir = temp / "backdrops";
    std::vector<std::string> paks;
    void SetUp() override {
        fixtures::write_fixture_texture_archives(game);
        fs::create_directories(dir);
        paks = {(game / fixtures::texture_archive_files[0]).string(),
                (game / fixtures::texture_archive_files[1]).string()};
    }
    // Uses the same archives for recognising textures and for composing screens. Call it after the
    // folder is filled.
    MenuBackdrops make() { return MenuBackdrops(dir.string(), paks, paks); }
};

// Covers one file for each way a picture is taken or refused and compares the whole list, so the
// order counts too. The broken link comes first, then the files in byte order of their names (the
// capital M of Main-Dravel.PNG sorts before c), then what the archives lack.
TEST_F(Backdrops, EveryMessageOfTheFolder) {
    picture(dir / "notes.png", 4, 4);
    picture(dir / "Main-Dravel.PNG", 1366, 768);
    // A whole picture of the same screen exists, so this sides picture and its mask are passed
    // over without a message, although 4 x 4 would be a wrong size.
    picture(dir / "main-dravel.sides.png", 4, 4);
    picture(dir / "main-dravel.mask.png", 4, 4);
    std::ofstream(dir / "worldmap.png") << "no picture";
    // 1000 is less than the 1024 that 4:3 needs at this height. The next picture is wide enough
    // for its height but has only 700 of the 768 rows.
    picture(dir / "saveload.png", 1000, 768);
    picture(dir / "options-dravel.png", 1024, 700);
    picture(dir / "charselect-dravel.sides.png", 1366, 768);
    // 1500 is no multiple of 768, and 1900 x 1500 is also narrower than 4:3.
    picture(dir / "charselect-netherhold.sides.png", 1900, 1500);
    picture(dir / "charselect-netherhold.mask.png", 1900, 1500);
    // Size and mask are right here, and so they are for loading-nothing below; these two fail
    // because the game's own image to lay under them cannot be found.
    picture(dir / "main-netherhold.sides.png", 1366, 768);
    picture(dir / "main-netherhold.mask.png", 1366, 768);
    picture(dir / "loading-nothing.sides.png", 1366, 768);
    picture(dir / "loading-nothing.mask.png", 1366, 768);
    picture(dir / "charselect-dravel.png", 1366, 768, 128);
    fs::create_symlink("/nowhere/x.png", dir / "loading-gone.png");
    // A folder with a PNG name is neither opened as a picture nor reported.
    fs::create_directories(dir / "sub.png");
    picture(dir / "sub.png" / "main-netherhold.png", 1366, 768); // subfolders are not read
    const MenuBackdrops backdrops = make();
    const std::vector<std::string> want = {
        "loading-gone.png: a link to /nowhere/x.png, which does not exist; ignored",
        "Main-Dravel.PNG: 1366x768 opaque",
        "charselect-dravel.png: 1366x768 with alpha",
        "charselect-netherhold.sides.png: not 768 (or k x 768) high and at least 4:3, ignored",
        "loading-nothing.sides.png: no nothing.bmp in " + game.string() + "/PAK, ignored",
        "main-netherhold.sides.png: GUI_NH_OPTION1.TGA missing from texture.pak, ignored",
        "notes.png: not a known screen name, ignored",
        "options-dravel.png: narrower than 4:3 or lower than 768 pixels, ignored",
        "saveload.png: narrower than 4:3 or lower than 768 pixels, ignored",
        "worldmap.png: cannot read the PNG, ignored",
        "network: GUI_OPTION_BACKGROUND00.TGA missing from texture.pak",
        "charselect-dravel: 2 tiles missing from texture.pak",
    };
    EXPECT_EQ(backdrops.messages, want);
    // Refused files take up no index, so the two pictures are numbered 0 and 1 in the order of
    // their messages. Tiles missing from the archives do not cost charselect-dravel its picture.
    ASSERT_EQ(backdrops.backdrops.size(), 2u);
    EXPECT_EQ(backdrops.find("main-dravel"), 0);
    EXPECT_EQ(backdrops.find("charselect-dravel"), 1);
    EXPECT_TRUE(backdrops.backdrops[1].alpha);
    EXPECT_FALSE(backdrops.backdrops[0].alpha);
}

// A folder that yields no picture gives exactly one message: neither the stray text file nor the
// network screen missing from the archives adds another.
TEST_F(Backdrops, FolderProblems) {
    struct Case {
        const char* label;
        std::string dir;
        std::string message;
    } cases[] = {
        {"missing", (temp / "gone").string(), "cannot open the directory " + (temp / "gone").string() + ": "},
        {"nothing usable", dir.string(),
         "no usable picture in " + dir.string() + " (one PNG per screen, e.g. main-dravel.png)"},
    };
    std::ofstream(dir / "readme.txt") << "x";
    for (const Case& c : cases) {
        const MenuBackdrops backdrops(c.dir, paks, {});
        ASSERT_EQ(backdrops.messages.size(), 1u) << c.label;
        // rfind from position 0 tests for a prefix. The message for the missing folder goes on
        // after the colon with a text that is not fixed here.
        EXPECT_EQ(backdrops.messages[0].rfind(c.message, 0), 0u) << c.label << ": " << backdrops.messages[0];
    }
    // A relative folder is named with the working directory.
    const fs::path here = fs::current_path();
    // The working directory belongs to the whole process. It is put back right after the
    // construction and before the first assertion, because a failing ASSERT would leave the test
    // and strand later ones in a deleted folder.
    fs::current_path(temp.path());
    const MenuBackdrops relative("backdrops", paks, {});
    fs::current_path(here);
    ASSERT_EQ(relative.messages.size(), 1u);
    EXPECT_EQ(relative.messages[0], "no usable picture in " + (temp / "backdrops").string() +
                                        " (relative to the working directory " + temp.path().string() +
                                        ") (one PNG per screen, e.g. main-dravel.png)");
}

// A sides picture over the game's screen, checked by its digest as coreutils computes it.
TEST_F(Backdrops, SidesPictureComposesOverTheGameScreen) {
    const uint32_t w = 1366, h = 768;
    // An alpha of 77 makes the fourth byte count as well: a kept pixel can be told from a replaced
    // one there unless the screen's alpha is also 77.
    const std::vector<uint8_t> sides = solid(w, h, 77);
    const std::vector<uint8_t> mask = mask_bytes(w, h);
    ASSERT_TRUE(texture_png_write((dir / "Main-Dravel.Sides.png").string(), w, h, sides));
    ASSERT_TRUE(texture_png_write((dir / "Main-Dravel.mask.png").string(), w, h, mask));
    const std::vector<uint8_t> want = composed(sides, mask, fixture_screen("main-dravel"), w, h);
    {
        // No composed.sha256 exists yet, and the picture is accepted without it.
        const MenuBackdrops backdrops = make();
        ASSERT_EQ(backdrops.find("main-dravel"), 0) << backdrops.messages[0];
        EXPECT_EQ(backdrops.backdrops[0].pixels, want);
        // The network picture is not in the archives.
        EXPECT_EQ(backdrops.messages[1], "network: GUI_OPTION_BACKGROUND00.TGA missing from texture.pak");
    }
    std::ofstream(temp / "composed.bytes", std::ios::binary)
        .write(reinterpret_cast<const char*>(want.data()), long(want.size()));
    const auto digest = fixtures::run_command("sha256sum " + fixtures::shell_word(temp / "composed.bytes"));
    ASSERT_GE(digest.output.size(), 64u);
    // The digest is looked up by the lower-case screen name, not by the file's spelling. The line
    // for another screen, with a digest of the wrong length, must not get in the way.
    std::ofstream(dir / "composed.sha256") << "0000 other-screen\n"
                                           << digest.output.substr(0, 64) << "  main-dravel\n";
    EXPECT_EQ(make().find("main-dravel"), 0);

    // One byte of one tile changed in the archive: the digest no longer matches.
    std::vector<uint8_t> bytes(fs::file_size(paks[0]));
    std::ifstream(paks[0], std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), long(bytes.size()));
    const fixtures::FixtureTexture* tile = nullptr;
    for (const auto& t : fixtures::fixture_textures())
        if (t.name == "GUI_OPTION6.TGA") tile = &t;
    std::vector<uint8_t> rgba = unpack(fixtures::fixture_texture_image(*tile));
    // A byte the mask takes from the screen: tile 6 lies at column 1, row 1 of the screen.
    size_t changed_at = 0;
    // Looks for a pixel that the mask replaces, since a change under a kept pixel would leave the
    // composed picture and its digest as they were. Pixel (x, y) of the tile lies at column 171 +
    // 256 + x and row 256 + y of the mask. As 0 also means not found, a hit on the tile's first
    // pixel does not end the search.
    for (size_t y = 0; y < 256 && !changed_at; ++y)
        for (size_t x = 0; x < 256 && !changed_at; ++x)
            if (mask[((256 + y) * w + 171 + 256 + x) * 4] <= 31) changed_at = (y * 256 + x) * 4;
    // Flipping the lowest bit of one red byte is the smallest change possible, and the digest has
    // to notice it.
    rgba[changed_at] ^= 1;
    std::vector<uint8_t> changed;
    std::string error;
    ASSERT_TRUE(texture_pak_add(bytes, tile->name, 256, 256, rgba, changed, error)) << error;
    fixtures::write_file(paks[0], changed);
    const MenuBackdrops rejected = make();
    EXPECT_EQ(rejected.find("main-dravel"), -1);
    EXPECT_EQ(rejected.messages[0],
              "Main-Dravel.Sides.png: the game's screen under it differs from the one it was "
              "made on (composed.sha256), ignored");
}

// The screen below the sides comes from a loading bitmap instead of twelve tiles. The lookup goes
// by the bare file name: folders with either kind of slash, the extension and the case of the
// letters make no difference.
TEST_F(Backdrops, LoadingScreenOverTheGameBitmap) {
    const uint32_t w = 1366, h = 768;
    const std::vector<uint8_t> sides = solid(w, h, 255);
    const std::vector<uint8_t> mask = mask_bytes(w, h);
    ASSERT_TRUE(texture_png_write((dir / "loading-load_town.sides.png").string(), w, h, sides));
    ASSERT_TRUE(texture_png_write((dir / "loading-load_town.mask.png").string(), w, h, mask));
    const MenuBackdrops backdrops = make();
    const int index = backdrops.loading("Z:\\PIC\\Load_Town.BMP");
    ASSERT_EQ(index, 0) << backdrops.messages[0];
    EXPECT_EQ(backdrops.backdrops[0].pixels, composed(sides, mask, fixtures::fixture_loading_pixels(), w, h));
    EXPECT_EQ(backdrops.loading("load_town"), 0);
    EXPECT_EQ(backdrops.loading("C:/x/LOAD_TOWN.bmp"), 0);
    EXPECT_EQ(backdrops.loading("Z:\\PIC\\Other.BMP"), -1);
}

// The game's menu textures are recorded as tiles of their screens, by full hash; a texture that
// shares only the first 1024 bytes of one is not.
TEST_F(Backdrops, TilesOfTheMenuTextures) {
    picture(dir / "main-dravel.png", 1366, 768);
    // The second pass has no picture folder, which shows what is recorded even without pictures.
    for (bool with_pictures : {true, false}) {
        const MenuBackdrops backdrops(with_pictures ? dir.string() : "", paks, {});
        if (!with_pictures) {
            EXPECT_TRUE(backdrops.messages.empty());
        }
        const int main = with_pictures ? 0 : -1;
        for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures()) {
            const PixelImage image = fixtures::fixture_texture_image(texture);
            const uint64_t hash = texture_hash(image);
            const BackdropTile* tile = backdrops.tile(hash);
            const std::string& name = texture.name;
            // Grid tiles are recorded only for a screen that has a picture, so in the second pass
            // none of them may be found.
            if (name.rfind("GUI_OPTION", 0) == 0) {
                ASSERT_EQ(tile != nullptr, with_pictures) << name;
                if (!tile) continue;
                // The number follows the ten letters of GUI_OPTION, and stoi stops at the dot.
                // GUI_OPTION6.TGA gives 6, so i is 5: column 1, row 1.
                const int i = std::stoi(name.substr(10)) - 1;
                EXPECT_EQ(tile->role, BackdropTile::Role::grid) << name;
                EXPECT_EQ(tile->backdrop, main);
                EXPECT_EQ(tile->column, i % 4) << name;
                EXPECT_EQ(tile->row, i / 4) << name;
                EXPECT_EQ(tile->screen, "main-dravel");
                EXPECT_TRUE(
                    backdrops.prefixes.count(texture_prefix_hash(image.bytes.data(), image.bytes.size())));
            } else if (name.rfind("GUI_CHAR_", 0) == 0) {
                EXPECT_EQ(tile, nullptr) << name; // charselect-dravel has no picture
            } else if (name.rfind("UI_", 0) == 0) {
                // Water and sky textures are recorded in both passes, with backdrop -1 where their
                // screen has no picture. Code that uses a tile's backdrop as an index has to check
                // for that first.
                ASSERT_NE(tile, nullptr) << name;
                const BackdropTile::Role role =
                    name.find("CENTER") != std::string::npos ? BackdropTile::Role::floor
                    : name.find("REF") != std::string::npos  ? BackdropTile::Role::reflection
                                                             : BackdropTile::Role::sky;
                EXPECT_EQ(tile->role, role) << name;
                EXPECT_EQ(tile->screen,
                          name.find("CHAR") != std::string::npos ? "charselect-dravel" : "main-dravel");
                EXPECT_EQ(tile->backdrop, name.find("CHAR") != std::string::npos ? -1 : main) << name;
            } else {
                EXPECT_EQ(tile, nullptr) << name;
            }
        }
        // The same first 1024 bytes and other bytes after them.
        for (const fixtures::FixtureTexture& texture : fixtures::fixture_textures())
            if (texture.name == "UI_MAIN_SKY.TGA" || texture.name == "GUI_OPTION1.TGA") {
                PixelImage image = fixtures::fixture_texture_image(texture);
                // Without pictures this grid tile is not recorded, so its prefix cannot be
                // expected either.
                if (!with_pictures && texture.name == "GUI_OPTION1.TGA") continue;
                // Byte 2000 lies past the first 1024, so the prefix still matches while the full
                // hash changes. A prefix hit alone therefore does not prove that a texture is a
                // menu tile.
                image.bytes[2000] ^= 1;
                EXPECT_TRUE(
                    backdrops.prefixes.count(texture_prefix_hash(image.bytes.data(), image.bytes.size())));
                EXPECT_EQ(backdrops.tile(texture_hash(image)), nullptr);
            }
    }
}

TEST(NetworkPicture, MirrorsTheScreenAtBothEdges) {
    std::vector<uint8_t> screen(size_t(1024) * 768 * 4);
    // i * 13 alone would repeat in each row, because a row's 4096 bytes are a multiple of 256.
    // Adding the row number keeps rows 0, 300 and 767, which are checked below, apart.
    for (size_t i = 0; i < screen.size(); ++i)
        screen[i] = uint8_t(i * 13 + i / 4096);
    const Backdrop network = network_picture(screen);
    EXPECT_EQ(network.name, "network");
    ASSERT_EQ(network.width, 1836u);
    ASSERT_EQ(network.height, 768u);
    EXPECT_FALSE(network.alpha);
    for (uint32_t y : {0u, 300u, 767u})
        for (uint32_t j = 0; j < 1836; ++j) {
            // 1836 is 406 + 1024 + 406. The edge columns appear twice: j = 405 and j = 406 both
            // show column 0, and j = 1429 and j = 1430 both show column 1023. The outermost
            // columns are 405 on the left and 618 on the right.
            const uint32_t column = j < 406 ? 405 - j : j < 1430 ? j - 406 : 2453 - j;
            const uint8_t* got = &network.pixels[(size_t(y) * 1836 + j) * 4];
            const uint8_t* want = &screen[(size_t(y) * 1024 + column) * 4];
            ASSERT_EQ(got[0], want[0]) << j;
            ASSERT_EQ(got[2], want[2]) << j;
            // The screen's own alpha bytes vary here, yet the result has to be opaque throughout.
            ASSERT_EQ(got[3], 255) << j;
        }
    EXPECT_EQ(network.pixels[0], screen[405 * 4]);
    EXPECT_EQ(network.pixels[1835 * 4], screen[618 * 4]);
}

// The box average as written out naively, beside the refusals.
TEST_F(Backdrops, CentreBitmap) {
    // At a height of 1536 the 4:3 centre is 2048 wide, which leaves 150 columns on either side of
    // it.
    std::vector<uint8_t> big(size_t(2048 + 300) * 1536 * 4);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 7 + i / 9371);
    for (size_t i = 3; i < big.size(); i += 4)
        big[i] = 255;
    ASSERT_TRUE(texture_png_write((dir / "loading-big.png").string(), 2348, 1536, big));
    const MenuBackdrops backdrops = make();
    const int index = backdrops.find("loading-big");
    ASSERT_EQ(index, 0);
    // The first size averages exact 2 x 2 blocks into tightly packed rows. The other two have
    // fractional ratios and rows with 4 and 1 spare bytes: 640 * 3 + 4 = 1924 and 333 * 3 + 1 =
    // 1000.
    struct Size {
        uint32_t w, h, stride;
    } sizes[] = {{1024, 768, 3072}, {640, 480, 1924}, {333, 250, 1000}};
    for (const Size& s : sizes) {
        // The fill value shows afterwards whether bytes past the end of a row were written.
        std::vector<uint8_t> out(size_t(s.h) * s.stride, 0xEE);
        ASSERT_TRUE(backdrops.centre_bitmap(index, s.w, s.h, s.stride, out));
        const double sx = 2048.0 / s.w, sy = 1536.0 / s.h;
        for (uint32_t i = 0; i < s.h; i += 37)
            for (uint32_t j = 0; j < s.w; j += 29) {
                // Box edges are cut down to whole pixels, and each box holds at least one, so n
                // cannot be zero. At 640 wide sx is 3.2: output column 1 runs from 153.2 to 156.4
                // and averages source columns 153 to 155.
                const uint32_t r0 = uint32_t(sy * i), r1 = std::max(uint32_t(sy * (i + 1)), r0 + 1);
                const uint32_t c0 = uint32_t(sx * j + 150),
                               c1 = std::max(uint32_t(sx * (j + 1) + 150), c0 + 1);
                uint32_t sum[3] = {0, 0, 0}, n = 0;
                for (uint32_t r = r0; r < r1; ++r)
                    for (uint32_t c = c0; c < c1; ++c, ++n)
                        for (int k = 0; k < 3; ++k)
                            sum[k] += big[(size_t(r) * 2348 + c) * 4 + size_t(k)];
                // Output rows run bottom up, so row i from the top is stored at h - 1 - i. The
                // bytes are in the order blue, green, red, hence sum[2] first, and the division
                // drops the remainder.
                const uint8_t* got = &out[size_t(s.h - 1 - i) * s.stride + size_t(j) * 3];
                ASSERT_EQ(got[0], sum[2] / n) << s.w << " " << i << "," << j;
                ASSERT_EQ(got[1], sum[1] / n);
                ASSERT_EQ(got[2], sum[0] / n);
            }
        if (s.stride > s.w * 3) {
            EXPECT_EQ(out[s.w * 3], 0xEE); // bytes past the row stay
        }
    }
    // One byte short of 768 full rows: the call has to refuse before it writes anything.
    std::vector<uint8_t> out(size_t(768) * 3072 - 1, 0xEE);
    EXPECT_FALSE(backdrops.centre_bitmap(index, 1024, 768, 3072, out));
    EXPECT_EQ(out[0], 0xEE);
    out.assign(size_t(768) * 3072, 0xEE);
    EXPECT_FALSE(backdrops.centre_bitmap(index, 1024, 768, 3071, out)); // stride under three bytes a pixel
    EXPECT_EQ(out, std::vector<uint8_t>(size_t(768) * 3072, 0xEE));
    EXPECT_FALSE(backdrops.centre_bitmap(index, 0, 768, 3072, out));
}

// Writes the low byte first. There is no bounds check, so at + 4 must lie within the bytes.
void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i)
        bytes[at + i] = uint8_t(value >> (8 * i));
}

// Damaged archives give no hash from a damaged entry and read nothing outside the file.
TEST(TexturePakHashes, DamagedArchives) {
    TemporaryFolder temp;
    std::vector<uint8_t> good;
    std::string error;
    ASSERT_TRUE(texture_pak_add({}, "a.tga", 4, 4, solid(4, 4, 255), good, error));
    std::vector<uint8_t> two;
    ASSERT_TRUE(texture_pak_add(good, "b.tga", 2, 2, solid(2, 2, 255), two, error));
    // The index slot of b.tga, wherever the writer put it.
    size_t slot_b = 0;
    uint32_t offset_b = 0;
    // Walks three index slots of 12 bytes from byte 256. A slot holds the entry's offset at byte 4
    // and its size at byte 8, low byte first, and the entry begins with its zero-terminated name.
    for (size_t slot = 256; slot < 256 + 36; slot += 12) {
        const uint32_t offset = uint32_t(two[slot + 4]) | uint32_t(two[slot + 5]) << 8 |
                                uint32_t(two[slot + 6]) << 16 | uint32_t(two[slot + 7]) << 24;
        if (std::string(reinterpret_cast<const char*>(&two[offset])) == "b.tga") {
            slot_b = slot;
            offset_b = offset;
        }
    }
    // Slots start at byte 256, so 0 can mean that b.tga was not found.
    ASSERT_NE(slot_b, 0u);
    // Each case lists the names that must survive its damage; harm to b.tga must not cost a.tga
    // its hash. The large values catch 32-bit sums: 0xFFFFFFF0 + 16 and 0xFFFFFFC0 + 64 both wrap
    // to 0 and would pass a bounds check done in 32 bits. The true size of b.tga is 2 * 2 * 4 =
    // 16, so 15 is refused, and so is a file that ends after 15 of its pixel bytes.
    struct Case {
        const char* label;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::vector<std::string> names;
    } cases[] = {
        {"whole", [](std::vector<uint8_t>&) {}, {"A.TGA", "B.TGA"}},
        {"offset wraps 32 bits",
         [&](std::vector<uint8_t>& b) { put32(b, slot_b + 4, 0xFFFFFFF0u); },
         {"A.TGA"}},
        {"size wraps 32 bits",
         [&](std::vector<uint8_t>& b) { put32(b, slot_b + 8, 0xFFFFFFC0u); },
         {"A.TGA"}},
        {"size not w x h x 4", [&](std::vector<uint8_t>& b) { put32(b, slot_b + 8, 15); }, {"A.TGA"}},
        {"not raw", [&](std::vector<uint8_t>& b) { b[offset_b + 36] = 4; }, {"A.TGA"}},
        {"index past the end", [](std::vector<uint8_t>& b) { put32(b, 4, 1000); }, {"A.TGA", "B.TGA"}},
        {"cut short", [&](std::vector<uint8_t>& b) { b.resize(offset_b + 80 + 15); }, {"A.TGA"}},
        {"no magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, {}},
        {"too short", [](std::vector<uint8_t>& b) { b.resize(200); }, {}},
    };
    for (const Case& c : cases) {
        // Each case damages its own copy, so no damage carries over to the next.
        std::vector<uint8_t> bytes = two;
        c.damage(bytes);
        const std::string path = (temp / "t.pak").string();
        fixtures::write_file(path, bytes);
        std::map<std::string, uint64_t> prefix;
        const std::map<std::string, uint64_t> full = texture_pak_hashes({path}, &prefix);
        std::vector<std::string> names;
        // The map is ordered by name, so the names come out sorted and can be compared as a list.
        for (const auto& [name, hash] : full)
            names.push_back(name);
        EXPECT_EQ(names, c.names) << c.label;
        // A refused entry must be absent from both maps. The textures here have 64 and 16 bytes,
        // so a prefix hash is also given where there are fewer than 1024.
        EXPECT_EQ(prefix.size(), full.size()) << c.label;
    }
    // The full hash is the texture hash of the picture in A8R8G8B8.
    fixtures::write_file((temp / "t.pak").string(), two);
    TexturePakStats stats;
    std::map<std::string, uint64_t> read;
    texture_pak_read((temp / "t.pak").string(),
                     [&](uint32_t, const char* name, const PixelImage& image, uint32_t) {
                         read[name] = texture_hash(image);
                     },
                     stats, nullptr, false, nullptr);
    const auto full = texture_pak_hashes({(temp / "t.pak").string()});
    // The hash map has upper-cased names, while the archive reader passes them on as stored.
    EXPECT_EQ(full.at("A.TGA"), read.at("a.tga"));
    EXPECT_EQ(full.at("B.TGA"), read.at("b.tga"));
}

} // namespace
} // namespace dravel
