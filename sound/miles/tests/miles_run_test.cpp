// The fixture game's sound, run as a user would in the windowed start, through SDL's disk driver,
// which writes what the device plays into a file: the effect's frames come out in order in silence,
// and the music from the frame the game moved it to.
#include "fixtures/sound_area.h"
#include "fixtures/test_support.h"
#include "fixtures/window_area.h"
#include "sound/decode/mp3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;

std::vector<int16_t> samples_of(const std::string& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The first stereo frame at or after `from` that is not silent.
size_t first_sound(const std::vector<int16_t>& played, size_t from) {
    for (size_t frame = from; 2 * frame + 1 < played.size(); ++frame)
        if (played[2 * frame] != 0 || played[2 * frame + 1] != 0) return frame;
    return played.size() / 2;
}

TEST(MilesRun, TheGameHearsItsEffectAndItsMusicFromWhereItMovedIt) {
    fixtures::TemporaryFolder folder{"dravel-sound-run"};
    const fs::path installation = folder / "Dravel Amber", profile = folder / "profile";
    const std::string played_file = (folder / "played.raw").string();
    const auto installed = fixtures::run_command(fixtures::shell_word(DRAVEL_FIXTURE_INSTALL) + " " +
                                                 fixtures::shell_word(installation));
    ASSERT_EQ(installed.status, 0) << installed.output;
    const auto result = fixtures::run_program(DRAVEL_NATIVE_FIXTURE,
                                              {"--assets", installation.string(), "--profile",
                                               profile.string(), "--game-module", DRAVEL_FIXTURE_GAME_MODULE},
                                              folder.path().string(), {},
                                              {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + played_file});
    EXPECT_EQ(result.status, int(fixtures::windowed_exit_code)) << result.out << result.err;

    // The library's lines in the order the game made its calls, and the run's end.
    size_t at = 0;
    for (const char* line : {"QA_AUDIO_MIXER device=", "QA_AUDIO_SAMPLE_START handle=3892314113 ",
                             "QA_AUDIO_EOS handle=3892314113 ", "QA_AUDIO_STREAM_OPEN handle=",
                             "QA_AUDIO_STREAM_START handle=", "PROCESS_EXIT code=7\n"}) {
        const size_t found = result.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << "\n" << result.out;
        at = found;
    }
    const std::string log = fixtures::read_file((profile / fixtures::sound_log_text).string());
    EXPECT_NE(log.find("EOS_callback=3892314113\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("sound_ok=1\r\n"), std::string::npos) << log;

    // Silence, then the effect's frames but the last (only ever a neighbour), in order.
    const std::vector<int16_t> played = samples_of(fixtures::read_file(played_file));
    const std::vector<int16_t> effect = fixtures::sound_effect_samples();
    const size_t start = first_sound(played, 0);
    const size_t effect_frames = effect.size() / 2 - 1;
    ASSERT_LE(2 * (start + effect_frames), played.size());
    EXPECT_TRUE(std::equal(effect.begin(), effect.begin() + 2 * effect_frames, played.begin() + 2 * start));

    // Then silence until the music, which sounds from frame 1,323,000 on.
    const std::string music = fixtures::read_file((installation / fixtures::sound_music_file).string());
    std::vector<int16_t> decoded;
    uint32_t channels = 0, rate = 0;
    ASSERT_TRUE(mp3_decode_all(reinterpret_cast<const uint8_t*>(music.data()), music.size(), decoded,
                               channels, rate));
    ASSERT_EQ(channels, 1u);
    size_t from = size_t(fixtures::sound_music_seek_ms) * 44100 / 1000;
    while (decoded[from] == 0)
        ++from;
    const size_t heard = first_sound(played, start + effect_frames);
    constexpr size_t compared = 4410;
    ASSERT_LE(2 * (heard + compared), played.size()) << "the music played too briefly";
    for (size_t i = 0; i < compared; ++i) {
        ASSERT_EQ(played[2 * (heard + i)], decoded[from + i]) << i;
        ASSERT_EQ(played[2 * (heard + i) + 1], decoded[from + i]) << i;
    }
}

} // namespace
} // namespace dravel
