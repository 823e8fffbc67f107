/*
 * Checks the launcher's widgets by setting input on a Ui, calling a widget and comparing its
 * return value, the y it advances or the pixels of a picture taken afterwards. The mouse position,
 * the click and the clip rectangle are fields of the Ui, so they must be set before the widget is
 * called, and the picture must be taken after it. Expected positions are worked out at one pixel
 * to a unit. Where they depend on the font, the tests ask the same Ui for widths or line counts,
 * so the numbers follow the fixture's font.
 */
#include "launcher/ui/tests/ui_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel::launcher::ui_test {
namespace {

// Alpha is left out, so a match only says that red, green and blue agree.
bool same(const Pixel& a, SDL_Color b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

std::string text_of(const Pixel& p) {
    return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b);
}

TEST(UiWidgets, StepperHitsAtEveryEdge) {
    // The split lies at 580 + 65 = 645, so 644 steps back and 645 forward. The rectangle ends
    // before column 580 + 196 = 776 and row 100 + 32 = 132, which makes 775 and 131 the last that
    // hit.
    const SDL_Rect rect{580, 100, 196, 32}; // w / 3 is 65
    struct Case {
        const char* label;
        int x, y;
        bool clicked, enabled;
        // The narrow clip below starts at row 88 and is 20 high, so it covers rows 88 to 107: a
        // click at 107 counts and one at 108 does not, though both lie inside the stepper.
        SDL_Rect clip;
        int step;
    };
    const SDL_Rect all{0, 0, 800, 600};
    const Case cases[] = {
        {"left edge", 580, 100, true, true, all, -1},
        {"one unit left of a third", 644, 110, true, true, all, -1},
        {"at a third", 645, 110, true, true, all, +1},
        {"last column and row", 775, 131, true, true, all, +1},
        {"right of it", 776, 110, true, true, all, 0},
        {"below it", 600, 132, true, true, all, 0},
        {"above it", 600, 99, true, true, all, 0},
        {"left of it", 579, 110, true, true, all, 0},
        {"hovered, no click", 600, 110, false, true, all, 0},
        {"disabled", 600, 110, true, false, all, 0},
        {"outside the clip rectangle", 600, 110, true, true, {232, 88, 568, 20}, 0},
        {"just inside the clip rectangle", 600, 107, true, true, {232, 88, 568, 20}, -1},
        {"the clip rectangle's last row", 600, 108, true, true, {232, 88, 568, 20}, 0},
    };
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    // One Ui serves the whole table, so each case sets every input field again; a clip left from
    // an earlier row would otherwise decide a later one.
    for (const Case& c : cases) {
        ui.mouse_x = c.x;
        ui.mouse_y = c.y;
        ui.clicked = c.clicked;
        ui.clip = c.clip;
        EXPECT_EQ(ui.stepper(rect, "60 (original)", c.enabled, false), c.step) << c.label;
    }
}

TEST(UiWidgets, ButtonsAndNavigationItemsAnswerClicksInsideOnly) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    const SDL_Rect rect{100, 100, 120, 40};
    struct Case {
        int x, y;
        bool enabled, hit;
    };
    // The rectangle covers columns 100 to 219 and rows 100 to 139, so both corners hit while
    // column 220 and row 140 miss. The last case lies well inside and fails only because the
    // widget is disabled.
    for (const Case& c : {Case{100, 100, true, true}, Case{219, 139, true, true}, Case{220, 120, true, false},
                          Case{150, 140, true, false}, Case{150, 120, false, false}}) {
        ui.mouse_x = c.x;
        ui.mouse_y = c.y;
        ui.clicked = true;
        EXPECT_EQ(ui.button(rect, "Play", c.enabled, 2, Icon::Play), c.hit) << c.x << "," << c.y;
        EXPECT_EQ(ui.nav_item(rect, "Game", Icon::Controller, true, c.enabled), c.hit) << c.x << "," << c.y;
        EXPECT_EQ(ui.hovered(rect, c.enabled), c.hit);
    }
}

