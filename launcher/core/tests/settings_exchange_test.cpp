// Settings.cfg from both sides: what the launcher's editor writes, the runtime reads; what the
// runtime's forced-key rewrite leaves, the launcher reads and edits on.
#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"
#include "runtime/settings/forced_settings.h"
#include "runtime/settings/settings_file.h"

#include <gtest/gtest.h>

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
