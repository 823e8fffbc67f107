// Movie playback on a clock the test moves: pictures wait for their time and are dropped once their
// successor is due, the sound's clock comes from the mixer or the own device, and the lines say
// what happened.
#include "fixtures/movies.h"
#include "sound/movie/movie_playback.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace dravel {
namespace {

namespace tm = test_movies;

// Test time: sleeping moves it on, and so can the test. A hook runs at each sleep.
struct TestTime {
    double now = 100.0;
    size_t sleeps = 0;
    std::function<void(double)> on_sleep;

    MovieClock clock() {
        return MovieClock{[this] { return now; },
                          [this](double seconds) {
                              ++sleeps;
                              now += seconds;
                              if (on_sleep) on_sleep(seconds);
                          }};
    }
};

// A device whose queue the test sets; it records what is queued.
struct TestDevice {
    uint32_t queued_bytes = 0;
    std::vector<int16_t> played;
    bool open_fails = false;
    bool running = true;
    std::vector<std::string> calls;

    AudioDevice device() {
        return AudioDevice{
            [this] {
                calls.push_back("start");
                return std::string();
            },
            [] {},
            [this](uint32_t, std::string& error) {
                calls.push_back("open");
                if (open_fails) error = "no device here";
                return open_fails ? uint32_t(0) : uint32_t(5);
            },
            [this](uint32_t) {
                if (!running) throw std::runtime_error("host stopped");
                calls.push_back("close");
            },
            [this](uint32_t, const void* data, uint32_t bytes) {
                const auto* samples = static_cast<const int16_t*>(data);
                played.insert(played.end(), samples, samples + bytes / 2);
                queued_bytes += bytes;
                return int32_t(0);
            },
            [this](uint32_t) { return queued_bytes; },
            [this](uint32_t) { calls.push_back("clear"); },
            [this] { return running; },
        };
    }
};

class Playback : public testing::Test {
  protected:
    std::string write(const tm::Spec& spec) {
        const std::string path = (folder / ("movie" + std::to_string(++count) + ".mkv")).string();
        tm::write(path, spec);
        return path;
    }
    std::unique_ptr<MoviePlayback> playback(const tm::Spec& spec, MixerGetter mixer = nullptr) {
        auto movie = std::make_unique<MoviePlayback>(
            device.device(), std::move(mixer), [this](const std::string& line) { log.push_back(line); },
            time.clock());
        std::string error;
        EXPECT_TRUE(movie->open(write(spec), "intro.mkv", error)) << error;
        return movie;
    }
    // Plays to the end: the pts of every picture delivered.
    std::vector<double> play(MoviePlayback& movie) {
        std::vector<double> shown;
        VideoFrame frame;
        while (movie.next(frame, 0, 0) == 0)
            shown.push_back(std::round(frame.pts * 1000) / 1000);
        return shown;
    }

    fixtures::TemporaryFolder folder{"dravel-playback"};
    int count = 0;
    TestTime time;
    TestDevice device;
    std::vector<std::string> log;
};

TEST_F(Playback, AMovieWithoutSoundPlaysOnTheWallClockAndCompletesWithItsVideo) {
    tm::Spec spec;
    spec.frames = 5;
    auto movie = playback(spec);
    EXPECT_FALSE(movie_playing());
    movie->run();
    EXPECT_TRUE(movie_playing());
    EXPECT_EQ(log.back(), "MOVIE_PLAY file=intro.mkv video=ffv1 32x24 fps=25.000000 audio= duration=0.200000 "
                          "audio_output=none");
    EXPECT_EQ(play(*movie), (std::vector<double>{0, 0.04, 0.08, 0.12, 0.16}));
    EXPECT_TRUE(movie->completed());
    EXPECT_NEAR(time.now, 100.16, 1e-6) << "each picture waited for its time, no longer";
    movie->stop();
    movie->stop();
    EXPECT_FALSE(movie_playing());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.starts_with("MOVIE_END"); }),
              1);
    EXPECT_EQ(log.back(),
              "MOVIE_END file=intro.mkv reason=completed frames_shown=5 frames_dropped=0 "
              "first_drop_pts=[] last_pts=0.160000 max_av_error_ms=0.000000 audio_frames_queued=0 "
              "audio_nonsilent_frames=0 audio_rms=0.000000");
    EXPECT_TRUE(device.calls.empty());
}

TEST_F(Playback, OvertakenPicturesAreDroppedAndTheFirstTwelveListed) {
    tm::Spec spec;
    spec.frames = 50;
    auto movie = playback(spec);
    movie->run();
    VideoFrame frame;
    time.now += 0.15;
    ASSERT_EQ(movie->next(frame, 0, 0), 0);
    EXPECT_NEAR(frame.pts, 0.12, 1e-9) << "0, 0.04 and 0.08 were overtaken";
    time.now += 1.0;
    ASSERT_EQ(movie->next(frame, 0, 0), 0);
    EXPECT_NEAR(frame.pts, 1.12, 1e-9);
    movie->stop();
    EXPECT_EQ(log.back().substr(0, log.back().find(" last_pts")),
              "MOVIE_END file=intro.mkv reason=stopped frames_shown=2 frames_dropped=27 "
              "first_drop_pts=[0.00,0.04,0.08,0.16,0.20,0.24,0.28,0.32,0.36,0.40,0.44,0.48]");
}

