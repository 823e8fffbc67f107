// The WAVE decoder and the MP3 detector over arbitrary bytes; bytes the detector accepts are decoded too.
#include "sound/decode/mp3.h"
#include "sound/decode/wav.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<int16_t> samples;
    uint32_t channels = 0, rate = 0;
    dravel::decode_wav_s16(data, size, samples, channels, rate);
    if (dravel::mp3_detect(data, size)) dravel::mp3_decode_all(data, size, samples, channels, rate);
    return 0;
}
