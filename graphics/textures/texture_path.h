// What DirectDraw does with the texture pack and the dump when the game writes a texture: the texture
// path of a whole-surface Unlock, the replacement search, showing a replacement in place of the game's
// pixels, and the pack's turn at each present (identified textures, deferred replacements within a
// texel budget, the statistics lines). The surfaces and the renderer stay DirectDraw's: this part
// reaches them through `TextureSurfaces`.
#pragma once

#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/textures/texture_pack.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace dravel {

// The fields of one texture surface that the texture path reads and writes.
struct TextureSurfaceFields {
    const PixelImage* image = nullptr;
    uint64_t* hash = nullptr;
    uint64_t* upload_serial = nullptr;
    uint32_t* replacement_scale = nullptr;
    const BackdropTile** tile = nullptr; // the menu tile the texture was recognised as, or null
};

class TextureSurfaces {
  public:
    virtual ~TextureSurfaces() = default;
    // The surface's fields; `image` null when the surface no longer exists.
    virtual TextureSurfaceFields texture_fields(uint32_t id) = 0;
    // Uploads the game's pixels of the whole surface (the surface's upload path: a new upload serial,
    // hash 0, a replacement reverted).
    virtual void upload_whole(uint32_t id) = 0;
    // Posts to the surface's window: create the renderer surface at scale 1 when it is not on the
    // GPU, then `Renderer::replace` (id, scale, `replacement_bytes` (picture, opaque)); the surface is
    // then on the GPU.
    virtual void show_replacement(uint32_t id, uint32_t scale,
                                  std::shared_ptr<const TextureReplacement> picture, bool opaque) = 0;
    // The renderer's largest texture side.
    virtual uint32_t texture_limit() = 0;
};

// The picture's bytes, every alpha byte 255 when `opaque` (a format without an alpha mask).
std::vector<uint8_t> replacement_bytes(const TextureReplacement& picture, bool opaque);

class TexturePath {
  public:
    struct Counters {
        uint64_t replaced = 0;
        uint64_t deferred = 0;
        uint64_t rejected = 0;
        uint64_t reverted = 0;
    };
    static constexpr uint64_t present_texel_budget = 524288;

    TexturePath(TextureSurfaces& surfaces, std::shared_ptr<TexturePack> pack,
                std::unique_ptr<TextureDump> dump, std::shared_ptr<MenuBackdrops> backdrops = nullptr);

    bool active() const { return pack || dump || backdrops; }

    // A texture unlocked over its whole surface while a pack, a dump or the menu backdrops are
    // present: recognises a menu tile, shows a replacement or uploads the game's pixels. True when a
    // replacement stands in for them.
    bool unlock(uint32_t id);
    bool replace_texture(uint32_t id, bool& unidentified);
    bool apply_replacement(uint32_t id, uint64_t hash,
                           const std::shared_ptr<const TextureReplacement>& picture);
    // The surface is released: its pending replacement goes with it.
    void released(uint32_t id) { pending_replacements.erase(id); }
    // A replaced surface went back to the game's pixels.
    void reverted() { ++counters.reverted; }

    // The pack's turn at a present: identified textures, then the pending walk.
    void present();
    // Every 300th HD present: the pack's statistics lines (after DirectDraw's own "DRAVEL_HD" line),
    // each to the sink, else to standard error.
    void print_stats(const std::function<void(const std::string&)>& sink = {});

    std::shared_ptr<TexturePack> pack;
    std::unique_ptr<TextureDump> dump;
    std::shared_ptr<MenuBackdrops> backdrops;
    std::map<uint32_t, uint64_t> pending_replacements;
    std::set<uint64_t> warned_replacements;
    Counters counters;

  private:
    const BackdropTile* recognise(const PixelImage& image) const;
    void tell_limit();

    TextureSurfaces& surfaces;
    bool requested = false;  // the running unlock asked the pack for its replacement
    bool sides_told = false; // the pack knows the renderer's largest texture side
};

} // namespace dravel
