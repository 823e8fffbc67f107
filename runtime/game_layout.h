// Guest addresses of the one supported release of the game: where its three images live and the
// places in the executable that the runtime watches or writes. The fixture images are laid out from
// the same names, so that a fixture installation runs where the game would.
#pragma once

#include <cstdint>

namespace dravel::game {

// Load bases of the guest module table (the images' own preferred bases in the release).
inline constexpr uint32_t executable_base = 0x00400000;
inline constexpr uint32_t skelda_base = 0x10000000;
inline constexpr uint32_t pellix2_base = 0x11000000;

// The executable's C runtime start-up entry (its entry point) and its WinMain.
inline constexpr uint32_t crt_entry = 0x0084D964;
inline constexpr uint32_t winmain = 0x00817B30;

// Cells of the executable's data that the present hook reads and writes.
inline constexpr uint32_t network_play_byte = 0x0182EBEC;
inline constexpr uint32_t quest_rune_mode_cell = 0x01831FD0;
inline constexpr uint32_t fix_bugs_mode_cell = 0x01831FD4;

} // namespace dravel::game
