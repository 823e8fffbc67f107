// The software mixer: every sound of the emulated sound library (and a movie's soundtrack) mixed into one
// stream of 44,100 Hz stereo 16-bit frames on a worker thread of its own, handed in chunks to a sink that
// queues them on a host audio device. It knows nothing of the guest: its owner gives it the sink and a
// query of the frames still queued, and takes the end-of-sample events back on the guest thread.
#pragma once

#include "sound/decode/mp3.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravel {

inline constexpr uint32_t mixer_rate = 44100;
inline constexpr size_t mixer_chunk_frames = 1024;
inline constexpr size_t mixer_queue_target = 4096;
inline constexpr uint32_t mixer_first_id = 0xE8000001;

class Mixer {
  public:
    // Numbered as the sound library's sample states, so that they reach the guest unchanged.
    enum Status : uint32_t { free_ = 1, done = 2, playing = 4, stopped = 8 };

    struct Event {
        uint32_t handle;
        uint32_t callback;
    };

    struct Source {
        std::vector<uint8_t> file; // a stream's whole MP3 file; empty for a sample
        Mp3Decoder decoder;
        bool is_stream = false;
        bool exhausted = true;
        uint32_t native_rate = mixer_rate;
        uint64_t total_frames = 0;
        std::vector<int16_t> pcm; // interleaved stereo; a stream's frames decoded so far
        double position = 0;      // in source frames
        Status status = done;
        uint32_t callback = 0;
        uint32_t rate_override = 0; // 0: the native rate
        int32_t loop_count = 1;     // 0: forever
        int32_t loops_done = 0;
        float volume = 1.0f;
        float pan = 0.5f;

        size_t frames() const { return pcm.size() / 2; }
        // Decodes ahead until the PCM holds k frames or the stream ends.
        void fill(uint64_t k);
    };

    using Sink = std::function<void(const int16_t* samples, size_t frames)>;
    using QueuedFrames = std::function<size_t()>;

    Mixer(Sink sink, QueuedFrames queued);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    uint32_t create_sample();
    uint32_t open_mp3_stream(std::vector<uint8_t> file, std::string& error);
    bool close(uint32_t id);
    bool valid(uint32_t id);
    void init_sample(uint32_t id);
    void set_sample_pcm(uint32_t id, std::vector<int16_t> pcm, uint32_t rate);
    void start(uint32_t id);
    void set_status(uint32_t id, Status status);
    Status status(uint32_t id);
    void set_loops(uint32_t id, int32_t count);
    void set_volume_pan(uint32_t id, float volume, float pan);
    void volume_pan(uint32_t id, float& volume, float& pan);
    uint32_t set_eos(uint32_t id, uint32_t callback);
    void set_rate(uint32_t id, int32_t rate);
    uint32_t playback_rate(uint32_t id);
    void position_ms(uint32_t id, int32_t& total, int32_t& current);
    void seek_ms(uint32_t id, int32_t milliseconds);
    double audible_seconds(uint32_t id);
    std::vector<Event> take_events();
    // Whether end events wait to be taken, asked without the mutex: the sound library asks at each
    // of the game's calls, and almost always there are none.
    bool events_pending() const { return events_pending_.load(std::memory_order_acquire); }

    static bool is_mp3(const std::vector<uint8_t>& bytes);
    static bool decode_mp3(const std::vector<uint8_t>& bytes, std::vector<int16_t>& out, uint32_t& rate);

    uint64_t frames_mixed() const { return frames_mixed_; }
    uint64_t non_silent_frames() const { return non_silent_frames_; }

    // Mixes n frames of every playing source into out (2 x n samples). The worker thread calls it once
    // per chunk; tests call it directly to see exactly what a chunk holds.
    void mix(int16_t* out, size_t n);

  private:
    void run();
    Source* find(uint32_t id);

    Sink sink_;
    QueuedFrames queued_;
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Source>> sources_;
    uint32_t next_id_ = mixer_first_id;
    std::vector<Event> events_;
    std::atomic<bool> events_pending_{false};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_mixed_{0};
    std::atomic<uint64_t> non_silent_frames_{0};
    std::vector<int64_t> accumulators_; // 64 bits: loud sources must not wrap their sum
    std::thread worker_;
};

// The sound library's current mixer as movie playback borrows it. The generation changes whenever the
// library destroys or makes a mixer, so that a borrower can tell that the mixer it holds is gone.
struct MixerView {
    Mixer* mixer = nullptr;
    uint64_t generation = 0;
};
using MixerGetter = std::function<MixerView()>;

} // namespace dravel
