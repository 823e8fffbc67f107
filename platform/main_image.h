// The program's own executable image as the dynamic loader placed it. A report of host addresses
// gives them relative to the executable's load slide, so that they can be looked up offline.
#pragma once

#include <cstdint>

namespace dravel::platform {

// How far the loader moved the executable from the addresses it was linked at (the first image of
// the dynamic loader's list).
uint64_t main_image_slide();

// True when the address lies in one of the executable's loaded segments.
bool in_main_image(uint64_t address);

} // namespace dravel::platform
