// The guest address map in one place: where the game's three images live and the places in the
// executable that the runtime watches or writes, and the ranges the runtime itself lays out in the
// 4 GiB guest space (heap, thread stacks and blocks, HLE tokens, callback sentinels). The fixture
// images and the fixture game module are laid out from the same names, so that a fixture
// installation runs where the game would.
#pragma once

#include <cstdint>

namespace dravel {

namespace game {

// Load bases of the guest module table (the images' own preferred bases in the release).
inline constexpr uint32_t executable_base = 0x00400000;
inline constexpr uint32_t skelda_base = 0x10000000;
inline constexpr uint32_t pellix2_base = 0x11000000;

// The executable's C runtime start-up entry (its entry point) and its WinMain.
inline constexpr uint32_t crt_entry = 0x0084D964;
inline constexpr uint32_t winmain = 0x00817B30;

// The two routines of the executable that have native paths (the game module's call sites for them
// go through the runtime).
inline constexpr uint32_t tile_row_routine = 0x0062AE90;
inline constexpr uint32_t sprite_add_routine = 0x00628D50;

// Cells of the executable's data that the present hook reads and writes.
inline constexpr uint32_t network_play_byte = 0x0182EBEC;
inline constexpr uint32_t quest_rune_mode_cell = 0x01831FD0;
inline constexpr uint32_t fix_bugs_mode_cell = 0x01831FD4;

// Return addresses of two of the executable's WaitForVerticalBlank calls that frame pacing tells
// apart: one returns at once when Settings.cfg has no WAITRETRACE key, the other is paced at 60 Hz
// whatever the frame limit.
inline constexpr uint32_t vblank_unpaced_return = 0x00645FCB;
inline constexpr uint32_t vblank_60hz_return = 0x00645EA8;

} // namespace game

// Nothing is mapped below this address.
inline constexpr uint32_t guest_lowest_address = 0x10000;

// Every image must end at or below this guest address.
inline constexpr uint64_t image_space_end = 0x20000000;

// The guest heap's two ranges (the thread stacks of the largest class lie between them).
inline constexpr uint32_t heap_first_range_base = 0x20000000;
inline constexpr uint32_t heap_first_range_end = 0x40000000;
inline constexpr uint32_t heap_second_range_base = 0x48000000;
inline constexpr uint32_t heap_second_range_end = 0x60000000;

// Thread-local storage blocks, 64 KiB per thread slot from here.
inline constexpr uint32_t thread_tls_base = 0x60000000;

// Stack slots of the three size classes: 1 MiB slots from 0x70000000, 4 MiB slots from 0x72000000,
// 8 MiB slots from 0x40000000.
inline constexpr uint32_t stack_small_base = 0x70000000;
inline constexpr uint32_t stack_medium_base = 0x72000000;
inline constexpr uint32_t stack_large_base = 0x40000000;

// Thread blocks (TEB), one page per thread slot from here.
inline constexpr uint32_t thread_teb_base = 0x7F000000;

// The tokens of host-served imports (and the COM method addresses above the native catalog).
inline constexpr uint32_t hle_token_base = 0xF0000000;
inline constexpr uint32_t hle_token_size = 0x01000000;

// The return addresses of host-to-guest calls: one page, 16 bytes per nesting level.
inline constexpr uint32_t callback_sentinel_base = 0xF1000000;
inline constexpr uint32_t callback_sentinel_size = 0x1000;

} // namespace dravel
