/*
 * Loads replacement pictures for the game's menu screens from a folder and ties the game's own
 * menu textures to them by content hash. The constructor does the loading: it collects PNGs,
 * completes those that carry just the sides with the game's own screen, and then hashes the menu
 * textures found in the paks. Tile records hold positions in the list of backdrops, so that list
 * must be finished before the textures are recorded. Afterwards the const queries turn an image, a
 * hash, a screen name or a loading bitmap's path into a record or a position, and the middle of a
 * backdrop can be scaled into a 24-bit bitmap.
 */
#include "graphics/backdrops/menu_backdrops.h"

#include "graphics/pak/texture_pak.h"
#include "graphics/textures/texture_keys.h"
#include "runtime/sha256/sha256.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace dravel {

namespace fs = std::filesystem;

namespace {

// RGBA8 bytes of one 1024 x 768 screen: 3,145,728.
constexpr size_t screen_bytes = size_t(1024) * 768 * 4;

// Folds ASCII letters alone, whatever the locale, so bytes of UTF-8 sequences in a file name pass
// through unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// Makes the keys of the texture maps; lookups use the names of backdrop_screens as they stand, so
// those must be written in upper case.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// The size test comes first because the subtraction would wrap for a text shorter than the tail.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The pattern must take exactly one int. Names run from 1 to 12 in grid order, left to right and
// then down: number 7 lands at index 6, which is column 2 of row 1.
std::vector<std::string> numbered(const char* pattern) {
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, pattern, i);
        names.push_back(name);
    }
    return names;
}

// Same grid order as numbered, but the digits count from 0 and give row, then column: index 6 is
// prefix + "12.TGA".
std::vector<std::string> by_digits(const std::string& prefix) {
    std::vector<std::string> names;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 4; ++column)
            names.push_back(prefix + char('0' + row) + char('0' + column) + ".TGA");
    return names;
}

// Little-endian and byte by byte, so p needs no alignment; the caller must have checked that four
// bytes are there.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t get16(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

// At least 4:3, by cross-multiplying in 64 bits instead of dividing: at height 768 a width of 1024
// passes and 1023 fails.
bool wide_enough(uint32_t width, uint32_t height) {
    return uint64_t(width) * 768 >= uint64_t(height) * 1024;
}

} // namespace

// Each row gives name, tiles, centre, reflection and sky. The tiles must stay twelve, in grid
// order, since index i is placed at column i % 4, row i / 4. The table is built on the first call,
// and the reference stays good until the program ends.
const std::vector<BackdropScreen>& backdrop_screens() {
    static const std::vector<BackdropScreen> screens = {
        {"main-dravel", numbered("GUI_OPTION%d.TGA"), "UI_MAIN_CENTER.TGA", "UI_MAIN_REF.TGA",
         "UI_MAIN_SKY.TGA"},
        {"main-netherhold", numbered("GUI_NH_OPTION%d.TGA"), "UI_NH_MAIN_CENTER.TGA", "UI_NH_MAIN_REF.TGA",
         std::nullopt},
        {"charselect-dravel", numbered("GUI_CHAR_%02d.TGA"), "UI_CHAR_CENTER.TGA", "UI_CHAR_REF.TGA",
         std::nullopt},
        {"charselect-netherhold", numbered("GUI_NH_CHAR_%02d.TGA"), "UI_NH_CHAR_CENTER.TGA",
         "UI_NH_CHAR_REF.TGA", std::nullopt},
        {"options-dravel", by_digits("GUI_OPTION_2_"), std::nullopt, std::nullopt, std::nullopt},
        {"options-netherhold", numbered("NH_OPTION_1_%02d.TGA"), std::nullopt, std::nullopt, std::nullopt},
        {"saveload", numbered("NH_OPTION_%02d.TGA"), std::nullopt, std::nullopt, std::nullopt},
        {"network", by_digits("GUI_OPTION_BACKGROUND"), std::nullopt, std::nullopt, std::nullopt},
    };
    return screens;
}

// A cheap key for turning textures away early. Pak payloads and live images must both go through
// it, or recognise would miss matches; data shorter than 1024 bytes is hashed whole.
uint64_t texture_prefix_hash(const uint8_t* bytes, size_t length) {
    return texture_hash_bytes(texture_hash_basis, bytes, std::min<size_t>(length, 1024));
}

