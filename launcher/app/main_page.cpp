// The main page: whether the installation was found and verified, the game folder with its field and
// Browse, the settings in chips with the way to the settings page, and a build's progress or errors.
#include "launcher/app/launcher_app.h"

#include "launcher/core/settings_file.h"
#include "launcher/core/text.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace dravel::launcher {

namespace {

constexpr SDL_Color card_top{29, 37, 39, 232}, card_bottom{20, 26, 28, 232}, card_border{66, 80, 82, 255};
constexpr SDL_Color good{146, 208, 124, 255}, bad{236, 126, 104, 255};
constexpr SDL_Color well_top{9, 12, 13, 255}, well_bottom{15, 19, 20, 255};

// The right and bottom edges do not count, so a point on the border of two touching rectangles is
// inside just one of them.
bool inside(const SDL_Rect& r, int x, int y) {
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

void fill(SDL_Renderer* renderer, const SDL_Rect& rect, SDL_Color colour) {
    SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer, colour.r, colour.g, colour.b, colour.a);
    SDL_RenderFillRect(renderer, &rect);
}

} // namespace

// "a, b" gives "A" and "B". An empty summary passes the loop once, finds an empty piece and
// returns no chips.
std::vector<std::string> summary_chips(const std::string& summary) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // After the last piece, start is two past the size, which ends the loop; substr would throw
    // for a start beyond the size.
    while (start <= summary.size()) {
        size_t end = summary.find(", ", start);
        if (end == std::string::npos) end = summary.size();
        std::string piece = summary.substr(start, end - start);
        if (!piece.empty()) {
            piece[0] = char(std::toupper(uint8_t(piece[0])));
            if (piece == "FPS at the display's refresh rate") piece = "FPS at the display's rate";
            pieces.push_back(piece);
        }
        start = end + 2;
    }
    return pieces;
}

// Used for a typed folder and for one from Browse. The new verification decides whether Play is
// enabled, and frame() notices the changed folder and looks for its title font. A folder that
// fails the check is still stored, so the page can show it along with the reason.
void LauncherApp::commit_folder(const std::string& folder) {
    no_chooser = false;
    state.game_folder = folder;
    verification = check_game_folder(folder, paths.profile_directory);
    // Remembered at once: a folder chosen and then left by quitting must not be lost.
    save_launcher_state(context);
}

// events() calls this only while editing. Text arrives as UTF-8 and is added at the end, since the
// field has no movable cursor. Nothing reaches state.game_folder until Enter; Escape puts the
// stored folder back into the buffer.
void LauncherApp::folder_event(const SDL_Event& event) {
    if (event.type == SDL_TEXTINPUT) {
        edit_buffer += event.text.text;
        return;
    }
    if (event.type != SDL_KEYDOWN) return;
    switch (event.key.keysym.sym) {
    case SDLK_BACKSPACE:
        remove_last_character(edit_buffer);
        break;
    case SDLK_ESCAPE:
        SDL_StopTextInput();
        edit_buffer = state.game_folder;
        editing = false;
        break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        SDL_StopTextInput();
        editing = false;
        commit_folder(trim_line(edit_buffer));
        break;
    default:
        break; // consumed
    }
}

