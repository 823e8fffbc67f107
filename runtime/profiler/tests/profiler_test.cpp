// The profiler's settings, its test of guest return addresses, its report, and the whole start:
// DRAVEL_PROFILE, SIGUSR1, the sampler's thread, the report file and the line at its end.
#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "platform/main_image.h"
#include "runtime/profiler/profiler.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace dravel {
namespace {

// Blanks around the number are accepted, as in " 12 ", but other text after it refuses the whole
// value: "12abc" gives nothing, not 12. Both ends of the range belong to it.
TEST(ProfileSeconds, TakesOnlyAFiniteNumberFromZeroToSixHundred) {
    struct Case {
        const char* text;
        // Empty means refused, which is not the same as 0: zero seconds is a valid answer.
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"8", 8},      {"0", 0},      {"0.25", 0.25}, {"600", 600},      {" 12 ", 12},
        {"1e2", 100},  {"600.5", {}}, {"-1", {}},     {"nan", {}},       {"inf", {}},
        {"1e999", {}}, {"", {}},      {"abc", {}},    {"5 seconds", {}}, {"12abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Optionals are compared, so the "nan" row checks for an empty result; a NaN let through
        // would hold a value and fail here.
        EXPECT_EQ(profiler::parse_seconds(c.text), c.seconds);
    }
}

// The file name alone decides whether there is a profiler. Refused seconds don't stop it: they
// fall back to 8, and the message quotes the refused text.
TEST(ProfileSettings, FollowTheEnvironmentAndSayWhatTheyDidNotTake) {
    struct Case {
        const char* label;
        const char* path;
        const char* seconds;
        bool profiler;
        double expected;
        std::string message;
    };
    const Case cases[] = {
        {"no file", nullptr, "3", false, 0, ""},
        {"an empty file name", "", "3", false, 0, ""},
        {"the default", "/tmp/p.txt", nullptr, true, 8, ""},
        {"seconds given", "/tmp/p.txt", "2.5", true, 2.5, ""},
        {"zero seconds", "/tmp/p.txt", "0", true, 0, ""},
        {"too long", "/tmp/p.txt", "601", true, 8,
         "DRAVEL_PROFILE_SECONDS=601 not understood (seconds from 0 to 600): 8\n"},
        {"not a number", "/tmp/p.txt", "nan", true, 8,
         "DRAVEL_PROFILE_SECONDS=nan not understood (seconds from 0 to 600): 8\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row sets or unsets both variables, so nothing carries over from the row before.
        if (c.path)
            ::setenv("DRAVEL_PROFILE", c.path, 1);
        else
            ::unsetenv("DRAVEL_PROFILE");
        if (c.seconds)
            ::setenv("DRAVEL_PROFILE_SECONDS", c.seconds, 1);
        else
            ::unsetenv("DRAVEL_PROFILE_SECONDS");
        const auto settings = profiler::settings_from_environment();
        ASSERT_EQ(settings.has_value(), c.profiler);
        // The row without a file has a null path, which must not reach the string comparison
        // below.
        if (!settings) continue;
        EXPECT_EQ(settings->path, c.path);
        EXPECT_EQ(settings->seconds, c.expected);
        EXPECT_EQ(settings->message, c.message);
    }
    ::unsetenv("DRAVEL_PROFILE");
    ::unsetenv("DRAVEL_PROFILE_SECONDS");
}

// In the byte after FF, the middle three bits choose the operation, and 2 is the near call. So
// 0xD0 (11 010 000) is call eax, 0xE0 (11 100 000) is a jump and 0x70 (01 110 000) a push. The top
// two bits and the low three give the operand's form and so the instruction's length, which must
// end exactly at the return address.
TEST(GuestReturnAddress, FollowsEveryCallForm) {
    struct Case {
        const char* label;
        // In memory order: the last byte lies just below the return address, so shorter calls
        // stand at the right. Six bytes hold the longest form tested, FF with a 32-bit
        // displacement.
        uint8_t before[6];
        bool call;
    };
    const Case cases[] = {
        {"call rel32", {0x90, 0xE8, 1, 2, 3, 4}, true},
        {"call eax", {0, 0, 0, 0, 0xFF, 0xD0}, true},
        {"call edi", {0, 0, 0, 0, 0xFF, 0xD7}, true},
        {"jmp eax is no call", {0, 0, 0, 0, 0xFF, 0xE0}, false},
        {"call [eax]", {0, 0, 0, 0, 0xFF, 0x10}, true},
        {"call [edi]", {0, 0, 0, 0, 0xFF, 0x17}, true},
        {"call [sib] needs more bytes", {0, 0, 0, 0, 0xFF, 0x14}, false},
        {"call [disp32] ends elsewhere", {0, 0, 0, 0, 0xFF, 0x15}, false},
        {"inc [eax] is no call", {0, 0, 0, 0, 0xFF, 0x00}, false},
        {"call [eax+8]", {0, 0, 0, 0xFF, 0x50, 0x08}, true},
        {"call [edi-4]", {0, 0, 0, 0xFF, 0x57, 0xFC}, true},
        {"push [eax+8] is no call", {0, 0, 0, 0xFF, 0x70, 0x08}, false},
        {"call [disp32]", {0xFF, 0x15, 0x20, 0x23, 0x83, 0x01}, true},
        {"call [eax+disp32]", {0xFF, 0x90, 0, 1, 0, 0}, true},
        {"call [ecx+disp8] is too short for this form", {0xFF, 0x51, 0, 1, 0, 0}, false},
        {"jmp [disp32] is no call", {0xFF, 0x25, 0, 1, 0, 0}, false},
        {"padding", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(profiler::ends_with_call(c.before), c.call);
    }
}

// An address of another image than the program: a function of the maths library.
uint64_t library_address() {
    // The handle is not closed, so the library stays mapped and the returned address can still be
    // looked up by the caller.
    void* library = dlopen("libm.so.6", RTLD_NOW);
    EXPECT_NE(library, nullptr);
    return uint64_t(reinterpret_cast<uintptr_t>(dlsym(library, "cbrt")));
}

// Lower-case digits without prefix or padding, as the report writes its addresses.
std::string hex(uint64_t value) {
    std::ostringstream text;
    text << std::hex << value;
    return text.str();
}

TEST(ProfileReport, NamesOtherImagesOnceAndGivesAddressesRelativeToTheProgram) {
    const uint64_t slide = platform::main_image_slide();
    const uint64_t own = uint64_t(reinterpret_cast<uintptr_t>(&library_address));
    // The expected text rests on one address lying inside the program and the other outside it; if
    // either check fails, the comparison would mean nothing.
    ASSERT_TRUE(platform::in_main_image(own));
    const uint64_t maths = library_address();
    ASSERT_FALSE(platform::in_main_image(maths));
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(maths), &info), 0);
    // Several names can share one address, so the expected name is the one dladdr picks rather
    // than "cbrt". Without a name the report shows "?".
    const std::string maths_symbol = info.dli_sname ? info.dli_sname : "?";

    ProfileRun run;
    run.ticks = 3;
    ProfileSample host_only;
    host_only.thread = 41;
    host_only.host_count = 3;
    host_only.host[0] = own;
    // A zero frame is printed as plain 0: the slide is not subtracted from it and it gets no sym
    // line.
    host_only.host[1] = 0;
    host_only.host[2] = maths;
    ProfileSample guest;
    guest.thread = 42;
    guest.host_count = 2;
    guest.host[0] = maths; // named once only
    guest.host[1] = own + 8;
    guest.guest_count = 2;
    // Guest addresses follow the bar as they are, without the slide taken off. The first sample
    // has none, and so its line has no bar.
    guest.guest[0] = 0x0090A10E;
    guest.guest[1] = 0x0090A113;
    run.samples = {host_only, guest};

    char* text = nullptr;
    size_t size = 0;
    // The stream sets the text and size when it is flushed or closed, so they are read only after
    // fclose. The buffer is then the caller's to free.
    FILE* out = open_memstream(&text, &size);
    profiler::write_report(out, run, 0.5);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);

