// Mutated bytes as a WAVE image in guest memory: the parser either describes an image that lies
// inside them or says there is none, and every read it makes stays within the bytes or fails.
#include "runtime/errors.h"
#include "sound/miles/wav_info.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    // The image at a high guest address, so that offsets past 4 GiB are reached as well.
    const uint64_t base = size > 0 && (data[0] & 1) ? 0xFFFFFF00u : 0x00400000u;
    const WavReader read = [&](uint64_t at, void* out, uint32_t length) {
        if (at < base || at - base + length > size || at + length > (uint64_t(1) << 32))
            throw GuestFault("outside the image");
        std::memcpy(out, data + (at - base), length);
    };
    WavInfo info;
    try {
        if (parse_wav(read, uint32_t(base), info)) {
            if (info.image_length < 20 || info.image_length > wav_image_limit || info.channels == 0 ||
                info.format_tag == 0)
                __builtin_trap();
            if (uint64_t(info.data_address) + info.data_length > uint64_t(base) + info.image_length)
                __builtin_trap();
        }
    } catch (const GuestFault&) {
    }
    return 0;
}
