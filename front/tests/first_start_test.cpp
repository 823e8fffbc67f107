// A new profile's first Settings.cfg, cut short at every step that changes a file and refused for
// want of room: the profile holds no Settings.cfg or a whole one, and the next run with room ends
// with the forced form of the installation's text.
#include "fixtures/installation.h"
#include "fixtures/private_mounts.h"
#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "kernel/core/startup.h"
#include "platform/replace_file.h"
#include "runtime/settings/forced_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::shell_word;

class FirstStart : public ::testing::Test {
  protected:
    FirstStart() {
        fixtures::write_fixture_installation(installation);
        text = read_file(installation / "Settings.cfg");
        forced = text;
        force_required_settings(forced);
    }

    // The strict start of the fixture on the profile, as a shell command.
    std::string run_command(const fs::path& profile) const {
        return shell_word(DRAVEL_NATIVE_FIXTURE_PATH) + " --stop-at-winmain --assets " +
               shell_word(installation) + " --profile " + shell_word(profile) + " --game-module " +
               shell_word(DRAVEL_FIXTURE_GAME_MODULE_PATH);
    }

    fixtures::TemporaryFolder folder{"dravel-first-start"};
    fs::path installation = folder / "installation";
    std::string text, forced;
};

// The first start's file changes are the copy into the profile and the forced rewrite; a child is
// stopped right after each of their steps in turn.
TEST_F(FirstStart, CutAtEachStepTheProfileHoldsNoSettingsOrAWholeOne) {
    int cuts = 0;
    for (int stop = 0;; ++stop) {
        SCOPED_TRACE("stopped after step " + std::to_string(stop));
        const fs::path profile = folder / ("profile-" + std::to_string(stop));
        fs::create_directories(profile);
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                int steps = 0;
                replace_step_observer = [&](ReplaceStep, const std::string&, const std::string&) {
                    if (steps++ == stop) ::_exit(0);
                };
                copy_installation_settings(installation.string(), profile / "Settings.cfg");
                std::vector<ForcedSetting> changes;
                return force_required_settings_file((profile / "Settings.cfg").string(), changes) ? 1 : 2;
            },
            3);
        ASSERT_TRUE(end.exited);
        const fs::path settings = profile / "Settings.cfg";
        if (fs::exists(settings)) {
            const std::string now = read_file(settings);
            EXPECT_TRUE(now == text || now == forced) << now;
        }
        if (end.status == 1) break; // the start went through without reaching the step
        ASSERT_EQ(end.status, 0);
        ++cuts;
        const fixtures::CommandOutcome next = fixtures::run_command(run_command(profile));
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_EQ(read_file(settings), forced);
        EXPECT_EQ(fixtures::temporaries_in(profile), std::vector<std::string>{});
    }
    EXPECT_EQ(cuts, 12) << "six steps of each of the two replacements";
}

// A full file system, as a small one filled up shows it where this machine lets a test mount one,
// and as the file-size limit shows it: the start fails in plain words with status 1 and leaves no
// Settings.cfg; the next start with room copies and forces it. Each leaves room for the start's check
// of the profile (one small file), and the installation's Settings.cfg is larger than that.
TEST_F(FirstStart, WithoutRoomTheStartFailsAndLeavesNoSettings) {
    for (int line = 0; text.size() <= 5000; ++line)
        text += "FIXTURE_NOTE_" + std::to_string(line) + ":0\r\n";
    std::ofstream(installation / "Settings.cfg", std::ios::binary) << text;
    forced = text;
    force_required_settings(forced);
    const std::string mount_shell = fixtures::private_mount_shell();
    struct Row {
        const char* label;
        bool needs_mount;
        std::string fill, reason;
    } rows[] = {
        // One of its five pages left free.
        {"a full file system", true,
         "mount -t tmpfs -o size=20k tmpfs \"$1\" && head -c 16384 /dev/zero > \"$1/filler\" || exit 90\n",
         "No space left on device"},
        // 512 bytes.
        {"the file-size limit", false, "trap '' XFSZ\nulimit -f 1\n", "File too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.needs_mount && mount_shell.empty()) continue;
        const fs::path profile = folder / (std::string("profile ") + row.label);
        fs::create_directories(profile);
        const fs::path script = folder / "start.sh";
        // The first start without room, in a shell of its own whose log goes through a pipe (which no
        // limit reaches; standard error, where the lower layers report, is left out); the listing is
        // taken where a mounted file system is seen; then the start with room.
        std::ofstream(script) << "(\n"
                              << row.fill << run_command(profile)
                              << " 2>/dev/null\necho status=$?\n) | cat > \"$2/first.txt\"\n"
                              << "ls -A \"$1\" > \"$2/listing\"\nrm -f \"$1/filler\"\n"
                              << run_command(profile)
                              << " > \"$2/second.txt\" 2>&1\necho $? > \"$2/second-status\"\n"
                              << "cat \"$1/Settings.cfg\" > \"$2/settings\"\n";
        const std::string shell = row.needs_mount ? mount_shell + " " : "sh ";
        const fixtures::CommandOutcome outcome = fixtures::run_command(
            shell + shell_word(script) + " " + shell_word(profile) + " " + shell_word(folder.path()));
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_EQ(read_file(folder / "first.txt"),
                  "STRICT_FAILURE cannot copy the game's settings into the profile: cannot write " +
                      (profile / "Settings.cfg").string() + " (" + row.reason +
                      "); make room on its disk (or --profile PATH)\nstatus=1\n");
        EXPECT_EQ(read_file(folder / "listing"), row.needs_mount ? "filler\n" : "")
            << "no Settings.cfg, no temporary file";
        EXPECT_EQ(read_file(folder / "second-status"), "0\n") << read_file(folder / "second.txt");
        EXPECT_EQ(read_file(folder / "settings"), forced);
    }
}

} // namespace
} // namespace dravel
