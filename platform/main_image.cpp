/*
 * Finds the executable's load slide and loadable segments once, on first use, and keeps them for
 * later calls. Both queries read that one record, so the loader's list is not walked again.
 */
#include "platform/main_image.h"

#include <link.h>

#include <cstddef>

namespace dravel::platform {

namespace {

struct MainImage {
    uint64_t slide = 0;
    struct Segment {
        uint64_t low, high;
    } segments[16];
    size_t count = 0;
};

const MainImage& main_image() {
    static const MainImage image = [] {
        MainImage found;
        // The loader lists the executable first.
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                auto& out = *static_cast<MainImage*>(data);
                out.slide = info->dlpi_addr;
                for (ElfW(Half) i = 0; i < info->dlpi_phnum && out.count < 16; ++i) {
                    const ElfW(Phdr)& header = info->dlpi_phdr[i];
                    if (header.p_type != PT_LOAD) continue;
                    const uint64_t low = info->dlpi_addr + header.p_vaddr;
                    // The end is exclusive and uses the size in memory, which also covers
                    // zero-filled data that the file does not store.
                    out.segments[out.count++] = {low, low + header.p_memsz};
                }
                // A nonzero result stops the walk here; otherwise later libraries would overwrite
                // the slide and add their segments.
                return 1;
            },
            &found);
        return found;
    }();
    return image;
}

} // namespace

uint64_t main_image_slide() {
    return main_image().slide;
}

bool in_main_image(uint64_t address) {
    const MainImage& image = main_image();
    for (size_t i = 0; i < image.count; ++i)
        if (address >= image.segments[i].low && address < image.segments[i].high) return true;
    return false;
}

} // namespace dravel::platform
