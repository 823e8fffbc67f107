// Settings.cfg from both sides: what the launcher's editor writes, the runtime reads; what the
// runtime's forced-key rewrite leaves, the launcher reads and edits on.
#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"
#include "runtime/settings/forced_settings.h"
#include "runtime/settings/settings_file.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace dravel {
namespace {

TEST(SettingsExchange, WhatTheLauncherWritesTheRuntimeReads) {
    launcher::SettingsFile file;
    file.parse("LANGUAGE:en\r\n# a note of the user's\r\nHD_WIDTH:800\n");
    const std::vector<std::pair<std::string, std::string>> values = {
        {"HD_WIDTH", "2560"},         {"HD_HEIGHT", "1440"}, {"FPS_LIMIT", "auto"},
        {"TEXTURE_PACK", "C:/packs"}, {"RENDER_SCALE", "2"}, {"TOWN_PORTAL_KEY", "F9"},
    };
    for (const auto& [key, value] : values)
        file.set(key, value);
    const std::string text = file.text();
    for (const auto& [key, value] : values)
        EXPECT_EQ(setting_value(text, key), value) << key;
    EXPECT_EQ(setting_value(text, "LANGUAGE"), "en");
    const ResolutionConfig resolution = parse_resolution_settings(text);
    EXPECT_TRUE(resolution.enabled);
    EXPECT_EQ(resolution.width, 2560);
    EXPECT_TRUE(parse_fps_limit(text, std::nullopt).automatic);
    EXPECT_EQ(parse_hd_options(text, Environment{}).texture_pack, "C:/packs");

    // Every line the runtime sees with a key, the launcher sees with the same key and value.
    for (const SettingLine& line : settings_lines(text)) {
        if (!line.has_key) continue;
        EXPECT_EQ(launcher::line_key(std::string(line.text)), line.key);
        EXPECT_EQ(file.get(std::string(line.key)), setting_value(text, line.key)) << line.key;
    }
}

TEST(SettingsExchange, TheForcedKeysReachTheLauncherAndItsEditsKeepThem) {
    std::string text = "LANGUAGE : en\r\nGFX32:0\r\nmy own line\r\nHD_WIDTH:1920";
    force_required_settings(text);
    launcher::SettingsFile file;
    file.parse(text);
    EXPECT_EQ(file.get("GFX32"), "1");
    EXPECT_EQ(file.get("COMPAT_VIDEO"), "1");
    EXPECT_EQ(file.get("HD_WIDTH"), "1920");
    file.set("HD_HEIGHT", "1080");
    const std::string edited = file.text();
    std::string again = edited;
    EXPECT_TRUE(force_required_settings(again).empty()) << edited;
    EXPECT_TRUE(parse_resolution_settings(edited).enabled);
    EXPECT_NE(edited.find("my own line\r\n"), std::string::npos);
}

// The line ends of every editor, and a byte-order mark at the start, through both programs: each reads
// every key of the other's file. The runtime's forcing changes only the lines it sets, each keeping its
// own line end; the launcher writes every line back with CR LF. A mark at the start stays first.
TEST(SettingsExchange, LineEndsAndAByteOrderMarkThroughBothPrograms) {
    const std::string mark = "\xEF\xBB\xBF";
    struct Row {
        const char* label;
        std::string text;    // the user's file: GFX32 0, COMPAT_VIDEO 0, WAITRETRACE 1
        std::string forced;  // after the runtime forced its two keys
        std::string written; // the forced file, loaded and saved by the launcher
        std::string edited;  // the user's file after the launcher set GFX32 and SHOW_FPS to 1
    };
    const std::string crlf_forced = "GFX32 : 1\r\nCOMPAT_VIDEO : 1\r\nWAITRETRACE:1\r\n";
    const std::string crlf_edited = "GFX32 : 1\r\nCOMPAT_VIDEO:0\r\nSHOW_FPS : 1\r\nWAITRETRACE:1\r\n";
    const Row rows[] = {
        {"LF", "GFX32:0\nCOMPAT_VIDEO:0\nWAITRETRACE:1\n", "GFX32 : 1\nCOMPAT_VIDEO : 1\nWAITRETRACE:1\n",
         crlf_forced, crlf_edited},
        {"CR LF", "GFX32:0\r\nCOMPAT_VIDEO:0\r\nWAITRETRACE:1\r\n", crlf_forced, crlf_forced, crlf_edited},
        {"CR alone", "GFX32:0\rCOMPAT_VIDEO:0\rWAITRETRACE:1\r",
         "GFX32 : 1\rCOMPAT_VIDEO : 1\rWAITRETRACE:1\r", crlf_forced, crlf_edited},
        {"CR alone, no final line end", "GFX32:0\rCOMPAT_VIDEO:0\rWAITRETRACE:1",
         "GFX32 : 1\rCOMPAT_VIDEO : 1\rWAITRETRACE:1", crlf_forced, crlf_edited},
        {"a CR alone in a CR LF file", "GFX32:0\r\nCOMPAT_VIDEO:0\rWAITRETRACE:1\r\n",
         "GFX32 : 1\r\nCOMPAT_VIDEO : 1\rWAITRETRACE:1\r\n", crlf_forced, crlf_edited},
        {"two CRs before an LF: the first ends a line", "GFX32:0\r\r\nCOMPAT_VIDEO:0\nWAITRETRACE:1\n",
         "GFX32 : 1\r\r\nCOMPAT_VIDEO : 1\nWAITRETRACE:1\n",
         "GFX32 : 1\r\n\r\nCOMPAT_VIDEO : 1\r\nWAITRETRACE:1\r\n",
         "GFX32 : 1\r\n\r\nCOMPAT_VIDEO:0\r\nSHOW_FPS : 1\r\nWAITRETRACE:1\r\n"},
        {"a byte-order mark, CR LF", mark + "GFX32:0\r\nCOMPAT_VIDEO:0\r\nWAITRETRACE:1\r\n",
         mark + crlf_forced, mark + crlf_forced, mark + crlf_edited},
        {"a byte-order mark, LF", mark + "GFX32:0\nCOMPAT_VIDEO:0\nWAITRETRACE:1\n",
         mark + "GFX32 : 1\nCOMPAT_VIDEO : 1\nWAITRETRACE:1\n", mark + crlf_forced, mark + crlf_edited},
        {"a byte-order mark, CR alone", mark + "GFX32:0\rCOMPAT_VIDEO:0\rWAITRETRACE:1\r",
         mark + "GFX32 : 1\rCOMPAT_VIDEO : 1\rWAITRETRACE:1\r", mark + crlf_forced, mark + crlf_edited},
    };
    // What both programs read from a text, key by key.
    const auto both_read = [](const std::string& text,
                              const std::vector<std::pair<std::string, std::string>>& keys) {
        launcher::SettingsFile file;
        file.parse(text);
        for (const auto& [key, value] : keys) {
            EXPECT_EQ(setting_value(text, key), value) << "the runtime, " << key;
            EXPECT_EQ(file.get(key), value) << "the launcher, " << key;
            EXPECT_TRUE(file.has(key)) << key;
        }
        EXPECT_TRUE(settings_wait_retrace(text));
    };
    const fixtures::TemporaryFolder folder("dravel-settings-exchange");
    const std::string path = (folder / "Settings.cfg").string();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        both_read(row.text, {{"GFX32", "0"}, {"COMPAT_VIDEO", "0"}, {"WAITRETRACE", "1"}});

        // The runtime forces its keys in the file; the launcher reads the result and writes it back.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.text;
        std::vector<ForcedSetting> changes;
        ASSERT_TRUE(force_required_settings_file(path, changes));
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_EQ(changes[0].key, "GFX32");
        EXPECT_EQ(changes[0].previous, "0") << "the old value alone, no other line with it";
        EXPECT_EQ(changes[1].key, "COMPAT_VIDEO");
        EXPECT_EQ(changes[1].previous, "0");
        EXPECT_EQ(fixtures::read_file(path), row.forced);
        both_read(row.forced, {{"GFX32", "1"}, {"COMPAT_VIDEO", "1"}, {"WAITRETRACE", "1"}});
        launcher::SettingsFile forced;
        ASSERT_TRUE(forced.load(path));
        ASSERT_TRUE(forced.save(path));
        EXPECT_EQ(fixtures::read_file(path), row.written);
        both_read(row.written, {{"GFX32", "1"}, {"COMPAT_VIDEO", "1"}, {"WAITRETRACE", "1"}});

        // The launcher edits the user's file; the runtime reads the edit and forces only what is left.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.text;
        launcher::SettingsFile edited;
        ASSERT_TRUE(edited.load(path));
        edited.set("GFX32", "1");
        edited.set("SHOW_FPS", "1");
        ASSERT_TRUE(edited.save(path));
        EXPECT_EQ(fixtures::read_file(path), row.edited);
        both_read(row.edited,
                  {{"GFX32", "1"}, {"COMPAT_VIDEO", "0"}, {"SHOW_FPS", "1"}, {"WAITRETRACE", "1"}});
        std::string again = row.edited;
        const std::vector<ForcedSetting> left = force_required_settings(again);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].key, "COMPAT_VIDEO");
    }
}

// The HD size both programs take from the same lines: the launcher shows the size the game will run at,
// and a value the runtime ignores (HD_MODE_IGNORED) is no size to the launcher either.
TEST(SettingsExchange, BothProgramsReadTheSameHdSize) {
    for (const char* text : {"HD_WIDTH:1920\nHD_HEIGHT:1080\n", "HD_WIDTH:16384\nHD_HEIGHT:800\n",
                             "HD_WIDTH:16385\nHD_HEIGHT:1080\n", "HD_WIDTH:1920\nHD_HEIGHT:20000\n",
                             "HD_WIDTH:900\nHD_HEIGHT:600\n", "HD_WIDTH:1920\nHD_HEIGHT:x\n", ""}) {
        SCOPED_TRACE(text);
        launcher::SettingsFile file;
        file.parse(text);
        const launcher::ScreenSize shown = launcher::read_screen_size(file, false);
        const ResolutionConfig used = parse_resolution_settings(text);
        EXPECT_EQ(shown.width != 0, used.enabled);
        if (used.enabled) {
            EXPECT_EQ(shown.width, used.width);
            EXPECT_EQ(shown.height, used.height);
        }
    }
}

} // namespace
} // namespace dravel