// Adds nothing for data that is too short or has another magic. Entries that are not raw A8R8G8B8,
// or whose size disagrees with their dimensions, are skipped one by one.
void texture_pak_hashes_add(const uint8_t* data, uint64_t size, std::map<std::string, uint64_t>& full,
                            std::map<std::string, uint64_t>* prefix) {
    if (size < texture_pak_header_bytes || get32(data) != texture_pak_magic) return;
    const uint32_t count = get32(data + 4);
    for (uint64_t i = 0; i < count; ++i) {
        // The count comes from the file, so each index entry must fit before it is read. Once one
        // does not, no later one can, hence break and not continue.
        if (texture_pak_header_bytes + texture_pak_index_entry_bytes * (i + 1) > size) break;
        const uint8_t* slot = data + texture_pak_header_bytes + texture_pak_index_entry_bytes * i;
        // 64-bit sums: a crafted offset cannot wrap past the end of the file.
        const uint64_t offset = get32(slot + 4);
        const uint64_t bytes = get32(slot + 8);
        // Header and payload must both lie inside the file; the header reads below depend on this.
        if (bytes == 0 || offset + bytes + texture_pak_entry_header_bytes > size) continue;
        const uint8_t* header = data + offset;
        if (header[36] != texture_pak_raw_a8r8g8b8) continue;
        // Four bytes a pixel, multiplied in 64 bits: a 256 x 256 texture must have exactly 262,144
        // bytes.
        if (bytes != uint64_t(4) * get16(header + 32) * get16(header + 34)) continue;
        // The extra zero byte ends a name that fills its whole field.
        char name[texture_pak_name_bytes + 1] = {};
        std::memcpy(name, header, texture_pak_name_bytes);
        const std::string key = upper(name);
        const uint8_t* payload = header + texture_pak_entry_header_bytes;
        // A name met again replaces the earlier hash. Both maps are written together, so when
        // prefix is given each key put into full is in it too.
        full[key] = texture_hash_bytes(texture_hash_basis, payload, size_t(bytes));
        if (prefix) (*prefix)[key] = texture_prefix_hash(payload, size_t(bytes));
    }
}

// Paks are taken in the order given, so for a name held by several the last one wins.
std::map<std::string, uint64_t> texture_pak_hashes(const std::vector<std::string>& paks,
                                                   std::map<std::string, uint64_t>* prefix) {
    std::map<std::string, uint64_t> full;
    for (const std::string& path : paks) {
        const PakBytes file(path);
        texture_pak_hashes_add(file.data(), file.size, full, prefix);
    }
    return full;
}

// Widens the 1024-pixel screen to 1836 by mirroring 406 columns on either side. The input must
// hold a full 1024 x 768 RGBA8 picture, as compose_screen delivers it.
Backdrop network_picture(const std::vector<uint8_t>& screen) {
    Backdrop picture;
    picture.name = "network";
    picture.width = 1836;
    picture.height = 768;
    picture.pixels.resize(size_t(1836) * 768 * 4);
    for (uint32_t y = 0; y < 768; ++y) {
        const uint8_t* from = screen.data() + size_t(y) * 4096;
        uint8_t* to = picture.pixels.data() + size_t(y) * 1836 * 4;
        for (uint32_t j = 0; j < 1836; ++j) {
            // Left part: j = 0 takes column 405 and j = 405 column 0. Middle: j = 406 to 1429
            // takes 0 to 1023. Right part: j = 1430 takes 1023 again and j = 1835 column 618. The
            // edge columns appear twice, so the seams do not jump.
            const uint32_t column = j <= 405 ? 405 - j : j <= 1429 ? j - 406 : 2453 - j;
            std::memcpy(to + size_t(j) * 4, from + size_t(column) * 4, 4);
            to[size_t(j) * 4 + 3] = 255;
        }
    }
    return picture;
}

// What lives only while the constructor runs.
struct MenuBackdrops::Construction {
    // Paks the tiles are read from; the folder of the first is also searched for loading bitmaps.
    std::vector<std::string> composition;
    std::map<std::string, std::vector<uint8_t>> tile_cache; // upper-cased texture name -> RGBA8
    // Screen name -> expected digest of the finished picture, from composed.sha256.
    std::map<std::string, std::string> digests;

