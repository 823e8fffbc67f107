/*
 * Checks the mixer's exact frames, its end events, its positions and seeks, and the counters of
 * its worker. Most tests take a mixer whose worker stays asleep and call mix on the test's own
 * thread, so that the results do not depend on timing; sources are made by sample, set up while
 * stopped, then started. The last two tests build their own mixer, because they need to control
 * what the device reports as queued. Expected values follow from the mixer's rule that a frame
 * sounds only if another one follows it in the source.
 */
#include "sound/mixer/mixer.h"

#include "sound/decode/tests/test_sounds.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>

namespace dravel {
namespace {

// A device that is always full, so the worker never mixes and each test mixes the chunks it looks at.
std::unique_ptr<Mixer> quiet_mixer() {
    // The 1,048,576 frames reported lie far above mixer_queue_target, so run only sleeps.
    return std::make_unique<Mixer>([](const int16_t*, size_t) {}, [] { return size_t(1) << 20; });
}

// Mixing moves the sources on, so a second call continues where the first one ended.
std::vector<int16_t> mixed(Mixer& mixer, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    mixer.mix(out.data(), frames);
    return out;
}

// Left = 100 x i, right = -100 x i: linear, so every interpolated frame is known exactly.
std::vector<int16_t> ramp(size_t frames) {
    // At most 328 frames: 100 x 328 would no longer fit in 16 bits.
    std::vector<int16_t> pcm;
    for (size_t i = 0; i < frames; ++i) {
        pcm.push_back(int16_t(100 * i));
        pcm.push_back(int16_t(-100 * int(i)));
    }
    return pcm;
}

// The sample comes back stopped, so a test can set its loops, rate or volume before it starts.
uint32_t sample(Mixer& mixer, std::vector<int16_t> pcm, uint32_t rate = 44100) {
    const uint32_t id = mixer.create_sample();
    mixer.set_sample_pcm(id, std::move(pcm), rate);
    return id;
}

// Each row lists two values per mixed frame. The last frame of a ramp is never heard by itself: it
// serves only as the second point of an interpolation.
TEST(Mixer, KnownSourcesGiveKnownFrames) {
    struct Row {
        const char* label;
        std::function<void(Mixer&)> setup;
        size_t frames;
        std::vector<int16_t> expected; // interleaved left, right
    } rows[] = {
        {"one sample at unit volume",
         [](Mixer& m) { m.start(sample(m, ramp(4))); },
         4,
         {0, 0, 100, -100, 200, -200, 0, 0}},
        {"panned left and right",
         [](Mixer& m) {
             // In frame 1 the first source gives 100 and -50, the second 25 and -50, together 125
             // and -100.
             const uint32_t a = sample(m, ramp(3)), b = sample(m, ramp(3));
             m.set_volume_pan(a, 1.0f, 0.25f); // right at half
             m.set_volume_pan(b, 0.5f, 0.75f); // left at half of half
             m.start(a);
             m.start(b);
         },
         2,
         {0, 0, 125, -100}},
        {"resampled to half speed",
         [](Mixer& m) {
             // The step is 0.5, so the positions are 0, 0.5, 1 and 1.5; at 2 there is no next
             // frame and the source ends.
             const uint32_t id = sample(m, ramp(3));
             m.set_rate(id, 22050);
             m.start(id);
         },
         5,
         {0, 0, 50, -50, 100, -100, 150, -150, 0, 0}},
        {"a negative rate plays at the native one",
         [](Mixer& m) {
             // The rate is stored as 0, which means no override. Backwards playing would give
             // other values in the second frame.
             const uint32_t id = sample(m, ramp(3));
             m.set_rate(id, -22050);
             m.start(id);
         },
         3,
         {0, 0, 100, -100, 0, 0}},
        {"looped three times, one silent frame at each loop point",
         [](Mixer& m) {
             // Each pass takes two heard frames and a silent one, nine in all; the tenth comes
             // after the end.
             const uint32_t id = sample(m, ramp(3));
             m.set_loops(id, 3);
             m.start(id);
         },
         10,
         {0, 0, 100, -100, 0, 0, 0, 0, 100, -100, 0, 0, 0, 0, 100, -100, 0, 0, 0, 0}},
        {"clipped, not wrapped",
         [](Mixer& m) {
             // The sums are 60,000 and -60,000. Two equal frames are needed for the first of them
             // to sound.
             m.start(sample(m, {30000, -30000, 30000, -30000}));
             m.start(sample(m, {30000, -30000, 30000, -30000}));
         },
         1,
         {32767, -32768}},
        {"a NaN volume is silence",
         [](Mixer& m) {
             // The volume is stored as 0, so the second frame, which is not zero in the ramp, is
             // silent too.
             const uint32_t id = sample(m, ramp(3));
             m.set_volume_pan(id, std::numeric_limits<float>::quiet_NaN(), 0.5f);
             m.start(id);
         },
         2,
         {0, 0, 0, 0}},
        // The game passes any float as a gain: a product beyond 32 bits, or a sum of several, must
        // saturate like any other loud frame instead of wrapping.
        {"a huge volume saturates",
         [](Mixer& m) {
             // Frame 0 stays zero. In frame 1 the product is first held to 32 bits and then to 16.
             const uint32_t id = sample(m, ramp(3));
             m.set_volume_pan(id, 1e30f, 0.5f);
             m.start(id);
         },
         2,
         {0, 0, 32767, -32768}},
        {"an infinite volume saturates and its silence stays silent",
         [](Mixer& m) {
             // Zero times infinity is NaN, which counts as nothing; 100 times infinity is held to
             // the largest 32-bit value.
             const uint32_t id = sample(m, ramp(3));
             m.set_volume_pan(id, std::numeric_limits<float>::infinity(), 0.5f);
             m.start(id);
         },
         2,
         {0, 0, 32767, -32768}},
        {"loud sources whose sum passes 32 bits saturate",
         [](Mixer& m) {
             // One product is 30,000 x 65,536 = 1,966,080,000 and still fits in 32 bits, but two
             // make 3,932,160,000, which only a 64-bit sum holds.
             for (int i = 0; i < 2; ++i) {
                 const uint32_t id = sample(m, {30000, -30000, 30000, -30000});
                 m.set_volume_pan(id, 65536.0f, 0.5f);
                 m.start(id);
             }
         },
         1,
         {32767, -32768}},
    };
    for (const Row& row : rows) {
        // A mixer of its own for each row, so that no source of an earlier row sounds in it.
        auto mixer = quiet_mixer();
        row.setup(*mixer);
        EXPECT_EQ(mixed(*mixer, row.frames), row.expected) << row.label;
    }
}

TEST(Mixer, EndsAndEvents) {
    auto mixer = quiet_mixer();
    // Ids rise in this order, which is also the order in which mix visits the sources.
    const uint32_t looped = sample(*mixer, ramp(3)), short_one = sample(*mixer, {7, 7}),
                   forever = sample(*mixer, ramp(3)), negative = sample(*mixer, ramp(3));
    mixer->set_loops(looped, 3);
    mixer->set_loops(forever, 0);
    mixer->set_loops(negative, -2);
    EXPECT_EQ(mixer->set_eos(looped, 0x00401000), 0u);
    EXPECT_EQ(mixer->set_eos(short_one, 0x00402000), 0u);
    EXPECT_EQ(mixer->set_eos(negative, 0x00403000), 0u);
    EXPECT_EQ(mixer->set_eos(negative, 0x00404000), 0x00403000u) << "the previous callback";
    for (uint32_t id : {looped, short_one, forever, negative})
        mixer->start(id);
    // The three ramps have now played frames 0 and 1 and stand at position 2, still playing.
    mixed(*mixer, 2);
    // A source of fewer than two frames ends in its first frame; a negative count ends after one pass.
    EXPECT_EQ(mixer->status(short_one), Mixer::done);
    EXPECT_EQ(mixer->status(looped), Mixer::playing);
    // The third frame finds no successor: the looped source begins its second pass and the
    // negative one ends.
    mixed(*mixer, 1);
    EXPECT_EQ(mixer->status(negative), Mixer::done);
    // The looped source ends in its ninth frame, well within these hundred.
    mixed(*mixer, 100);
    EXPECT_EQ(mixer->status(looped), Mixer::done);
    EXPECT_EQ(mixer->status(forever), Mixer::playing) << "loop count 0 never ends";
    const std::vector<Mixer::Event> events = mixer->take_events();
    // The endless source queues nothing. The other three end in three different calls of mix, so
    // the events are in order of time although the looped source has the lowest id.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].handle, short_one);
    EXPECT_EQ(events[0].callback, 0x00402000u);
    EXPECT_EQ(events[1].handle, negative);
    EXPECT_EQ(events[2].handle, looped);
    EXPECT_EQ(events[2].callback, 0x00401000u);
    // Taking the events empties the list.
    EXPECT_TRUE(mixer->take_events().empty());

    // start resumes a stopped source and replays a done one.
    mixer->set_status(forever, Mixer::stopped);
    // Stopped keeps the position but leaves the source out of the mix.
    EXPECT_EQ(mixed(*mixer, 1), (std::vector<int16_t>{0, 0}));
    mixer->start(forever);
    mixer->start(looped);
    const std::vector<int16_t> again = mixed(*mixer, 1);
    EXPECT_EQ(mixer->status(looped), Mixer::playing);
    EXPECT_TRUE(mixer->close(looped));
    // The id is gone after the first close, and an unknown id reads as free_.
    EXPECT_FALSE(mixer->close(looped));
    EXPECT_EQ(mixer->status(looped), Mixer::free_);
    EXPECT_FALSE(mixer->valid(looped));
    (void)again;
}

TEST(Mixer, IdsPositionsAndSeeks) {
    auto mixer = quiet_mixer();
    const uint32_t first = mixer->create_sample();
    // The first id is fixed and later ones count up from it.
    EXPECT_EQ(first, mixer_first_id);
    EXPECT_EQ(mixer->create_sample(), mixer_first_id + 1);
    EXPECT_EQ(mixer->status(first), Mixer::done);
    EXPECT_EQ(mixer->playback_rate(first), 44100u);

    // 88,200 frames, two seconds at this rate.
    mixer->set_sample_pcm(first, std::vector<int16_t>(2 * 88200, 1), 44100);
    EXPECT_EQ(mixer->status(first), Mixer::stopped);
    int32_t total = -1, current = -1;
    mixer->seek_ms(first, 500);
    mixer->position_ms(first, total, current);
    EXPECT_EQ(total, 2000);
    EXPECT_EQ(current, 500);
    // A time before the start is held at frame 0.
    mixer->seek_ms(first, -5);
    mixer->position_ms(first, total, current);
    EXPECT_EQ(current, 0);
    // This would be frame 44,099,955; it is cut to the 88,200 frames there are, which read as 2000
    // ms.
    mixer->seek_ms(first, 999999);
    mixer->position_ms(first, total, current);
    EXPECT_EQ(current, 2000) << "past the end lands on the last frame";
    mixer->set_rate(first, 11025);
    EXPECT_EQ(mixer->playback_rate(first), 11025u);

    // Absent ids: setters do nothing, getters give their defaults.
    int32_t untouched_total = 7, untouched_current = 9;
    // Values that no getter would produce by itself here, so that a write for an absent id would
    // show.
    float volume = 3, pan = 4;
    mixer->position_ms(0x1234, untouched_total, untouched_current);
    mixer->volume_pan(0x1234, volume, pan);
    mixer->seek_ms(0x1234, 10);
    EXPECT_EQ(untouched_total, 7);
    EXPECT_EQ(untouched_current, 9);
    EXPECT_EQ(volume, 3);
    EXPECT_EQ(mixer->playback_rate(0x1234), 0u);
    EXPECT_EQ(mixer->audible_seconds(0x1234), 0.0);

    mixer->set_volume_pan(first, 0.5f, 2.0f);
    mixer->volume_pan(first, volume, pan);
    EXPECT_EQ(volume, 0.5f);
    EXPECT_EQ(pan, 1.0f) << "pan stays in 0 to 1";
    mixer->init_sample(first);
    mixer->volume_pan(first, volume, pan);
    EXPECT_EQ(volume, 1.0f);
    EXPECT_EQ(mixer->playback_rate(first), 44100u) << "init keeps the native rate, drops the override";
}

TEST(Mixer, PositionsOfAFractionalFrame) {
    auto mixer = quiet_mixer();
    const uint32_t id = sample(*mixer, std::vector<int16_t>(2 * 50000, 0));
    // After 22,035 output frames the position is 22,035 x 44,131 / 44,100, about 22,050.49. Frame
    // 22,050 is exactly 500 ms.
    mixer->set_rate(id, 44100 + 31); // steps of a little more than one frame
    mixer->start(id);
    for (int i = 0; i < 22; ++i)
        mixed(*mixer, 1000);
    mixed(*mixer, 35);
    int32_t total = 0, current = 0;
    mixer->position_ms(id, total, current);
    EXPECT_EQ(current, 500) << "a fractional position is truncated to its frame";
}

TEST(Mixer, Mp3StreamSeeksTo30Seconds) {
    // One second longer than the seek below, so frames remain to be mixed after it.
    const std::vector<int16_t> tone = test_sounds::tone(44100 * 31, 2, 44100);
    std::vector<uint8_t> file = test_sounds::mp3(tone, 2, 44100, 96);
    ASSERT_TRUE(Mixer::is_mp3(file));
    std::vector<int16_t> whole;
    uint32_t rate = 0;
    ASSERT_TRUE(Mixer::decode_mp3(file, whole, rate));
    EXPECT_EQ(rate, 44100u);

    auto mixer = quiet_mixer();
    std::string error;
    const uint32_t id = mixer->open_mp3_stream(file, error);
    ASSERT_NE(id, 0u) << error;
    EXPECT_EQ(mixer->status(id), Mixer::stopped);
    int32_t total = 0, current = 0;
    mixer->position_ms(id, total, current);
    // The stream's own frame count must agree with what decoding the whole file gives.
    EXPECT_EQ(total, int32_t(uint64_t(whole.size() / 2) * 1000 / 44100));
    mixer->seek_ms(id, 30000);
    mixer->position_ms(id, total, current);
    EXPECT_EQ(current, 30000);
    mixer->start(id);
    const std::vector<int16_t> out = mixed(*mixer, 64);
    // At the native rate, full volume and centre pan the step is 1 and nothing is scaled, so the
    // mix equals the decoded PCM sample for sample.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + 2 * 1323000)) << "frame 1 323 000 onwards";

    EXPECT_EQ(mixer->open_mp3_stream({}, error), 0u);
    EXPECT_EQ(error, "not a decodable MP3 stream");
    // Cleared so that the second message must come from the second call.
    error.clear();
    EXPECT_EQ(mixer->open_mp3_stream({'n', 'o', 't', ' ', 'a', 'n', ' ', 'm', 'p', '3'}, error), 0u);
    EXPECT_EQ(error, "not a decodable MP3 stream");
}

// The worker: it mixes whenever the device holds fewer than 4096 frames and counts a chunk as audible
// only when a sample lies outside -64..64.
TEST(Mixer, WorkerCountsAudibleChunks) {
    // The limit itself and the first level beyond it on either side.
    for (int16_t level : {int16_t(64), int16_t(65), int16_t(-65)}) {
        // Declared before the mixer, so they outlive it: its destructor joins the worker that
        // still uses them.
        std::mutex lock;
        std::condition_variable changed;
        size_t chunks = 0;
        bool started = false, full = false;
        // The device reports itself full until the sample plays, then takes two chunks.
        Mixer mixer(
            [&](const int16_t*, size_t frames) {
                std::lock_guard guard(lock);
                EXPECT_EQ(frames, mixer_chunk_frames);
                // Two chunks take 2048 of the 5000 frames, so the sample sounds in every frame of
                // both.
                if (++chunks == 2) full = true;
                changed.notify_all();
            },
            [&] {
                std::lock_guard guard(lock);
                // Reporting exactly the target is enough to hold the worker back.
                return started && !full ? size_t(0) : mixer_queue_target;
            });
        const uint32_t id = mixer.create_sample();
        mixer.set_sample_pcm(id, std::vector<int16_t>(2 * 5000, level), 44100);
        mixer.start(id);
        std::unique_lock wait(lock);
        // Set only after start, so that no silent chunk is mixed and counted before the sample
        // plays.
        started = true;
        changed.wait(wait, [&] { return full; });
        wait.unlock();
        // The worker adds to its counters before it calls the sink, so both chunks are counted
        // once the second has arrived, and a full device allows no third.
        EXPECT_EQ(mixer.frames_mixed(), 2 * mixer_chunk_frames);
        if (level == 64)
            EXPECT_EQ(mixer.non_silent_frames(), 0u);
        else
            EXPECT_EQ(mixer.non_silent_frames(), 2 * mixer_chunk_frames) << level;
    }
}

TEST(Mixer, AudibleTimeLagsByTheQueue) {
    // Starts above the target so that the worker sleeps, and every later value stays above it too.
    // The position then changes only through the seek.
    std::atomic<size_t> queued{1u << 20};
    Mixer mixer([](const int16_t*, size_t) {}, [&queued] { return queued.load(); });
    const uint32_t id = mixer.create_sample();
    mixer.set_sample_pcm(id, std::vector<int16_t>(2 * 100000, 0), 22050);
    mixer.seek_ms(id, 2000); // frame 44 100
    queued = 22050;
    EXPECT_EQ(mixer.audible_seconds(id), 1.0);
    queued = 1u << 20;
    EXPECT_EQ(mixer.audible_seconds(id), 0.0) << "never below zero";
}

} // namespace
} // namespace dravel
