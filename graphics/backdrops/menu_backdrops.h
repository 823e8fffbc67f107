// The wide pictures shown beside and behind the game's 1024 x 768 menus in an HD window: a folder of
// PNG files, one per screen (or a "sides" file rebuilt over the game's own screen through a mask and
// checked against composed.sha256), a mirrored network screen, and the hashes of the game's menu
// textures, by which an uploaded texture is recognised as a tile of a screen.
#pragma once

#include "graphics/pixels/pixel_format.h"
#include "user/core/loading_backdrops.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dravel {

struct Backdrop {
    std::string name; // lower case
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // RGBA8, rows top down
    bool alpha = false;          // some alpha byte is not 255
    uint32_t texture = 0;        // renderer texture id once uploaded
};

struct BackdropTile {
    enum class Role : uint8_t { grid = 0, sky = 1, floor = 2, reflection = 3 };
    Role role = Role::grid;
    int32_t backdrop = -1; // index into MenuBackdrops::backdrops
    int32_t column = 0;
    int32_t row = 0;
    std::string screen;
};

// One screen of the game's menus: its 4 x 3 grid of 256 x 256 textures in reading order, and the
// water floor, reflection and sky textures where it has them.
struct BackdropScreen {
    std::string name;
    std::vector<std::string> tiles;
    std::optional<std::string> centre;
    std::optional<std::string> reflection;
    std::optional<std::string> sky;
};

const std::vector<BackdropScreen>& backdrop_screens();

class MenuBackdrops : public LoadingBackdrops {
  public:
    // The recognition archives are hashed to know the game's menu textures; the composition archives
    // (the recognition ones when empty) supply the game's own screens and loading bitmaps.
    MenuBackdrops(const std::string& dir, const std::vector<std::string>& recognition,
                  const std::vector<std::string>& composition);

    int find(const std::string& name) const;
    const BackdropTile* tile(uint64_t hash) const;
    // The loading-screen backdrop of a bitmap path as the game gave it, or -1.
    int loading(const std::string& path) const override;
    // The backdrop's 4:3 centre box-filtered to width x height as a bottom-up 24-bit bitmap.
    bool centre_bitmap(int index, uint32_t width, uint32_t height, uint32_t stride,
                       std::vector<uint8_t>& out) const override;
    // The menu tile an uploaded texture is, or null: an A8R8G8B8 texture of a menu size, tightly
    // packed, whose first 1024 bytes and then whole hash are those of a recorded tile.
    const BackdropTile* recognise(const PixelImage& image) const;

    // What the window emulation's loading screens ask.
    bool wide_pictures() const override { return wide; }
    bool picture_has_alpha(int index) const override { return backdrops.at(size_t(index)).alpha; }
    void request_picture(int index) override { requested = int64_t(index) + 1; }

    bool wide = false;
    std::map<std::string, uint32_t> water_textures;
    std::map<std::string, bool> shows_water;
    int64_t requested = 0;
    float shade[3] = {0, 0, 0};
    float shade_keep = 1.0f;
    std::vector<std::string> messages;
    std::vector<Backdrop> backdrops;
    std::map<uint64_t, BackdropTile> tiles;
    std::set<uint64_t> prefixes;

  private:
    struct Construction;
};

// Full hashes of the archives' raw A8R8G8B8 entries by upper-cased name; the prefix hashes (of the
// first 1024 bytes) into *prefix when given.
std::map<std::string, uint64_t> texture_pak_hashes(const std::vector<std::string>& paks,
                                                   std::map<std::string, uint64_t>* prefix = nullptr);
// The same for one archive in memory, added to the maps.
void texture_pak_hashes_add(const uint8_t* data, uint64_t size, std::map<std::string, uint64_t>& full,
                            std::map<std::string, uint64_t>* prefix);
uint64_t texture_prefix_hash(const uint8_t* bytes, size_t length);
// The network screen (1024 x 768 RGBA8) widened by its mirror image on both sides.
Backdrop network_picture(const std::vector<uint8_t>& screen);

} // namespace dravel
