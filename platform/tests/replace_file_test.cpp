// The one replacement of a file: whole at every instant, its permissions, its failures, and the
// temporary files that a cut-short writer leaves for the next run to remove.
#include "platform/replace_file.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class ReplaceFile : public ::testing::Test {
  protected:
    fixtures::TemporaryFolder folder{"dravel-replace"};
    fs::path target = folder / "save.bin";
    const std::string old_text = "the old file, whole";
    const std::string new_text = std::string(200000, 'n') + " the new file, whole";
};

// A process stopped right after each step: before the rename the target is the old file, from it on
// the new one; never a part of either.
TEST_F(ReplaceFile, AProcessStoppedAfterAnyStepLeavesTheOldFileOrTheNew) {
    struct Row {
        ReplaceStep step;
        bool renamed;
    } rows[] = {{ReplaceStep::created, false}, {ReplaceStep::written, false},
                {ReplaceStep::synced, false},  {ReplaceStep::closed, false},
                {ReplaceStep::renamed, true},  {ReplaceStep::folder_synced, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.step));
        write_text(target, old_text);
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                replace_step_observer = [&](ReplaceStep step, const std::string&, const std::string&) {
                    if (step == row.step) ::_exit(0);
                };
                replace_whole_file(target.string(), new_text);
                return 1;
            },
            2);
        ASSERT_TRUE(end.exited && end.status == 0);
        EXPECT_EQ(read_file(target), row.renamed ? new_text : old_text);
        // A temporary file stays exactly until the rename, under the project's naming.
        size_t temporaries = 0;
        for (const std::string& name : names_in(folder.path())) {
            if (name == "save.bin") continue;
            EXPECT_TRUE(is_replacement_temporary(name)) << name;
            ++temporaries;
            fs::remove(folder / name);
        }
        EXPECT_EQ(temporaries, row.renamed ? 0u : 1u);
    }
}

TEST_F(ReplaceFile, PermissionsAreGivenKeptOrTheDefault) {
    // A new file: 0666 less the creation mask.
    const mode_t mask = ::umask(027);
    ASSERT_EQ(replace_whole_file(target.string(), old_text), 0);
    EXPECT_EQ(mode_of(target), 0640u);
    ::umask(mask);
    // Replacing keeps the old file's permissions, also when they forbid writing.
    ::chmod(target.c_str(), 0440);
    ASSERT_EQ(replace_whole_file(target.string(), new_text), 0);
    EXPECT_EQ(mode_of(target), 0440u);
    EXPECT_EQ(read_file(target), new_text);
    // Given permissions win.
    ASSERT_EQ(replace_whole_file(target.string(), old_text, mode_t(0604)), 0);
    EXPECT_EQ(mode_of(target), 0604u);
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"save.bin"});
}

// Each failure names the step that failed and leaves the target as it was, with no temporary file.
TEST_F(ReplaceFile, AFailureLeavesTheTargetAndNoTemporaryFile) {
    write_text(target, old_text);
    ReplaceStep failed = ReplaceStep::folder_synced;

    EXPECT_EQ(replace_whole_file((folder / "missing" / "x").string(), new_text, {}, &failed), ENOENT);
    EXPECT_EQ(failed, ReplaceStep::created);

    EXPECT_EQ(replace_whole_file(
                  target.string(), [](int) { return EIO; }, {}, &failed),
              EIO);
    EXPECT_EQ(failed, ReplaceStep::written);
    EXPECT_EQ(read_file(target), old_text);

    fs::create_directories(folder / "taken" / "inside");
    EXPECT_NE(replace_whole_file((folder / "taken").string(), new_text, {}, &failed), 0);
    EXPECT_EQ(failed, ReplaceStep::renamed);
    EXPECT_TRUE(fs::is_directory(folder / "taken" / "inside"));

    // A full disk, as the file-size limit shows it: the write stops part-way.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            return replace_whole_file(target.string(), new_text) == EFBIG ? 0 : 1;
        },
        2);
    EXPECT_TRUE(end.exited && end.status == 0);
    EXPECT_EQ(read_file(target), old_text);
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"save.bin", "taken"}));
}

