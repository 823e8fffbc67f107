// The streamed MP3 decoder over arbitrary bytes: open, then reads and seeks as the first eight bytes of
// the input choose them (the rest is the file). A read never gives more than it was asked for, and the
// stream ends.
#include "sound/decode/mp3.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t script_bytes = 8;
    if (size < script_bytes) return 0;
    dravel::Mp3Decoder decoder;
    if (!decoder.open(data + script_bytes, size - script_bytes)) return 0;
    if (decoder.channels() == 0 || decoder.channels() > 2) std::abort();
    std::vector<int16_t> samples(4096);
    for (size_t step = 0; step < script_bytes; ++step) {
        const uint8_t op = data[step];
        if (op & 1) {
            // A seek to a place in the stream (or just past its end), in 128ths.
            decoder.seek(decoder.frames() * (op >> 1) / 127);
        } else {
            const size_t wanted = size_t(op >> 1) * 32 + 1;
            if (decoder.read(samples.data(), wanted) > wanted) std::abort();
        }
    }
    // The rest of the stream, read to its end.
    while (size_t got = decoder.read(samples.data(), samples.size()))
        if (got > samples.size()) std::abort();
    return 0;
}
