// Texture archives generated for the benchmarks: four files of 100 raw 256 x 256 pictures (about
// 100 MB), written with the archive writer into a temporary folder that goes with the object.
#pragma once

#include "graphics/pak/texture_pak.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace bench {

struct GeneratedArchives {
    std::string folder;
    std::vector<std::string> paths;

    // picture (archive, entry) gives each picture's RGBA8 bytes, name (entry) its entry name.
    GeneratedArchives(const std::function<std::vector<uint8_t>(int, int)>& picture,
                      const std::function<std::string(int)>& name) {
        char pattern[] = "/tmp/dravel-bench-archives-XXXXXX";
        folder = mkdtemp(pattern);
        for (int a = 0; a < 4; ++a) {
            std::vector<uint8_t> bytes;
            for (int i = 0; i < 100; ++i) {
                std::vector<uint8_t> next;
                std::string error;
                dravel::texture_pak_add(bytes, name(i), 256, 256, picture(a, i), next, error);
                bytes = std::move(next);
            }
            paths.push_back(folder + "/texture" + std::to_string(a) + ".pak");
            std::ofstream(paths.back(), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        }
    }
    ~GeneratedArchives() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    GeneratedArchives(const GeneratedArchives&) = delete;
    GeneratedArchives& operator=(const GeneratedArchives&) = delete;
};

} // namespace bench