    // The game's own 1024 x 768 picture of a backdrop name, or the reason there is none.
    bool compose_screen(const std::string& name, std::vector<uint8_t>& out, std::string& reason) {
        // The prefix is 8 characters long: "loading-abc" looks for abc.bmp. The name arrives in
        // lower case, so the file on disk is folded before comparing.
        if (name.rfind("loading-", 0) == 0) {
            const std::string stem = name.substr(8);
            // With no paks the folder name is empty, the walk fails at once and the reason below
            // is returned.
            const std::string dir =
                composition.empty() ? std::string() : fs::path(composition[0]).parent_path().string();
            std::error_code error;
            for (fs::directory_iterator walk(dir, error), end; !error && walk != end; walk.increment(error)) {
                const std::string file = walk->path().filename().string();
                if (lower(file) != stem + ".bmp") continue;
                TextureReplacement bitmap;
                // The first file with the right name decides; if it cannot be used, the search
                // ends there.
                if (texture_png_read(walk->path().string(), bitmap) && bitmap.width == 1024 &&
                    bitmap.height == 768) {
                    out = std::move(bitmap.pixels);
                    return true;
                }
                reason = "cannot read " + file + " as a 1024x768 bitmap";
                return false;
            }
            reason = "no " + stem + ".bmp in " + dir;
            return false;
        }
        const auto& screens = backdrop_screens();
        auto row = std::find_if(screens.begin(), screens.end(),
                                [&](const BackdropScreen& s) { return s.name == name; });
        // Reached for worldmap, for example: the constructor accepts that name, but it has no row
        // of tiles, so a sides picture for it cannot be completed.
        if (row == screens.end()) {
            reason = "no original screen known";
            return false;
        }
        // Gathers the tiles of every screen in one pass, so further sides pictures need not read
        // the paks again.
        if (tile_cache.empty()) {
            std::set<std::string> wanted;
            for (const BackdropScreen& screen : screens)
                wanted.insert(screen.tiles.begin(), screen.tiles.end());
            for (const std::string& path : composition) {
                TexturePakStats stats;
                texture_pak_read(
                    path,
                    [&](uint32_t, const char* entry, const PixelImage& image, uint32_t) {
                        // The copy below takes 256 rows of 1024 bytes from each tile, so other
                        // sizes stay out and later count as missing.
                        if (image.width == 256 && image.height == 256)
                            tile_cache[upper(entry)] = unpack(image);
                    },
                    stats, nullptr, false,
                    [&](const char* entry) { return wanted.count(upper(entry)) != 0; });
            }
        }
        out.assign(screen_bytes, 0);
        for (size_t i = 0; i < row->tiles.size(); ++i) {
            auto found = tile_cache.find(row->tiles[i]);
            if (found == tile_cache.end()) {
                reason = row->tiles[i] + " missing from texture.pak";
                return false;
            }
            // Tile 6 goes to column 2 of row 1, so its first byte lands at 256 * 4096 + 2 * 1024 =
            // 1,050,624. A screen row is 4096 bytes, a tile row 1024.
            for (size_t y = 0; y < 256; ++y)
                std::memcpy(out.data() + (256 * (i / 4) + y) * 4096 + 1024 * (i % 4),
                            found->second.data() + y * 1024, 1024);
        }
        return true;
    }
};

