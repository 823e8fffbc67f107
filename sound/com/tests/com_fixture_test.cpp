// The fixture game's movie, its translated movie main run in-process on the game's window: the
// calls it makes through ole32.dll and the COM thunks, what each gave it in fixture-movie.txt, the
// colours it read through Lock, and the movie's lines. The movie plays on a clock of the test's
// that moves only when playback waits, without a sound device.
#include "fixtures/movie_area.h"
#include "fixtures/test_support.h"
#include "graphics/ddraw/direct_draw.h"
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/images/game_module.h"
#include "runtime/sha256/sha256.h"
#include "sound/com/com.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace dravel {
namespace {

using user_test::UserMachine;

// The value of the name=value line, or "" when there is none.
std::string value_of(const std::string& log, const std::string& key) {
    // The first match anywhere in the text wins. The "=" in the search keeps a short key from
    // matching a longer one: "Lock.2=" is not found in "Lock.25=".
    const size_t at = log.find(key + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + 1;
    // When no line end follows, find gives npos and the count stays huge, so substr stops at the
    // end of the text and an unterminated last line is still returned.
    return log.substr(start, log.find("\r\n", start) - start);
}

// The machine, DirectDraw and Com live only inside the lambda, so whatever the checks need from
// them is copied to log and written before it returns.
TEST(ComFixture, TheGamePlaysItsMovieShowsEachPictureAndSkipsTheMissingOne) {
    WindowHost host;
    std::vector<std::string> log;
    std::string written;
    testing::with_host(host, [&] {
        UserMachine machine(&host);
        machine.register_class("MovieTest");
        const uint32_t hwnd = machine.create_window("MovieTest", 0, 0, 320, 240);
        DirectDraw ddraw(machine.control, machine.loader, &machine.menu, &host);
        ddraw.bind();
        double now = 10.0;
        Startup& startup = machine.startup;
        Com com(
            machine.control, machine.loader, [&log](const std::string& line) { log.push_back(line); }, &ddraw,
            &host,
            [&startup](const std::string& name) { return startup.file_path(name, false, 3, true, false); },
            nullptr);
        com.bind();
        // Set before the movie main runs, because playback is made while the movie is being played
        // by guest code.
        com.make_playback = [&] {
            AudioDevice none;
            none.start = [] { return std::string(); };
            // Opening fails with an error and a zero rate, so the movie must play on without
            // sound. The audio_output=none check below depends on this.
            none.open = [](uint32_t, std::string& error) {
                error = "no device in this test";
                return uint32_t(0);
            };
            // The second function moves now forward and returns at once, so three seconds of movie
            // cost no real waiting and the timing is the same on every run.
            return std::make_unique<MoviePlayback>(
                none, nullptr, [&log](const std::string& line) { log.push_back(line); },
                MovieClock{[&now] { return now; }, [&now](double seconds) { now += seconds; }});
        };
        const std::string executable = fixtures::read_file(machine.installation / "Dravel.exe");
        // Registration must come before the invoke below, which runs movie_main through the same
        // control. The module is loaded with the hash of the executable in this installation.
        register_generated(machine.control,
                           *load_game_module(FIXTURE_MODULE, sha256(std::vector<uint8_t>(executable.begin(),
                                                                                         executable.end()))));
        const Result result = machine.control.invoke(
            fixtures::movie_main, Signature::of(Convention::stdcall, ReturnChannel::eax, 1), {hwnd});
        EXPECT_EQ(uint32_t(result.value), 1u);
        // Read here because the profile folder is reached through machine, which is gone once the
        // lambda ends.
        written = fixtures::read_file(machine.profile / fixtures::movie_log_text);
        // The movie main has returned, so an object still listed is a reference it took and the
        // releases did not give back.
        EXPECT_TRUE(com.objects().empty());
    });

    EXPECT_EQ(value_of(written, "movie_ok"), "1") << written;
    EXPECT_EQ(value_of(written, "CoInitialize"), "0x00000000");
    EXPECT_EQ(value_of(written, "CreateSample"), "0x00000000");
    // The width is in the high half and the height in the low half: 0x0040 is 64 and 0x0030 is 48.
    EXPECT_EQ(value_of(written, "GetSurface.size"), "0x00400030") << "64 x 48";
    // The end of the stream is a success code, with the top bit clear. The next check wants the
    // same answer from an Update made after the end.
    EXPECT_EQ(value_of(written, "Update.end"), "0x00040003");
    EXPECT_EQ(value_of(written, "Update.after_end"), "0x00040003");
    EXPECT_EQ(value_of(written, "updates"), std::to_string(fixtures::movie_frames)) << "no picture dropped";
    EXPECT_EQ(value_of(written, "blits"), std::to_string(fixtures::movie_frames));
    EXPECT_EQ(value_of(written, "Release.stream"), "0");
    EXPECT_EQ(value_of(written, "Release.missing"), "0");
    // This looks for the whole line because value_of would return only the first OpenFile result.
    EXPECT_NE(written.find("OpenFile=0x80040265\r\n"), std::string::npos) << written;
    // The colour of each second, read through Lock; MPEG-1 keeps a flat colour within a step or two.
    for (size_t second = 0; second < fixtures::movie_lock_updates.size(); ++second) {
        const std::string text =
            value_of(written, "Lock." + std::to_string(fixtures::movie_lock_updates[second]));
        ASSERT_FALSE(text.empty()) << written;
        // Base 16 lets stoul accept the value with or without a 0x prefix.
        const uint32_t read = uint32_t(std::stoul(text, nullptr, 16)),
                       colour = fixtures::movie_colours[second];
        // The three low bytes are compared one by one and the top byte is ignored. A read of
        // 0x00FE0102 passes for 0x00FF0000, since the differences are 1, 1 and 2.
        for (int shift : {0, 8, 16})
            EXPECT_LE(std::abs(int((read >> shift) & 0xFF) - int((colour >> shift) & 0xFF)), 3)
                << "second " << second << " read " << text;
    }

    auto line = [&log](const std::string& start) {
        return std::find_if(log.begin(), log.end(),
                            [&](const std::string& l) { return l.starts_with(start); });
    };
    ASSERT_NE(line("MOVIE_PLAY file=intro.mpg video=mpeg1video 64x48 fps=25.000000 audio=mp2 "), log.end());
    EXPECT_TRUE(line("MOVIE_PLAY file=intro.mpg")->ends_with(" audio_output=none"));
    // At 25 pictures a second, 75 shown pictures are three seconds of movie, and none may be
    // dropped on a clock that moves only by waiting.
    ASSERT_NE(line("MOVIE_END file=intro.mpg reason=completed frames_shown=75 frames_dropped=0 "), log.end())
        << (log.empty() ? "" : log.back());
    const auto skipped = line("MOVIE_SKIPPED file=MOVIES\\missing.mpg cause=cannot open ");
    ASSERT_NE(skipped, log.end());
    // Both iterators point into the same vector, so the greater one was logged later: the missing
    // movie is skipped after the first has ended.
    EXPECT_GT(skipped, line("MOVIE_END file=intro.mpg"));
}

} // namespace
} // namespace dravel
