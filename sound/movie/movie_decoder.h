// The game's movies through FFmpeg: a description of the movie, its pictures one at a time as BGRA at
// a requested size with their presentation times, and the whole soundtrack at once as 44,100 Hz
// stereo 16-bit samples. The pictures and the sound are read through two demuxers of the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dravel {

// The largest picture side the decoder scales to.
inline constexpr int32_t movie_side_limit = 16384;

struct MovieInfo {
    int32_t width = 0;
    int32_t height = 0;
    double frame_rate = 0; // 0 when the stream names none
    double duration = 0;   // seconds; 0 when the container names none
    std::string video_codec;
    std::string audio_codec; // empty without audio
    bool has_audio = false;
};

struct VideoFrame {
    double pts = 0; // seconds
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels; // BGRA rows, pitch width x 4
};

class MovieDecoder {
  public:
    // Null with the reason in error when the file cannot be played.
    static std::unique_ptr<MovieDecoder> open(const std::string& path, std::string& error);
    // The same over a movie in memory, named `name` in its errors.
    static std::unique_ptr<MovieDecoder> open_memory(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                                     const std::string& name, std::string& error);
    ~MovieDecoder();
    MovieDecoder(const MovieDecoder&) = delete;
    MovieDecoder& operator=(const MovieDecoder&) = delete;

    const MovieInfo& info() const;
    // The next picture at width x height (0 for the source's own); false at the end of the video or
    // when it cannot be scaled to that size.
    bool next_video(VideoFrame& frame, int32_t width, int32_t height);
    // Appends the whole soundtrack; false without audio or when it cannot be resampled.
    bool decode_audio(std::vector<int16_t>& out);
    int32_t decode_errors() const;

    struct Impl;

  private:
    explicit MovieDecoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace dravel
