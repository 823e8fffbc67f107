// The menu backdrops' hashing of texture archives over arbitrary bytes.
#include "graphics/backdrops/menu_backdrops.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, uint64_t> full, prefix;
    dravel::texture_pak_hashes_add(data, size, full, &prefix);
    return 0;
}