// A picture that fails a check leaves a message and is passed over; the others still load. With an
// empty dir the folder steps are skipped, but the menu textures are still hashed and recorded.
MenuBackdrops::MenuBackdrops(const std::string& dir, const std::vector<std::string>& recognition,
                             const std::vector<std::string>& composition) {
    Construction build;
    build.composition = composition.empty() ? recognition : composition;
    std::vector<fs::path> paths;
    bool enumerated = false;
    std::string display;
    if (!dir.empty()) {
        display = dir;
        // For messages alone; the folder is opened by dir as given.
        if (!fs::path(dir).has_root_directory()) {
            std::error_code ignored;
            display = fs::absolute(dir, ignored).string() + " (relative to the working directory " +
                      fs::current_path(ignored).string() + ")";
        }
        // 1. The pictures of the folder itself.
        std::error_code error;
        // The error_code forms turn a missing folder into a message instead of an exception.
        fs::directory_iterator walk(dir, error);
        for (const fs::directory_iterator end; !error && walk != end; walk.increment(error)) {
            const fs::path path = walk->path();
            const std::string file = path.filename().string();
            if (lower(path.extension().string()) != ".png") continue;
            std::error_code type_error;
            // This follows links, so a link to an existing picture is accepted, while a directory
            // named like a PNG is dropped silently.
            if (walk->is_regular_file(type_error)) {
                paths.push_back(path);
            } else if (walk->is_symlink(type_error) && !fs::exists(path, type_error)) {
                messages.push_back(file + ": a link to " + fs::read_symlink(path, type_error).string() +
                                   ", which does not exist; ignored");
            }
        }
        if (error)
            messages.push_back("cannot open the directory " + display + ": " + error.message());
        else
            enumerated = true;
    }
    // 2. Path order, and the stems of plain pictures.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        // Directory order is unspecified. Sorting fixes the order of messages and backdrops, and
        // with it which of two files that differ only in case find returns.
        return a.filename().string() < b.filename().string();
    });
    std::set<std::string> plain;
    for (const fs::path& path : paths) {
        const std::string file = lower(path.filename().string());
        // Plain means a single dot, four from the end: main-dravel.png qualifies,
        // main-dravel.sides.png does not.
        if (file.size() >= 5 && file.find('.') == file.size() - 4)
            plain.insert(file.substr(0, file.size() - 4));
    }
    // 3. The digests of composed pictures.
    if (!dir.empty()) {
        // Pairs of digest and name split by white space. A missing list gives no digests; names
        // must be in lower case to be found later.
        std::ifstream list(fs::path(dir) / "composed.sha256");
        std::string digest, name;
        while (list >> digest >> name)
            build.digests[name] = digest;
    }
    // 4. Each picture.
    const auto& screens = backdrop_screens();
    for (const fs::path& path : paths) {
        const std::string file = path.filename().string();
        std::string name = lower(path.stem().string());
        // A mask is no picture of its own; it is read together with its sides picture.
        if (name.size() > 5 && ends_with(name, ".mask")) continue;
        bool sides = false;
        if (name.size() > 6 && ends_with(name, ".sides")) {
            name.resize(name.size() - 6);
            // The plain picture wins by its name alone, even if it later proves unusable.
            if (plain.count(name)) continue;
            sides = true;
        }
        const bool known = name == "worldmap" || name.rfind("loading-", 0) == 0 ||
                           std::any_of(screens.begin(), screens.end(),
                                       [&](const BackdropScreen& s) { return s.name == name; });
        if (!known) {
            messages.push_back(file + ": not a known screen name, ignored");
            continue;
        }
        TextureReplacement picture;
        if (!texture_png_read(path.string(), picture)) {
            messages.push_back(file + ": cannot read the PNG, ignored");
            continue;
        }
        if (sides) {
            // Two stems strip both endings: Main.sides.png gives Main.mask.png. The file's own
            // case is kept, which matters on a case-sensitive file system.
            const std::string mask_file = fs::path(path.stem()).stem().string() + ".mask.png";
            TextureReplacement mask;
            if (!texture_png_read((path.parent_path() / mask_file).string(), mask) ||
                mask.width != picture.width || mask.height != picture.height) {
                messages.push_back(file + ": no matching " + mask_file + ", ignored");
                continue;
            }
            // Together these guarantee width >= k * 1024, so the subtraction for x0 cannot wrap.
            if (picture.height % 768 != 0 || !wide_enough(picture.width, picture.height)) {
                messages.push_back(file + ": not 768 (or k x 768) high and at least 4:3, ignored");
                continue;
            }
            std::vector<uint8_t> screen;
            std::string reason;
            if (!build.compose_screen(name, screen, reason)) {
                messages.push_back(file + ": " + reason + ", ignored");
                continue;
            }
            // k is the whole-number scale over the game's screen: 3672 x 1536 gives k = 2 and x0 =
            // (3672 - 2048) / 2 = 812.
            const uint32_t k = picture.height / 768;
            const uint32_t x0 = (picture.width - k * 1024) / 2;
            for (uint32_t y = 0; y < picture.height; ++y)
                for (uint32_t x = x0; x < x0 + k * 1024; ++x) {
                    const size_t at = (size_t(y) * picture.width + x) * 4;
                    // The mask's first channel chooses: 128 and up keeps the picture, 0 to 31
                    // takes the game's pixel, 32 to 127 adds the two.
                    const uint8_t m = mask.pixels[at];
                    if (m >= 128) continue;
                    const uint8_t* s = screen.data() + (size_t(y / k) * 1024 + (x - x0) / k) * 4;
                    // The sum wraps at 256, so a stored 250 acts as minus 6: 250 + 10 gives 4.
                    // Alpha is treated like the colours.
                    for (size_t c = 0; c < 4; ++c)
                        picture.pixels[at + c] = m <= 31 ? s[c] : uint8_t(picture.pixels[at + c] + s[c]);
                }
            // The digest covers the finished pixels, so it must be taken after the blend. A name
            // that is not listed is accepted without this check.
            auto listed = build.digests.find(name);
            if (listed != build.digests.end() && sha256(picture.pixels) != listed->second) {
                messages.push_back(
                    file +
                    ": the game's screen under it differs from the one it was made on (composed.sha256), "
                    "ignored");
                continue;
            }
        }
        // centre_bitmap relies on this shape: a narrower picture would make its left offset
        // negative.
        if (picture.height < 768 || !wide_enough(picture.width, picture.height)) {
            messages.push_back(file + ": narrower than 4:3 or lower than 768 pixels, ignored");
            continue;
        }
        // The pixels are moved, so from here on they must be read from backdrop, not picture.
        Backdrop backdrop{name, picture.width, picture.height, std::move(picture.pixels), false, 0};
        // One alpha byte other than 255 is enough to mark the whole picture.
        for (size_t i = 3; i < backdrop.pixels.size(); i += 4)
            if (backdrop.pixels[i] != 255) {
                backdrop.alpha = true;
                break;
            }
        messages.push_back(file + ": " + std::to_string(backdrop.width) + "x" +
                           std::to_string(backdrop.height) + (backdrop.alpha ? " with alpha" : " opaque"));
        backdrops.push_back(std::move(backdrop));
    }
    // 5.
    if (!dir.empty() && enumerated && backdrops.empty())
        messages.push_back("no usable picture in " + display + " (one PNG per screen, e.g. main-dravel.png)");
    // 6. The network screen mirrored, once the game's tiles have been read for a sides picture.
    if (find("network") < 0 && !build.tile_cache.empty()) {
        // A network picture from the folder takes precedence, as find would already have returned
        // its position.
        std::vector<uint8_t> screen;
        std::string reason;
        if (build.compose_screen("network", screen, reason))
            backdrops.push_back(network_picture(screen));
        else
            messages.push_back("network: " + reason);
    }
    // 7. The game's menu textures.
    std::map<std::string, uint64_t> prefix;
    const std::map<std::string, uint64_t> full = texture_pak_hashes(recognition, &prefix);
    // Returns false only for a named texture that the paks lack; an absent optional counts as
    // fine. Textures with identical content share one hash, so the last one recorded keeps the
    // entry.
    auto record = [&](const std::optional<std::string>& texture, BackdropTile::Role role, int32_t b,
                      int32_t column, int32_t row, const std::string& screen) {
        if (!texture) return true;
        auto found = full.find(*texture);
        if (found == full.end()) return false;
        tiles[found->second] = BackdropTile{role, b, column, row, screen};
        // at cannot throw here, because full and prefix were filled with the same keys.
        prefixes.insert(prefix.at(*texture));
        return true;
    };
    for (const BackdropScreen& screen : screens) {
        if (screen.name == "network") continue;
        const int32_t b = find(screen.name);
        // These three are recorded even when the screen has no backdrop, so a tile's backdrop
        // index can be -1. Their absence from the paks is not reported.
        record(screen.centre, BackdropTile::Role::floor, b, 0, 0, screen.name);
        record(screen.reflection, BackdropTile::Role::reflection, b, 0, 0, screen.name);
        record(screen.sky, BackdropTile::Role::sky, b, 0, 0, screen.name);
        // Without a backdrop the grid tiles stay unrecorded, and missing ones raise no message.
        if (b < 0) continue;
        size_t missing = 0;
        for (size_t i = 0; i < screen.tiles.size(); ++i)
            if (!record(screen.tiles[i], BackdropTile::Role::grid, b, int32_t(i % 4), int32_t(i / 4),
                        screen.name))
                ++missing;
        if (missing)
            messages.push_back(screen.name + ": " + std::to_string(missing) +
                               " tiles missing from texture.pak");
    }
}

