// The forced keys: the rewrite of the text, and of the file without ever losing it.
#include "runtime/settings/forced_settings.h"

#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace dravel {
namespace {

namespace fs = std::filesystem;
using fixtures::read_file;
using fixtures::TemporaryFolder;

// Checks that GFX32 and COMPAT_VIDEO are forced to 1, first in a settings text held in memory and
// then in a file on disk. The text cases compare the rewritten string and the list of changed keys
// with their former values, then force the result again to show that it is stable. The file cases
// share a temporary folder and a change list that already holds an entry, and look at the file's
// content, its permissions and any leftover temporaries. The failing write runs in a child
// process, because the size limit it needs would also bind the tests after it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using Changes = std::vector<std::pair<std::string, std::string>>;

// Reduces the changes to key and former value so that they compare with a literal list. Order and
// duplicates are kept, and a key that had to be appended has "missing" as its former value.
Changes pairs(const std::vector<ForcedSetting>& changes) {
    Changes result;
    for (const ForcedSetting& change : changes)
        result.emplace_back(change.key, change.previous);
    return result;
}

// A line is rewritten as "KEY : 1" when its value is not 1 and keeps its own line end; a key found
// on no line is appended.
TEST(ForcedSettings, OnlyTheForcedLinesChange) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
        Changes changes;
    };
    // An appended key ends in LF when the text's lines do, otherwise in CR LF, also when there is
    // no LF at all. An unfinished last line is closed first: "LANGUAGE:en" becomes "LANGUAGE:en",
    // CR LF, then the two keys. With duplicates, GFX32 as 0, blank and 1 gives two changes, and
    // the third line stays as it was. The binary case passes its lengths, 13 and 32, because the
    // embedded zero byte would otherwise end the string.
    const std::vector<Case> cases = {
        {"one LF line kept, one rewritten",
         "GFX32 : 1\nCOMPAT_VIDEO:0\n",
         "GFX32 : 1\nCOMPAT_VIDEO : 1\n",
         {{"COMPAT_VIDEO", "0"}}},
        {"empty file",
         "",
         "GFX32 : 1\r\nCOMPAT_VIDEO : 1\r\n",
         {{"GFX32", "missing"}, {"COMPAT_VIDEO", "missing"}}},
        {"one CRLF line",
         "FULLSCREEN:0\r\n",
         "FULLSCREEN:0\r\nGFX32 : 1\r\nCOMPAT_VIDEO : 1\r\n",
         {{"GFX32", "missing"}, {"COMPAT_VIDEO", "missing"}}},
        {"CRLF lines, unknown keys, duplicates and no final newline",
         "LANGUAGE : en\r\n#GFX32:0\r\nGFX32:0\r\nmy own: line\r\nGFX32 :  \r\nGFX32:1\r\nno "
         "colon\r\nCOMPAT_VIDEO:2",
         "LANGUAGE : en\r\n#GFX32:0\r\nGFX32 : 1\r\nmy own: line\r\nGFX32 : 1\r\nGFX32:1\r\nno "
         "colon\r\nCOMPAT_VIDEO : 1",
         {{"GFX32", "0"}, {"GFX32", ""}, {"COMPAT_VIDEO", "2"}}},
        {"no LF at all counts as CRLF",
         "LANGUAGE:en",
         "LANGUAGE:en\r\nGFX32 : 1\r\nCOMPAT_VIDEO : 1\r\n",
         {{"GFX32", "missing"}, {"COMPAT_VIDEO", "missing"}}},
        {"LF file without a final newline",
         "LANGUAGE:en\nGFX32:1",
         "LANGUAGE:en\nGFX32:1\nCOMPAT_VIDEO : 1\n",
         {{"COMPAT_VIDEO", "missing"}}},
        {"a lone CR terminator is kept",
         "GFX32:0\r\r\nCOMPAT_VIDEO:1\n",
         "GFX32 : 1\r\r\nCOMPAT_VIDEO:1\n",
         {{"GFX32", "0"}}},
        {"CR line ends: every other line stays",
         "GFX32:0\rCOMPAT_VIDEO:0\rWAITRETRACE:1\r",
         "GFX32 : 1\rCOMPAT_VIDEO : 1\rWAITRETRACE:1\r",
         {{"GFX32", "0"}, {"COMPAT_VIDEO", "0"}}},
        {"a CR file: its last CR ends the last line, the key appended ends in CR LF (no LF at all)",
         "LANGUAGE:en\rGFX32:1\r",
         "LANGUAGE:en\rGFX32:1\rCOMPAT_VIDEO : 1\r\n",
         {{"COMPAT_VIDEO", "missing"}}},
        {"a CR file without a final line end",
         "GFX32:1\rLANGUAGE:en",
         "GFX32:1\rLANGUAGE:en\r\nCOMPAT_VIDEO : 1\r\n",
         {{"COMPAT_VIDEO", "missing"}}},
        {"a CR alone at the end of a CR LF file stays as it is",
         "A:1\r\nGFX32:1\r",
         "A:1\r\nGFX32:1\rCOMPAT_VIDEO : 1\r\n",
         {{"COMPAT_VIDEO", "missing"}}},
        {"a CR alone at the end of an LF file stays as it is",
         "A:1\nGFX32:1\r",
         "A:1\nGFX32:1\rCOMPAT_VIDEO : 1\n",
         {{"COMPAT_VIDEO", "missing"}}},
        {"a lone CR inside a CR LF file",
         "A:1\rGFX32:0\r\nB:2\r\n",
         "A:1\rGFX32 : 1\r\nB:2\r\nCOMPAT_VIDEO : 1\r\n",
         {{"GFX32", "0"}, {"COMPAT_VIDEO", "missing"}}},
        {"a byte-order mark stays first",
         "\xEF\xBB\xBFGFX32:0\nA:1\n",
         "\xEF\xBB\xBFGFX32 : 1\nA:1\nCOMPAT_VIDEO : 1\n",
         {{"GFX32", "0"}, {"COMPAT_VIDEO", "missing"}}},
        {"a byte-order mark alone",
         "\xEF\xBB\xBF",
         "\xEF\xBB\xBFGFX32 : 1\r\nCOMPAT_VIDEO : 1\r\n",
         {{"GFX32", "missing"}, {"COMPAT_VIDEO", "missing"}}},
        {"already forced", "GFX32:1\nCOMPAT_VIDEO : 1 \n", "GFX32:1\nCOMPAT_VIDEO : 1 \n", {}},
        {"lower-case keys are other keys",
         "gfx32:0\n",
         "gfx32:0\nGFX32 : 1\nCOMPAT_VIDEO : 1\n",
         {{"GFX32", "missing"}, {"COMPAT_VIDEO", "missing"}}},
        {"binary bytes around",
         std::string("\xFF\0:x\nGFX32:\x01\n", 13),
         std::string("\xFF\0:x\nGFX32 : 1\nCOMPAT_VIDEO : 1\n", 32),
         {{"GFX32", "\x01"}, {"COMPAT_VIDEO", "missing"}}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        // The call edits the text in place, so the change list is checked first and the text after
        // it.
        EXPECT_EQ(pairs(force_required_settings(text)), c.changes) << c.label;
        EXPECT_EQ(text, c.expected) << c.label;
        // Forcing again changes nothing.
        std::string again = text;
        // The spaced form that the rewrite produces must itself count as forced, or each start
        // would rewrite the file.
        EXPECT_TRUE(force_required_settings(again).empty()) << c.label;
        EXPECT_EQ(again, text) << c.label;
    }
}

