// What the texture tests share: pictures enlarged by repeating texels, the mark a made-up pack puts
// on them so that a quad showing the pack's picture cannot pass for the game's, and the files of a
// folder with their times.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace dravel::texture_test {

// An RGBA8 picture enlarged k times by repeating texels.
inline std::vector<uint8_t> repeated(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height,
                                     uint32_t k) {
    std::vector<uint8_t> out(size_t(width) * k * height * k * 4);
    for (uint32_t y = 0; y < height * k; ++y)
        for (uint32_t x = 0; x < width * k; ++x)
            std::memcpy(&out[(size_t(y) * width * k + x) * 4], &rgba[(size_t(y / k) * width + x / k) * 4], 4);
    return out;
}

// A dumped picture as a pack would have it: enlarged twice, every other texel's green flipped.
inline std::vector<uint8_t> marked_enlargement(const std::vector<uint8_t>& rgba, uint32_t width,
                                               uint32_t height) {
    std::vector<uint8_t> big = repeated(rgba, width, height, 2);
    for (size_t texel = 1; texel < big.size() / 4; texel += 2)
        big[texel * 4 + 1] ^= 0x80;
    return big;
}

inline std::map<std::string, std::filesystem::file_time_type> files_in(const std::filesystem::path& dir) {
    std::map<std::string, std::filesystem::file_time_type> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] = entry.last_write_time();
    return files;
}

} // namespace dravel::texture_test
