/*
 * Mixes the playing sources into chunks of stereo frames on a worker thread and hands each chunk
 * to the sink. Callers change sources by id while mix reads them, both under mutex_, so a change
 * falls between two chunks and never inside one. A playing source moves through its PCM by a
 * fractional step per output frame, which does the rate conversion; a stream's PCM is decoded just
 * ahead of that position. When a source runs out for good, mix marks it done and, if it has a
 * callback, queues an event that waits for take_events.
 */
#include "sound/mixer/mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace dravel {

namespace {

constexpr size_t read_ahead_samples = 4608;

// Gains and rates come from the game's calls: keep them in the range the mix is written for.
float clamp_volume(float volume) {
    // NaN fails every comparison, so it needs a test of its own. Infinity passes here and is dealt
    // with in contribution.
    return std::isnan(volume) || volume < 0 ? 0.0f : volume;
}
float clamp_pan(float pan) {
    // std::clamp would hand a NaN back unchanged; it becomes the centre instead.
    return std::isnan(pan) ? 0.5f : std::clamp(pan, 0.0f, 1.0f);
}

int16_t saturate(int64_t value) {
    return int16_t(std::clamp<int64_t>(value, -32768, 32767));
}

// A contribution truncated toward zero to 32 bits. The game may pass any float as a gain: a product
// past the 32-bit range saturates (converting it as it is would be undefined), and the NaN of an
// infinite gain on a zero sample is silence.
int64_t contribution(double value) {
    if (std::isnan(value)) return 0;
    return int64_t(std::clamp(value, -2147483648.0, 2147483647.0));
}

} // namespace

// The caller holds mutex_. Whole decoder reads are appended, so the PCM may end up longer than k
// frames, and earlier frames stay in place for seeks backwards. A sample is exhausted from the
// start and returns at once.
void Mixer::Source::fill(uint64_t k) {
    int16_t buffer[read_ahead_samples];
    while (!exhausted && frames() < k) {
        const size_t n = decoder.read(buffer, read_ahead_samples);
        if (n == 0) {
            exhausted = true;
            return;
        }
        const size_t c = std::max<uint32_t>(decoder.channels(), 1);
        // Only the first two channels are kept, and mono is doubled: 5, 9 becomes 5, 5, 9, 9.
        for (size_t i = 0; i + c <= n; i += c) {
            pcm.push_back(buffer[i]);
            pcm.push_back(c > 1 ? buffer[i + 1] : buffer[i]);
        }
    }
}

Mixer::Mixer(Sink sink, QueuedFrames queued) : sink_(std::move(sink)), queued_(std::move(queued)) {
    // Started in the body, once the members that run uses are initialised.
    worker_ = std::thread([this] { run(); });
}

Mixer::~Mixer() {
    // The worker looks at stop_ once per turn, so the join may wait for a sleep or for a sink call
    // to finish.
    stop_ = true;
    if (worker_.joinable()) worker_.join();
}

void Mixer::run() {
    std::vector<int16_t> chunk(mixer_chunk_frames * 2);
    while (!stop_) {
        // The test is made before a whole chunk is mixed: at 4095 queued frames another 1024 still
        // follow. Without a query only the sink can slow the loop down.
        if (queued_ && queued_() >= mixer_queue_target) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            continue;
        }
        mix(chunk.data(), mixer_chunk_frames);
        // A single sample beyond 64 either way counts the whole chunk.
        if (std::any_of(chunk.begin(), chunk.end(), [](int16_t s) { return std::abs(int32_t(s)) > 64; }))
            non_silent_frames_ += mixer_chunk_frames;
        frames_mixed_ += mixer_chunk_frames;
        // Called without mutex_, so a slow sink does not hold up callers of the other methods.
        sink_(chunk.data(), mixer_chunk_frames);
    }
}

// The caller holds mutex_ for as long as it uses the pointer, since close may free the source.
Mixer::Source* Mixer::find(uint32_t id) {
    auto it = sources_.find(id);
    return it == sources_.end() ? nullptr : it->second.get();
}

uint32_t Mixer::create_sample() {
    std::lock_guard lock(mutex_);
    const uint32_t id = next_id_++;
    sources_[id] = std::make_shared<Source>();
    return id;
}

