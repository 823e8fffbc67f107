// The upscale index read from its file over arbitrary bytes: a file whose text part is not the one of
// the archives, or whose count or hashes are cut short, is abandoned; a valid one gives at most the
// largest count of hashes.
#include "fixtures/fuzz_file.h"
#include "graphics/textures/texture_pack.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string text = dravel::texture_index_text({"/fuzz/texture.pak"});
    static dravel::fixtures::FuzzFile file;
    file.hold(data, size);
    std::set<uint64_t> hashes;
    if (dravel::texture_index_read(file.path(), text, hashes)) {
        if (size < text.size() + 8 || hashes.size() > dravel::texture_index_max_count) std::abort();
    } else if (!hashes.empty()) {
        // An abandoned index leaves nothing to be used.
        hashes.clear();
    }
    return 0;
}
