// The texture index file over arbitrary bytes behind a valid text part, and over arbitrary bytes alone.
#include "graphics/textures/texture_pack.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string text = dravel::texture_index_text({"/fuzz/texture.pak"});
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::set<uint64_t> hashes;
    dravel::texture_index_parse(text + bytes, text, hashes);
    hashes.clear();
    dravel::texture_index_parse(bytes, text, hashes);
    return 0;
}
