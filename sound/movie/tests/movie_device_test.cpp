// A movie's soundtrack on an audio device of its own, through SDL's disk driver, which writes what
// the device plays into a file: the whole soundtrack comes out in order, and the pictures were paced
// by it.
#include "fixtures/movies.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "sound/movie/movie_playback.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace dravel {
namespace {

namespace tm = test_movies;

// The movie gets no mixer, so its soundtrack goes to a device opened through the host, and SDL's
// disk driver leaves the played samples in a file. The pictures are drawn to the end before
// stop(), and the file is read only after the audio has stopped. Played and written samples are
// then lined up at their first sound and compared.
TEST(MovieDevice, TheOwnDevicePlaysTheWholeSoundtrackInOrder) {
    fixtures::TemporaryFolder folder{"dravel-movie-device"};
    const std::string played_file = (folder / "played.raw").string();
    // SDL chooses its driver when audio starts, so both variables must be set before
    // start_audio().
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played_file.c_str(), 1);
    ::testing::internal::CaptureStderr();
    tm::Spec spec;
    spec.frames = 5;
    spec.audio = AV_CODEC_ID_PCM_S16LE;
    spec.sound = {{2, tm::tone(13230, 2, 44100, 300.0)}}; // 0.3 s
    const std::string path = (folder / "movie.mkv").string();
    tm::write(path, spec);

    WindowHost host;
    std::vector<std::string> log;
    std::vector<double> shown;
    testing::with_host(host, [&] {
        ASSERT_EQ(host.start_audio(), "");
        MoviePlayback movie(&host, nullptr, [&log](const std::string& line) { log.push_back(line); });
        std::string error;
        ASSERT_TRUE(movie.open(path, "movie.mkv", error)) << error;
        movie.run();
        VideoFrame frame;
        while (movie.next(frame, 0, 0) == 0)
            shown.push_back(frame.pts);
        movie.stop();
        host.stop_audio();
    });
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(" audio_output=sdl-device"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("reason=completed "), std::string::npos) << log[1];
    EXPECT_NE(log[1].find(" audio_frames_queued=13230 "), std::string::npos) << log[1];
    // The number of pictures is left open, since late ones are dropped in real time.
    EXPECT_FALSE(shown.empty());

    const std::string bytes = fixtures::read_file(played_file);
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    const std::vector<int16_t>& sound = spec.sound[0].samples;
    // Rounding down to an even index keeps left and right together: a first sound at index 3 gives
    // 2.
    const auto first = [](const std::vector<int16_t>& samples) {
        return size_t(std::find_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }) -
                      samples.begin()) &
               ~size_t(1);
    };
    const size_t at = first(played), from = first(sound);
    // Silence may surround the soundtrack in the file; this also keeps std::equal from reading
    // past the end of played.
    ASSERT_LE(at + sound.size() - from, played.size()) << "the soundtrack was not played to its end";
    EXPECT_TRUE(std::equal(sound.begin() + long(from), sound.end(), played.begin() + long(at)));
}

} // namespace
} // namespace dravel
