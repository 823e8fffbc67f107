// Widened menu water: the main menu and the character selection draw a water floor and its reflection
// on quads in perspective that cover only the 1024-pixel picture. In a wide window the quads are
// stretched, and each texture is widened to twice its width: the game's texture in the middle, and
// sides continued from the wide backdrop picture where it shows the water, else blurred (reflection)
// or synthesised from patches of the texture (floor).
#pragma once

#include "graphics/backdrops/menu_backdrops.h"

#include <cstdint>
#include <vector>

namespace dravel {

// The picture point (1024 x 768 coordinates, x from the centre column) of the widened texture's
// (u, v); false beyond the vanishing line.
bool water_floor_point(bool charselect, double u, double v, double& x, double& y);
// Whether the picture shows water at the point; on true its colour (red, green, blue, 255).
bool picture_water(const Backdrop& picture, double x, double y, float colour[4]);
// Whether the backdrop's transparent parts show the game's floor texture.
bool picture_shows_water(const Backdrop& picture, const std::vector<uint8_t>& texture, uint32_t w, uint32_t h,
                         bool charselect);
// The texture widened to 2w x h RGBA8.
std::vector<uint8_t> wide_water_texture(const std::vector<uint8_t>& texture, uint32_t w, uint32_t h,
                                        bool floor, const Backdrop* picture, bool charselect,
                                        bool shows_water);

} // namespace dravel
