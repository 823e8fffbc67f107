// The game's menus in a window wider than 4:3. Behind an inset stands a side picture at the inset's
// scale (or, for a menu the game drew across the wide surface, the view itself is widened); while a
// menu is drawn its recognised tiles show the matching part of the wide picture, its sky is stretched
// and its water widened; the game's full-screen fades darken the side picture with the inset.
#include "graphics/backdrops/menu_backdrops.h"
#include "graphics/backdrops/wide_water.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/window/window_host.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace dravel {

namespace {

constexpr uint32_t backdrop_texture_base = 0xFFF00000;
constexpr uint32_t water_texture_base = 0xFFF10000;

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Creates and fills a renderer texture of RGBA8 pixels on the window, waiting for it.
void make_texture(WindowHost& host, uint32_t window, uint32_t id, uint32_t width, uint32_t height,
                  const std::vector<uint8_t>& rgba) {
    host.render(window, [&](Renderer& renderer) {
        renderer.create_surface(id, width, height, RenderFormat::colour, 1);
        renderer.upload(id, rgba, 0, 0, width, height);
    });
}

} // namespace

int32_t DirectDraw::side_width() const {
    const uint64_t w = hd_width, h = hd_height;
    if (h < 768 || w * 768 <= h * 1024) return 0;
    return int32_t(std::min<uint64_t>((w * 768 / h - 1024) / 2, 406));
}

bool DirectDraw::backdrop_canvas(const Backdrop& backdrop) const {
    return (starts_with(backdrop.name, "main-") || starts_with(backdrop.name, "charselect-")) &&
           side_width() >= 1;
}

uint32_t DirectDraw::backdrop_surface(uint32_t window, size_t index) {
    Backdrop& backdrop = backdrops->backdrops.at(index);
    if (backdrop.texture) return backdrop.texture;
    // A picture beyond the renderer's limit is not made; the game's own pictures stay.
    const uint32_t limit = texture_limit();
    if (backdrop.width == 0 || backdrop.height == 0 || backdrop.width > limit || backdrop.height > limit)
        return 0;
    const uint32_t id = backdrop_texture_base + uint32_t(index);
    make_texture(*host, window, id, backdrop.width, backdrop.height, backdrop.pixels);
    backdrop.texture = id;
    return id;
}

void DirectDraw::inset_backdrop(uint32_t window, Inset& inset) {
    if (!backdrops) return;
    MenuBackdrops& pictures = *backdrops;
    // This frame's request and fades, taken for this present.
    const int64_t requested = std::exchange(pictures.requested, 0);
    const std::array<float, 4> frame_shade = {pictures.shade[0], pictures.shade[1], pictures.shade[2],
                                              pictures.shade_keep};
    pictures.shade[0] = pictures.shade[1] = pictures.shade[2] = 0;
    pictures.shade_keep = 1;
    if (!inset.on) {
        current_backdrop = 0;
        return;
    }
    if (requested != 0 || inset_fresh) backdrop_shade = frame_shade;
    uint64_t chosen = 0;
    if (requested > 0 && uint64_t(requested) <= pictures.backdrops.size())
        chosen = uint64_t(requested);
    else if (!inset_fresh && current_backdrop != 0)
        chosen = current_backdrop;
    else {
        int found = (inset_screen & 0x01) ? pictures.find("worldmap") : -1;
        if (found < 0 && (inset_screen & 0x20)) found = pictures.find("network");
        chosen = uint64_t(found + 1);
    }
    current_backdrop = chosen;
    if (chosen == 0) return;
    const Backdrop& backdrop = pictures.backdrops[chosen - 1];
    InsetView& view = inset.view;
    if (backdrop_canvas(backdrop)) {
        // The game drew this menu across the wide surface: the view takes in the side panels.
        if (inset.side == 0) return;
        const uint64_t d = 1024 + 2 * uint64_t(inset.side), w = inset.window_width, h = inset.window_height;
        if (w < 1 || h < 1) {
            view = InsetView{0, 0, 0, 0, false, 0, 0, 0};
            return;
        }
        uint64_t fitted_width = w, fitted_height = (w * 768 + d / 2) / d;
        if (w * 768 > h * d) {
            fitted_height = h;
            fitted_width = (h * d + 384) / 768;
        }
        view.width = int32_t(std::max<uint64_t>(std::min(w, fitted_width), 1));
        view.height = int32_t(std::max<uint64_t>(std::min(h, fitted_height), 1));
        view.x = int32_t((int64_t(w) - view.width) / 2);
        view.y = int32_t((int64_t(h) - view.height) / 2);
        view.scaled = !(uint64_t(view.width) == d && view.height == 768);
        view.source_x = 0;
        view.source_width = int32_t(d);
        view.source_height = 768;
        return;
    }
    // The picture behind the inset, centred on it at its scale.
    const uint32_t texture = backdrop_surface(window, chosen - 1);
    if (!texture) return;
    const double k = double(view.height) / 768, e = double(backdrop.width) * 768 / double(backdrop.height);
    inset.backdrop.surface = texture;
    inset.backdrop.x = int32_t(std::round(double(view.x) - k * (e - 1024) / 2));
    inset.backdrop.y = view.y;
    inset.backdrop.width = int32_t(std::round(k * e));
    inset.backdrop.height = view.height;
    std::copy(backdrop_shade.begin(), backdrop_shade.end(), inset.backdrop.shade);
}

