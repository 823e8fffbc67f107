// The settings page and its rows, in process under a display of its own whose screen size the build
// gives (SCREEN_WIDTH x SCREEN_HEIGHT): steps in each stepper's thirds with Settings.cfg read back by
// the runtime's own reader, scrolling, Defaults, a settings file that cannot be read, and a build.
#include "launcher/app/tests/launcher_app_fixture.h"

#include "launcher/core/screen_size.h"
#include "runtime/settings/settings_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dravel::launcher {
namespace {

using namespace app_test;
namespace fs = std::filesystem;

// Registered while the program's globals are set up, so that it is in place before the tests run.
// GoogleTest takes ownership of the object, so nothing here may delete it; the variable is there
// only to give the call a place at namespace scope.
const auto* const font_folder = testing::AddGlobalTestEnvironment(new ui_test::FontFolder);

// Drives the page through real SDL events and checks four things: the app's own state, the two
// files on disk, the places the last frame recorded for its rows, and the pixels of the picture. A
// step is saved at once, but a row's label may still be the one from before the click, so the
// tests draw one more frame before they read a label.
class SettingsPage : public LauncherTest {
  protected:
    // A later run: launcher.cfg exists (no first-start defaults), with a Settings.cfg of these lines.
    void start_with(const std::string& settings, const std::string& config = "fullscreen=1\nfit=1\n") {
        // The files have to be there before start(), since the app takes its values from them.
        // Empty settings write nothing, which lets a test put something else at the path of
        // Settings.cfg first, such as a folder.
        fs::create_directories(profile());
        write_text(profile() / "launcher.cfg", config);
        if (!settings.empty()) write_text(settings_path(), settings);
        // Held by the fixture and not by this function, so that the variable is still set when a
        // test resets the app and calls start() a second time.
        variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_PAGE", "settings"));
        start();
        move(240, 595); // over nothing that answers the pointer
        frame();
    }
    fs::path settings_path() const { return profile() / "Settings.cfg"; }
    std::string setting(const std::string& key) const { return read_setting(settings_path().string(), key); }
    std::string settings_text() const { return fixtures::read_file(settings_path().string()); }
    std::string config() const { return fixtures::read_file((profile() / "launcher.cfg").string()); }
    // Throws for a name that no frame has recorded. The y is that of the scrolled page, so it has
    // to be read again after a scroll or after a note has moved the rows.
    const LauncherApp::StepperSeen& row(const std::string& name) const { return app->steppers.at(name); }
    // A click in the left or right third of a row's stepper.
    void step(const std::string& name, int direction) {
        // A stepper is 196 wide from x 580 and 32 high, so its thirds are about 65 wide. x 600
        // falls in the left one (580 to 645), x 730 in the right one (711 to 776), and y + 16 is
        // the middle of its height.
        const int y = row(name).y + 16;
        click(direction < 0 ? 580 + 20 : 580 + 150, y);
        // Takes the pointer off the stepper again, so that the pictures compared later do not show
        // it under the pointer.
        move(240, 595);
    }
    // Positive steps scroll up and negative ones down, as SDL counts them: wheel(-1) adds 40 to
    // the offset. wheel(0) moves nothing but still draws a frame.
    void wheel(int steps) {
        SDL_Event event{};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = steps;
        event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&event);
        frame();
    }
    std::string saved() const { return "Saved to " + settings_path().string(); }
    // The texts one frame lays out, as drawn: shortened, at their places.
    struct Laid {
        std::string text;
        int x, y, font_class;
    };
    std::vector<Laid> laid_out_frame() {
        std::vector<Laid> seen;
        // The text is copied into a string because the view need not outlive the call.
        app->ui->laid_out = [&seen](std::string_view text, int x, int y, int font_class) {
            seen.push_back({std::string(text), x, y, font_class});
        };
        frame();
        // The hook refers to the local list, so it has to go before the function returns; a later
        // frame would otherwise write to a list that is gone.
        app->ui->laid_out = nullptr;
        return seen;
    }
    // Goes by the point where a text starts, not by its extent: one that starts left of the area
    // and reaches into it is not found. The right and bottom edges are outside, so for an area of
    // y 545 and height 55 a text at y 600 does not count.
    static std::vector<Laid> within(const std::vector<Laid>& texts, const SDL_Rect& area) {
        std::vector<Laid> found;
        for (const Laid& t : texts)
            if (t.x >= area.x && t.x < area.x + area.w && t.y >= area.y && t.y < area.y + area.h)
                found.push_back(t);
        return found;
    }
};

