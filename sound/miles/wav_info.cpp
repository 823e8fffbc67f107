/*
 * Walks the chunks of a RIFF WAVE image through a reader given by the caller, and works out where
 * the samples lie and how many frames they make. The format logic is all in the parse_wav that
 * takes a reader; the Control overload passes it read_guest, so a fault in guest memory leaves
 * through the parser to the caller. Addresses travel in 64 bits and read_guest checks them before
 * narrowing, so an offset past 4 GiB faults instead of wrapping to low memory.
 */
#include "sound/miles/wav_info.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace dravel {

namespace {

uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

bool parse_wav(const WavReader& read, uint32_t address, WavInfo& info) {
    uint8_t header[12];
    read(address, header, 12);
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return false;
    // The stored size leaves out the 8 bytes of the tag and of itself. Added in 32 bits,
    // 0xFFFFFFFF would wrap to 7.
    const uint64_t length = std::min<uint64_t>(uint64_t(le32(header + 4)) + 8, wav_image_limit);
    // 12 bytes of RIFF header and one 8-byte chunk header.
    if (length < 20) return false;
    info = WavInfo{};
    info.image_address = address;
    info.image_length = uint32_t(length);

    bool data = false;
    // Offsets within the image, in 64 bits: a chunk size that reaches past the image ends the walk.
    for (uint64_t offset = 12; offset + 8 <= length;) {
        uint8_t chunk[8];
        read(address + offset, chunk, 8);
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            uint8_t format[24] = {};
            read(address + offset + 8, format, std::min<uint32_t>(size, 24));
            info.format_tag = le16(format);
            info.channels = le16(format + 2);
            info.sample_rate = le32(format + 4);
            info.block_align = le16(format + 12);
            info.bits_per_sample = le16(format + 14);
            if (size >= 20) info.samples_per_block = le16(format + 18);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            info.data_address = uint32_t(address + offset + 8);
            // The loop condition keeps this subtraction from going below zero.
            info.data_length = uint32_t(std::min<uint64_t>(size, length - offset - 8));
            data = true;
            // A format chunk that follows the data is not seen, and the image is then refused
            // below.
            break;
        }
        // Chunks start at even offsets: a size of 17 moves on by 8 + 17 + 1 = 26.
        offset += 8 + uint64_t(size) + (size & 1);
    }
    if (info.format_tag == 0 || !data || info.channels == 0) return false;

    if (info.format_tag == 1) {
        // Widths below 8 bits count as one byte, which also keeps the divisor above zero. 4,000
        // bytes of 16-bit stereo give 4000 / (2 x 2) = 1000 frames.
        const uint32_t bytes_per_sample = std::max<uint32_t>(info.bits_per_sample, 8) / 8;
        info.sample_count = info.data_length / (uint32_t(info.channels) * bytes_per_sample);
    } else if (info.samples_per_block != 0 && info.block_align != 0) {
        // Up to 64 MiB of one-byte blocks of 65,535 samples each: more than 32 bits hold.
        const uint64_t count = uint64_t(info.data_length / info.block_align) * info.samples_per_block;
        info.sample_count = uint32_t(std::min<uint64_t>(count, UINT32_MAX));
    } else {
        throw GuestFault("unqualified WAV format tag " + std::to_string(info.format_tag));
    }
    return true;
}

namespace {

// A range that runs past 4 GiB fails as the range check fails it.
[[noreturn]] void beyond_guest_space(const Memory& memory, uint64_t address, uint32_t length) {
    memory.check_slow(address >> 32 ? UINT32_MAX : uint32_t(address), length, page_read);
    throw GuestFault("Guest access outside IA-32 address range");
}

} // namespace

void read_guest(const Memory& memory, uint64_t address, void* out, uint32_t length) {
    if (address + length > (uint64_t(1) << 32)) beyond_guest_space(memory, address, length);
    memory.read(uint32_t(address), out, length);
}

const uint8_t* guest_bytes(const Memory& memory, uint64_t address, uint32_t length) {
    if (address + length > (uint64_t(1) << 32)) beyond_guest_space(memory, address, length);
    // An empty range is not checked, so nothing may be read through its pointer.
    if (length) memory.check_slow(uint32_t(address), length, page_read);
    return memory.host(uint32_t(address));
}

bool parse_wav(Control& control, uint32_t address, WavInfo& info) {
    const Memory& memory = *control.memory;
    return parse_wav(
        [&memory](uint64_t at, void* out, uint32_t length) { read_guest(memory, at, out, length); }, address,
        info);
}

} // namespace dravel