void DirectDraw::shade_backdrop(const uint8_t* vertices, const FvfLayout& layout, uint32_t count,
                                uint32_t width, uint32_t height) {
    if (!backdrops || count == 0 || count > 6) return;
    RenderVertex decoded_vertices[6];
    decode_fvf(vertices, layout, count, decoded_vertices);
    const float* colour = decoded_vertices[0].diffuse;
    float least_x = decoded_vertices[0].position[0], greatest_x = least_x;
    float least_y = decoded_vertices[0].position[1], greatest_y = least_y;
    for (uint32_t i = 0; i < count; ++i) {
        const RenderVertex& v = decoded_vertices[i];
        if (!std::equal(v.diffuse, v.diffuse + 4, colour)) return;
        least_x = std::min(least_x, v.position[0]);
        greatest_x = std::max(greatest_x, v.position[0]);
        least_y = std::min(least_y, v.position[1]);
        greatest_y = std::max(greatest_y, v.position[1]);
    }
    // Only a quad over the whole target is a fade.
    if (!(least_x <= 0 && least_y <= 0 && greatest_x >= float(width) && greatest_y >= float(height))) return;
    const float a = std::clamp(colour[3], 0.0f, 1.0f);
    MenuBackdrops& pictures = *backdrops;
    for (int c = 0; c < 3; ++c)
        pictures.shade[c] = pictures.shade[c] * (1 - a) + colour[c] * a;
    pictures.shade_keep *= 1 - a;
}

