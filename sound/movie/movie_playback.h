// One movie played on the guest thread that asks for its pictures: the whole soundtrack decoded up
// front and played through the game's mixer, else on an audio device of its own, else not at all; each
// picture is handed over once the sound's clock reaches it, and pictures already overtaken are
// dropped. One line when playback starts, one when it ends.
#pragma once

#include "sound/device/audio_device.h"
#include "sound/mixer/mixer.h"
#include "sound/movie/movie_decoder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dravel {

class WindowHost;

// Time as playback sees it: now in seconds on a steady clock, and a sleep of the calling thread.
struct MovieClock {
    std::function<double()> now;
    std::function<void(double seconds)> sleep;
};
MovieClock steady_movie_clock();

// True while any movie plays.
bool movie_playing();

// A dropped picture's time as the end line lists it: six decimals cut after the second.
std::string movie_drop_text(double pts);

class MoviePlayback {
  public:
    using Log = std::function<void(const std::string&)>;

    MoviePlayback(WindowHost* host, MixerGetter mixer, Log log);
    // The same over a device and a clock of the caller's (tests).
    MoviePlayback(AudioDevice device, MixerGetter mixer, Log log, MovieClock clock);
    ~MoviePlayback();
    MoviePlayback(const MoviePlayback&) = delete;
    MoviePlayback& operator=(const MoviePlayback&) = delete;

    bool open(const std::string& path, const std::string& base_name, std::string& error);
    // The same over a movie in memory.
    bool open_memory(std::shared_ptr<const std::vector<uint8_t>> bytes, const std::string& base_name,
                     std::string& error);
    void run();
    // 0 with a picture in out, 1 at the end of the movie.
    int32_t next(VideoFrame& out, int32_t width, int32_t height);
    void stop();

    double clock();
    void top_up();
    bool audio_finished();

    // What the opened movie holds; null before a successful open.
    const MovieInfo* info() const;
    bool running() const { return running_; }
    bool completed() const { return completed_; }
    const std::vector<int16_t>& soundtrack() const { return soundtrack_; }

  private:
    enum class Route { none, mixer, device };

    bool opened(std::unique_ptr<MovieDecoder> decoder, const std::string& base_name, std::string& error);
    // The mixer the sample plays on, or null once the sound library destroyed or replaced it.
    Mixer* live_mixer();
    double soundtrack_seconds() const { return double(soundtrack_.size() / 2) / 44100.0; }
    // The clock once the audio has ended at `end` seconds: on from there on the wall clock.
    double after_audio(double end);
    void decode_next();

    AudioDevice device_;
    MixerGetter mixer_getter_;
    Log log_;
    MovieClock time_;
    Route route_ = Route::none;
    Mixer* mixer_ = nullptr;
    uint64_t mixer_generation_ = 0;
    uint32_t sample_ = 0;
    uint64_t nonsilent_at_start_ = 0;
    double last_audible_ = 0; // the mixer route's last clock
    std::string base_name_;
    std::unique_ptr<MovieDecoder> decoder_;
    std::vector<int16_t> soundtrack_;
    uint64_t frames_sent_ = 0;
    double sum_of_squares_ = 0;
    uint32_t device_id_ = 0;
    bool running_ = false;
    bool primed_ = false;
    bool have_current_ = false;
    bool have_next_ = false;
    bool completed_ = false;
    bool audio_end_recorded_ = false;
    int32_t width_ = 0;
    int32_t height_ = 0;
    VideoFrame current_;
    VideoFrame next_;
    double started_ = 0;
    double audio_ended_at_ = 0;
    double audio_end_clock_ = 0;
    uint64_t frames_shown_ = 0;
    uint64_t frames_dropped_ = 0;
    double max_av_error_ = 0;
    double last_pts_ = 0;
    std::vector<double> dropped_pts_;
    uint64_t nonsilent_samples_ = 0;
};

} // namespace dravel
