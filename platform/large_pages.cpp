#include "platform/large_pages.h"

#include "platform/file_mapping.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace dravel::platform {

namespace {

// Whole pages at the least, for the reason platform/file_mapping.h gives.
size_t rounded(size_t bytes) {
    return bytes >= large_page_size ? (bytes + large_page_size - 1) & ~(large_page_size - 1)
                                    : whole_pages(bytes);
}

} // namespace

void* map_large(size_t bytes) {
    bytes = rounded(bytes);
    const size_t slack = bytes >= large_page_size ? large_page_size : 0;
    void* block = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    if (!slack) return block;
    // Over-allocated by one large page and trimmed, so that the memory starts on a boundary of one.
    const uintptr_t start = reinterpret_cast<uintptr_t>(block);
    const uintptr_t aligned = (start + large_page_size - 1) & ~uintptr_t(large_page_size - 1);
    if (aligned > start) munmap(block, aligned - start);
    const uintptr_t end = start + bytes + slack;
    if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
#if defined(MADV_HUGEPAGE)
    // Only advice: where the system has no large pages to give, the memory works on small ones.
    madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void unmap_large(void* memory, size_t bytes) {
    if (memory) munmap(memory, rounded(bytes));
}

} // namespace dravel::platform
