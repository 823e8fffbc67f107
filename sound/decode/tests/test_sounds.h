// Sounds written by the tests themselves: WAVE images through libsndfile and MP3 files through LAME.
#pragma once

#include "fixtures/test_support.h"

#include <lame/lame.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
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
