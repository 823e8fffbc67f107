// The audio device through SDL's disk driver, which writes what the device plays into a file: the
// samples queued come out in order, and an empty queue plays silence.
#include "fixtures/test_support.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using testing::with_host;

// Points SDL's audio output at a file, so a test can check byte for byte what a device played. The
// fixture sets the driver through environment variables in SetUp, before a test starts audio on
// the host. Each test queues bytes inside with_host, closes the device there, and reads the file
// only after with_host has returned. One test looks for the queued bytes as a single unbroken run
// between zeros; the other limits how much of a cleared queue may have been heard.
class AudioDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "1", 1); // a buffer each millisecond, not each buffer's length
    }
    std::vector<uint8_t> file() {
        const std::string bytes = fixtures::read_file(played);
        return {bytes.begin(), bytes.end()};
    }

    // A timeout fails the test but returns only from this function, so the caller's next lines
    // still run.
    void wait_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::yield();
        }
    }

    // Order matters here: `played` is built from `folder`, and the host, declared last, is
    // destroyed before the folder it writes into.
    fixtures::TemporaryFolder folder{"dravel-audio"};
    const std::string played = (folder / "played.raw").string();
    WindowHost host;
};

TEST_F(AudioDevice, QueuedSamplesPlayInOrderAndSilenceFillsTheRest) {
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> samples(10000);
    // The bytes repeat only every 256, because 7 is odd, so a dropped or swapped piece breaks the
    // match. The first byte is 1 and the last 106, so neither end can blend into the silence
    // around it.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint8_t(i * 7 + 1);
    uint32_t device = 0;
    with_host(host, [&] {
        EXPECT_EQ(host.start_audio(), "");
        std::string error;
        device = host.open_audio(44100, error);
        ASSERT_NE(device, 0u) << error;
        EXPECT_EQ(host.queue_audio(device, samples.data(), uint32_t(samples.size())), 0);
        // Closing earlier would discard what is still queued, and the search for all 10000 bytes
        // would fail.
        wait_until([&] { return host.queued_audio(device) == 0; });
        host.close_audio(device);
        host.stop_audio();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SDL_AUDIO driver=disk devices=1\n"), std::string::npos) << err;
    EXPECT_NE(
        err.find("SDL_AUDIO_OPEN device=" + std::to_string(device) + " frequency=44100 bits=16 channels=2\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("SDL_AUDIO_CLOSE device=" + std::to_string(device) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SDL_AUDIO_STOP\n"), std::string::npos) << err;
    const std::vector<uint8_t> out = file();
    // Whole buffers of 1024 stereo frames of 16 bits.
    EXPECT_EQ(out.size() % 4096, 0u);
    // 10000 bytes fill two buffers of 4096 and 1808 bytes of a third, so the device has to pad the
    // rest with zeros itself.
    auto start = std::search(out.begin(), out.end(), samples.begin(), samples.end());
    ASSERT_NE(start, out.end()) << "the samples are not in the output in one piece";
    EXPECT_TRUE(std::all_of(out.begin(), start, [](uint8_t b) { return b == 0; })) << "silence before";
    EXPECT_TRUE(std::all_of(start + std::ptrdiff_t(samples.size()), out.end(), [](uint8_t b) {
        return b == 0;
    })) << "silence after";
}

TEST_F(AudioDevice, AnEmptyOrClearedQueuePlaysSilence) {
    // 256 buffers' worth, far more than can play before the clear, in a value that silence never
    // has.
    std::vector<uint8_t> loud(1 << 20, 0xAB);
    with_host(host, [&] {
        std::string error;
        EXPECT_EQ(host.open_audio(44100, error), 0u) << "no audio before it is started";
        EXPECT_FALSE(error.empty());
        ASSERT_EQ(host.start_audio(), "");
        const uint32_t device = host.open_audio(22050, error);
        ASSERT_NE(device, 0u) << error;
        // Nothing is queued until three buffers are in the file, so the first 12288 bytes must be
        // silence. The existence check comes first because file_size throws for a missing file.
        wait_until([&] {
            return std::filesystem::exists(played) && std::filesystem::file_size(played) >= 3 * 4096;
        });
        host.queue_audio(device, loud.data(), uint32_t(loud.size()));
        host.clear_audio(device);
        EXPECT_EQ(host.queued_audio(device), 0u);
        host.close_audio(device);
    });
    const std::vector<uint8_t> out = file();
    ASSERT_GE(out.size(), 3u * 4096);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 3 * 4096, [](uint8_t b) { return b == 0; }));
    // Only what the device took before the clear may have played: a buffer or two.
    EXPECT_LE(std::count(out.begin(), out.end(), 0xAB), 2 * 4096);
}

} // namespace
} // namespace dravel