    EXPECT_EQ(report, "ticks 3 seconds 0.500\n"
                      "sym " +
                          hex(maths - slide) + " libm.so.6:" + maths_symbol + "\n" + "41 " +
                          hex(own - slide) + " 0 " + hex(maths - slide) + "\n" + "42 " + hex(maths - slide) +
                          " " + hex(own + 8 - slide) + " | 90a10e 90a113\n");
}

// The whole start, as the windowed start makes it: the report comes once SIGUSR1 arrives, and the
// sampler says so on standard error, which the test reads through a pipe.
TEST(StartProfiler, ZeroSecondsGiveAReportWithoutSamples) {
    ::unsetenv("DRAVEL_PROFILE");
    EXPECT_FALSE(start_profiler()) << "no file, no profiler";
    ::setenv("DRAVEL_PROFILE", "", 1);
    EXPECT_FALSE(start_profiler());
    struct sigaction before {};
    ::sigaction(SIGUSR1, nullptr, &before);
    EXPECT_EQ(before.sa_handler, SIG_DFL) << "nothing was installed";

    const fixtures::TemporaryFolder folder("dravel-profile");
    const std::string path = (folder / "profile.txt").string();
    ::setenv("DRAVEL_PROFILE", path.c_str(), 1);
    ::setenv("DRAVEL_PROFILE_SECONDS", "0", 1);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Anything still buffered must go to the old standard error, not into the pipe, where it would
    // spoil the exact comparison.
    std::fflush(stderr);
    const int saved_stderr = ::dup(2);
    ::dup2(pipe_ends[1], 2);
    // This must stop the test on failure: without a handler, the default action of SIGUSR1 would
    // end the whole test process at the raise below.
    ASSERT_TRUE(start_profiler());
    EXPECT_FALSE(start_profiler()) << "one profiler per process";
    ::raise(SIGUSR1);
    std::string said;
    // A pipe may deliver the line in pieces, so reading goes on until its newline has come.
    while (said.find('\n') == std::string::npos) {
        pollfd waiting{pipe_ends[0], POLLIN, 0};
        // The test itself holds the write end open, so read would never report an end. The
        // 30-second limit keeps a missing line from blocking the test forever.
        if (::poll(&waiting, 1, 30000) <= 0) break;
        char chunk[256];
        const ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
        if (got <= 0) break;
        said.append(chunk, size_t(got));
    }
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::unsetenv("DRAVEL_PROFILE");
    ::unsetenv("DRAVEL_PROFILE_SECONDS");

    EXPECT_EQ(said, "PROFILE_DONE " + path + " ticks=0 samples=0\n");
    // The file is read after the line has arrived, so the report must be complete before it is
    // announced.
    EXPECT_EQ(fixtures::read_file(path), "ticks 0 seconds 0.000\n");
}

} // namespace
} // namespace dravel

