/*
 * Checks how SettingsFile splits text into lines, finds and changes keys, and reaches the disk and
 * back. The tests before the last are tables: the text of a row goes through parsed(), in some
 * through set(), and the outcome is compared with get() and has(), with file.lines, which hold no
 * line ends, or with file.text(), which puts them back. The last test runs load, set and save on
 * one object in a temporary folder, so its later steps depend on what the earlier ones left there.
 */
#include "launcher/core/settings_file.h"

#include "fixtures/temporaries.h"
#include "fixtures/test_support.h"
#include "launcher/core/tests/parsed_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace dravel::launcher {
namespace {

TEST(SettingsFile, KeysAndValuesAsTheRuntimeReadsThem) {
    // WIDTH stands twice, and the later line wins: get gives 1024, not 800. Spaces around key and
    // value are dropped, but the two spaces inside "two  words" stay.
    const SettingsFile file =
        parsed("WIDTH:800\r\n  WIDTH : 1024 \r\nNAME : two  words \n:colon first\nno colon\n"
               "lower:1\nLOWER:2\n\xC2\xA0KEY:x\n");
    // For an absent key get gives an empty string, so has is what tells absence. The empty key
    // counts as absent although the text holds a line that begins with a colon.
    struct Row {
        const char* key;
        const char* value;
        bool has;
    } rows[] = {
        {"WIDTH", "1024", true},    {"NAME", "two  words", true}, {"lower", "1", true},
        {"LOWER", "2", true},       {"MISSING", "", false},       {"", "", false},
        {"\xC2\xA0KEY", "x", true}, // bytes above 0x7F are never white space
    };
    for (const Row& row : rows) {
        EXPECT_EQ(file.get(row.key), row.value) << row.key;
        EXPECT_EQ(file.has(row.key), row.has) << row.key;
    }
    // A line that begins with a colon has an empty key, which is why the lookup of "" above must
    // be refused rather than find "first".
    EXPECT_EQ(line_key(":colon first"), "");
    // Vertical tab (0x0B) and form feed are trimmed like spaces, tabs and line ends, on both
    // sides.
    EXPECT_EQ(trim_value("\t\v\f\r\n x \x0B"), "x");
}

// Lines end where the runtime ends them: at LF, CR LF and a CR alone. Every line is written back with
// CR LF, whatever line end it was read with.
TEST(SettingsFile, LinesAndLineEnds) {
    const std::string mark = "\xEF\xBB\xBF";
    // CR LF counts as one end, LF CR as two. In the mixed row the "\n\r" after C:3 therefore
    // leaves a blank line before D:4, five lines in all. A final line end opens no further line:
    // "A:1\n" is one line, and empty text is none.
    struct Row {
        const char* label;
        std::string text;
        std::vector<std::string> lines;
        std::string written;
    } rows[] = {
        {"LF ends come back as CR LF", "A:1\nB:2\n", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"CR LF", "A:1\r\nB:2\r\n", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"CR alone ends a line", "A:1\rB:2\r", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"mixed",
         "A:1\rB:2\r\nC:3\n\rD:4",
         {"A:1", "B:2", "C:3", "", "D:4"},
         "A:1\r\nB:2\r\nC:3\r\n\r\nD:4\r\n"},
        {"no final line end", "A:1\r\nB:2", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"CR alone, no final line end", "A:1\rB:2", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"blank lines stay", "A:1\n\n\nB:2\n", {"A:1", "", "", "B:2"}, "A:1\r\n\r\n\r\nB:2\r\n"},
        {"two carriage returns: the first ends a line", "A:1\r\r\n", {"A:1", ""}, "A:1\r\n\r\n"},
        {"empty", "", {}, ""},
        {"only a line end", "\n", {""}, "\r\n"},
        {"a byte-order mark is no part of the first line, and stays first",
         mark + "A:1\nB:2\n",
         {"A:1", "B:2"},
         mark + "A:1\r\nB:2\r\n"},
        {"a byte-order mark alone", mark, {}, mark},
        {"a mark past the start is a byte of its line",
         "A:1\n" + mark + "B:2",
         {"A:1", mark + "B:2"},
         "A:1\r\n" + mark + "B:2\r\n"},
    };
    for (const Row& row : rows) {
        const SettingsFile file = parsed(row.text);
        // Both forms are needed: the lines alone would not show a lost byte-order mark, because
        // the mark is kept out of them.
        EXPECT_EQ(file.lines, row.lines) << row.label;
        EXPECT_EQ(file.text(), row.written) << row.label;
    }
}

// Lines set, added and removed on files of every line end: the whole file comes back in CR LF, and a
// byte-order mark stays before the first line, also when a new key goes to the top.
TEST(SettingsFile, EditedFilesEndEveryLineInCrLf) {
    const std::string mark = "\xEF\xBB\xBF";
    struct Row {
        const char* label;
        std::string text;
        std::string written; // after B set to 5 and C to 7
    } rows[] = {
        {"LF", "A:1\nB:2\nD:4\n", "A:1\r\nB : 5\r\nC : 7\r\nD:4\r\n"},
        {"CR LF", "A:1\r\nB:2\r\nD:4\r\n", "A:1\r\nB : 5\r\nC : 7\r\nD:4\r\n"},
        {"CR alone", "A:1\rB:2\rD:4\r", "A:1\r\nB : 5\r\nC : 7\r\nD:4\r\n"},
        {"mixed", "A:1\nB:2\rD:4\r\n", "A:1\r\nB : 5\r\nC : 7\r\nD:4\r\n"},
        {"appended after a last line without a line end", "A:1\rB:2", "A:1\r\nB : 5\r\nC : 7\r\n"},
        {"a new file", "", "B : 5\r\nC : 7\r\n"},
        {"a byte-order mark stays first", mark + "B:2\nD:4\n", mark + "B : 5\r\nC : 7\r\nD:4\r\n"},
        {"a byte-order mark stays before a key put at the top", mark + "D:4\r",
         mark + "B : 5\r\nC : 7\r\nD:4\r\n"},
    };
    // B is replaced where it stands or inserted, then C is inserted after it. A line that set()
    // touches is written as "KEY : value", while A:1 and D:4 keep their tight form.
    for (const Row& row : rows) {
        SettingsFile file = parsed(row.text);
        file.set("B", "5");
        file.set("C", "7");
        EXPECT_EQ(file.text(), row.written) << row.label;
    }
    // The two B lines have different line ends, and C:4 has none. Removing them must not join
    // neighbouring lines or leave a blank one behind.
    SettingsFile file = parsed("A:1\rB:2\nB:3\rC:4");
    file.set("B", "");
    EXPECT_EQ(file.text(), "A:1\r\nC:4\r\n") << "the lines of a key removed";
    file.set("C", "");
    EXPECT_EQ(file.text(), "A:1\r\n");
}

// A new key goes before the first line whose key is greater by byte value, or to the end if there
// is none. CHI lies between BETA and DELTA, so it lands before DELTA. The file is not sorted for
// this: with Q, B, Z the new key C stops at Q and becomes the first line. Lines without a key,
// such as the comment, do not stop the search.
TEST(SettingsFile, SetKeepsEveryOtherLineInItsPlace) {
    struct Row {
        const char* label;
        std::string text;
        const char* key;
        const char* value;
        std::vector<std::string> lines;
    } rows[] = {
        {"duplicates fold into the first", "K:1\nX:2\nK : 3\n", "K", "4", {"K : 4", "X:2"}},
        {"an empty value removes every line", "K:1\nX:2\nK : 3\n", "K", "", {"X:2"}},
        {"between BETA and DELTA",
         "# comment\nBETA:1\nDELTA:2\n",
         "CHI",
         "3",
         {"# comment", "BETA:1", "CHI : 3", "DELTA:2"}},
        {"byte order, not the Greek one",
         "# comment\nBETA:1\nDELTA:2\n",
         "GAMMA",
         "3",
         {"# comment", "BETA:1", "DELTA:2", "GAMMA : 3"}},
        {"after the comment, before BETA",
         "# comment\nBETA:1\nDELTA:2\n",
         "ALPHA",
         "0",
         {"# comment", "ALPHA : 0", "BETA:1", "DELTA:2"}},
        {"appended after DELTA",
         "# comment\nBETA:1\nDELTA:2\n",
         "ZETA",
         "9",
         {"# comment", "BETA:1", "DELTA:2", "ZETA : 9"}},
        {"an unsorted file", "Q:1\nB:2\nZ:3\n", "C", "x", {"C : x", "Q:1", "B:2", "Z:3"}},
        {"a colon-first line is passed over", ":A\nB:1\n", "A", "x", {":A", "A : x", "B:1"}},
        {"a prefix sorts first", "AB:1\n", "A", "x", {"A : x", "AB:1"}},
        {"case matters", "key:1\n", "KEY", "2", {"KEY : 2", "key:1"}},
        {"the value is written as given", "", "K", " a b ", {"K :  a b "}},
        {"removing an absent key", "A:1\n", "B", "", {"A:1"}},
    };
    for (const Row& row : rows) {
        SettingsFile file = parsed(row.text);
        file.set(row.key, row.value);
        EXPECT_EQ(file.lines, row.lines) << row.label;
    }
    // With an empty key, set() must neither add a line " : x" nor take a line without a colon for
    // a match.
    SettingsFile file = parsed("no colon\nanother\n");
    file.set("", "x");
    EXPECT_EQ(file.lines, (std::vector<std::string>{"no colon", "another"}))
        << "the empty key touches nothing";
}

TEST(SettingsFile, LoadAndSave) {
    fixtures::TemporaryFolder folder;
    const std::string path = (folder / "Settings.cfg").string();
    SettingsFile file;
    EXPECT_FALSE(file.load(path));
    // The stream is a temporary object, so it is flushed and closed at the end of this statement,
    // before load opens the file.
    std::ofstream(path, std::ios::binary) << "GFX32:0\r\nCOMPAT_VIDEO:0\n";
    ASSERT_TRUE(file.load(path));
    file.set("FPS_LIMIT", "auto");
    ASSERT_TRUE(file.save(path));
    SettingsFile back;
    ASSERT_TRUE(back.load(path));
    // FPS_LIMIT sorts before GFX32 and goes to the top. COMPAT_VIDEO stays last although it would
    // sort first, because existing lines are not moved.
    EXPECT_EQ(back.lines, (std::vector<std::string>{"FPS_LIMIT : auto", "GFX32:0", "COMPAT_VIDEO:0"}));
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty());

    // A folder that cannot be written: false, and the old file as it was.
    if (::geteuid() != 0) {
        // Mode 0500 takes away the right to create or rename files in the folder. Root is not
        // bound by mode bits, so the step is left out for it.
        ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
        file.set("SHOW_FPS", "1");
        EXPECT_FALSE(file.save(path));
        ::chmod(folder.path().c_str(), 0700);
        // SHOW_FPS was set in memory only, so the file must still hold the bytes of the earlier
        // save. The folder got its write permission back first, which the steps below and the
        // cleanup need.
        EXPECT_EQ(fixtures::read_file(path), "FPS_LIMIT : auto\r\nGFX32:0\r\nCOMPAT_VIDEO:0\r\n");
    }
    // A target that cannot be replaced (a folder of that name): false, no temporary file left.
    const std::string blocked = (folder / "blocked").string();
    // A file cannot be renamed over a folder, so the save fails at its last step, when a temporary
    // file may already exist.
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(file.save(blocked));
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty());
}

} // namespace
} // namespace dravel::launcher