// The check a run makes of its profile before the game starts: a file is made, written and removed
// there. The answer is the host's reason, and whatever failed, the folder holds nothing new after it.
TEST(ProbeFolderWrite, AnswersWhetherTheFolderTakesAFileAndLeavesNothing) {
    fixtures::TemporaryFolder folder{"dravel-probe"};
    write_text(folder / "kept.txt", "x");
    struct Row {
        const char* label;
        fs::path folder;
        rlim_t limit; // the file-size limit
        int answer;
    } rows[] = {
        {"a folder with room", folder.path(), RLIM_INFINITY, 0},
        {"a folder that does not exist", folder / "missing", RLIM_INFINITY, ENOENT},
        {"a file in the folder's place", folder / "kept.txt", RLIM_INFINITY, ENOTDIR},
        // The file is made, its byte is refused.
        {"no room for its byte, as the file-size limit shows it", folder.path(), 0, EFBIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const fixtures::ChildEnd end = fixtures::run_in_child(
            [&] {
                ::signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{row.limit, RLIM_INFINITY};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                const int answer = probe_folder_write(row.folder.string());
                return answer == row.answer ? 0 : 1;
            },
            2);
        EXPECT_TRUE(end.exited && end.status == 0) << "1: another answer, 2: an error";
        EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{"kept.txt"});
    }
}

TEST(ReplacementTemporaries, TheProjectKnowsItsOwnNames) {
    struct Row {
        const char* name;
        bool own;
    } rows[] = {
        {".dravel-tmp-1234-aB3xYz", true},
        {".dravel-tmp-1-000000", true},
        {".dravel-tmp-1234-aB3xY", false},  // the unique part is six letters
        {".dravel-tmp-12a4-aB3xYz", false}, // the writer is a number
        {".dravel-tmp--aB3xYz", false},
        {".dravel-copy-Q1w2E3", true}, // the copies of earlier versions
        {".dravel-copy-Q1w2E", false},
        {".xml-1f2e-3.tmp", true}, // their XML saves
        {".xml-1f2e.tmp", false},
        {".xml-1g-3.tmp", false},
        {"Settings.cfg.forced-tmp", true}, // their settings writers
        {"Settings.cfg.launcher-tmp", true},
        {".forced-tmp", false},
        {"save.xml", false},
        {"dravel-tmp-1234-aB3xYz", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(is_replacement_temporary(row.name), row.own) << row.name;
}

// Only the project's temporary files, only those no living process writes, in every folder below
// the one given; the game's files, and whatever a link leads to, stay.
TEST(ReplacementTemporaries, TheStaleOnesAreRemoved) {
    fixtures::TemporaryFolder profile{"dravel-sweep"};
    fixtures::TemporaryFolder elsewhere{"dravel-sweep-outside"};
    // A process id that is certainly no longer in use: a child that has been waited for.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    const std::string dead = ".dravel-tmp-" + std::to_string(child) + "-abcdef";
    const std::string living = ".dravel-tmp-" + std::to_string(::getpid()) + "-abcdef";
    for (const fs::path& path :
         {profile / dead, profile / living, profile / "SAVE" / dead, profile / "SAVE" / ".xml-1-2.tmp",
          profile / "SAVE" / "deep" / ".dravel-copy-abcdef", profile / "Settings.cfg.forced-tmp",
          profile / "Settings.cfg", profile / "SAVE" / "save.xml", elsewhere / dead})
        write_text(path, "x");
    fs::create_directory(profile / "SAVE" / "dead.dir");
    fs::create_directory(profile / (dead + "d"));
    fs::create_directory_symlink(elsewhere.path(), profile / "link");

    EXPECT_EQ(remove_stale_temporaries(profile.path().string()), 5u);
    std::vector<std::string> kept{dead + "d", living, "SAVE", "Settings.cfg", "link"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(profile.path()), kept) << "a folder of such a name, and a living writer's file, stay";
    EXPECT_EQ(names_in(profile / "SAVE"), (std::vector<std::string>{"dead.dir", "deep", "save.xml"}));
    EXPECT_TRUE(fs::exists(elsewhere / dead)) << "a link is not followed";
    EXPECT_EQ(remove_stale_temporaries((profile / "missing").string()), 0u);
}

} // namespace
} // namespace dravel
