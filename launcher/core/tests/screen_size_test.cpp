/*
 * Checks which screen sizes the launcher offers for a display and how a size is read from and
 * written to the settings. A ScreenSize of 0 by 0 is no fixed size: its third member tells fitting
 * the display from the original 1024 x 768. That choice is not in the settings text, so the reader
 * gets it as an argument.
 */
#include "launcher/core/screen_size.h"

#include <gtest/gtest.h>

namespace dravel::launcher {
namespace {

std::vector<std::string> labels(const std::vector<ScreenSize>& sizes) {
    std::vector<std::string> result;
    for (const ScreenSize& size : sizes)
        result.push_back(size.label());
    return result;
}

const std::string own = "1024 x 768 (original)", fit = "Fit the display";

TEST(ScreenSizes, OfferedForADisplay) {
    struct Row {
        const char* label;
        int width, height;
        ScreenSize current;
        std::vector<std::string> offered;
    } rows[] = {
        {"1920 x 1080",
         1920,
         1080,
         {0, 0, true},
         {own, fit, "1280 x 720", "1366 x 768", "1600 x 900", "1920 x 1080"}},
        {"2560 x 1600",
         2560,
         1600,
         {0, 0, false},
         {own, fit, "1280 x 720", "1366 x 768", "1600 x 900", "1920 x 1080", "2560 x 1080", "2560 x 1440",
          "2560 x 1600"}},
        {"1024 x 768", 1024, 768, {0, 0, false}, {own, fit}},
        {"1024 x 768 with a stored size", 1024, 768, {1280, 720, false}, {own, fit, "1280 x 720"}},
        {"1280 x 700 raised to 720", 1280, 700, {0, 0, true}, {own, fit, "1280 x 720"}},
        {"unknown display",
         0,
         0,
         {0, 0, true},
         {own, fit, "1280 x 720", "1366 x 768", "1600 x 900", "1920 x 1080", "2560 x 1080", "2560 x 1440",
          "3440 x 1440", "3840 x 2160"}},
        {"a current size between two",
         1920,
         1080,
         {1700, 1000, false},
         {own, fit, "1280 x 720", "1366 x 768", "1600 x 900", "1700 x 1000", "1920 x 1080"}},
    };
    // Both special entries lead each list, then the sizes that fit the display, in order of width
    // and then height. The display's own size joins them, as 2560 x 1600 does, and so does a
    // stored size, even one too large for the display. A height of 700 counts as 720, and an
    // unknown display gets the whole list.
    for (const Row& row : rows)
        EXPECT_EQ(labels(screen_sizes(row.width, row.height, row.current)), row.offered) << row.label;
}

TEST(ScreenSizes, ReadAndWritten) {
    struct Row {
        const char* label;
        std::string text;
        bool fit;
        ScreenSize read;
    } rows[] = {
        {"none", "", true, {0, 0, true}},
        {"none without fit", "", false, {0, 0, false}},
        {"a stored size", "HD_WIDTH:1920\nHD_HEIGHT:1080\n", true, {1920, 1080, false}},
        {"raised to the minimum", "HD_WIDTH:1000\nHD_HEIGHT:700\n", true, {1024, 720, false}},
        {"spaces around the digits", "HD_WIDTH :  1920 \nHD_HEIGHT: 1200\n", true, {1920, 1200, false}},
        {"a thousands separator", "HD_WIDTH:1,920\nHD_HEIGHT:1080\n", true, {0, 0, true}},
        {"a plus sign", "HD_WIDTH:+1920\nHD_HEIGHT:1080\n", false, {0, 0, false}},
        {"seven digits", "HD_WIDTH:0001920\nHD_HEIGHT:1080\n", true, {0, 0, true}},
        {"only a width", "HD_WIDTH:1920\n", true, {0, 0, true}},
        // Above the largest size the runtime accepts, a value is ignored as the runtime ignores it.
        {"the largest size", "HD_WIDTH:16384\nHD_HEIGHT:16384\n", true, {16384, 16384, false}},
        {"a width above it", "HD_WIDTH:16385\nHD_HEIGHT:1080\n", true, {0, 0, true}},
        {"a height above it", "HD_WIDTH:1920\nHD_HEIGHT:999999\n", false, {0, 0, false}},
    };
    for (const Row& row : rows) {
        SettingsFile file;
        file.parse(row.text);
        // Width and height are raised separately, so 1000 x 700 becomes 1024 x 720. One missing or
        // unreadable value discards both, and the result is then 0 by 0 with the row's fit.
        EXPECT_EQ(read_screen_size(file, row.fit), row.read) << row.label;
    }
    SettingsFile file;
    file.parse("A:1\nZ:2\n");
    write_screen_size(file, {2560, 1440, false});
    // New lines go in by the order of their keys, between A and Z.
    EXPECT_EQ(file.lines, (std::vector<std::string>{"A:1", "HD_HEIGHT : 1440", "HD_WIDTH : 2560", "Z:2"}));
    write_screen_size(file, {0, 0, true});
    // A size of 0 by 0 is stored by removing both lines; writing zeros would leave values to be
    // read.
    EXPECT_EQ(file.lines, (std::vector<std::string>{"A:1", "Z:2"}));
}

} // namespace
} // namespace dravel::launcher
