/*
 * Plays one movie with its sound as the clock: pictures are waited for or dropped to fit what has
 * been heard. Opening decodes the whole soundtrack, and run then sends it to the game's mixer, to
 * a device of its own or, failing both, lets wall time lead. After run the caller asks next for
 * pictures until it returns 1, then calls stop. next also feeds the device, so long pauses between
 * calls can let the sound run dry. Everything that reads the time goes through clock, which
 * carries on by wall time once the sound is over.
 */
#include "sound/movie/movie_playback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace dravel {

namespace {

// Movies running across all MoviePlayback objects. run adds one and stop takes it off, each
// guarded by running_, so the count stays balanced when either is called twice.
std::atomic<int32_t> running_movies{0};

constexpr uint32_t rate = 44100;
// The own device is fed at most this far ahead, in chunks of 0.1 s.
constexpr uint32_t device_ahead_bytes = 176399;
// At 4 bytes a frame a chunk is 17640 bytes.
constexpr uint64_t device_chunk_frames = 4410;
// Limits only the list of times in the log line; the number of dropped pictures is counted in
// full.
constexpr size_t listed_drops = 12;
constexpr double wait_step = 0.004;
constexpr double end_wait = 0.002;

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

const char* route_name(bool mixer, bool device) {
    return mixer ? "game-mixer" : device ? "sdl-device" : "none";
}

} // namespace

// Cuts to two decimals instead of rounding: 1.239 becomes 1.239000 and then 1.23. Text without a
// point, as for infinity, is returned whole.
std::string movie_drop_text(double pts) {
    const std::string text = fixed6(pts);
    const size_t dot = text.find('.');
    return dot == std::string::npos ? text : text.substr(0, dot + 3);
}

// A steady clock, so that setting the system time during a movie neither skips nor freezes
// pictures.
MovieClock steady_movie_clock() {
    return MovieClock{
        [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        },
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
    };
}

bool movie_playing() {
    return running_movies.load() > 0;
}

MoviePlayback::MoviePlayback(WindowHost* host, MixerGetter mixer, Log log)
    : MoviePlayback(window_audio(host), std::move(mixer), std::move(log), steady_movie_clock()) {}

MoviePlayback::MoviePlayback(AudioDevice device, MixerGetter mixer, Log log, MovieClock clock)
    : device_(std::move(device)), mixer_getter_(std::move(mixer)), log_(std::move(log)),
      time_(std::move(clock)) {}

// Null until a movie has been opened. The pointer leads into the decoder and is good only as long
// as that decoder is kept.
const MovieInfo* MoviePlayback::info() const {
    return decoder_ ? &decoder_->info() : nullptr;
}

// Ends a movie that is still running, so its sample or device is released and the running count
// falls. An exception leaving a destructor would end the program, so none is let out.
MoviePlayback::~MoviePlayback() {
    try {
        stop();
    } catch (...) {
        // Stopping asks nothing of the host once it has stopped; a log that fails is all that is left.
    }
}

bool MoviePlayback::open(const std::string& path, const std::string& base_name, std::string& error) {
    return opened(MovieDecoder::open(path, error), base_name, error);
}

bool MoviePlayback::open_memory(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                const std::string& base_name, std::string& error) {
    return opened(MovieDecoder::open_memory(std::move(bytes), base_name, error), base_name, error);
}

bool MoviePlayback::opened(std::unique_ptr<MovieDecoder> decoder, const std::string& base_name,
                           std::string& error) {
    if (!decoder) return false;
    base_name_ = base_name;
    soundtrack_.clear();
    bool ok = true;
    // The whole soundtrack is held in memory, 176400 bytes a second, or 10584000 for a minute.
    if (decoder->info().has_audio && !decoder->decode_audio(soundtrack_)) {
        error = "audio track could not be decoded";
        ok = false;
    }
    // No picture has been decoded yet, so these errors come from the sound alone. One is enough to
    // refuse the movie.
    if (ok && decoder->decode_errors() > 0) {
        error = "decoder reported " + std::to_string(decoder->decode_errors()) + " errors";
        ok = false;
    }
    if (!ok) return false;
    // Stored only after every check has passed; run and next do nothing without a decoder.
    decoder_ = std::move(decoder);
    return true;
}

// Asks the getter again before each use of the mixer. The generation is compared as well as the
// address, because a new mixer may be created where the old one was. Once lost, the mixer stays
// null for the rest of this run.
Mixer* MoviePlayback::live_mixer() {
    if (!mixer_) return nullptr;
    const MixerView view = mixer_getter_ ? mixer_getter_() : MixerView{};
    if (view.mixer != mixer_ || view.generation != mixer_generation_) mixer_ = nullptr;
    return mixer_;
}