void DirectDraw::backdrop_substitute(uint32_t window, uint32_t texture, uint32_t set, DrawItem& item) {
    if (!backdrops) return;
    const auto found = surfaces.find(texture);
    if (found == surfaces.end() || !found->second.tile) return;
    const BackdropTile& tile = *found->second.tile;
    const int32_t side = side_width();
    item.uv_set = set;
    switch (tile.role) {
    case BackdropTile::Role::floor:
    case BackdropTile::Role::reflection: {
        if (side == 0) return;
        item.uv_fix = true;
        if (tile.role == BackdropTile::Role::reflection) {
            item.uv_scale[0] = item.uv_scale[1] = 127.0f / 63.0f;
            item.uv_offset[0] = item.uv_offset[1] = -32.0f / 63.0f;
        }
        if (tile.backdrop >= 0 && backdrops->wide) {
            if (const uint32_t water = wide_water(window, texture, tile)) {
                // The game's texture is the middle half of the widened one.
                item.textures[0] = water;
                item.uv_scale[0] *= 0.5f;
                item.uv_offset[0] = item.uv_offset[0] * 0.5f + 0.25f;
            }
        }
        return;
    }
    case BackdropTile::Role::sky:
        if (side == 0) return;
        item.uv_fix = true;
        item.widen[0] = item.widen[1] = float(side);
        return;
    case BackdropTile::Role::grid:
        break;
    }
    if (tile.backdrop < 0 || size_t(tile.backdrop) >= backdrops->backdrops.size()) return;
    const Backdrop& backdrop = backdrops->backdrops[size_t(tile.backdrop)];
    const bool canvas = backdrop_canvas(backdrop);
    if (backdrop.alpha && !canvas) return;
    const uint32_t picture = backdrop_surface(window, size_t(tile.backdrop));
    if (!picture) return;
    // The part of the wide picture, centred on the 1024-wide screen, that lies where the tile lies.
    const double wide = double(backdrop.width) * 768 / double(backdrop.height), margin = (wide - 1024) / 2;
    if (canvas) {
        const float stretch = float(std::min(std::floor(margin), double(side)));
        if (tile.column == 0) item.widen[0] = stretch;
        if (tile.column == 3) item.widen[1] = stretch;
    }
    item.textures[0] = picture;
    item.uv_fix = true;
    item.uv_scale[0] = float(256 / wide);
    item.uv_scale[1] = float(1.0 / 3);
    item.uv_offset[0] = float((tile.column * 256 + margin) / wide);
    item.uv_offset[1] = float(tile.row * 256 / 768.0);
    if (canvas) {
        // Across the wide surface u follows the vertex's place.
        item.u_from_x[0] = float(1 / wide);
        item.u_from_x[1] = float((margin - side + 0.5) / wide);
        item.uv_scale[0] = 1;
        item.uv_offset[0] = 0;
    }
    backdrops->requested = int64_t(tile.backdrop) + 1;
}

uint32_t DirectDraw::wide_water(uint32_t window, uint32_t texture, const BackdropTile& tile) {
    MenuBackdrops& pictures = *backdrops;
    const bool floor = tile.role == BackdropTile::Role::floor;
    const std::string key = tile.screen + (floor ? "/floor" : "/reflection");
    if (const auto made = pictures.water_textures.find(key); made != pictures.water_textures.end())
        return made->second;
    const Surface& s = surface(texture);
    const uint32_t w = s.image.width, h = s.image.height;
    if (s.image.format != PixelFormat::A8R8G8B8 || w == 0 || h == 0) return 0;
    const Backdrop* backdrop = tile.backdrop >= 0 && size_t(tile.backdrop) < pictures.backdrops.size()
                                   ? &pictures.backdrops[size_t(tile.backdrop)]
                                   : nullptr;
    const bool charselect = starts_with(tile.screen, "charselect-");
    const std::vector<uint8_t> rgba = unpack(s.image);
    // Whether the picture shows the water is decided once per screen, by its floor.
    bool shows_water = false;
    if (const auto known = pictures.shows_water.find(tile.screen); known != pictures.shows_water.end())
        shows_water = known->second;
    else if (!floor)
        return 0;
    else
        shows_water = pictures.shows_water[tile.screen] =
            backdrop && picture_shows_water(*backdrop, rgba, w, h, charselect);
    if (uint64_t(w) * 2 > texture_limit()) return 0;
    const std::vector<uint8_t> wide =
        wide_water_texture(rgba, w, h, floor, backdrop, charselect, shows_water);
    const uint32_t id = water_texture_base + uint32_t(pictures.water_textures.size());
    make_texture(*host, window, id, 2 * w, h, wide);
    pictures.water_textures[key] = id;
    return id;
}

} // namespace dravel