TEST_F(Playback, DroppedTimesAreCutAfterTwoDecimals) {
    EXPECT_EQ(movie_drop_text(3.14159), "3.14");
    EXPECT_EQ(movie_drop_text(2.999999), "2.99");
    EXPECT_EQ(movie_drop_text(0), "0.00");
}

TEST_F(Playback, TheOwnDevicePlaysTheWholeSoundtrackInOrder) {
    tm::Spec spec;
    spec.frames = 5;
    spec.audio = AV_CODEC_ID_PCM_S16LE;
    spec.sound = {{2, tm::tone(20000, 2, 44100, 300.0)}};
    device.open_fails = true;
    auto movie = playback(spec);
    // The first open fails; the audio is started and the second open fails too.
    movie->run();
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open", "start", "open"}));
    EXPECT_EQ(log.front(),
              "MOVIE_AUDIO_UNAVAILABLE file=intro.mkv cause=no device here (video continues on the "
              "wall clock)");
    movie->stop();

    device.open_fails = false;
    device.calls.clear();
    log.clear();
    auto played = playback(spec);
    played->run();
    EXPECT_NE(log.back().find(" audio_output=sdl-device"), std::string::npos) << log.back();
    // The device drains as time passes: a chunk of 0.1 s at each sleep.
    time.on_sleep = [this](double) {
        device.queued_bytes = device.queued_bytes > 17640 ? device.queued_bytes - 17640 : 0;
    };
    play(*played);
    EXPECT_TRUE(played->completed());
    EXPECT_EQ(device.played, spec.sound[0].samples);
    played->stop();
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open", "clear", "close"}));
    EXPECT_NE(log.back().find(" audio_frames_queued=20000 "), std::string::npos) << log.back();
}

TEST_F(Playback, OnTheMixerAPictureWaitsWhileTheDeviceQueueIsDeep) {
    tm::Spec spec;
    spec.frames = 3;
    spec.audio = AV_CODEC_ID_PCM_S16LE;
    spec.sound = {{2, tm::tone(44100, 2, 44100, 300.0)}};
    // The worker stays idle behind a deep queue (0.2 s); the test mixes 441 frames at each sleep.
    std::atomic<size_t> queued{8820};
    auto mixer = std::make_unique<Mixer>([](const int16_t*, size_t) {}, [&queued] { return queued.load(); });
    uint64_t generation = 1;
    MixerGetter getter = [&] { return MixerView{mixer.get(), generation}; };
    auto movie = playback(spec, getter);
    movie->run();
    EXPECT_NE(log.back().find(" audio_output=game-mixer"), std::string::npos) << log.back();
    std::vector<int16_t> out(2 * 441);
    time.on_sleep = [&](double) {
        if (mixer) mixer->mix(out.data(), 441);
    };
    VideoFrame frame;
    ASSERT_EQ(movie->next(frame, 0, 0), 0);
    ASSERT_EQ(movie->next(frame, 0, 0), 0);
    EXPECT_NEAR(frame.pts, 0.04, 1e-9);
    // 0.04 s of sound must be heard past 0.2 s still queued: at least 24 turns of 441 frames.
    EXPECT_GE(time.sleeps, 24u);

    // The sound library destroys its mixer mid-movie: playback never touches it again and goes on
    // from where the sound was, on the wall clock.
    const double heard = movie->clock();
    mixer.reset();
    ++generation;
    const double at = time.now;
    ASSERT_EQ(movie->next(frame, 0, 0), 0);
    EXPECT_NEAR(frame.pts, 0.08, 1e-9);
    EXPECT_NEAR(time.now - at, 0.08 - heard, 0.005);
    EXPECT_EQ(movie->next(frame, 0, 0), 1) << "the sound counts as ended";
    movie->stop();
    EXPECT_NE(log.back().find("reason=completed"), std::string::npos) << log.back();
}

TEST_F(Playback, StopAfterTheHostWentAsksNothingOfIt) {
    tm::Spec spec;
    spec.frames = 2;
    spec.audio = AV_CODEC_ID_PCM_S16LE;
    spec.sound = {{2, tm::tone(4410, 2, 44100, 300.0)}};
    auto movie = playback(spec);
    movie->run();
    device.running = false;
    movie.reset();
    EXPECT_EQ(device.calls, (std::vector<std::string>{"open"}));
    EXPECT_FALSE(movie_playing());
}

} // namespace
} // namespace dravel