bool LauncherApp::main_page(bool building) {
    const bool verified = verification.empty();
    ui->text(verified ? "Ready to play" : "Find your Dravel Amber", 256, 26, colours::accent, heading_font);
    ui->text(verified ? "Your installation is checked; Play starts the game."
                      : "Dravel Native runs your own copy of Dravel Amber 2.28.",
             256, 58, colours::text_normal, small_font);

    // The installation card, with the note on typing the folder below the check when Browse found no
    // chooser.
    const int status_lines = verified ? 1 : int(ui->wrap(verification, 470, body_font).size());
    const int note_lines = no_chooser ? int(ui->wrap(no_chooser_note, 470, body_font).size()) : 0;
    // The height is worked out before the panel is drawn, because the panel must lie under its
    // texts. A verified folder without a note gives 132; one line of note makes it 156. Both leave
    // 16 units below the last line.
    const int h1 = 112 + 20 * status_lines + (note_lines ? 4 + 20 * note_lines : 0);
    ui->panel({248, 92, 536, h1}, 12, card_top, card_bottom, card_border, 1);
    ui->icon(Icon::Folder, 264, 108, 18, colours::accent);
    ui->text("Game folder", 290, 108, colours::text_bright, bold_font);
    // Measured first so that the text can end at 768, 16 units inside the card's right edge.
    const int read_width = ui->text_texture("only ever read", small_font).width;
    ui->text("only ever read", 768 - read_width, 110, colours::text_disabled, small_font);

    const SDL_Rect field{264, 138, 380, 34};
    // The clip is tested as well, so that a part of the field outside the visible area does not
    // react to the mouse.
    const bool over_field =
        inside(field, ui->mouse_x, ui->mouse_y) && inside(ui->clip, ui->mouse_x, ui->mouse_y);
    const SDL_Color field_border = editing      ? colours::accent
                                   : over_field ? SDL_Color{112, 128, 128, 255}
                                                : SDL_Color{62, 75, 77, 255};
    ui->panel(field, 7, well_top, well_bottom, field_border, 1);
    const std::string shown =
        editing ? edit_buffer + "|" : (state.game_folder.empty() ? std::string("(none)") : state.game_folder);
    // The limit of 356 is the field's width of 380 less 12 units on each side.
    ui->text(shown, 276, 146,
             editing || !state.game_folder.empty() ? colours::text_bright : colours::text_disabled, body_font,
             356);
    // A click in the field while it is already editing is ignored; it would otherwise refill the
    // buffer and discard what was typed.
    if (!building && ui->clicked && over_field && !editing) {
        edit_buffer = state.game_folder;
        SDL_StartTextInput();
        editing = true;
    }
    if (ui->button({652, 138, 116, 34}, "Browse", !building, 0, Icon::Folder)) {
        // There are three outcomes: a folder is committed, an empty text leaves the stored folder
        // alone, and no value at all turns on the note about typing. Editing ends in each case,
        // and unconfirmed text is dropped, because the next click in the field refills the buffer
        // from the stored folder.
        const std::optional<std::string> chosen = choose_game_folder();
        if (chosen && !chosen->empty()) {
            edit_buffer = *chosen;
            commit_folder(*chosen);
        }
        no_chooser = !chosen;
        SDL_StopTextInput();
        editing = false;
    }

    if (verified)
        ui->panel({264, 188, 18, 18}, 9, {120, 190, 100, 255}, {88, 150, 72, 255}, {170, 230, 150, 255}, 1);
    else
        ui->panel({264, 188, 18, 18}, 9, {220, 110, 90, 255}, {180, 80, 64, 255}, {250, 160, 140, 255}, 1);
    ui->icon(verified ? Icon::Check : Icon::Cross, 265, 189, 16, {24, 20, 16, 255});
    ui->paragraph(verified ? std::string("Dravel Amber 2.28 found") : verification, 290, 188, 470,
                  verified ? good : bad, body_font, 20);
    if (note_lines) {
        // Uses the same terms as h1, and the two must change together: with one status line the
        // note starts at 212.
        const int y = 188 + 20 * status_lines + 4;
        ui->icon(Icon::Info, 265, y + 1, 16, colours::text_normal);
        ui->paragraph(no_chooser_note, 290, y, 470, colours::text_normal, body_font, 20);
    }

    // The settings card.
    const int y2 = 92 + h1 + 14;
    // settings_card replaces this height, and the build card is placed from the result. With a
    // first card of 132 and one row of chips, the settings card starts at 238, is 126 high, and
    // the build card starts at 378.
    int h2 = 126;
    settings_card(y2, h2);

    // The build card, or the hint at the foot of the page.
    if (building || build.done) {
        build_card_top = y2 + h2 + 14;
        build_card(build_card_top);
    } else {
        ui->icon(Icon::Info, 256, 560, 16, colours::text_disabled);
        ui->text("Alt+Enter (Option+Enter on macOS) switches between window and fullscreen in game.", 280,
                 560, colours::text_disabled, small_font, 496, Keep::start);
    }
    // settings_card sets this in each call, so it holds the click of the present frame and not an
    // older one.
    return change_clicked_;
}