TEST_F(SettingsPage, AnUnlistedFrameLimitIsOfferedWhileStored) {
    start_with("FPS_LIMIT:100\r\nSHOW_FPS:1\r\n");
    EXPECT_EQ(row("FPS_LIMIT").label, "100 (Settings.cfg)");
    // x 680 is half way along the stepper and y is its top row, so this pixel belongs to the
    // border and not to an arrow or the label.
    EXPECT_TRUE(same(picture.at(680, row("FPS_LIMIT").y), colours::accent)) << "the changed border";
    const Option& fps = *find_option("FPS_LIMIT");
    step("FPS_LIMIT", +1);
    // The first choice is stored as no line at all. The reader gives an empty string for a missing
    // key, so the next check looks at the raw text to tell a removed line from one with an empty
    // value.
    EXPECT_EQ(setting("FPS_LIMIT"), "");
    EXPECT_EQ(settings_text().find("FPS_LIMIT"), std::string::npos) << settings_text();
    EXPECT_EQ(app->status, saved());
    frame();
    // Checked against the option list and then against the literal words, so that a changed list
    // cannot pass unseen.
    EXPECT_EQ(row("FPS_LIMIT").label, fps.choices.front().label);
    EXPECT_EQ(row("FPS_LIMIT").label, "60 (original)");
    step("FPS_LIMIT", -1);
    frame();
    EXPECT_EQ(row("FPS_LIMIT").label, fps.choices.back().label) << "100 is no longer offered";
    EXPECT_EQ(setting("FPS_LIMIT"), fps.choices.back().value);
}

// A text too wide for its room keeps what it is there to show: a stepper its value read from
// Settings.cfg, whole; the status line a message's first words, with the file and the reason below.
TEST_F(SettingsPage, AValueAndAMessageKeepWhatTheyShow) {
    // From a label that is short to one with the largest 32-bit signed number, so that both a
    // whole label and a shortened one can occur.
    for (const std::string value : {"100", "1000000", "2147483647"}) {
        fs::remove_all(profile());
        app.reset();
        start_with("FPS_LIMIT:" + value + "\r\n");
        const std::string label = value + " (Settings.cfg)";
        ASSERT_EQ(row("FPS_LIMIT").label, label);
        const std::vector<Laid> shown = within(laid_out_frame(), {580, row("FPS_LIMIT").y, 196, 32});
        ASSERT_EQ(shown.size(), 1u) << value;
        const std::string& text = shown[0].text;
        // The space after the number shows that no digit was cut: for 1000000 the text has to
        // begin with "1000000 ", whatever is left of "(Settings.cfg)".
        EXPECT_EQ(text.substr(0, value.size() + 1), value + " ") << text;
        if (app->ui->text_texture(label, body_font).width <= 140) {
            EXPECT_EQ(text, label);
        } else {
            EXPECT_EQ(text.substr(text.size() - 3), "...") << text;
        }
        // Drawn where it was laid out, in the changed choice's colour: the font's full ink of the text.
        const TextRun run = ui_test::coverage_of(decode_utf8(text), 15);
        // Only pixels of full coverage are compared, as those at the edges of a glyph are blended
        // with the background. The count makes sure that the loop did compare some, since a text
        // without full ink would otherwise pass.
        int inked = 0;
        for (int r = 0; r < run.height; ++r)
            for (int c = 0; c < run.width; ++c)
                if (run.coverage[size_t(r * run.width + c)] == 255) {
                    ++inked;
                    ASSERT_TRUE(same(picture.at(shown[0].x + c, shown[0].y + r), colours::accent_light))
                        << value << " at " << c << "," << r;
                }
        EXPECT_GT(inked, 20) << value;
    }

    app.reset();
    fs::remove_all(profile());
    fs::create_directories(settings_path()); // there, but not a file
    start_with("");
    const std::string problem = "Cannot read " + settings_path().string() + ": it is not a file";
    ASSERT_EQ(app->status, problem);
    // Without this the test could pass with a message that fits on one line and needs no
    // shortening. The room is 376 wide, from x 400 to 776, where the steppers end too.
    ASSERT_GT(app->ui->text_texture(problem, small_font).width, 376) << "a message too wide for one line";
    const std::vector<Laid> lines = within(laid_out_frame(), {400, 545, 400, 55});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text.rfind("Cannot read", 0), 0u) << lines[0].text;
    // The second line is checked from its end: whatever is cut from the path, the file's name and
    // the reason have to stay.
    const std::string reason = "Settings.cfg: it is not a file";
    EXPECT_EQ(lines[1].text.substr(lines[1].text.size() - reason.size()), reason) << lines[1].text;
    EXPECT_LT(lines[0].y, lines[1].y);
    for (const Laid& line : lines) {
        EXPECT_LE(app->ui->text_texture(line.text, small_font).width, 376) << line.text;
        EXPECT_LE(line.y + app->ui->text_texture(line.text, small_font).height, 600) << line.text;
        EXPECT_TRUE(any_pixel(400, line.y, 420, line.y + 12, colours::text_disabled)) << line.text;
    }
}

