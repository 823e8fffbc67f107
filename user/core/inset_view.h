// Where the shown region of the game's picture lies inside its window: the window emulation maps
// mouse positions through it, the HD presentation writes it at every present.
#pragma once

#include <cstdint>

namespace dravel {

struct InsetView {
    int32_t x = 0; // where the picture lies, in the window's logical pixels
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool scaled = false;         // the picture is not shown at 1:1
    int32_t source_x = 0;        // left edge of the shown region in the window's part of the surface
    int32_t source_width = 1024; // size of the shown region: 1024 x 768, or wider for a canvas
    int32_t source_height = 768;
};

} // namespace dravel
