// The display choice, and the application icon's decoding, neither of which needs a display.
#include "fixtures/test_support.h"
#include "host/window/app_icon.h"
#include "host/window/displays.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <fstream>
#include <string>

namespace dravel {
namespace {

// Checks how a display is chosen and how an icon file is decoded, using plain values and files in
// a temporary folder. The first two tests are tables: one reduces the setting and the
// environment's text to a requested number, the other turns such a number, the pointer and the
// display rectangles into an index and the name of the rule that decided. The icon tests write
// pictures through the fixture, which remembers the pixels, and compare them with what
// load_png_icon returns or check that it refuses the file.
TEST(DisplayChoice, RequestedNumberComesFromTheEnvironmentOrTheSetting) {
    struct Case {
        const char* label;
        int32_t setting;
        const char* environment; // null: unset
        int32_t requested;
    };
    // Only a null or empty text leaves the setting in force. One or two digits are taken as the
    // number; anything else gives 0, which replaces even a setting of 2 and so requests no
    // display.
    const Case cases[] = {
        {"unset keeps the setting", 2, nullptr, 2},
        {"empty keeps the setting", 2, "", 2},
        {"one digit", 0, "3", 3},
        {"two digits with a leading zero", 0, "01", 1},
        {"two digits", 0, "12", 12},
        {"not a number counts as 0 over the setting", 2, "x", 0},
        {"three digits count as 0", 2, "123", 0},
        {"a sign counts as 0", 2, "-1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requested_display(c.setting, c.environment), c.requested) << c.label;
}

TEST(DisplayChoice, SettingThenPointerThenFirst) {
    // A 1440 x 900 display and a second one to its right.
    const std::vector<DisplayRect> two = {{0, 0, 1440, 900}, {1440, 0, 1920, 1080}};
    // `requested` counts from 1, with 0 for no request, while `index` counts from 0: request 2
    // gives index 1.
    struct Case {
        const char* label;
        std::vector<DisplayRect> displays;
        int32_t requested, pointer_x, pointer_y;
        size_t index;
        std::string source;
    };
    // A rectangle includes its left and top edges but not its right and bottom ones: the first
    // display covers x 0 to 1439 and y 0 to 899, so x 1440 is on the second and (100, 900) is on
    // neither. With no displays the index is still 0, which names no entry, so a caller must not
    // index an empty list with it.
    const std::vector<Case> cases = {
        {"the setting names the second", two, 2, 10, 10, 1, "setting"},
        {"the setting names the first", two, 1, 2000, 10, 0, "setting"},
        {"a third that does not exist: the pointer's", two, 3, 1500, 500, 1, "cursor"},
        {"no request: the pointer's", two, 0, 100, 100, 0, "cursor"},
        {"the left edge belongs to the display", two, 0, 1440, 0, 1, "cursor"},
        {"the bottom edge does not", two, 0, 100, 900, 0, "first"},
        {"a pointer off every display: the first", two, 0, -5, 5, 0, "first"},
        {"no display listed", {}, 1, 0, 0, 0, "first"},
    };
    for (const Case& c : cases) {
        const DisplayChoice choice = choose_display(c.displays, c.requested, c.pointer_x, c.pointer_y);
        EXPECT_EQ(choice.index, c.index) << c.label;
        EXPECT_EQ(choice.source, c.source) << c.label;
    }
}

class AppIcon : public ::testing::Test {
  protected:
    // `expected` holds only the latest picture, so compare before writing another. The alpha bytes
    // vary as well, so a decoder that dropped or multiplied in alpha would be noticed.
    std::filesystem::path png(const std::string& name, int width, int height) {
        std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i * 7 + 3);
        const std::filesystem::path path = folder / name;
        // An ASSERT would not compile here, since it returns without a value.
        EXPECT_TRUE(stbi_write_png(path.c_str(), width, height, 4, pixels.data(), width * 4));
        expected = pixels;
        return path;
    }
    fixtures::TemporaryFolder folder{"dravel-icon"};
    std::vector<uint8_t> expected;
};

TEST_F(AppIcon, DecodesToRgbaRowsTopDown) {
    IconImage image;
    ASSERT_TRUE(load_png_icon(png("icon.png", 5, 3), image));
    EXPECT_EQ(image.width, 5);
    EXPECT_EQ(image.height, 3);
    EXPECT_EQ(image.pixels, expected);
    // 1024 is the widest picture accepted; 1025 is refused in the next test. Loading into the same
    // image also shows that an earlier picture is replaced.
    ASSERT_TRUE(load_png_icon(png("large.png", 1024, 2), image));
    EXPECT_EQ(image.width, 1024);
}

TEST_F(AppIcon, RefusesWhatIsNotASmallPng) {
    const std::filesystem::path empty = folder / "empty.png", junk = folder / "junk.png",
                                huge = folder / "huge.png";
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before they are loaded.
    std::ofstream(empty).flush();
    std::ofstream(junk) << "not a picture at all";
    {
        // One byte beyond 64 MiB, a valid picture at its start.
        std::filesystem::copy_file(png("start.png", 4, 4), huge);
        // Growing the file appends zeros and leaves the picture intact, so its size is the only
        // ground for refusal.
        std::filesystem::resize_file(huge, most_icon_file_bytes + 1);
    }
    const std::filesystem::path cases[] = {png("wide.png", 1025, 16),
                                           png("tall.png", 16, 1025),
                                           empty,
                                           junk,
                                           huge,
                                           folder / "missing.png",
                                           folder.path()};
    for (const auto& path : cases) {
        IconImage image;
        // None of the pictures is 9 wide, so a changed width shows that a refused load wrote to
        // the image.
        image.width = 9;
        EXPECT_FALSE(load_png_icon(path, image)) << path;
        EXPECT_EQ(image.width, 9) << path << ": a refused icon leaves the image alone";
    }
    // At exactly the limit the size alone does not refuse it.
    std::filesystem::resize_file(huge, most_icon_file_bytes);
    IconImage image;
    EXPECT_TRUE(load_png_icon(huge, image));
}

} // namespace
} // namespace dravel