TEST_F(SettingsPage, StepsWrapAtBothEnds) {
    start_with("GFX32:0\r\n");
    const Option& show = *find_option("SHOW_FPS");
    ASSERT_EQ(row("SHOW_FPS").label, show.choices.front().label);
    // From the first choice a step back goes round to the last; the step forward below comes round
    // the other way, and its empty value removes the line again.
    step("SHOW_FPS", -1);
    frame();
    EXPECT_EQ(row("SHOW_FPS").label, show.choices.back().label);
    EXPECT_EQ(row("SHOW_FPS").label, "On");
    EXPECT_EQ(setting("SHOW_FPS"), show.choices.back().value);
    step("SHOW_FPS", +1);
    frame();
    EXPECT_EQ(row("SHOW_FPS").label, "Off");
    EXPECT_EQ(setting("SHOW_FPS"), "");
    EXPECT_EQ(setting("GFX32"), "0") << "the game's own lines stay";
}

TEST_F(SettingsPage, DisplayModeTogglesFromEitherThird) {
    start_with("");
    EXPECT_EQ(row("display mode").label, "Fullscreen");
    // Starting from full screen, the three steps give window, full screen, window. The direction
    // makes no difference, and launcher.cfg is checked after every step.
    for (int direction : {-1, +1, +1}) {
        const bool before = app->state.fullscreen;
        step("display mode", direction);
        EXPECT_EQ(app->state.fullscreen, !before);
        EXPECT_EQ(config(), std::string("fullscreen=") + (before ? "0" : "1") + "\nfit=1\n");
    }
}

