// The launcher program: its start-up, its window and its frame loop over the two pages, and the end,
// where a finished build replaces the launcher with the start program. One object holds everything the
// program keeps for its run, so that tests can start it in process and run it frame by frame.
#pragma once

#include "host/window/app_icon.h"
#include "launcher/core/build.h"
#include "launcher/core/options.h"
#include "launcher/core/paths.h"
#include "launcher/core/state.h"
#include "launcher/ui/ui.h"

#include <SDL.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dravel::launcher {

// A failure at start-up: the program prints "dravel-launcher: " and the text, and exits with 1.
class StartupFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LauncherApp {
  public:
    // The start-up in its order; throws StartupFailure.
    explicit LauncherApp(const char* argv0);
    ~LauncherApp();
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    // One frame; false once the loop is to end (the user quit, a build succeeded, or the scripted
    // snapshot was taken).
    bool frame();
    // After the loop: waits for a build, closes the window and starts the game after a successful build
    // (no return then). The program's exit code otherwise.
    int finish();
    // Frames until the loop ends, then finish().
    int run();

    // How the loop waits after each frame; tests replace it to run frames back to back.
    std::function<void(int milliseconds)> sleep = [](int milliseconds) { SDL_Delay(Uint32(milliseconds)); };
    // Sees each frame's picture just before it is presented; for tests.
    std::function<void(SDL_Renderer*)> drawn;

    // What the program keeps for its run.
    LauncherPaths paths;
    LauncherState state;
    LoadedSettings settings;
    OptionValues values;
    std::string verification; // empty: the game folder is verified
    std::string status;
    SaveContext context;
    BuildState build;
    int page = 0;
    bool quit = false;
    std::unique_ptr<Ui> ui;
    std::string title_font_path;
    std::string last_game_folder;
    IconImage icon;
    int display_width = 0, display_height = 0;
    float scale = 1;
    int wheel = 0;
    int scroll = 0;
    int content_height = 0;
    std::string snapshot;
    std::vector<std::pair<int, int>> clicks;
    int frame_number = 0;
    std::string edit_buffer;
    bool editing = false;
    bool no_chooser = false; // Browse found no folder chooser; the card says the folder can be typed
    bool ready = false;
    int exit_code = 0;                   // 1 when the scripted snapshot could not be saved
    int build_card_top = 0;              // where the main page drew the build card this frame
    int thumb_top = 0, thumb_length = 0; // the settings page's scroll thumb this frame (0: none)
    struct StepperSeen {
        int y = 0;
        std::string label;
    };
    std::map<std::string, StepperSeen> steppers; // each row's stepper as the settings page last drew it

    SDL_Window* window() const { return window_; }
    SDL_Renderer* renderer() const { return renderer_; }

    // The main page; true when its Change button was clicked.
    bool main_page(bool building);
    // The settings page (page 1).
    void settings_page(bool building);
    // A text-input or key event while the folder field is editing.
    void folder_event(const SDL_Event& event);

  private:
    // Destroys the Ui, the renderer and the window, and shuts SDL down.
    void release();
    void events();
    void draw_sidebar();
    void draw_logo();
    void take_snapshot();
    // A Ui for the title font file; when the font cannot size or draw the title, the Ui of the title's
    // standard font instead, with one line on standard error. Throws when neither can be made.
    std::unique_ptr<Ui> make_ui(const std::string& title_font_file, bool report);
    void commit_folder(const std::string& folder);
    void settings_card(int y2, int& h2);
    // The settings page's rows; each moves the y cursor past itself and saves after a step.
    int row_stepper(const std::string& row, int y, const std::string& label, bool building, bool changed);
    void settings_key_row(int& y, const std::string& key, const std::string& note, bool building);
    void display_mode_row(int& y, bool building);
    void screen_size_row(int& y, bool building);
    void build_card(int y3);
    // The settings page's status line when it is not a "Saved to" line.
    void status_message();

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    bool sdl_started_ = false;
    bool change_clicked_ = false;
    struct StatusLayout {
        std::string status, first, rest; // rest empty: one line
    } status_layout_;
};

// What the installation card says after Browse found no folder chooser.
inline constexpr const char* no_chooser_note =
    "No folder chooser was found on this system: type the game's folder into the field above.";

// The mouse in window points to the 800 x 600 units, truncated; a window size of 0 counts as 1.
std::pair<int, int> logical_mouse(int x, int y, int window_width, int window_height);
// "x,y" tokens separated by white space; tokens without a comma are skipped.
std::vector<std::pair<int, int>> parse_clicks(const char* text);
// The logo: the icon image averaged in boxes into an n x n ARGB picture.
std::vector<uint32_t> logo_pixels(const IconImage& image, int n);
// Removes the last UTF-8 character: trailing continuation bytes and the byte before them.
void remove_last_character(std::string& text);
// The summary's pieces as the main page shows them in chips.
std::vector<std::string> summary_chips(const std::string& summary);
// The width of the progress bar's fill for a count, within the track.
int progress_fill(int done_count, int total_count);

} // namespace dravel::launcher
