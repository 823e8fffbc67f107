// Where the game keeps its terrain, as the ground mesh cache reads it and the fixture game lays it
// out: offsets into the terrain, world, sector and lighting objects, the fixed cells, and the two
// game functions the cache calls. Header only; nothing here may change without the game changing.
#pragma once

#include <cstdint>

namespace dravel::ground_layout {

// The terrain object (the row routine's ECX).
inline constexpr uint32_t terrain_world = 4;
inline constexpr uint32_t terrain_uv_sets = 2096; // 18 sets of 4 corners of (u, v) floats
inline constexpr uint32_t uv_set_count = 18;
inline constexpr uint32_t uv_sets_bytes = 576;
inline constexpr uint32_t terrain_corners = 2736; // 4 x 2 i32
inline constexpr uint32_t terrain_view_z = 2912;  // float
inline constexpr uint32_t terrain_row_done = 261916;
inline constexpr uint32_t terrain_row_count = 617160;
inline constexpr uint32_t terrain_layer_passes = 618632;
inline constexpr uint32_t terrain_sectors = 618672; // 9 sector objects, 3 x row + column

// The world object and its texture table.
inline constexpr uint32_t world_texture_table = 600;
inline constexpr uint32_t texture_stride = 64;
inline constexpr uint32_t texture_reference = 32;
inline constexpr uint32_t texture_uv_set = 36; // u16

// A sector object and its 64 x 64 tile records of 32 bytes.
inline constexpr uint32_t sector_column = 68;
inline constexpr uint32_t sector_row = 72;
inline constexpr uint32_t sector_tiles = 108;
inline constexpr uint32_t sector_size = 64;
inline constexpr uint32_t tile_count = 4096;
inline constexpr uint32_t tile_bytes = 32;
inline constexpr uint32_t tile_texture = 0;
inline constexpr uint32_t tile_layers = 12;
inline constexpr uint32_t tile_heights = 16; // 4 x i8: left, top, right, bottom
inline constexpr uint32_t tile_light = 20;   // 4 x u8, same order

// An overlay layer record, as the layer function returns it.
inline constexpr uint32_t layer_textures = 4; // low 17 bits first texture, bits 17..31 second
inline constexpr uint32_t layer_next = 12;
// A texture record of the texture manager.
inline constexpr uint32_t texture_record_surface = 20;

// The lighting object.
inline constexpr uint32_t light_cell = 0xAA4544;
inline constexpr uint32_t light_flags = 16; // bit 0x20: lit ground
inline constexpr uint32_t light_second_mode = 40460;
inline constexpr uint32_t light_points = 40464; // 1024 x 3 i32
inline constexpr uint32_t light_point_count = 52752;
inline constexpr uint32_t light_point_limit = 1024;
inline constexpr uint32_t light_palette_first = 65048;
inline constexpr uint32_t light_palette_second = 68120;
inline constexpr uint32_t light_darkness = 77396;

// Cells set before a lit row routine runs, the texture manager and the render context.
inline constexpr uint32_t lit_cell_a = 0xAD7774;
inline constexpr uint32_t lit_cell_b = 0xAD7778;
inline constexpr uint32_t texture_manager_cell = 0x13E7838;
inline constexpr uint32_t render_context_cell = 0xCD7A7C; // + 0 the guest device, + 4 flags
inline constexpr uint32_t context_single_texture = 1u << 13;

// The game's functions, each two 4-byte arguments: (world, layer reference) -> layer record, and
// (texture manager, texture reference) -> texture record.
inline constexpr uint32_t layer_function = 0x635FE0;
inline constexpr uint32_t texture_function = 0x65ED90;

} // namespace dravel::ground_layout
