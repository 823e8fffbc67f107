// The stash file's decoder over arbitrary bytes: what it accepts encodes back to the same bytes. And
// the picture archive built with the input as a damaged archive: as the game's texture03.pak beside
// the fixture's pieces, and as the pieces' archive itself. A failure always says why.
#include "addons/shared_stash/shared_stash.h"
#include "fixtures/interface_pictures.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The fuzzer's own folder, removed when it ends.
struct Folder {
    std::string path;
    Folder() {
        char name[] = "/tmp/dravel-stash-fuzz-XXXXXX";
        if (!::mkdtemp(name)) std::abort();
        path = name;
        write("pieces.pak", fixtures_pieces());
    }
    ~Folder() {
        for (const char* file : {"pieces.pak", "input.pak", "out.pak", "out.pak.bak"})
            ::unlink((path + "/" + file).c_str());
        ::rmdir(path.c_str());
    }
    static std::vector<uint8_t> fixtures_pieces() { return dravel::fixtures::fixture_texture_pak(); }
    std::string write(const char* name, const std::vector<uint8_t>& bytes) const {
        const std::string file = path + "/" + name;
        FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) std::abort();
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        return file;
    }
};

const Folder& folder() {
    static const Folder made;
    return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<dravel::SharedStash::Item> items;
    std::string error;
    if (dravel::SharedStash::decode(bytes, items, &error)) {
        if (dravel::SharedStash::encode(items) != bytes) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    const std::string input = folder().write("input.pak", bytes);
    const std::string pieces = folder().path + "/pieces.pak", output = folder().path + "/out.pak";
    for (const auto& [texture, texture03] : {std::pair{pieces, input}, std::pair{input, std::string()}}) {
        error.clear();
        if (!dravel::SharedStash::build_texture_pak(texture, texture03, output, &error) && error.empty())
            std::abort();
    }
    return 0;
}
