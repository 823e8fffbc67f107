// Texture archives laid out field by field, so that a test or a benchmark can damage any of them, and
// the crafted entries they are tried with.
#pragma once

#include "graphics/pak/texture_pak.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

namespace dravel::pak_builder {

// An archive laid out field by field, so that a test can damage any of them.
struct Entry {
    std::string name;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t format = texture_pak_raw_a8r8g8b8;
    std::vector<uint8_t> data;
    uint32_t kind = 1;
    bool empty_slot = false;
};

inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (8 * i));
}
inline uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

inline std::vector<uint8_t> archive(const std::vector<Entry>& entries) {
    std::vector<uint8_t> bytes(256 + 12 * entries.size(), 0);
    put32(bytes, 0, texture_pak_magic);
    put32(bytes, 4, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const size_t slot = 256 + 12 * i;
        put32(bytes, slot, entry.kind);
        if (entry.empty_slot) {
            put32(bytes, slot + 4, 0x7FFFFFFF); // an offset nobody may follow
            continue;
        }
        put32(bytes, slot + 4, uint32_t(bytes.size()));
        put32(bytes, slot + 8, uint32_t(entry.data.size()));
        std::vector<uint8_t> header(80, 0);
        std::memcpy(header.data(), entry.name.data(), std::min<size_t>(entry.name.size(), 32));
        header[32] = uint8_t(entry.width);
        header[33] = uint8_t(entry.width >> 8);
        header[34] = uint8_t(entry.height);
        header[35] = uint8_t(entry.height >> 8);
        header[36] = entry.format;
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    }
    return bytes;
}

inline std::vector<uint8_t> zlib(const std::vector<uint8_t>& raw) {
    int length = 0;
    unsigned char* packed =
        stbi_zlib_compress(const_cast<unsigned char*>(raw.data()), int(raw.size()), &length, 8);
    std::vector<uint8_t> result(packed, packed + length);
    std::free(packed);
    return result;
}

inline Entry raw_entry(const std::string& name, uint16_t width, uint16_t height, uint8_t seed = 1) {
    Entry entry{name, width, height, texture_pak_raw_a8r8g8b8, {}};
    for (size_t i = 0; i < size_t(width) * height * 4; ++i)
        entry.data.push_back(uint8_t(seed + i));
    return entry;
}

inline Entry zlib_entry(const std::string& name, uint16_t width, uint16_t height, int extra = 0) {
    std::vector<uint8_t> texels(size_t(int64_t(width) * height * 2 + extra));
    for (size_t i = 0; i < texels.size(); ++i)
        texels[i] = uint8_t(i * 7);
    return {name, width, height, texture_pak_zlib_a4r4g4b4, zlib(texels)};
}

inline Entry empty_slot() {
    Entry entry;
    entry.empty_slot = true;
    return entry;
}

// A zlib stream of `runs` x 258 + 2 zero bytes in 13 bits per run: one fixed-Huffman block of two
// literal zeros and then (length 258, distance 1) pairs, as a crafted entry could hold.
inline std::vector<uint8_t> zero_bomb(size_t runs) {
    std::vector<uint8_t> bytes = {0x78, 0x01};
    uint32_t bits = 0, count = 0;
    auto put = [&](uint32_t value, uint32_t width) { // value's low bit first
        bits |= value << count;
        count += width;
        while (count >= 8) {
            bytes.push_back(uint8_t(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    auto code = [&](uint32_t value, uint32_t width) { // a Huffman code, its top bit first
        for (uint32_t i = width; i-- > 0;)
            put((value >> i) & 1, 1);
    };
    put(1, 1);     // the final block
    put(1, 2);     // fixed codes
    code(0x30, 8); // literal 0
    code(0x30, 8);
    for (size_t i = 0; i < runs; ++i) {
        code(0xC5, 8); // length 258
        code(0, 5);    // distance 1
    }
    code(0, 7); // end of block
    if (count) bytes.push_back(uint8_t(bits));
    bytes.insert(bytes.end(), 4, 0); // the checksum, which is not verified
    return bytes;
}

// An archive of `slots` index slots that all name one entry: a small picture's own zlib stream, under a
// header declaring width x height. Declaring the picture's own 16 x 16 gives a benign archive; a larger
// size, one whose stream cannot fill what it declares, of exactly the same bytes.
inline std::vector<uint8_t> shared_entry_archive(uint32_t slots, uint16_t width, uint16_t height) {
    std::vector<uint8_t> bytes(256 + 12 * size_t(slots), 0);
    put32(bytes, 0, texture_pak_magic);
    put32(bytes, 4, slots);
    Entry entry = zlib_entry("CRAFTED.TGA", 16, 16);
    entry.width = width;
    entry.height = height;
    const uint32_t offset = uint32_t(bytes.size());
    for (uint32_t i = 0; i < slots; ++i) {
        put32(bytes, 256 + 12 * size_t(i), 1);
        put32(bytes, 256 + 12 * size_t(i) + 4, offset);
        put32(bytes, 256 + 12 * size_t(i) + 8, uint32_t(entry.data.size()));
    }
    std::vector<uint8_t> header(80, 0);
    std::memcpy(header.data(), entry.name.data(), entry.name.size());
    header[32] = uint8_t(width);
    header[33] = uint8_t(width >> 8);
    header[34] = uint8_t(height);
    header[35] = uint8_t(height >> 8);
    header[36] = texture_pak_zlib_a4r4g4b4;
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), entry.data.begin(), entry.data.end());
    return bytes;
}

} // namespace dravel::pak_builder
