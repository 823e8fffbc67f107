// Mutated movie bytes played from memory for a few pictures: the decoder opens them or says why not,
// and every picture and the soundtrack it gives are whole, however broken the file.
#include "sound/movie/movie_decoder.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    std::string error;
    std::unique_ptr<MovieDecoder> decoder = MovieDecoder::open_memory(bytes, "fuzzed", error);
    if (!decoder) return 0;
    VideoFrame frame;
    for (int i = 0; i < 4 && decoder->next_video(frame, 64, 48); ++i)
        if (frame.pixels.size() != size_t(64 * 48 * 4)) __builtin_trap();
    std::vector<int16_t> sound;
    if (decoder->decode_audio(sound) && sound.size() % 2 != 0) __builtin_trap();
    return 0;
}