void LauncherApp::settings_card(int y2, int& h2) {
    // A temporary SettingsFile, filled from the values in memory, so the chips show the present
    // choices without reading or writing the file on disk.
    SettingsFile current;
    for (const auto& [key, value] : values.values)
        current.set(key, value);
    const std::vector<std::string> pieces = summary_chips(summary(current, values.size, state.fullscreen));

    struct Chip {
        int x, row, width;
    };
    std::vector<Chip> chips;
    int x = 264, row = 0;
    for (const std::string& piece : pieces) {
        const int width = ui->text_texture(piece, small_font).width + 22;
        // Chips fill the space from 264 to 768 with gaps of 8. Three chips of 200 start at 264,
        // 472 and 680; the third would end at 880, so it moves to the next row at 264.
        if (x + width > 768) {
            ++row;
            x = 264;
        }
        chips.push_back({x, row, width});
        x += width + 8;
    }
    const int rows = 1 + row;
    // One row gives 126 and two give 160. No chips at all keeps the height of one row.
    h2 = pieces.empty() ? 126 : 92 + 34 * rows;

    ui->panel({248, y2, 536, h2}, 12, card_top, card_bottom, card_border, 1);
    ui->icon(Icon::Gear, 264, y2 + 16, 18, colours::accent);
    ui->text("Settings", 290, y2 + 16, colours::text_bright, bold_font);
    change_clicked_ = ui->button({672, y2 + 11, 96, 28}, "Change", !build.running, 0);
    for (size_t i = 0; i < chips.size(); ++i) {
        const int y = y2 + 52 + 34 * chips[i].row;
        ui->panel({chips[i].x, y, chips[i].width, 26}, 13, {41, 51, 53, 255}, {32, 40, 42, 255},
                  {80, 94, 96, 255}, 1);
        const int height = ui->text_texture(pieces[i], small_font).height;
        ui->text(pieces[i], chips[i].x + 11, y + (26 - height) / 2, colours::text_bright, small_font);
    }
    // The last chip is in the lowest row, so its row places the line and the folder text below all
    // chips; without chips, row 0 is used.
    const int yl = y2 + 52 + 34 * (chips.empty() ? 0 : chips.back().row);
    fill(renderer(), {264, yl + 34, 504, 1}, {52, 64, 66, 255});
    ui->text("Settings and saves:", 264, yl + 42, colours::text_disabled, small_font);
    const int label_width = ui->text_texture("Settings and saves:", small_font).width;
    // The path starts 6 units after the label, and 498 less the label's width makes it end at 768
    // at the latest.
    ui->text(paths.profile_directory, 270 + label_width, yl + 42, colours::text_normal, small_font,
             498 - label_width);
}

void LauncherApp::build_card(int y3) {
    // Held for the whole card, so that the step, the counts and the error text stay as they are
    // between being measured and drawn, as long as the build changes them under the same mutex.
    std::lock_guard lock(build.mutex);
    const bool failed = build.failed;
    ui->panel({248, y3, 536, failed ? 120 : 92}, 12, card_top, card_bottom,
              failed ? SDL_Color{150, 70, 56, 255} : card_border, 1);
    if (failed) {
        ui->text("The build failed:", 264, y3 + 14, bad, bold_font);
        size_t start = 0;
        // The rows lie at 40, 58, 76 and 94 below the card's top, so at most four lines of the
        // error fit and later ones are not shown. An empty line takes up a row too.
        for (int y = y3 + 40; y < y3 + 110 && start < build.error.size(); y += 18) {
            size_t end = build.error.find('\n', start);
            if (end == std::string::npos) end = build.error.size();
            // An error line says first what went wrong.
            ui->text(std::string_view(build.error).substr(start, end - start), 264, y, bad, small_font, 504,
                     Keep::start);
            start = end + 1;
        }
        return;
    }
    ui->text(build.step.empty() ? std::string("Starting...") : build.step, 264, y3 + 14, colours::text_bright,
             bold_font);
    // A total of 0 means there is nothing to count yet: the step and an empty track are drawn,
    // without numbers.
    if (build.total_count != 0) {
        const std::string counts =
            std::to_string(build.done_count) + " / " + std::to_string(build.total_count);
        ui->text(counts, 768 - ui->text_texture(counts, small_font).width, y3 + 16, colours::text_normal,
                 small_font);
    }
    ui->panel({264, y3 + 42, 504, 12}, 6, well_top, well_bottom, {62, 75, 77, 255}, 1);
    const int fill_width = progress_fill(build.done_count, build.total_count);
    // The filled part has corners of radius 4 and needs 8 units for both ends. With a total of
    // 200, a count of 3 gives 7 and draws nothing, while 4 gives 10 and is drawn.
    if (build.total_count != 0 && fill_width >= 8)
        ui->panel({266, y3 + 44, fill_width, 8}, 4, {250, 216, 112, 255}, {168, 118, 28, 255},
                  {250, 216, 112, 255}, 0);
    ui->text("The first start translates the game from your files: a few minutes, once.", 264, y3 + 64,
             colours::text_disabled, small_font, 504, Keep::start);
}

} // namespace dravel::launcher