TEST_F(SettingsPage, ScreenSizesOfTheDisplayAndTheirNote) {
    start_with("");
    EXPECT_EQ(app->display_width, SCREEN_WIDTH);
    EXPECT_EQ(app->display_height, SCREEN_HEIGHT);
    const std::vector<ScreenSize> sizes = screen_sizes(SCREEN_WIDTH, SCREEN_HEIGHT, {0, 0, true});
    ASSERT_FALSE(sizes.empty());
    // In a window with the fit choice the note shows in the same frame: the rows below move down.
    const int fps_in_full_screen = row("FPS_LIMIT").y;
    step("display mode", +1);
    ASSERT_FALSE(app->state.fullscreen);
    const int fps_in_window = row("FPS_LIMIT").y;
    EXPECT_GT(fps_in_window, fps_in_full_screen);
    // The sizes come in the order of the list, each written at once; fixed sizes clear fit.
    std::vector<std::string> seen;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Taken before the step, so the list starts with the fit choice and holds each size once
        // when the loop has made as many steps as there are sizes.
        seen.push_back(row("screen size").label);
        EXPECT_EQ(app->state.fit, app->values.size.fit);
        step("screen size", +1);
        frame();
        const ScreenSize& now = app->values.size;
        EXPECT_EQ(config().find(now.fit ? "fit=1" : "fit=0") != std::string::npos, true) << config();
        // A width of 0 means that no size is stored, so the key has to be missing; a size of 1600
        // x 900 has to give "1600".
        EXPECT_EQ(setting("HD_WIDTH"), now.width ? std::to_string(now.width) : "") << now.label();
        // The note stands above this row and belongs to the fit choice alone, so the row is back
        // at its lower place just when that choice is current.
        EXPECT_EQ(row("FPS_LIMIT").y == fps_in_window, now.fit && now.width == 0) << now.label();
    }
    // Walked from the fit choice, round to it again.
    std::vector<std::string> labels;
    for (const ScreenSize& size : sizes)
        labels.push_back(size.label());
    const auto fit = std::find(sizes.begin(), sizes.end(), ScreenSize{0, 0, true});
    ASSERT_NE(fit, sizes.end());
    // Turns the list so that it starts at the fit choice, as the walk did: A, B, fit, C becomes
    // fit, C, A, B. The place found in sizes serves for labels because both have the same length
    // and order.
    std::rotate(labels.begin(), labels.begin() + (fit - sizes.begin()), labels.end());
    EXPECT_EQ(seen, labels);
    EXPECT_TRUE(app->values.size == (ScreenSize{0, 0, true})) << "around to the fit choice";
    // The original size has to be listed once, whatever screen size the build gives the display.
    EXPECT_EQ(std::count(labels.begin(), labels.end(), "1024 x 768 (original)"), 1);
    // Full screen again: no note.
    step("display mode", +1);
    EXPECT_EQ(row("FPS_LIMIT").y, fps_in_full_screen);
}

TEST_F(SettingsPage, TheUpscaleNoteOnlyAtRenderScaleOne) {
    const Option& render = *find_option("RENDER_SCALE");
    const Option& upscale = *find_option("TEXTURE_UPSCALE");
    struct Case {
        const char* label;
        std::string render_value;
        bool note;
    };
    const Case cases[] = {
        {"render scale 1x", render.choices[0].value, true},
        {"render scale 2x", render.choices[1].value, false},
        {"an unlisted render scale", "7", false},
    };
    int without_note = 0;
    for (const Case& c : cases) {
        std::string text = "TEXTURE_UPSCALE:" + upscale.choices[1].value + "\r\n";
        // A choice with an empty value is written as no line, the way the launcher itself stores
        // it.
        if (!c.render_value.empty()) text += "RENDER_SCALE:" + c.render_value + "\r\n";
        fs::remove(settings_path());
        app.reset();
        start_with(text);
        // The distance between two neighbouring rows, and not a position, so that notes further up
        // the page do not count.
        const int below = row("AUTO_PICKUP").y - row("TEXTURE_UPSCALE").y;
        if (!c.note) without_note = below;
        if (c.note) {
            EXPECT_GT(below, 52 + 17) << c.label;
        } else {
            EXPECT_EQ(below, without_note) << c.label;
        }
    }
}

TEST_F(SettingsPage, ScrollingByWheelAndKeysStopsAtBothEnds) {
    start_with("");
    // The region shows 446 of the content's height, so this is the greatest offset. It has to be
    // above 0 for there to be a thumb, and the division further down relies on it.
    const int most = app->content_height - 446;
    ASSERT_GT(most, 0);
    wheel(-1);
    EXPECT_EQ(app->scroll, 40);
    // An arrow or page key moves by 120, as much as three wheel steps: 40, 160, 280 and back.
    // wheel(5) would then go 200 up from 40 and stops at 0.
    key(SDLK_DOWN);
    EXPECT_EQ(app->scroll, 160);
    key(SDLK_PAGEDOWN);
    EXPECT_EQ(app->scroll, 280);
    key(SDLK_UP);
    EXPECT_EQ(app->scroll, 160);
    key(SDLK_PAGEUP);
    EXPECT_EQ(app->scroll, 40);
    wheel(5);
    EXPECT_EQ(app->scroll, 0);
    wheel(-100);
    EXPECT_EQ(app->scroll, most);
    // The thumb: t = max(30, 446 * 446 / content height) long, placed by the offset.
    for (int at : {0, most / 2, most}) {
        // Goes back to the top if the page is already past the place wanted, then down in steps of
        // 40. The offset can end up past that place (100 is reached as 120), so the expected thumb
        // is worked out from app->scroll.
        wheel(app->scroll > at ? 100 : 0);
        for (int s = app->scroll; s < at; s += 40)
            wheel(-1);
        frame();
        const int scroll = app->scroll, height = app->content_height;
        // For a content height of 892 this gives 446 * 446 / 892 = 223. At the greatest offset the
        // top is then 92 + 223 = 315, and 315 + 223 = 538 is the end of the track, 92 + 446.
        const int t = std::max(30, 446 * 446 / height);
        const int top = 92 + (446 - t) * scroll / (height - 446);
        EXPECT_EQ(app->thumb_top, top);
        EXPECT_EQ(app->thumb_length, t - 8);
        EXPECT_TRUE(same(picture.at(791, top + (t - 8) / 2), {112, 128, 128, 255})) << scroll;
        // With the thumb at or near the top there is no track above it to look at.
        if (top > 96) {
            EXPECT_TRUE(same(picture.at(791, top - 3), {30, 38, 40, 255})) << scroll;
        }
    }
}