// Position of the first backdrop with exactly this lower-case name, or -1.
int MenuBackdrops::find(const std::string& name) const {
    for (size_t i = 0; i < backdrops.size(); ++i)
        if (backdrops[i].name == name) return int(i);
    return -1;
}

// Null for an unknown hash; otherwise a pointer into the map, owned by this object.
const BackdropTile* MenuBackdrops::tile(uint64_t hash) const {
    auto found = tiles.find(hash);
    return found == tiles.end() ? nullptr : &found->second;
}

// Tests run from cheap to costly: format, size, prefix hash, then the hash of the whole image,
// which alone decides.
const BackdropTile* MenuBackdrops::recognise(const PixelImage& image) const {
    // Rows must be unpadded, as in the pak payloads, or equal pictures would hash differently.
    if (image.format != PixelFormat::A8R8G8B8 || image.pitch != image.width * 4) return nullptr;
    const bool menu_size = (image.width == 256 && image.height == 256) ||
                           (image.width == 1024 && (image.height == 1024 || image.height == 256));
    if (!menu_size) return nullptr;
    // Almost every texture is turned away after its first 1024 bytes.
    if (!prefixes.count(texture_prefix_hash(image.bytes.data(), image.bytes.size()))) return nullptr;
    return tile(texture_hash(image));
}