uint32_t Mixer::open_mp3_stream(std::vector<uint8_t> file, std::string& error) {
    std::lock_guard lock(mutex_);
    auto source = std::make_shared<Source>();
    // Moved in before the decoder opens it, so the bytes the decoder is given live in the source
    // itself.
    source->file = std::move(file);
    if (source->file.empty() || !source->decoder.open(source->file.data(), source->file.size())) {
        error = "not a decodable MP3 stream";
        return 0;
    }
    source->is_stream = true;
    // Sources begin exhausted; clearing the flag is what lets fill call the decoder.
    source->exhausted = false;
    source->native_rate = source->decoder.rate();
    source->total_frames = source->decoder.frames();
    source->status = stopped;
    const uint32_t id = next_id_++;
    sources_[id] = std::move(source);
    return id;
}

// Closing a playing source queues no end event, and events already queued for the id remain.
bool Mixer::close(uint32_t id) {
    std::lock_guard lock(mutex_);
    return sources_.erase(id) != 0;
}

bool Mixer::valid(uint32_t id) {
    std::lock_guard lock(mutex_);
    return find(id) != nullptr;
}

// The callback and the native rate are kept.
void Mixer::init_sample(uint32_t id) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) {
        s->pcm.clear();
        s->position = 0;
        s->status = done;
        s->loops_done = 0;
        s->rate_override = 0;
        s->loop_count = 1;
        s->volume = 1.0f;
        s->pan = 0.5f;
    }
}

// The PCM must be interleaved stereo: 6 values are 3 frames. The source is left stopped with its
// loop count, volume, pan and rate override unchanged.
void Mixer::set_sample_pcm(uint32_t id, std::vector<int16_t> pcm, uint32_t rate) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) {
        s->pcm = std::move(pcm);
        s->native_rate = rate;
        s->total_frames = s->pcm.size() / 2;
        s->position = 0;
        s->loops_done = 0;
        s->status = stopped;
    }
}

void Mixer::start(uint32_t id) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) {
        // A stopped source goes on from where it was, and one already playing is not restarted.
        if (s->status == done) {
            s->position = 0;
            s->loops_done = 0;
        }
        s->status = playing;
    }
}

void Mixer::set_status(uint32_t id, Status status) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) s->status = status;
}

Mixer::Status Mixer::status(uint32_t id) {
    std::lock_guard lock(mutex_);
    const Source* s = find(id);
    return s ? s->status : free_;
}

// The count is of passes: 3 plays three times, 0 forever, 1 or a negative count once. Passes
// already made are forgotten.
void Mixer::set_loops(uint32_t id, int32_t count) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) {
        s->loop_count = count;
        s->loops_done = 0;
    }
}

void Mixer::set_volume_pan(uint32_t id, float volume, float pan) {
    std::lock_guard lock(mutex_);
    if (Source* s = find(id)) {
        s->volume = clamp_volume(volume);
        s->pan = clamp_pan(pan);
    }
}

void Mixer::volume_pan(uint32_t id, float& volume, float& pan) {
    std::lock_guard lock(mutex_);
    if (const Source* s = find(id)) {
        volume = s->volume;
        pan = s->pan;
    }
}

uint32_t Mixer::set_eos(uint32_t id, uint32_t callback) {
    std::lock_guard lock(mutex_);
    Source* s = find(id);
    if (!s) return 0;
    // A callback of 0 turns events off, as mix queues none for it.
    return std::exchange(s->callback, callback);
}

void Mixer::set_rate(uint32_t id, int32_t rate) {
    std::lock_guard lock(mutex_);
    // A negative rate would run the position backwards past frame 0: it plays at the native rate.
    if (Source* s = find(id)) s->rate_override = rate > 0 ? uint32_t(rate) : 0;
}

uint32_t Mixer::playback_rate(uint32_t id) {
    std::lock_guard lock(mutex_);
    const Source* s = find(id);
    if (!s) return 0;
    return s->rate_override ? s->rate_override : s->native_rate;
}

// Times follow the native rate whatever the override. For an unknown id both outputs stay as they
// were.
void Mixer::position_ms(uint32_t id, int32_t& total, int32_t& current) {
    std::lock_guard lock(mutex_);
    const Source* s = find(id);
    if (!s) return;
    const int64_t r = int32_t(s->native_rate);
    if (r == 0) {
        total = current = 0;
        return;
    }
    total = int32_t(int64_t(s->total_frames) * 1000 / r);
    current = int32_t(int64_t(s->position) * 1000 / r);
}