TEST(UiWidgets, ColoursOfStepperStates) {
    // The left arrow's point (0.36, 0.5) is fully inside it: the pixel is the arrow's colour.
    struct Case {
        const char* label;
        bool enabled, hover, changed;
        SDL_Color arrow;
        SDL_Color border;
    };
    const Case cases[] = {
        {"disabled", false, true, false, colours::text_disabled, {72, 86, 88, 255}},
        {"enabled", true, false, false, colours::accent, {72, 86, 88, 255}},
        {"hovered", true, true, false, colours::accent_light, {112, 128, 128, 255}},
        {"changed", true, false, true, colours::accent, colours::accent},
    };
    for (const Case& c : cases) {
        // A new canvas for each case keeps the previous state's pixels out of the picture.
        Canvas canvas(1);
        Ui& ui = *canvas.ui;
        // Column 700 is right of the split at 645, so an enabled stepper returns +1 there. At -1
        // the mouse is outside and the click must have no effect.
        ui.mouse_x = c.hover ? 700 : -1;
        ui.mouse_y = c.hover ? 110 : -1;
        ui.clicked = true;
        const SDL_Rect rect{580, 100, 196, 32};
        EXPECT_EQ(ui.stepper(rect, "Off", c.enabled, c.changed), c.enabled && c.hover ? 1 : 0) << c.label;
        const Picture picture = canvas.picture();
        // With the arrow's box 16 units wide at (588, 108), 0.36 * 16 = 5.76 falls in column 5 and
        // 0.5 * 16 = 8 in row 8.
        EXPECT_TRUE(same(picture.at(580 + 8 + 5, 100 + 8 + 8), c.arrow))
            << c.label << " " << text_of(picture.at(593, 116));
        // The right arrow is the mirror image: 0.64 * 16 = 10.24 falls in column 10 of the box
        // starting at 580 + 196 - 24 = 752.
        EXPECT_TRUE(same(picture.at(580 + 196 - 24 + 10, 100 + 8 + 8), c.arrow)) << c.label;
        EXPECT_TRUE(same(picture.at(680, 100), c.border)) << c.label << " " << text_of(picture.at(680, 100));
    }
}

TEST(UiWidgets, StepperLabelIsCentredAndKeepsItsStart) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    const std::string wide = "A label far too wide for the stepper, whatever its font";
    ui.stepper({580, 100, 196, 32}, wide, true, true);
    // The stepper is expected to shorten its label to 140 units as ellipsis() does, so this is the
    // text to look for in the picture.
    const std::string shown = ui.ellipsis(wide, body_font, 140, Keep::start);
    ASSERT_EQ(shown.substr(0, 8), "A label ");
    ASSERT_EQ(shown.substr(shown.size() - 3), "...");
    EXPECT_LE(ui.text_texture(shown, body_font).width, 140);
    // The label is drawn once, in accent light for a changed choice, centred in the rectangle.
    const Ui::TextEntry& entry = ui.text_texture(shown, body_font);
    const Picture picture = canvas.picture();
    const TextRun run = coverage_of(decode_utf8(shown), 15);
    const int x = 580 + (196 - entry.width) / 2, y = 100 + (32 - entry.height) / 2;
    int matched = 0;
    // Only pixels of coverage 255 are compared, because partly covered ones blend the text colour
    // with the background.
    for (int r = 0; r < run.height; ++r)
        for (int c = 0; c < run.width; ++c)
            if (run.coverage[size_t(r * run.width + c)] == 255) {
                matched += same(picture.at(x + c, y + r), colours::accent_light);
                ASSERT_TRUE(same(picture.at(x + c, y + r), colours::accent_light)) << c << "," << r;
            }
    // Without this count, a run with no fully covered pixel would pass the loop without one
    // comparison.
    EXPECT_GT(matched, 50);
}

// The ink of a picture's row between two columns: first and last column whose red differs from the
// given background.
std::pair<int, int> ink(const Picture& picture, int y, int from, int to, const Pixel& background) {
    // Both stay -1 when the row holds nothing but background. Column "to" itself is not examined.
    int first = -1, last = -1;
    for (int x = from; x < to; ++x) {
        const Pixel p = picture.at(x, y);
        // A difference in one channel is enough, be it red, green or blue.
        if (p.r != background.r || p.g != background.g || p.b != background.b) {
            if (first < 0) first = x;
            last = x;
        }
    }
    return {first, last};
}

TEST(UiWidgets, ButtonContentIsCentredWithAndWithoutIcon) {
    // The fixture font's glyphs sit in the middle of their advances, so a centred label has equal
    // margins; with an icon, icon, gap and label are centred as a whole.
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    const SDL_Rect plain{100, 100, 200, 40}, with_icon{100, 200, 200, 40};
    ui.button(plain, "MMMM", true, 0);
    ui.button(with_icon, "MMMM", true, 0, Icon::Cross);
    const Picture picture = canvas.picture();
    const Ui::TextEntry& label = ui.text_texture("MMMM", button_font);
    // This pixel lies between the border and the label and gives the plain fill to compare with.
    // The scan over columns 103 to 296 also keeps clear of the button's edges at 100 and 299.
    const Pixel fill = picture.at(102, 120);
    const int row = 100 + (40 - label.height) / 2 + label.height / 2;
    const auto [first, last] = ink(picture, row, 103, 297, fill);
    ASSERT_GE(first, 0);
    EXPECT_NEAR((first - 100) - (299 - last), 0, 2) << first << " " << last;

    // With the icon: the cross's middle lies at cx + 8, the label starts at cx + 24.
    const int cx = 100 + (200 - 24 - label.width) / 2;
    EXPECT_TRUE(same(picture.at(cx + 8, 200 + 12 + 8), colours::text_bright))
        << text_of(picture.at(cx + 8, 220));
    const Pixel fill2 = picture.at(102, 220);
    // Starting at cx + 17 skips the icon, so only the label's ink is measured.
    const auto [label_first, label_last] =
        ink(picture, 200 + (40 - label.height) / 2 + label.height / 2, cx + 17, 297, fill2);
    // Subtracting the column where each label should start leaves the blank columns before its
    // first ink, which must be equal for the same text in the same font.
    EXPECT_EQ(label_first - (cx + 24), first - (100 + (200 - label.width) / 2)) << "the same bearing";
    EXPECT_EQ(label_last - label_first, last - first);
}