// Accepts either slash and any case: "art\Load03.BMP" looks for "loading-load03". The folder is
// cut off first, so a dot in its name is not taken for the extension.
int MenuBackdrops::loading(const std::string& path) const {
    const size_t slash = path.find_last_of("\\/");
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos) file.resize(dot);
    return find("loading-" + lower(file));
}

// Averages the middle 4:3 part of a backdrop into a bottom-up bitmap of three bytes a pixel. out
// must already have its full size; padding at the row ends is left untouched, and alpha is
// ignored.
bool MenuBackdrops::centre_bitmap(int index, uint32_t width, uint32_t height, uint32_t stride,
                                  std::vector<uint8_t>& out) const {
    // A stride under three bytes a pixel would write each row past the next and the last past the end.
    if (width == 0 || height == 0 || uint64_t(stride) < uint64_t(width) * 3 ||
        out.size() < uint64_t(height) * stride)
        return false;
    // An index of -1 becomes a huge size_t, so at throws std::out_of_range.
    const Backdrop& b = backdrops.at(size_t(index));
    const uint32_t W = b.width, H = b.height;
    // A 1836 x 768 backdrop gives k = 1 and x0 = 406, the left edge of the middle part.
    const double k = double(H) / 768.0;
    const double x0 = (double(W) - 1024.0 * k) / 2.0;
    for (uint32_t i = 0; i < height; ++i) {
        // Source rows for output row i: with k = 1 and height 384, row 5 averages rows 10 and 11.
        // When enlarging, the range can be empty, as for row 0 at height 1536, so r0 + 1 keeps at
        // least one row.
        const uint32_t r0 = uint32_t(std::floor(768.0 * k / height * i));
        const uint32_t r1 = std::max(std::min(H, uint32_t(std::floor(768.0 * k / height * (i + 1)))), r0 + 1);
        // Row 0 of the picture goes to the last row of the buffer.
        uint8_t* line = out.data() + size_t(height - 1 - i) * stride;
        for (uint32_t j = 0; j < width; ++j) {
            // Columns work the same way, shifted by x0: with k = 1, width 512 and x0 = 406, pixel
            // 10 covers columns 426 and 427.
            const uint32_t c0 = uint32_t(std::floor(j * 1024.0 * k / width + x0));
            const uint32_t c1 =
                std::max(std::min(W, uint32_t(std::floor((j + 1) * 1024.0 * k / width + x0))), c0 + 1);
            uint64_t sum[3] = {0, 0, 0}, count = 0;
            for (uint32_t r = r0; r < std::min(r1, H); ++r)
                for (uint32_t c = c0; c < std::min(c1, W); ++c) {
                    const uint8_t* p = b.pixels.data() + (size_t(r) * W + c) * 4;
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    ++count;
                }
            uint8_t* q = line + size_t(j) * 3;
            // The backdrop holds red first, the bitmap blue first, so the sums are stored in
            // reverse. The division rounds down, and the count test avoids dividing by zero.
            q[0] = uint8_t(count ? sum[2] / count : 0);
            q[1] = uint8_t(count ? sum[1] / count : 0);
            q[2] = uint8_t(count ? sum[0] / count : 0);
        }
    }
    return true;
}

} // namespace dravel
