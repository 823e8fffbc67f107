// A picture file of a texture pack or of the menu backdrops over arbitrary bytes: the decoder takes
// any format it knows whatever the file's name, and the header's size is checked before anything is
// decoded. The side limit is that of a renderer taking 4096 texels on a side, so that a decoded
// picture stays within the fuzzer's memory; a refusal or a failure must say why in words.
#include "fixtures/fuzz_file.h"
#include "graphics/textures/texture_keys.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static dravel::fixtures::FuzzFile file;
    file.hold(data, size);
    dravel::TextureReplacement picture;
    std::string failure;
    if (dravel::texture_png_read(file.path(), picture, &failure, 4096)) {
        if (picture.width == 0 || picture.height == 0 || picture.width > 4096 || picture.height > 4096 ||
            picture.pixels.size() != size_t(picture.width) * picture.height * 4)
            std::abort();
    } else if (failure.empty()) {
        std::abort();
    }
    return 0;
}
