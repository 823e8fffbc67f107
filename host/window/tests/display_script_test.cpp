// scripts/with-display, which gives every windowed test its X server: each run gets a number of its
// own under the lock it takes, passes on its command's status, and leaves no lock file behind.
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

std::string read_line(const std::string& path) {
    std::string text = fixtures::read_file(path);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Two runs at once, the first holding its server until the second has ended: two numbers, each
// command's own status, and the folder of the locks as empty as before.
TEST(DisplayScript, RunsAtOnceGetServersOfTheirOwnAndLeaveNoLockBehind) {
    const fixtures::TemporaryFolder scratch("dravel-display-script");
    const fs::path locks = scratch / "locks";
    fs::create_directories(locks);
    const std::string ready = (scratch / "ready").string(), gate = (scratch / "gate").string();
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::vector<std::string> environment = {"TMPDIR=" + locks.string()};

    fixtures::ProgramResult first;
    const fs::path first_scratch = scratch / "first", second_scratch = scratch / "second";
    fs::create_directories(first_scratch);
    fs::create_directories(second_scratch);
    // The first tells its display through one FIFO and waits on the other before it ends with 3.
    std::thread holder([&] {
        first = fixtures::run_program(WITH_DISPLAY,
                                      {"--own", "/bin/sh", "-c",
                                       "echo \"$DISPLAY\" > " + fixtures::shell_word(ready) +
                                           "; read line < " + fixtures::shell_word(gate) + "; exit 3"},
                                      first_scratch.string(), {}, environment);
    });
    const std::string first_display = read_line(ready);
    const auto second =
        fixtures::run_program(WITH_DISPLAY, {"--own", "/bin/sh", "-c", "echo \"$DISPLAY\"; exit 5"},
                              second_scratch.string(), {}, environment);
    {
        const int opened = ::open(gate.c_str(), O_WRONLY);
        ASSERT_GE(opened, 0);
        ASSERT_EQ(::write(opened, "go\n", 3), 3);
        ::close(opened);
    }
    holder.join();

    EXPECT_EQ(first.status, 3) << first.err;
    EXPECT_EQ(second.status, 5) << second.err;
    std::string second_display = second.out;
    while (!second_display.empty() && second_display.back() == '\n')
        second_display.pop_back();
    EXPECT_EQ(first_display.rfind(':', 0), 0u) << first_display;
    EXPECT_EQ(second_display.rfind(':', 0), 0u) << second_display;
    EXPECT_NE(first_display, second_display);
    EXPECT_EQ(entries(locks), std::vector<std::string>{});
}

} // namespace
} // namespace dravel
