// Zeroed memory straight from the system, on large pages where it gives them (on this machine
// transparent huge pages, asked for by advice). For tables and blocks of megabytes that are read
// at random or filled once: they then cost one translation-buffer entry and one fault per 2 MiB
// instead of per 4 KiB, and they go back to the system the moment they are freed.
#pragma once

#include <cstddef>

namespace dravel::platform {

inline constexpr size_t large_page_size = size_t(2) << 20;

// bytes is rounded up to whole large pages when it is at least one; std::bad_alloc when the system
// has no memory to give.
void* map_large(size_t bytes);
void unmap_large(void* memory, size_t bytes);

} // namespace dravel::platform
