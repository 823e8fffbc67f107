// System metrics, settings, the keyboard layout, the input method and wsprintfA, as tables of the
// calls the game makes; the foreground lock time-out across runs and under a failing write.
#include "host/testing/host_harness.h"
#include "host/window/window_host.h"
#include "runtime/errors.h"
#include "runtime/threads/thread.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using kernel_test::call_fault;
using user_test::UserMachine;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SystemSettings, AccessibilityIsOffAndCannotBeTurnedOn) {
    // Without a host the accessibility actions still work, while the screen and screen saver calls
    // must fault with their own messages.
    UserMachine m(nullptr);
    const uint32_t p = m.scratch(32);
    auto spi = [&](uint32_t action, uint32_t ui, uint32_t pv, uint32_t ini) {
        return m.user32("SystemParametersInfoA", {action, ui, pv, ini});
    };
    struct Case {
        uint32_t action, size;
    };
    // Each case is a get action with the size of its structure; the matching set action is one
    // higher.
    for (Case c : {Case{58, 8}, Case{52, 8}, Case{50, 24}}) {
        SCOPED_TRACE("action " + std::to_string(c.action));
        // The pattern fills more than the largest structure, so a write past the structure's end
        // would show.
        std::vector<uint32_t> filled(8, 0xAAAAAAAA);
        filled[0] = c.size;
        m.memory.write(p, filled.data(), 32);
        EXPECT_EQ(spi(c.action, c.size, p, 0), 1u);
        std::vector<uint32_t> got(8);
        m.memory.read(p, got.data(), 32);
        // Word 0 keeps the size. For size 8 only word 1 becomes zero and words 2 to 7 keep the
        // pattern; for size 24 words 1 to 5 become zero.
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(got[i], i == 0 ? c.size : i < c.size / 4 ? 0u : 0xAAAAAAAAu) << i;
        // A wrong size: nothing written, no last error.
        m.memory.store32(p, 12);
        m.memory.store32(p + 4, 5);
        // 77 is a marker: it is still there after the refused get, and is replaced by 1439 after
        // the set.
        m.set_last_error(77);
        EXPECT_EQ(spi(c.action, 12, p, 2), 0u);
        EXPECT_EQ(m.memory.load32(p + 4), 5u);
        EXPECT_EQ(m.last_error(), 77u);
        EXPECT_EQ(spi(c.action + 1, c.size, p, 0), 0u) << "the set action";
        EXPECT_EQ(m.last_error(), 1439u);
        // The last argument may be 0 to 3 for a set action, so 4 is the first value that faults
        // rather than fails.
        EXPECT_EQ(call_fault([&] { spi(c.action + 1, c.size, p, 4); }),
                  "unqualified system-parameters action " + std::to_string(c.action + 1));
    }
    // The same action faults in two ways: with 0 as the last argument the call itself is refused,
    // and with 2 it gets as far as the missing host.
    EXPECT_EQ(call_fault([&] { spi(16, 0, p, 0); }), "unqualified system-parameters action 16");
    EXPECT_EQ(call_fault([&] { spi(16, 0, p, 2); }), "screen saver query requires SDL host");
    EXPECT_EQ(call_fault([&] { spi(17, 1, 0, 3); }), "screen saver update requires SDL host");
    EXPECT_EQ(call_fault([&] { spi(99, 0, 0, 0); }), "unqualified system-parameters action 99");
    EXPECT_EQ(call_fault([&] { m.user32("GetSystemMetrics", {0}); }), "display metric requires SDL host");
    // The index is unsigned, so -1 arrives as 4294967295 and is caught by the upper bound.
    EXPECT_EQ(call_fault([&] { m.user32("GetSystemMetrics", {uint32_t(-1)}); }), "unqualified system metric");
}