void Mixer::seek_ms(uint32_t id, int32_t milliseconds) {
    std::lock_guard lock(mutex_);
    Source* s = find(id);
    if (!s) return;
    // In thousandths of a frame: 500 ms at 44,100 Hz is 22,050,000, which is frame 22,050.
    const int64_t p = int64_t(int32_t(s->native_rate)) * milliseconds;
    const uint64_t target =
        p <= -1000 ? 0 : std::min<uint64_t>(uint64_t(std::max<int64_t>(p / 1000, 0)), s->total_frames);
    // Holding frame number target takes target + 1 frames.
    s->fill(target + 1);
    // A stream may decode to fewer frames than it announced; the position then stops at the end of
    // what there is.
    s->position = double(std::min<uint64_t>(target, s->frames()));
}

double Mixer::audible_seconds(uint32_t id) {
    // Asked before the lock is taken, so the owner's query does not run under mutex_.
    const double queued = queued_ ? double(queued_()) : 0.0;
    std::lock_guard lock(mutex_);
    const Source* s = find(id);
    if (!s || s->native_rate == 0) return 0;
    return std::max(s->position - queued, 0.0) / double(s->native_rate);
}

std::vector<Mixer::Event> Mixer::take_events() {
    std::lock_guard lock(mutex_);
    // Cleared under the lock that mix holds when it sets the flag, so an event queued after this
    // call raises it again.
    events_pending_.store(false, std::memory_order_relaxed);
    return std::exchange(events_, {});
}

bool Mixer::is_mp3(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 5 && mp3_detect(bytes.data(), bytes.size());
}

bool Mixer::decode_mp3(const std::vector<uint8_t>& bytes, std::vector<int16_t>& out, uint32_t& rate) {
    std::vector<int16_t> samples;
    uint32_t channels = 0, decoded_rate = 0;
    if (!mp3_decode_all(bytes.data(), bytes.size(), samples, channels, decoded_rate)) return false;
    if (channels != 1 && channels != 2) return false;
    out.clear();
    out.reserve(samples.size() / channels * 2);
    for (size_t i = 0; i + channels <= samples.size(); i += channels) {
        out.push_back(samples[i]);
        // For mono this is the same sample again, for stereo the right one.
        out.push_back(samples[i + channels - 1]);
    }
    rate = decoded_rate;
    return true;
}

void Mixer::mix(int16_t* out, size_t n) {
    std::lock_guard lock(mutex_);
    accumulators_.assign(2 * n, 0);
    int64_t* acc = accumulators_.data();
    for (auto& [id, pointer] : sources_) {
        Source& s = *pointer;
        if (s.status != playing) continue;
        const double step = double(int32_t(s.rate_override ? s.rate_override : s.native_rate)) / 44100.0;
        // Pan only lowers the far side: 0.5 leaves both at full volume, and 0.75 gives the left 2
        // x 0.25 = half.
        const double left_gain = double(s.volume * (s.pan > 0.5f ? 2.0f * (1.0f - s.pan) : 1.0f));
        const double right_gain = double(s.volume * (s.pan < 0.5f ? 2.0f * s.pan : 1.0f));
        for (size_t i = 0; i < n && s.status == playing; ++i) {
            const uint64_t f = uint64_t(s.position);
            // Interpolation needs frames f and f + 1, hence f + 2 frames in all.
            if (!s.exhausted) s.fill(f + 2);
            if (f + 1 < s.frames()) {
                const double t = s.position - double(f);
                const int16_t* pcm = s.pcm.data() + 2 * f;
                const double l = std::fma(double(pcm[2] - pcm[0]), t, double(pcm[0]));
                const double r = std::fma(double(pcm[3] - pcm[1]), t, double(pcm[1]));
                acc[2 * i] += contribution(l * left_gain);
                acc[2 * i + 1] += contribution(r * right_gain);
                s.position += step;
                continue;
            }
            // Ran out: this frame gets nothing from the source.
            if (s.loop_count == 0) {
                // The output frame is spent in silence, so even a source too short to play cannot
                // hold the loop here.
                s.position = 0;
                continue;
            }
            // A negative count is passed, not missed: the source ends instead of looping forever.
            if (++s.loops_done < s.loop_count) {
                s.position = 0;
                continue;
            }
            s.status = done;
            if (s.callback) {
                // Within one chunk events are in order of id, not of the frame in which each
                // source ended.
                events_.push_back({id, s.callback});
                events_pending_.store(true, std::memory_order_release);
            }
        }
    }
    // Clamped only after all sources are summed: 40,000 and -10,000 give 30,000, where clamping
    // first would give 22,767.
    for (size_t i = 0; i < 2 * n; ++i)
        out[i] = saturate(acc[i]);
}

} // namespace dravel
