// SDL key codes to the Windows virtual keys the game reads.
#pragma once

#include <cstdint>

namespace dravel {

// The virtual key of an SDL key code; 0 for a key the game has no code for.
int32_t virtual_key(int32_t sdl_key);

} // namespace dravel
