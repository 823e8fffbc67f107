// Sounds written by the tests themselves: WAVE images through libsndfile and MP3 files through LAME.
#pragma once

#include "fixtures/test_support.h"

#include <lame/lame.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravel::test_sounds {

// A sine tone of `frames` frames per channel, interleaved, at a quarter of full scale.
inline std::vector<int16_t> tone(size_t frames, uint32_t channels, uint32_t rate, double hz = 440.0) {
    std::vector<int16_t> samples(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c)
            samples[i * channels + c] =
                int16_t(std::lround(8192.0 * std::sin(2 * M_PI * hz * (c + 1) * double(i) / rate)));
    return samples;
}

// A WAVE image of the samples in the libsndfile subtype (SF_FORMAT_PCM_16, SF_FORMAT_PCM_U8,
// SF_FORMAT_MS_ADPCM, SF_FORMAT_IMA_ADPCM).
inline std::vector<uint8_t> wave(const std::vector<int16_t>& samples, uint32_t channels, uint32_t rate,
                                 int subtype) {
    const fixtures::TemporaryFolder folder("dravel-wave");
    const std::string name = (folder.path() / "sound.wav").string();
    SF_INFO info{};
    info.channels = int(channels);
    info.samplerate = int(rate);
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* file = sf_open(name.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error(std::string("libsndfile cannot write: ") + sf_strerror(nullptr));
    sf_writef_short(file, samples.data(), sf_count_t(samples.size() / channels));
    sf_close(file);
    const std::string bytes = fixtures::read_file(name);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The same WAVE image with its format chunk in the extensible form (format tag 0xFFFE): the plain form's
// first 16 bytes, then 22 bytes of extension, which hold the bits per sample (or, for ADPCM, the samples
// per block), the speaker mask and the subformat GUID that carries the plain form's tag.
inline std::vector<uint8_t> extensible(const std::vector<uint8_t>& plain) {
    auto u16 = [](const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); };
    auto u32 = [](const uint8_t* p) {
        return uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
    };
    auto put16 = [](std::vector<uint8_t>& out, uint32_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto put32 = [&](std::vector<uint8_t>& out, uint32_t v) {
        put16(out, v & 0xFFFF);
        put16(out, v >> 16);
    };
    std::vector<uint8_t> out(plain.begin(), plain.begin() + 12);
    for (size_t at = 12; at + 8 <= plain.size();) {
        const uint32_t length = u32(&plain[at + 4]);
        const size_t end = std::min(plain.size(), at + 8 + length + (length & 1));
        if (std::memcmp(&plain[at], "fmt ", 4) != 0) {
            out.insert(out.end(), plain.begin() + long(at), plain.begin() + long(end));
            at = end;
            continue;
        }
        const uint8_t* format = &plain[at + 8];
        const uint16_t tag = u16(format), channels = u16(format + 2), bits = u16(format + 14);
        const uint16_t per_block = length >= 20 && tag != 1 ? u16(format + 18) : bits;
        out.insert(out.end(), {'f', 'm', 't', ' '});
        put32(out, 40);
        put16(out, 0xFFFE);
        out.insert(out.end(), format + 2, format + 16);
        put16(out, 22);
        put16(out, per_block);
        put32(out, channels == 1 ? 0x4 : 0x3);
        put32(out, tag);
        out.insert(out.end(), {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
        at = end;
    }
    const uint32_t riff = uint32_t(out.size() - 8);
    for (int i = 0; i < 4; ++i)
        out[4 + i] = uint8_t(riff >> (8 * i));
    return out;
}

// An MP3 file of the samples (mono or stereo), constant bitrate, without a VBR tag frame.
inline std::vector<uint8_t> mp3(const std::vector<int16_t>& samples, uint32_t channels, uint32_t rate,
                                int kbps = 128) {
    lame_global_flags* lame = lame_init();
    lame_set_num_channels(lame, int(channels));
    lame_set_in_samplerate(lame, int(rate));
    lame_set_out_samplerate(lame, int(rate));
    lame_set_brate(lame, kbps);
    lame_set_mode(lame, channels == 1 ? MONO : JOINT_STEREO);
    lame_set_bWriteVbrTag(lame, 0);
    lame_set_quality(lame, 7);
    if (lame_init_params(lame) < 0) throw std::runtime_error("LAME refuses the parameters");
    const size_t frames = samples.size() / channels;
    std::vector<uint8_t> out(frames * 5 / 4 + 7200 + 4 * 1152);
    int written;
    if (channels == 1) {
        std::vector<int16_t> copy = samples;
        written =
            lame_encode_buffer(lame, copy.data(), copy.data(), int(frames), out.data(), int(out.size()));
    } else {
        std::vector<int16_t> copy = samples;
        written = lame_encode_buffer_interleaved(lame, copy.data(), int(frames), out.data(), int(out.size()));
    }
    if (written < 0) throw std::runtime_error("LAME cannot encode");
    const int tail = lame_encode_flush(lame, out.data() + written, int(out.size()) - written);
    lame_close(lame);
    out.resize(size_t(written + std::max(tail, 0)));
    return out;
}

} // namespace dravel::test_sounds