TEST_F(SettingsPage, AScrollPastTheContentIsDrawnOnceUnclamped) {
    // Set before start_with(), because the app takes its first offset from it.
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_SCROLL", "5000"));
    start_with("");
    EXPECT_EQ(app->scroll, 5000) << "the first frame";
    frame();
    EXPECT_EQ(app->scroll, app->content_height - 446);
}

TEST_F(SettingsPage, WheelStepsDrawWhatTheScrollVariableDraws) {
    start_with("");
    for (int i = 0; i < 3; ++i)
        wheel(-1);
    frame();
    // A copy, since the second run draws into the same picture.
    const Picture stepped = picture;
    app.reset();
    variables.push_back(std::make_unique<ScopedVariable>("DRAVEL_LAUNCHER_SCROLL", "120"));
    // start() and not start_with(): the files of the first run stay, and the variable that opens
    // this page is still set. The pointer goes to the same place, so that the two pictures can be
    // equal to the pixel.
    start();
    move(240, 595);
    frame();
    frame();
    ASSERT_EQ(app->scroll, 120);
    EXPECT_EQ(picture.argb, stepped.argb);
}

TEST_F(SettingsPage, AStepperUnderTheTitleTakesNoClick) {
    start_with("");
    // Scroll until the display mode's stepper lies partly above the region's top at y 88.
    while (row("display mode").y + 16 >= 88)
        wheel(-1);
    // A wheel step moves the rows up by 40, so the first middle found above y 88 lies between 48
    // and 87. The click there falls on the part of the stepper that is scrolled out of the region.
    const int y = row("display mode").y + 16;
    ASSERT_GE(y, 60);
    click(700, y);
    EXPECT_TRUE(app->state.fullscreen);
    EXPECT_FALSE(fs::exists(profile() / "game-path") && config() != "fullscreen=1\nfit=1\n");
}

TEST_F(SettingsPage, DefaultsWriteTheDefaultKeysOnly) {
    // Every value here differs from its default, except GFX32, which is the game's own line and
    // has to come through unchanged.
    start_with("FPS_LIMIT:100\r\nSHOW_FPS:1\r\nHD_WIDTH:1600\r\nHD_HEIGHT:900\r\nGFX32:0\r\n",
               "fullscreen=0\nfit=0\n");
    click(300, 567);
    EXPECT_EQ(setting("FPS_LIMIT"), "auto");
    EXPECT_EQ(setting("RENDER_SCALE"), "2");
    EXPECT_EQ(setting("TEXTURE_UPSCALE"), "2");
    // The default size is the fit choice, which stores no width or height, so the fixed size is
    // removed and not overwritten.
    EXPECT_EQ(setting("HD_WIDTH"), "");
    EXPECT_EQ(setting("HD_HEIGHT"), "");
    EXPECT_EQ(setting("GFX32"), "0");
    for (const Option& option : options())
        if (option.default_value.empty()) {
            // The colon keeps a longer key that begins with the same letters from being taken for
            // this one.
            EXPECT_EQ(settings_text().find(option.key + ":"), std::string::npos) << option.key;
        }
    EXPECT_EQ(config(), "fullscreen=1\nfit=1\n");
    EXPECT_EQ(app->status, saved());
    frame();
    EXPECT_EQ(row("display mode").label, "Fullscreen");
    EXPECT_EQ(row("screen size").label, ScreenSize({0, 0, true}).label());
}