TEST(SystemSettings, TheForegroundTimeOutOutlivesTheRun) {
    fs::path profile;
    {
        UserMachine m(nullptr);
        profile = m.profile;
        const uint32_t p = m.scratch(4);
        EXPECT_EQ(m.user32("SystemParametersInfoA", {0x2000, 0, p, 0}), 1u);
        EXPECT_EQ(m.memory.load32(p), 0u);
        EXPECT_EQ(m.user32("SystemParametersInfoA", {0x2001, 0, 200000, 3}), 1u);
        EXPECT_EQ(file_text(profile / "foreground-timeout"), "200000\n");
        // The last argument must be 3 for this action. The fault gives the action in decimal,
        // where 0x2001 is 8193.
        EXPECT_EQ(call_fault([&] {
                      m.user32("SystemParametersInfoA", {0x2001, 0, 1, 2});
                  }),
                  "unqualified system-parameters action 8193");
        // The next run reads what this one set.
        Menu next(m.control, m.loader, profile.string(), nullptr, &m.startup);
        // A second Menu over the same profile directory plays the next run, as its constructor
        // reads the file.
        EXPECT_EQ(next.foreground_timeout, 200000u);
        // One file without a leading digit, one that exists but is empty, and one holding 2^32,
        // the first number that does not fit.
        for (const char* damaged : {"x12\n", "", "4294967296\n"}) {
            std::ofstream(profile / "foreground-timeout", std::ios::trunc) << damaged;
            EXPECT_EQ(testing::thrown<GuestFault>(
                          [&] { Menu(m.control, m.loader, profile.string(), nullptr, &m.startup); }),
                      "invalid foreground timeout profile")
                << damaged;
        }
        // White space before the number and text after it are both accepted.
        std::ofstream(profile / "foreground-timeout", std::ios::trunc) << "  42 and more";
        EXPECT_EQ(Menu(m.control, m.loader, profile.string(), nullptr, &m.startup).foreground_timeout, 42u);
        // Without a profile nothing is kept: the set faults, the get gives 0.
        Menu bare(m.control, m.loader, "", nullptr, &m.startup);
        EXPECT_EQ(bare.foreground_timeout, 0u);
        EXPECT_EQ(testing::thrown<GuestFault>([&] {
                      // Called on the Menu directly, since m.user32 would reach the machine's own
                      // Menu, which does have a profile.
                      bare.call(MenuApi::SystemParametersInfoA, GuestArguments({0x2001, 0, 5, 3}));
                  }),
                  "system setting requires private profile");
    }
}

// A set that cannot be written whole (here: a file-size limit, in a child) keeps the old file, so
// that the next run still starts.
TEST(SystemSettings, AFailedWriteKeepsTheOldTimeOut) {
    UserMachine m(nullptr);
    EXPECT_EQ(m.user32("SystemParametersInfoA", {0x2001, 0, 7, 3}), 1u);
    const fs::path file = m.profile / "foreground-timeout";
    ASSERT_EQ(file_text(file), "7\n");
    // The size limit and the ignored signal hold for a whole process, so they are set in a child
    // and the parent can still write files afterwards.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process. Once ignored, the write past the limit returns
        // an error that the code under test can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        // Three bytes for both the soft and the hard limit, while "123456\n" needs seven, so the
        // new file cannot be written whole.
        rlimit limit{3, 3};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::string fault = call_fault([&] {
            m.user32("SystemParametersInfoA", {0x2001, 0, 123456, 3});
        });
        // Leaves at once, so that the destructors and the test framework's closing work do not run
        // a second time in the child. The exit status is all the parent learns of the result.
        _exit(fault == "cannot persist foreground timeout" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal counts as a failure too, not only one with a nonzero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_text(file), "7\n");
    EXPECT_EQ(Menu(m.control, m.loader, m.profile.string(), nullptr, &m.startup).foreground_timeout, 7u);
}

TEST(SystemSettings, LayoutAndInputMethod) {
    UserMachine m(nullptr);
    EXPECT_EQ(m.user32("GetKeyboardLayout", {0}), us_keyboard_layout);
    // The id is read from the thread's own block in guest memory, so the test depends on no fixed
    // number.
    const uint32_t id = m.memory.load32(m.thread.teb() + teb_thread_id);
    EXPECT_EQ(m.user32("GetKeyboardLayout", {id}), us_keyboard_layout) << "the calling thread's id";
    EXPECT_EQ(call_fault([&] { m.user32("GetKeyboardLayout", {id + 1}); }),
              "unqualified keyboard-layout thread");
    // No window has been created, so even the first handle a window would get is invalid here.
    EXPECT_EQ(m.call("imm32.dll", "ImmGetContext", {first_window_handle}), 0u);
    EXPECT_EQ(m.last_error(), 1400u);
    EXPECT_EQ(m.call("imm32.dll", "ImmReleaseContext", {first_window_handle, 0}), 0u);
    // The 9 must be gone after the query, which shows that a 0 answer comes with the last error
    // cleared.
    m.set_last_error(9);
    EXPECT_EQ(m.call("imm32.dll", "ImmGetProperty", {us_keyboard_layout, 4}), 0u);
    EXPECT_EQ(m.last_error(), 0u);
    EXPECT_EQ(call_fault([&] {
                  m.call("imm32.dll", "ImmGetProperty", {us_keyboard_layout, 1});
              }),
              "unqualified IME property query");
}

