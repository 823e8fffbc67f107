#include "sound/decode/wav.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>

namespace dravel {

namespace {

struct Memory {
    const uint8_t* data;
    sf_count_t size;
    sf_count_t at;
};

sf_count_t length_of(void* user) {
    return static_cast<Memory*>(user)->size;
}

sf_count_t seek_in(sf_count_t offset, int whence, void* user) {
    Memory& memory = *static_cast<Memory*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? memory.at : memory.size;
    const sf_count_t target = base + offset;
    if (target < 0 || target > memory.size) return -1;
    memory.at = target;
    return target;
}

sf_count_t read_from(void* buffer, sf_count_t bytes, void* user) {
    Memory& memory = *static_cast<Memory*>(user);
    const sf_count_t n = std::max<sf_count_t>(0, std::min(bytes, memory.size - memory.at));
    std::memcpy(buffer, memory.data + memory.at, size_t(n));
    memory.at += n;
    return n;
}

sf_count_t no_write(const void*, sf_count_t, void*) {
    return 0;
}

sf_count_t tell_in(void* user) {
    return static_cast<Memory*>(user)->at;
}

// The "fact" chunk's sample count, which compressed WAVE data needs: its last block is padded to the
// block size, and only the count says where the sound ends.
bool fact_frames(const uint8_t* data, size_t size, uint64_t& frames) {
    if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return false;
    for (size_t at = 12; at + 8 <= size;) {
        const uint32_t length = uint32_t(data[at + 4]) | uint32_t(data[at + 5]) << 8 |
                                uint32_t(data[at + 6]) << 16 | uint32_t(data[at + 7]) << 24;
        if (std::memcmp(data + at, "fact", 4) == 0 && length >= 4 && at + 12 <= size) {
            frames = uint32_t(data[at + 8]) | uint32_t(data[at + 9]) << 8 | uint32_t(data[at + 10]) << 16 |
                     uint32_t(data[at + 11]) << 24;
            return true;
        }
        at += 8 + uint64_t(length) + (length & 1);
    }
    return false;
}

} // namespace

bool decode_wav_s16(const uint8_t* data, size_t size, std::vector<int16_t>& out, uint32_t& channels,
                    uint32_t& rate) {
    if (!data || size == 0) return false;
    Memory memory{data, sf_count_t(size), 0};
    SF_VIRTUAL_IO io{length_of, seek_in, read_from, no_write, tell_in};
    SF_INFO info{};
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &memory);
    if (!file) return false;
    // Only RIFF WAVE, in the plain or the extensible form of its format chunk (libsndfile names the two
    // apart): it opens many other containers that the game never hands over.
    const int container = info.format & SF_FORMAT_TYPEMASK;
    if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) || info.channels < 1 ||
        info.samplerate < 1) {
        sf_close(file);
        return false;
    }
    channels = uint32_t(info.channels);
    rate = uint32_t(info.samplerate);
    // In chunks of a fixed number of samples: the frame count and the channel count (up to 1024)
    // come from the header, and a crafted one must not decide how much memory is taken before
    // anything was decoded.
    const sf_count_t chunk = std::max<sf_count_t>(65536 / info.channels, 1);
    out.clear();
    for (;;) {
        const size_t at = out.size();
        out.resize(at + size_t(chunk) * channels);
        const sf_count_t read = sf_readf_short(file, out.data() + at, chunk);
        out.resize(at + size_t(std::max<sf_count_t>(read, 0)) * channels);
        if (read < chunk) break;
    }
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    uint64_t frames = 0;
    if ((subtype == SF_FORMAT_MS_ADPCM || subtype == SF_FORMAT_IMA_ADPCM) &&
        fact_frames(data, size, frames) && frames * channels < out.size())
        out.resize(size_t(frames) * channels);
    out.shrink_to_fit();
    sf_close(file);
    return true;
}

} // namespace dravel