namespace dravel {
namespace {

// A report that cannot be written says so, with the path and the reason, and is never announced as
// done; no part of it is left behind. Each row runs the sampler's end in a child process, whose
// standard error the test reads through a pipe (and which may lower its file-size limit).
TEST(ProfileReport, ThatCannotBeWrittenSaysWhyAndIsNotAnnouncedAsDone) {
    namespace fs = std::filesystem;
    const fixtures::TemporaryFolder folder("dravel-profile");
    fs::create_directories(folder / "taken");
    struct Case {
        const char* label;
        fs::path path;
        const char* reason;
        // In bytes. The report without samples, "ticks 0 seconds 0.000" and its newline, takes 22,
        // so a limit of 8 cuts it after "ticks 0 ".
        rlim_t size_limit; // 0 for none
    };
    const Case cases[] = {
        {"a folder in its place", folder / "taken", "Is a directory", 0},
        {"a folder that does not exist", folder / "missing" / "profile.txt", "No such file or directory", 0},
        // A disk without room, as the process meets it: the report stops part-way.
        {"a full disk", folder / "full.txt", "File too large", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int pipe_ends[2];
        ASSERT_EQ(::pipe(pipe_ends), 0);
        // The redirected standard error, the ignored signal and the limit stay in the child and
        // cannot disturb later rows or tests.
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                ::dup2(pipe_ends[1], 2);
                ::signal(SIGXFSZ, SIG_IGN);
                // With SIGXFSZ ignored, a write past the limit fails with EFBIG, "File too large",
                // instead of killing the child. The limit does not apply to pipes, so the failure
                // line still gets through.
                if (c.size_limit) {
                    const rlimit limit{c.size_limit, c.size_limit};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
                // No signal is sent to the child, so the request is set by hand before the run.
                profiler::requested.store(true);
                profiler::run(c.path.string(), 0);
                return 0;
            },
            1);
        ::close(pipe_ends[1]);
        std::string said;
        char chunk[256];
        // The parent's own write end is closed above; otherwise this loop would never see the end
        // of the pipe.
        for (ssize_t got; (got = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;)
            said.append(chunk, size_t(got));
        ::close(pipe_ends[0]);
        EXPECT_TRUE(end.exited && end.status == 0);
        EXPECT_EQ(said, "PROFILE_FAILED path=" + c.path.string() + " reason=" + c.reason + "\n");
        // This also holds for the row whose path is a folder, which is still there afterwards.
        EXPECT_FALSE(fs::is_regular_file(c.path));
    }
    // The folder in the report's place must survive with nothing written into it, and no temporary
    // may remain beside it.
    EXPECT_TRUE(fs::is_empty(folder / "taken"));
    EXPECT_EQ(fixtures::temporaries_in(folder.path()), std::vector<std::string>{});
}

} // namespace
} // namespace dravel