TEST(SystemSettings, WsprintfFormats) {
    UserMachine m(nullptr);
    // Twice the 1024 bytes that the longest accepted output needs with its closing zero.
    const uint32_t buffer = m.scratch(2048);
    const uint32_t ab = m.put_string("ab");
    struct Case {
        std::string format;
        std::vector<uint32_t> values;
        std::string expected; // the output, or the fault's message after "fault: "
    };
    // With 1020 characters, three more reach the limit of 1023 exactly and a fourth goes over it,
    // so the cases below test both sides.
    const std::string long_text(1020, 'x');
    const uint32_t long_string = m.put_string(long_text);
    const Case cases[] = {
        {"%d/%u", {0xFFFFFFFF, 0xFFFFFFFF}, "-1/4294967295"},
        {"%04X", {0x1F}, "001F"},
        {"%x %X %i", {0xBEEF, 0xBEEF, 42}, "beef BEEF 42"},
        {"%5s", {ab}, "   ab"},
        {"%05d", {uint32_t(-42)}, "-0042"},
        {"%%", {}, "%"},
        {"", {}, ""},
        {"%s: %d/%d %08X", {ab, 3, 4, 0xABC}, "ab: 3/4 00000ABC"},
        {"%ld", {1}, "fault: unqualified wsprintf format: %ld"},
        {"%-5d", {1}, "fault: unqualified wsprintf format: %-5d"},
        {"%c", {65}, "fault: unqualified wsprintf format: %c"},
        {"%.2d", {1}, "fault: unqualified wsprintf format: %.2d"},
        {"%", {}, "fault: incomplete wsprintf format"},
        {"%12", {}, "fault: incomplete wsprintf width"},
        {"%2000d", {1}, "fault: wsprintf field overflow"},
        {"%99999999999d", {1}, "fault: wsprintf field overflow"},
        {"%s!!!", {long_string}, long_text + "!!!"},
        {"%s!!!!", {long_string}, "fault: wsprintf output exceeds documented limit"},
        {"%s!!!!%d%d", {long_string, 1, 2}, "fault: wsprintf output exceeds documented limit"},
        // A fault of a conversion comes before the output's length is judged.
        {long_text + "xxxxxxxxxx%d%c",
         {1, 65},
         "fault: unqualified wsprintf format: " + long_text + "xxxxxxxxxx%d%c"},
        {"%s!!!!%2000d", {long_string, 1}, "fault: wsprintf field overflow"},
        {"%s!!!!%d%", {long_string, 1}, "fault: incomplete wsprintf format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // The call takes the buffer, the format and then the values, in the order in which the
        // formatter counts its arguments.
        std::vector<uint32_t> args = {buffer, m.put_string(c.format)};
        args.insert(args.end(), c.values.begin(), c.values.end());
        // Put back before every case, so that a faulting case can show that the buffer was not
        // written at all.
        m.memory.write(buffer, "unchanged", 10);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the text begins with the prefix. The prefix is 7 characters long, which substr(7)
        // removes.
        if (c.expected.rfind("fault: ", 0) == 0) {
            EXPECT_EQ(call_fault([&] { m.user32("wsprintfA", args); }), c.expected.substr(7));
            char kept[10];
            m.memory.read(buffer, kept, 10);
            EXPECT_STREQ(kept, "unchanged") << "nothing written";
            continue;
        }
        // The result is the length without the closing zero, so the empty format returns 0.
        EXPECT_EQ(m.user32("wsprintfA", args), c.expected.size());
        EXPECT_EQ(m.menu.ansi(buffer), c.expected);
    }
}

// The screen size and the screen saver come from the host.
TEST(SystemSettingsWithHost, MetricsAndTheScreenSaver) {
    WindowHost host;
    testing::with_host(host, [&] {
        UserMachine m(&host);
        const DisplaySize size = host.display_size();
        EXPECT_EQ(m.user32("GetSystemMetrics", {0}), uint32_t(size.width));
        EXPECT_EQ(m.user32("GetSystemMetrics", {1}), uint32_t(size.height));
        EXPECT_EQ(call_fault([&] { m.user32("GetSystemMetrics", {2}); }), "unqualified system metric");
        const uint32_t p = m.scratch(4);
        // Off first and then on, so both changes are seen and the screen saver is left enabled at
        // the end.
        for (uint32_t on : {0u, 1u}) {
            EXPECT_EQ(m.user32("SystemParametersInfoA", {17, on, 0, 3}), 1u);
            EXPECT_EQ(m.user32("SystemParametersInfoA", {16, 0, p, 2}), 1u);
            EXPECT_EQ(m.memory.load32(p), on);
            // Action 84 reads the same host state as action 16, so a set through 17 shows in both.
            EXPECT_EQ(m.user32("SystemParametersInfoA", {84, 0, p, 2}), 1u);
            EXPECT_EQ(m.memory.load32(p), on);
        }
    });
}

} // namespace
} // namespace dravel