TEST(UiWidgets, OptionRowsAdvanceByTheirTexts) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    struct Case {
        const char* label;
        std::string help, note;
        int advance;
    };
    const std::string long_help = "A help text long enough to need two lines of the small font in 304 units, "
                                  "and a little more.";
    // The line count comes from wrap(), so the expected advance of the long help holds wherever
    // the font breaks it.
    const int help_lines = int(ui.wrap(long_help, 304, small_font).size());
    ASSERT_GE(help_lines, 2);
    const Case cases[] = {
        {"no help, no note", "", "", 52},
        {"one line of help", "Short help.", "", 57},
        {"help and a note", "Short help.", "A note.", 17 + 17 + 24 + 18},
        {"long help", long_help, "", 17 * help_lines + 22 + 18},
    };
    for (const Case& c : cases) {
        int y = 100;
        // Still -1 after the call if the callback was not run, so the check for 102 covers that
        // too.
        int control_at = -1;
        ui.option_row(y, "Label", c.help, c.note, [&](int at) { control_at = at; });
        EXPECT_EQ(y, 100 + c.advance) << c.label;
        EXPECT_EQ(control_at, 102) << c.label;
    }
}

TEST(UiWidgets, SectionHeaderRuleEndsAt776) {
    Canvas canvas(1);
    Ui& ui = *canvas.ui;
    int y = 100;
    ui.section_header(y, Section::Graphics);
    EXPECT_EQ(y, 140);
    const Picture picture = canvas.picture();
    // The rule should cover columns 294 + width to 775 of row 116, so the pixel just past each end
    // is checked as well, and one in the row above.
    const int width = ui.text_texture(section_title(Section::Graphics), bold_font).width;
    EXPECT_TRUE(same(picture.at(775, 116), colours::rule));
    EXPECT_TRUE(same(picture.at(294 + width, 116), colours::rule));
    EXPECT_FALSE(same(picture.at(776, 116), colours::rule));
    EXPECT_FALSE(same(picture.at(293 + width, 116), colours::rule));
    EXPECT_FALSE(same(picture.at(500, 115), colours::rule));
    // The section's icon in accent: the picture's sun at (0.66, 0.34) of 18 units.
    EXPECT_TRUE(same(picture.at(256 + 11, 106 + 6), colours::accent)) << text_of(picture.at(267, 112));
}

TEST(UiWidgets, NavigationItemColours) {
    struct Case {
        const char* label;
        bool selected, hover, enabled;
        SDL_Color icon;
    };
    const Case cases[] = {
        {"selected", true, false, true, colours::accent},
        {"hovered", false, true, true, colours::text_bright},
        {"normal", false, false, true, colours::text_normal},
        {"disabled", false, true, false, colours::text_disabled},
    };
    for (const Case& c : cases) {
        Canvas canvas(1);
        Ui& ui = *canvas.ui;
        // The disabled case hovers too, to show that being disabled outranks the mouse in the
        // choice of the icon's colour.
        ui.mouse_x = c.hover ? 150 : -1;
        ui.mouse_y = c.hover ? 110 : -1;
        const SDL_Rect rect{20, 100, 180, 40};
        ui.nav_item(rect, "Settings", Icon::Gear, c.selected, c.enabled);
        // For the gear, 0.5 * 18 = 9 gives the column and 0.25 * 18 = 4.5 falls in row 4.
        const Picture picture = canvas.picture();
        // The gear's rim at (0.5, 0.25) of 18 units, at x + 16, y + 11.
        EXPECT_TRUE(same(picture.at(20 + 16 + 9, 100 + 11 + 4), c.icon))
            << c.label << " " << text_of(picture.at(45, 115));
        // The accent bar of the selected item.
        EXPECT_EQ(same(picture.at(22, 120), colours::accent), c.selected) << c.label;
    }
}

} // namespace
} // namespace dravel::launcher::ui_test
