// Movies written by the tests themselves with FFmpeg's encoders and muxers: pictures of a known
// pattern and sound of known samples, in the containers and codecs a case needs.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dravel::test_movies {

struct Sound {
    int channels = 2;
    std::vector<int16_t> samples; // interleaved
};

struct Spec {
    std::string container = "matroska"; // the muxer's short name
    AVCodecID video = AV_CODEC_ID_FFV1;
    int width = 32;
    int height = 24;
    int frames = 10;
    int fps = 25;
    // The timestamp of frame i in milliseconds (MPEG video counts frames instead).
    std::function<int64_t(int)> pts_ms = [](int i) { return int64_t(i) * 40; };
    AVCodecID audio = AV_CODEC_ID_NONE;
    int audio_rate = 44100;
    // One or more runs of samples in one stream; a run of another channel count changes the layout.
    std::vector<Sound> sound;
    // Packets of an audio codec that has no encoder here, written as they stand.
    bool raw_audio_packets = false;
};

// The BGRA pixels of frame i: every pixel told from its neighbours and from the other frames.
std::vector<uint8_t> picture(int frame, int width, int height);

// Writes the movie to the path; throws std::runtime_error with FFmpeg's reason on failure.
void write(const std::string& path, const Spec& spec);

// A tone, interleaved, at a quarter of full scale: channel c at hz x (c + 1).
std::vector<int16_t> tone(size_t frames, int channels, int rate, double hz);

} // namespace dravel::test_movies
