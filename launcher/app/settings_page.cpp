// The settings page: four sections of rows in a scrolling area, each row's stepper walking through the
// setting's choices and saving at once, with Defaults and the status line of the last save below.
#include "launcher/app/launcher_app.h"

#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dravel::launcher {

namespace {

constexpr SDL_Rect scroll_region{232, 88, 568, 446};
constexpr const char* saved_prefix = "Saved to ";

int wrapped(int index, int step, int count) {
    return ((index + step) % count + count) % count;
}

} // namespace

int LauncherApp::row_stepper(const std::string& row, int y, const std::string& label, bool building,
                             bool changed) {
    steppers[row] = {y, label};
    return ui->stepper({580, y, 196, 32}, label, !building, changed);
}

void LauncherApp::settings_key_row(int& y, const std::string& key, const std::string& note, bool building) {
    const Option* option = find_option(key);
    std::vector<Choice> choices = option->choices;
    const std::string value = values.values[key];
    size_t index = option->index_of(value);
    // A stored value the table does not list is offered while it is stored, so the stepper can come back
    // to it. The note beside it is short: the value is what the stepper is there to show.
    if (index == choices.size()) choices.push_back({value, value + " (Settings.cfg)"});
    const bool changed = index != option->index_of(option->default_value);
    int step = 0;
    ui->option_row(y, option->label, option->help, note,
                   [&](int at) { step = row_stepper(key, at, choices[index].label, building, changed); });
    if (step == 0) return;
    values.values[key] = choices[size_t(wrapped(int(index), step, int(choices.size())))].value;
    save_launcher_state(context);
}

void LauncherApp::display_mode_row(int& y, bool building) {
    int step = 0;
    ui->option_row(y, "Display mode",
                   "Fullscreen covers the whole display with a borderless window. Alt+Enter (Option+Enter on "
                   "macOS) switches while you play.",
                   "", [&](int at) {
                       step = row_stepper("display mode", at, state.fullscreen ? "Fullscreen" : "Window",
                                          building, !state.fullscreen);
                   });
    if (step == 0) return;
    state.fullscreen = !state.fullscreen;
    save_launcher_state(context);
}

void LauncherApp::screen_size_row(int& y, bool building) {
    const std::vector<ScreenSize> sizes = screen_sizes(display_width, display_height, values.size);
    const size_t index = size_t(std::find(sizes.begin(), sizes.end(), values.size) - sizes.begin());
    const std::string note =
        values.size.fit && !state.fullscreen
            ? "In a window this is the original 1024 x 768; choose a size to get a larger window."
            : "";
    const bool changed = !(values.size == ScreenSize{0, 0, true});
    int step = 0;
    ui->option_row(
        y, "Screen size",
        "The game's own screen size. Larger sizes show more of the world around the hero; menus keep "
        "their 1024 x 768 layout, centred, with wide pictures at the sides.",
        note, [&](int at) {
            const std::string label = index < sizes.size() ? sizes[index].label() : values.size.label();
            step = row_stepper("screen size", at, label, building, changed);
        });
    if (step == 0 || sizes.empty()) return;
    const ScreenSize& chosen =
        sizes[size_t(wrapped(int(std::min(index, sizes.size() - 1)), step, int(sizes.size())))];
    values.size = chosen;
    state.fit = chosen.fit;
    save_launcher_state(context);
}