// The path is built from the folder, so the folder must be declared before it. No file exists
// there until a test makes one.
class ForcedSettingsFile : public ::testing::Test {
  protected:
    TemporaryFolder folder{"dravel-forced"};
    std::string path = (folder / "Settings.cfg").string();
    // The stale entry shows that a call replaces the caller's list, also when it fails or finds
    // nothing to change.
    std::vector<ForcedSetting> changes{{"stale", "entry"}};
};

TEST_F(ForcedSettingsFile, RewritesThroughASyncedTemporaryFile) {
    const std::string text = "LANGUAGE : en\r\nGFX32:0\r\nextra\r\nLANGUAGE:de";
    write_text(path, text);
    // Set explicitly, so that the permissions expected below do not depend on the process's umask.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(force_required_settings_file(path, changes));
    EXPECT_EQ(pairs(changes), (Changes{{"GFX32", "0"}, {"COMPAT_VIDEO", "missing"}}));
    EXPECT_EQ(read_file(path), "LANGUAGE : en\r\nGFX32 : 1\r\nextra\r\nLANGUAGE:de\r\nCOMPAT_VIDEO : 1\r\n");
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the new file keeps the old one's permissions";

    // Nothing to change: the file is not written at all.
    struct stat before {};
    // A replacement through a temporary file would give another inode, and a write in place would
    // move the modification time, so both are compared.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(force_required_settings_file(path, changes));
    EXPECT_TRUE(changes.empty());
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ForcedSettingsFile, AFileThatCannotBeReadIsLeftAlone) {
    EXPECT_FALSE(force_required_settings_file(path, changes)) << "missing";
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(fs::exists(path)) << "a missing file is not created";

    // A folder at the same path exists but cannot be read as a file, which is a different failure
    // from a missing one.
    fs::create_directory(path);
    EXPECT_FALSE(force_required_settings_file(path, changes)) << "a folder";
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(ForcedSettingsFile, AFailedWriteKeepsTheFileAndReportsNoChange) {
    const std::string text = "GFX32:0\n";
    write_text(path, text);
    // The new text does not fit under the file-size limit: the write fails part-way.
    const fixtures::ChildEnd end = fixtures::run_in_child(
        [&] {
            ::signal(SIGXFSZ, SIG_IGN);
            // The rewritten text needs 27 bytes and the limit allows 4. With SIGXFSZ ignored the
            // write returns an error instead of ending the child, so the function's own clean-up
            // runs.
            const rlimit limit{4, 4};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<ForcedSetting> made;
            // The exit status tells the outcomes apart: 1 for a write that succeeded, 0 for a
            // refusal with an empty list, 2 for a refusal that still lists changes.
            return force_required_settings_file(path, made) ? 1 : made.empty() ? 0 : 2;
        },
        3);
    EXPECT_TRUE(end.exited && end.status == 0) << "refused, with nothing reported as forced";
    EXPECT_EQ(read_file(path), text);
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty()) << "the partial file is removed";

    // Without the limit the same file is rewritten normally, so the failed attempt left nothing
    // that blocks a later one.
    ASSERT_TRUE(force_required_settings_file(path, changes));
    EXPECT_EQ(read_file(path), "GFX32 : 1\nCOMPAT_VIDEO : 1\n");
}

} // namespace
} // namespace dravel
