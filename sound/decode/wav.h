// RIFF WAVE images (PCM of 8 and 16 bits, MS ADPCM, IMA ADPCM) decoded from memory to 16-bit samples
// through libsndfile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravel {

// Interleaved 16-bit samples with their channel count and rate; false when the bytes are not a WAVE
// image that can be decoded.
bool decode_wav_s16(const uint8_t* data, size_t size, std::vector<int16_t>& out, uint32_t& channels,
                    uint32_t& rate);

} // namespace dravel
