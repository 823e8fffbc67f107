// RIFF WAVE images as the sound library finds them in guest memory: where the image, its format and
// its samples lie, without decoding anything.
#pragma once

#include <cstdint>
#include <functional>

namespace dravel {

class Control;
class Memory;

// The longest image the library takes (64 MiB); a longer RIFF size is cut to it.
inline constexpr uint32_t wav_image_limit = 0x4000000;

struct WavInfo {
    uint32_t image_address = 0;
    uint32_t image_length = 0; // RIFF size + 8, at most wav_image_limit
    uint32_t format_tag = 0;
    uint32_t sample_rate = 0;
    uint32_t block_align = 0;
    uint32_t samples_per_block = 0; // 0 when the format chunk has none
    uint32_t data_address = 0;
    uint32_t data_length = 0;
    uint32_t sample_count = 0; // frames
    uint16_t bits_per_sample = 0;
    uint16_t channels = 0;
};

// Reads length bytes at a guest address (which may lie past 4 GiB) into the buffer, or throws the
// guest fault of the access.
using WavReader = std::function<void(uint64_t address, void* out, uint32_t length)>;

// Reads guest memory at an address that may lie past 4 GiB, where the access fails as any other
// outside the guest's range does.
void read_guest(const Memory& memory, uint64_t address, void* out, uint32_t length);
// The host view of a guest range, once the whole range is known to be readable (it faults as
// read_guest does otherwise): images are decoded where they lie.
const uint8_t* guest_bytes(const Memory& memory, uint64_t address, uint32_t length);

// True with the info filled when a RIFF WAVE image with a format, channels and a data chunk starts at
// the address; false when none does. A format other than PCM without samples per block is a
// GuestFault "unqualified WAV format tag " and the tag.
bool parse_wav(const WavReader& read, uint32_t address, WavInfo& info);
// The same over the CPU's guest memory.
bool parse_wav(Control& control, uint32_t address, WavInfo& info);

} // namespace dravel