void LauncherApp::settings_page(bool building) {
    ui->text("Settings", 256, 26, colours::accent, heading_font);
    ui->text("Written to the game's Settings.cfg as soon as you change them.", 256, 58, colours::text_normal,
             small_font);

    // A wheel step up moves the content down; before the first content height is known the offset is
    // taken as it is.
    int s = scroll - 40 * wheel;
    if (content_height != 0) s = std::clamp(s, 0, std::max(content_height - 446, 0));
    scroll = s;

    SDL_RenderSetClipRect(renderer_, &scroll_region);
    ui->clip = scroll_region;
    int y = 96 - scroll;
    ui->section_header(y, Section::Display);
    display_mode_row(y, building);
    screen_size_row(y, building);
    settings_key_row(y, "FPS_LIMIT", "", building);
    settings_key_row(y, "SHOW_FPS", "", building);
    ui->section_header(y, Section::Look);
    settings_key_row(y, "LEGACY_UI", "", building);
    ui->section_header(y, Section::Graphics);
    settings_key_row(y, "RENDER_SCALE", "", building);
    const bool upscale_unseen =
        find_option("TEXTURE_UPSCALE")->index_of(values.values["TEXTURE_UPSCALE"]) != 0 &&
        find_option("RENDER_SCALE")->index_of(values.values["RENDER_SCALE"]) == 0;
    settings_key_row(y, "TEXTURE_UPSCALE",
                     upscale_unseen ? "Set the render scale to 2x or more to see them." : "", building);
    ui->section_header(y, Section::Gameplay);
    for (const char* key : {"AUTO_PICKUP", "TOWN_PORTAL", "QUEST_RUNES", "PERSIST_REGION_KILLS",
                            "SHARED_STASH", "FIX_BUGS", "GAMEPAD"})
        settings_key_row(y, key, "", building);
    const int new_height = y + scroll - 88;
    SDL_RenderSetClipRect(renderer_, nullptr);
    ui->clip = {0, 0, 800, 600};

    if (content_height > 446) {
        const SDL_Color track{30, 38, 40, 255}, thumb{112, 128, 128, 255};
        ui->panel({790, 92, 4, 438}, 2, track, track, track, 0);
        const int t = std::max(30, 446 * 446 / std::max(new_height, 1));
        ui->panel({790, 92 + (446 - t) * scroll / (content_height - 446), 4, t - 8}, 2, thumb, thumb, thumb,
                  0);
        thumb_top = 92 + (446 - t) * scroll / (content_height - 446);
        thumb_length = t - 8;
    } else {
        thumb_length = 0;
    }
    ui->divider(244, 535, 544, colours::rule, false);

    if (ui->button({256, 550, 130, 34}, "Defaults", !building, 0, Icon::Reset)) {
        SettingsFile current;
        for (const auto& [key, value] : values.values)
            current.set(key, value);
        reset_to_defaults(current);
        state.fullscreen = true;
        state.fit = true;
        values = load_option_values(current, state);
        save_launcher_state(context);
    }

    // Only the path of a "Saved to" line is shortened; any other line is a message, which says first what
    // went wrong.
    if (status.rfind(saved_prefix, 0) == 0) {
        const int w = ui->text_texture(saved_prefix, small_font).width;
        ui->text(saved_prefix, 400, 559, colours::text_disabled, small_font);
        ui->text(std::string_view(status).substr(std::char_traits<char>::length(saved_prefix)), 400 + w + 4,
                 559, colours::text_disabled, small_font, 376 - (w + 4));
    } else {
        status_message();
    }
    content_height = new_height;
}

void LauncherApp::status_message() {
    constexpr int width = 376;
    // Laid out again only when the line changes (the small font is the same in every Ui of the run).
    if (status_layout_.status != status) {
        const std::vector<std::string> lines = ui->wrap(status, width, small_font);
        status_layout_.status = status;
        status_layout_.first = lines.size() < 2 ? status : lines[0];
        status_layout_.rest.clear();
        for (size_t i = 1; i < lines.size(); ++i)
            status_layout_.rest += (i > 1 ? " " : "") + lines[i];
    }
    if (status_layout_.rest.empty()) {
        ui->text(status, 400, 559, colours::text_disabled, small_font, width, Keep::start);
        return;
    }
    // Too wide for one line: two lines beside Defaults. The first keeps the message's first words; the
    // second holds the rest, which names the file and the reason, and keeps its end as a path does.
    ui->text(status_layout_.first, 400, 551, colours::text_disabled, small_font, width, Keep::start);
    ui->text(status_layout_.rest, 400, 568, colours::text_disabled, small_font, width);
}

} // namespace dravel::launcher
