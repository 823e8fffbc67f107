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
    const SettingsFile file =
        parsed("WIDTH:800\r\n  WIDTH : 1024 \r\nNAME : two  words \n:colon first\nno colon\n"
               "lower:1\nLOWER:2\n\xC2\xA0KEY:x\n");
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
    EXPECT_EQ(line_key(":colon first"), "");
    EXPECT_EQ(trim_value("\t\v\f\r\n x \x0B"), "x");
}

TEST(SettingsFile, LinesAndLineEnds) {
    struct Row {
        const char* label;
        std::string text;
        std::vector<std::string> lines;
        std::string written;
    } rows[] = {
        {"LF ends come back as CR LF", "A:1\nB:2\n", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"no final line end", "A:1\r\nB:2", {"A:1", "B:2"}, "A:1\r\nB:2\r\n"},
        {"blank lines stay", "A:1\n\n\nB:2\n", {"A:1", "", "", "B:2"}, "A:1\r\n\r\n\r\nB:2\r\n"},
        {"two carriage returns keep one", "A:1\r\r\n", {"A:1\r"}, "A:1\r\r\n"},
        {"empty", "", {}, ""},
        {"only a line end", "\n", {""}, "\r\n"},
    };
    for (const Row& row : rows) {
        const SettingsFile file = parsed(row.text);
        EXPECT_EQ(file.lines, row.lines) << row.label;
        EXPECT_EQ(file.text(), row.written) << row.label;
    }
}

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
    std::ofstream(path, std::ios::binary) << "GFX32:0\r\nCOMPAT_VIDEO:0\n";
    ASSERT_TRUE(file.load(path));
    file.set("FPS_LIMIT", "auto");
    ASSERT_TRUE(file.save(path));
    SettingsFile back;
    ASSERT_TRUE(back.load(path));
    EXPECT_EQ(back.lines, (std::vector<std::string>{"FPS_LIMIT : auto", "GFX32:0", "COMPAT_VIDEO:0"}));
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty());

    // A folder that cannot be written: false, and the old file as it was.
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(folder.path().c_str(), 0500), 0);
        file.set("SHOW_FPS", "1");
        EXPECT_FALSE(file.save(path));
        ::chmod(folder.path().c_str(), 0700);
        EXPECT_EQ(fixtures::read_file(path), "FPS_LIMIT : auto\r\nGFX32:0\r\nCOMPAT_VIDEO:0\r\n");
    }
    // A target that cannot be replaced (a folder of that name): false, no temporary file left.
    const std::string blocked = (folder / "blocked").string();
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(file.save(blocked));
    EXPECT_TRUE(fixtures::temporaries_in(folder.path()).empty());
}

} // namespace
} // namespace dravel::launcher