void MoviePlayback::run() {
    if (running_ || !decoder_) return;
    running_ = true;
    ++running_movies;
    sum_of_squares_ = 0;
    // Summed once here for the loudness figure that stop logs.
    for (int16_t sample : soundtrack_)
        sum_of_squares_ += double(sample) * double(sample);

    route_ = Route::none;
    mixer_ = nullptr;
    audio_end_recorded_ = false;
    const MixerView view = mixer_getter_ ? mixer_getter_() : MixerView{};
    if (view.mixer && !soundtrack_.empty()) {
        route_ = Route::mixer;
        mixer_ = view.mixer;
        mixer_generation_ = view.generation;
        last_audible_ = 0;
        sample_ = mixer_->create_sample();
        mixer_->set_sample_pcm(sample_, soundtrack_, rate);
        // The mixer's count is taken before the sample starts, so that stop can subtract what was
        // there already.
        nonsilent_at_start_ = mixer_->non_silent_frames();
        mixer_->start(sample_);
    } else if (!soundtrack_.empty()) {
        std::string error;
        device_id_ = device_.open(rate, error);
        // An id of 0 means no device. One start and one more attempt follow, and the first error
        // is cleared so that the log shows only the second.
        if (device_id_ == 0) {
            device_.start();
            error.clear();
            device_id_ = device_.open(rate, error);
        }
        if (device_id_ != 0) {
            route_ = Route::device;
        } else {
            log_("MOVIE_AUDIO_UNAVAILABLE file=" + base_name_ + " cause=" + error +
                 " (video continues on the wall clock)");
        }
    }
    // Taken after the sound has been set up, so the time spent opening a device does not count as
    // movie time.
    started_ = time_.now();
    top_up();
    const MovieInfo& info = decoder_->info();
    log_("MOVIE_PLAY file=" + base_name_ + " video=" + info.video_codec + " " + std::to_string(info.width) +
         "x" + std::to_string(info.height) + " fps=" + fixed6(info.frame_rate) +
         " audio=" + info.audio_codec + " duration=" + fixed6(info.duration) +
         " audio_output=" + route_name(route_ == Route::mixer, route_ == Route::device));
}

void MoviePlayback::top_up() {
    if (route_ != Route::device) return;
    const uint64_t total = soundtrack_.size() / 2;
    // The queue is tested before each chunk is added. From empty, ten chunks make 176400 bytes,
    // one over the limit, so feeding stops at one second of sound.
    while (frames_sent_ < total && device_.queued(device_id_) <= device_ahead_bytes) {
        const uint64_t count = std::min(device_chunk_frames, total - frames_sent_);
        // Two values a frame: frame 4410 starts at value 8820.
        const int16_t* samples = soundtrack_.data() + 2 * frames_sent_;
        device_.queue(device_id_, samples, uint32_t(count * 4));
        for (uint64_t i = 0; i < 2 * count; ++i)
            nonsilent_samples_ += std::abs(int32_t(samples[i])) > 64 ? 1 : 0;
        frames_sent_ += count;
    }
}

// Carries the clock on past the sound. The first call fixes the end and the moment it was noticed,
// and later calls ignore their argument: sound that ended at 10.0 when the time was 50.0 gives
// 10.25 at 50.25.
double MoviePlayback::after_audio(double end) {
    const double now = time_.now();
    if (!audio_end_recorded_) {
        audio_end_recorded_ = true;
        audio_ended_at_ = now;
        audio_end_clock_ = end;
    }
    return audio_end_clock_ + (now - audio_ended_at_);
}

// Seconds into the movie, or 0 when it is not running. The result depends on what has been heard,
// not on what has been sent.
double MoviePlayback::clock() {
    if (!running_) return 0;
    switch (route_) {
    case Route::mixer: {
        Mixer* mixer = live_mixer();
        // A mixer the sound library destroyed is never touched again: its sound ended where it was.
        if (!mixer) return after_audio(last_audible_);
        const Mixer::Status status = mixer->status(sample_);
        if (status == Mixer::done) return after_audio(soundtrack_seconds());
        if (status == Mixer::free_) return after_audio(last_audible_);
        last_audible_ = mixer->audible_seconds(sample_);
        return last_audible_;
    }
    case Route::device: {
        const uint32_t queued = device_.queued(device_id_);
        // Heard is what was sent less what still waits: 44100 frames sent and 88200 bytes queued
        // leave 22050 frames, or 0.5 s. Fewer than 4 queued bytes are less than a frame and count
        // as empty.
        if (frames_sent_ < soundtrack_.size() / 2 || queued > 3) {
            const double heard = std::max(double(frames_sent_) - double(queued / 4), 0.0);
            return heard / rate;
        }
        return after_audio(soundtrack_seconds());
    }
    case Route::none:
        break;
    }
    return time_.now() - started_;
}