TEST_F(SettingsPage, ASettingsFileThatCannotBeReadStaysAsItIs) {
    fs::create_directories(settings_path()); // there, but not a file
    start_with("");
    const std::string problem = "Cannot read " + settings_path().string() + ": it is not a file";
    EXPECT_EQ(app->status, problem);
    step("SHOW_FPS", +1);
    EXPECT_EQ(app->values.values["SHOW_FPS"], find_option("SHOW_FPS")->choices[1].value)
        << "changed in memory";
    // The step is kept in memory only. Saving would put a new file in place of something that
    // could not be read, so the message stays and the folder is left alone; Defaults below has to
    // hold to the same rule.
    EXPECT_EQ(app->status, problem);
    EXPECT_TRUE(fs::is_directory(settings_path()));
    click(300, 567);
    EXPECT_EQ(app->status, problem);
    EXPECT_TRUE(fs::is_directory(settings_path()));
}

TEST_F(SettingsPage, DuringABuildNothingChanges) {
    recipe("gated");
    start_with("");
    // Play is on page 0, so the build has to be started from there; the gated tool then keeps it
    // running until the file "go" appears.
    app->page = 0;
    frame();
    click(116, 552);
    ASSERT_TRUE(app->build.running);
    app->page = 1; // the ways to the page are closed while building; drawn here as it would be
    frame();
    const std::string before = settings_text();
    step("SHOW_FPS", +1);
    step("display mode", +1);
    click(300, 567);
    EXPECT_EQ(settings_text(), before);
    EXPECT_TRUE(app->state.fullscreen);
    EXPECT_EQ(row("SHOW_FPS").label, "Off");
    // A point inside the left arrow, at the middle of the stepper's height.
    EXPECT_TRUE(same(picture.at(580 + 8 + 5, row("SHOW_FPS").y + 8 + 8), colours::text_disabled))
        << "grey arrows";
    EXPECT_TRUE(any_pixel(256, 550, 386, 584, disabled_button_text)) << "grey Defaults";
    // Lets the waiting tool end, so that the test does not leave a build running behind it.
    write_text(module_directory() / "go", "fail");
    until_built();
}

TEST_F(SettingsPage, EscapeGoesBackUnlessTheFieldIsEditing) {
    start_with("");
    key(SDLK_ESCAPE);
    EXPECT_EQ(app->page, 0);
    click(300, 150);
    ASSERT_TRUE(app->editing);
    // Change switches pages without ending the edit.
    click(720, 92 + 132 + 14 + 11 + 14);
    frame();
    ASSERT_EQ(app->page, 1);
    ASSERT_TRUE(app->editing);
    key(SDLK_DOWN);
    EXPECT_EQ(app->scroll, 0) << "the arrows edit, they do not scroll";
    // One Escape does one thing: while the field is being edited it ends the edit and the page
    // stays; only the next one leaves the page.
    key(SDLK_ESCAPE);
    EXPECT_FALSE(app->editing);
    EXPECT_EQ(app->page, 1);
    key(SDLK_ESCAPE);
    EXPECT_EQ(app->page, 0);
}

TEST_F(SettingsPage, StatusLineShortensOnlyThePath) {
    start_with("");
    app->status = "Saved to /" + std::string(300, 'p') + "/Settings.cfg";
    frame();
    // The prefix stays whole at x 400: its first glyph is there.
    EXPECT_TRUE(any_pixel(400, 559, 410, 575, colours::text_disabled));
    // The 9 characters of "Saved to " are set aside, and the path gets what is left of the 376
    // after their width and a gap of 4. The path is cut at its front, so its last 13 characters,
    // "/Settings.cfg", stay readable.
    const std::string shown = app->ui->ellipsis(
        app->status.substr(9), small_font, 376 - (app->ui->text_texture("Saved to ", small_font).width + 4));
    EXPECT_EQ(shown.substr(0, 3), "...");
    EXPECT_EQ(shown.substr(shown.size() - 13), "/Settings.cfg");
}

} // namespace
} // namespace dravel::launcher