bool MoviePlayback::audio_finished() {
    switch (route_) {
    case Route::mixer: {
        Mixer* mixer = live_mixer();
        if (!mixer) return true;
        const Mixer::Status status = mixer->status(sample_);
        return status == Mixer::done || status == Mixer::free_;
    }
    case Route::device:
        return frames_sent_ >= soundtrack_.size() / 2 && device_.queued(device_id_) == 0;
    case Route::none:
        break;
    }
    return clock() >= soundtrack_seconds();
}

void MoviePlayback::decode_next() {
    have_next_ = decoder_->next_video(next_, width_, height_);
}

// Gives 0 with a picture once its time has come, or 1 at the end. The size passed to the first
// call holds for the whole movie; later sizes are ignored.
int32_t MoviePlayback::next(VideoFrame& out, int32_t width, int32_t height) {
    if (!decoder_) return 1;
    if (!primed_) {
        primed_ = true;
        width_ = width;
        height_ = height;
        have_current_ = decoder_->next_video(current_, width_, height_);
        // Two pictures are kept, because whether the current one is too late depends on the time
        // of the one after it.
        if (have_current_) decode_next();
    }
    double c = 0;
    for (;;) {
        top_up();
        if (have_current_) {
            c = clock();
            // The current picture is dropped only when the next is already due: with pictures at
            // 1.00 and 1.04 and the clock at 1.05, the first is skipped. The last picture has no
            // successor and is always shown.
            if (have_next_ && c >= next_.pts) {
                ++frames_dropped_;
                if (dropped_pts_.size() < listed_drops) dropped_pts_.push_back(current_.pts);
                // Swapped before decoding, since decode_next writes into next_ and would otherwise
                // overwrite the picture about to be shown.
                std::swap(current_, next_);
                decode_next();
                continue;
            }
            if (c >= current_.pts) break;
            // Sleeps at most 4 ms at a time, so the device is fed and the clock read again in
            // between. Rounding up to a whole nanosecond keeps a tiny remainder from becoming a
            // sleep of zero.
            time_.sleep(std::ceil(std::min(current_.pts - c, wait_step) * 1e9) / 1e9);
            continue;
        }
        // With no pictures left the call waits for the sound to end. The second test bounds that
        // wait by the clock: sound of 10 s and a last picture at 12 s end it after 13 s.
        if (audio_finished() || clock() > std::max(soundtrack_seconds(), last_pts_) + 1.0) {
            completed_ = true;
            return 1;
        }
        time_.sleep(end_wait);
    }
    out.pts = current_.pts;
    out.width = current_.width;
    out.height = current_.height;
    out.pixels = std::move(current_.pixels);
    current_.pixels = {};
    // The picture is due by now, so this is how late it came.
    max_av_error_ = std::max(max_av_error_, std::abs(c - out.pts));
    last_pts_ = out.pts;
    ++frames_shown_;
    have_current_ = have_next_;
    if (have_current_) {
        std::swap(current_, next_);
        decode_next();
    }
    return 0;
}

// Does nothing unless the movie is running, so the destructor may call it after an explicit stop.
void MoviePlayback::stop() {
    if (!running_) return;
    running_ = false;
    --running_movies;
    uint64_t queued_frames = 0, nonsilent = nonsilent_samples_;
    if (route_ == Route::mixer) {
        queued_frames = soundtrack_.size() / 2;
        nonsilent = 0;
        // If the mixer is gone its sample went with it: there is nothing to close, and the count
        // of sounding frames stays 0.
        if (Mixer* mixer = live_mixer()) {
            nonsilent = mixer->non_silent_frames() - nonsilent_at_start_;
            mixer->set_status(sample_, Mixer::stopped);
            mixer->close(sample_);
        }
        mixer_ = nullptr;
    } else if (route_ == Route::device) {
        queued_frames = frames_sent_;
        // Once the host has stopped its devices went with it; asking would throw.
        if (device_.running()) {
            device_.clear(device_id_);
            device_.close(device_id_);
        }
        device_id_ = 0;
    }
    std::string drops;
    for (double pts : dropped_pts_) {
        if (!drops.empty()) drops += ',';
        drops += movie_drop_text(pts);
    }
    // The sum covers the single values of both channels, so it is divided by their number and not
    // by the frames. An empty soundtrack gives 0 instead of a division by zero.
    const double rms = soundtrack_.size() < 2 ? 0.0 : std::sqrt(sum_of_squares_ / double(soundtrack_.size()));
    log_("MOVIE_END file=" + base_name_ + " reason=" + (completed_ ? "completed" : "stopped") +
         " frames_shown=" + std::to_string(frames_shown_) +
         " frames_dropped=" + std::to_string(frames_dropped_) + " first_drop_pts=[" + drops + "]" +
         " last_pts=" + fixed6(last_pts_) + " max_av_error_ms=" + fixed6(max_av_error_ * 1000) +
         " audio_frames_queued=" + std::to_string(queued_frames) +
         " audio_nonsilent_frames=" + std::to_string(nonsilent) + " audio_rms=" + fixed6(rms));
}

} // namespace dravel
