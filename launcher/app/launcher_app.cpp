/*
 * Starts SDL, loads the profile's state and settings, then draws and handles an 800 x 600 page
 * frame by frame until a quit, a successful build or a snapshot ends the loop. A frame first
 * gathers input into the Ui and wheel; the drawing calls then test that input, so a button is
 * drawn and answered in one call. Play starts a build whose thread reports through the shared
 * BuildState. Once it is done without failure, finish() joins the thread, closes the window and
 * starts the game. In the constructor, paths must be set before anything that reads the profile,
 * and the renderer must exist before a Ui is made.
 */
#include "launcher/app/launcher_app.h"

#include "host/window/displays.h"
#include "launcher/core/text.h"
#include "platform/profile_folder.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

namespace dravel::launcher {

namespace {

constexpr const char* title = "Dravel Native";
constexpr int logo_size = 132;

// An unset variable and one set to nothing both give "", so callers cannot tell them apart. The
// null test is needed because a std::string must not be built from a null pointer.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The preference folder of this platform, created as SDL creates its own; empty when there is none.
std::string preference_folder() {
    try {
        const std::string folder = default_profile_location();
        std::error_code ignored;
        // The overload with an error code keeps a failed creation from throwing. The other one
        // throws filesystem_error, which is a runtime_error, and the catch below would then turn a
        // known path into an empty one.
        std::filesystem::create_directories(folder, ignored);
        return folder + "/";
    } catch (const std::runtime_error&) {
        return {};
    }
}

} // namespace

// In a window of 1000 x 750, the point (333, 100) gives 266.4 and 80, so (266, 80).
std::pair<int, int> logical_mouse(int x, int y, int window_width, int window_height) {
    return {int(double(x) * 800 / std::max(window_width, 1)),
            int(double(y) * 600 / std::max(window_height, 1))};
}

// A null text gives no points. "10,20 junk 30,x" gives (10, 20) and (30, 0): "junk" has no comma,
// and atoi turns a part without digits into 0.
std::vector<std::pair<int, int>> parse_clicks(const char* text) {
    std::vector<std::pair<int, int>> points;
    if (!text) return points;
    const std::string all = text;
    size_t i = 0;
    while (i < all.size()) {
        // The cast matters: isspace is undefined for the negative values a plain char can hold.
        // White space at the end of the text leaves an empty token, which has no comma and so adds
        // nothing.
        while (i < all.size() && std::isspace(uint8_t(all[i])))
            ++i;
        size_t end = i;
        while (end < all.size() && !std::isspace(uint8_t(all[end])))
            ++end;
        const std::string token = all.substr(i, end - i);
        if (const size_t comma = token.find(','); comma != std::string::npos)
            points.emplace_back(std::atoi(token.c_str()), std::atoi(token.c_str() + comma + 1));
        i = end;
    }
    return points;
}

// Expects a square picture, since the step s comes from the width alone. From 512 pixels to n =
// 132, s is about 3.88: the first box covers rows 0 to 2 and the next 3 to 6, so neighbouring
// boxes meet without gap or overlap. When n is larger than the picture, s is below 1 and r0 + 1 or
// c0 + 1 keeps a box at least one pixel wide.
std::vector<uint32_t> logo_pixels(const IconImage& image, int n) {
    std::vector<uint32_t> pixels(size_t(n) * size_t(n), 0);
    const int W = image.width, H = image.height;
    const double s = double(W) / double(n);
    for (int j = 0; j < n; ++j) {
        const int r0 = int(s * j), r1 = std::min(std::max(int(s * (j + 1)), r0 + 1), H);
        for (int i = 0; i < n; ++i) {
            const int c0 = int(s * i), c1 = std::min(std::max(int(s * (i + 1)), c0 + 1), W);
            double sum_a = 0, sum_r = 0, sum_g = 0, sum_b = 0;
            int count = 0;
            for (int y = r0; y < r1; ++y)
                for (int x = c0; x < c1; ++x) {
                    const uint8_t* p = &image.pixels[(size_t(y) * size_t(W) + size_t(x)) * 4];
                    // Colours are weighted by their alpha, so that invisible pixels do not tint
                    // the edges. An opaque pixel of red 255 averaged with a fully transparent
                    // black one gives red 255 at alpha 128, not a darker red.
                    const double a = p[3] / 255.0;
                    sum_a += a;
                    sum_r += p[0] * a;
                    sum_g += p[1] * a;
                    sum_b += p[2] * a;
                    ++count;
                }
            // Dividing by the alpha sum undoes the weighting, because SDL_BLENDMODE_BLEND
            // multiplies by alpha itself. A box with no visible pixel gives 0 instead of a
            // division by zero.
            auto channel = [sum_a](double sum) {
                return sum_a > 0 ? uint32_t(std::lround(sum / sum_a)) : 0u;
            };
            const uint32_t alpha = uint32_t(std::lround(sum_a / std::max(count, 1) * 255));
            pixels[size_t(j) * size_t(n) + size_t(i)] =
                alpha << 24 | channel(sum_r) << 16 | channel(sum_g) << 8 | channel(sum_b);
        }
    }
    return pixels;
}

void remove_last_character(std::string& text) {
    // Continuation bytes have the form 10xxxxxx. For "é", the bytes C3 A9, the loop drops A9 and
    // the last step drops C3; an ASCII letter skips the loop. Removing one byte alone would leave
    // broken UTF-8 in the folder field.
    while (!text.empty() && (uint8_t(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty()) text.pop_back();
}

int progress_fill(int done_count, int total_count) {
    // The fill is 500 units at most, the 504 of the track less 2 at each end; 30 of 120 gives 125.
    // A total of 0 must leave early, before the division.
    if (total_count == 0) return 0;
    // A count past the total, or below zero, would ask for a bar beyond the track.
    const double fill = double(done_count) / double(total_count) * 500;
    return int(std::clamp(fill, 0.0, 500.0));
}

// The members handed to context are declared before it in the class and are therefore constructed
// already; this order has to be kept there.
LauncherApp::LauncherApp(const char* argv0)
    : context{paths.profile_directory, state, paths.settings_file, verification, status, values,
              paths.menu_backgrounds} {
    // A failure part way leaves nothing behind: the destructor does not run for it.
    try {
        set_app_identity();
        if (SDL_Init(SDL_INIT_VIDEO) != 0) throw StartupFailure(SDL_GetError());
        // Set only after SDL_Init succeeded, so that release() does not call SDL_Quit for a start
        // that failed.
        sdl_started_ = true;
        // SDL_Init can succeed with a driver that shows nothing, so its result alone does not
        // prove that a window can be seen.
        const char* driver = SDL_GetCurrentVideoDriver();
        if (video_driver_draws_nowhere(driver))
            throw StartupFailure("no display to open the window on (SDL found only its " +
                                 std::string(driver) + " driver; is DISPLAY or WAYLAND_DISPLAY set?)");

        // The preference folder is made only when it is to be the profile: a profile named by
        // DRAVEL_PROFILE leaves the home folder untouched.
        paths =
            launcher_paths(argv0, variable("DRAVEL_PROFILE").empty() ? preference_folder() : std::string());
        const bool configured =
            read_launcher_config(join_path(paths.profile_directory, "launcher.cfg"), state);
        state.game_folder = find_game_folder(read_game_path(join_path(paths.profile_directory, "game-path")));
        verification = check_game_folder(state.game_folder, paths.profile_directory);
        settings = load_settings(paths.settings_file);
        values = load_option_values(settings.file, state);
        // Has to follow the assignment to values above, which would overwrite whatever this sets.
        if (!configured) apply_first_start(values);

        SDL_DisplayMode mode;
        if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
            display_width = mode.w;
            display_height = mode.h;
        }

        window_ = SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 800, 600,
                                   SDL_WINDOW_ALLOW_HIGHDPI);
        if (!window_) throw StartupFailure(SDL_GetError());
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_PRESENTVSYNC);
        // The second try asks for SDL's software renderer, which needs no graphics hardware; the
        // start fails only if that is refused too.
        if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        if (!renderer_) throw StartupFailure(SDL_GetError());
        SDL_RenderSetLogicalSize(renderer_, 800, 600);
        int w = 0, h = 0;
        SDL_GetRendererOutputSize(renderer_, &w, &h);
        // Drawing uses 800 x 600 units while a high-density display may give more pixels. An
        // output of 1600 x 1200 makes scale 2, which the Ui and the logo use to prepare sharper
        // textures.
        scale = std::clamp(std::min(float(w) / 800.0f, float(h) / 600.0f), 1.0f, 4.0f);

        // The PNG from the source tree is tried only when the first loader fails. If both fail,
        // the window gets no icon of its own and the start goes on.
        if (load_app_icon(icon) ||
            load_png_icon(join_path(paths.source_root, "data/icons/dravel-native-512.png"), icon))
            set_window_icon(window_, icon.pixels, icon.width, icon.height);

        title_font_path = find_game_font(state.game_folder);
        ui = make_ui(title_font_path, true);
        // Marks this folder's font as looked up, so that the first frame() does not repeat the
        // search.
        last_game_folder = state.game_folder;

        status = initial_status(settings, paths.settings_file);
        // A profile that takes nothing says so where the saves are reported, from the start.
        if (std::string refusal = profile_refusal(state.game_folder, paths.profile_directory);
            !refusal.empty())
            status = refusal;
        edit_buffer = state.game_folder;
        editing = false;

        page = variable("DRAVEL_LAUNCHER_PAGE") == "settings" ? 1 : 0;
        // A name here turns on the scripted run: frame() then replays the clicks and writes the
        // picture to this file. Without it, the clicks are read but not used.
        snapshot = variable("DRAVEL_LAUNCHER_SNAPSHOT");
        if (const char* value = std::getenv("DRAVEL_LAUNCHER_SCROLL")) scroll = std::atoi(value);
        clicks = parse_clicks(std::getenv("DRAVEL_LAUNCHER_CLICKS"));
    } catch (...) {
        release();
        throw;
    }
}

LauncherApp::~LauncherApp() {
    // Destroying a std::thread that is still joinable ends the program, so this waits for a
    // running build. After finish() there is nothing left to join.
    if (build.thread.joinable()) build.thread.join();
    release();
}

void LauncherApp::release() {
    // Textures belong to the renderer and the renderer to the window, so they go in that order,
    // and SDL last. The pointers and the flag are cleared because finish() and the destructor both
    // come through here.
    ui.reset();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    renderer_ = nullptr;
    if (window_) SDL_DestroyWindow(window_);
    window_ = nullptr;
    if (sdl_started_) SDL_Quit();
    sdl_started_ = false;
}

// Tries the game's font by drawing the title with it, then falls back to a Ui made with an empty
// file name, which is also where an empty argument leads directly. The StartupFailure thrown when
// both fail is a runtime_error, so frame() can catch it and keep its present Ui.
std::unique_ptr<Ui> LauncherApp::make_ui(const std::string& title_font_file, bool report) {
    std::string title_problem;
    if (!title_font_file.empty()) {
        try {
            auto made = std::make_unique<Ui>(renderer_, scale, title_font_file);
            // The title is the one text of the game's font: a font that opens but cannot draw it would
            // otherwise end every start with this folder remembered.
            made->text_texture(title, title_font);
            return made;
        } catch (const std::runtime_error& error) {
            title_problem = error.what();
        }
    }
    std::unique_ptr<Ui> standard;
    try {
        standard = std::make_unique<Ui>(renderer_, scale, "");
    } catch (const std::runtime_error& error) {
        // Every font of this Ui is the text font; without it nothing can be drawn, whatever the title
        // font, so the text font is what the one line names.
        throw StartupFailure(std::string("no usable font for the launcher's text (Arial or a font in its "
                                         "place): ") +
                             error.what());
    }
    // Said only once the standard title is there to take the place of the game's font.
    if (report && !title_problem.empty())
        std::fprintf(stderr, "dravel-launcher: cannot use the title font %s: %s; using Arial\n",
                     title_font_file.c_str(), title_problem.c_str());
    return standard;
}

// Drains the whole queue before anything is drawn. Wheel steps add up, while clicks set a flag, so
// two presses within one frame count as one. While the folder field is editing it takes the keys,
// and Escape then ends the edit instead of leaving a page.
void LauncherApp::events() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_QUIT:
            quit = true;
            break;
        case SDL_MOUSEBUTTONDOWN:
            if (event.button.button == SDL_BUTTON_LEFT) ui->clicked = true;
            break;
        case SDL_MOUSEWHEEL:
            wheel += event.wheel.y;
            break;
        case SDL_TEXTINPUT:
            if (editing) folder_event(event);
            break;
        case SDL_KEYDOWN:
            if (editing) {
                folder_event(event);
            } else if (page == 1) {
                const SDL_Keycode key = event.key.keysym.sym;
                if (key == SDLK_UP || key == SDLK_PAGEUP)
                    wheel += 3;
                else if (key == SDLK_DOWN || key == SDLK_PAGEDOWN)
                    wheel -= 3;
                else if (key == SDLK_ESCAPE)
                    page = 0;
            }
            break;
        default:
            break;
        }
    }
}

void LauncherApp::draw_sidebar() {
    // Without blending, the alpha of 100 would be ignored and the column would cover the backdrop
    // in solid black.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 100);
    const SDL_Rect bar{0, 0, 232, 600};
    SDL_RenderFillRect(renderer_, &bar);
    SDL_SetRenderDrawColor(renderer_, 84, 100, 100, 150);
    const SDL_Rect line{231, 0, 1, 600};
    SDL_RenderFillRect(renderer_, &line);
}

void LauncherApp::draw_logo() {
    if (icon.pixels.empty()) return;
    const std::string key = "logo " + std::to_string(logo_size);
    // The texture is made once for a Ui and found by its key afterwards; a Ui made for another
    // title font starts a new one.
    SDL_Texture* texture = ui->cached_shape(key);
    if (!texture) {
        // Made in output pixels but drawn into 132 units: at scale 2 the picture is 264 pixels
        // wide and is shown without enlarging.
        const int n = std::max(1, int(std::lround(scale * logo_size)));
        const std::vector<uint32_t> pixels = logo_pixels(icon, n);
        texture = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, n, n);
        SDL_UpdateTexture(texture, nullptr, pixels.data(), n * 4);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
        ui->adopt_shape(key, texture);
    }
    SDL_SetTextureAlphaMod(texture, 255);
    const SDL_Rect target{50, 28, logo_size, logo_size};
    SDL_RenderCopy(renderer_, texture, nullptr, &target);
}

// Must run before SDL_RenderPresent, after which the contents of the back buffer are no longer
// defined. It ends the loop whether or not the picture was saved.
void LauncherApp::take_snapshot() {
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    std::string problem;
    if (!surface) {
        problem = SDL_GetError();
    } else {
        if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels,
                                 surface->pitch) != 0 ||
            SDL_SaveBMP(surface, snapshot.c_str()) != 0)
            problem = SDL_GetError();
        SDL_FreeSurface(surface);
    }
    // A run asked for a picture must not end as if it had made one.
    if (!problem.empty()) {
        std::fprintf(stderr, "dravel-launcher: cannot save the snapshot %s: %s\n", snapshot.c_str(),
                     problem.c_str());
        exit_code = 1;
    }
    quit = true;
}

bool LauncherApp::frame() {
    // Input lasts for one frame: without this reset, a single click would press again in the
    // frames after it.
    ui->clicked = false;
    wheel = 0;
    events();

    int mx = 0, my = 0, ww = 0, wh = 0;
    SDL_GetMouseState(&mx, &my);
    SDL_GetWindowSize(window_, &ww, &wh);
    std::tie(ui->mouse_x, ui->mouse_y) = logical_mouse(mx, my, ww, wh);
    // Frames 0 and 1 pass without a scripted click, then one click is replayed in each frame.
    // Three clicks fall in frames 2, 3 and 4, and the snapshot is taken in frame 5, when the
    // effect of the last one has been drawn.
    if (!snapshot.empty() && frame_number >= 2 && frame_number < int(clicks.size()) + 2) {
        ui->mouse_x = clicks[size_t(frame_number - 2)].first;
        ui->mouse_y = clicks[size_t(frame_number - 2)].second;
        ui->clicked = true;
    }

    // Replacing the Ui before the drawing starts matters: heading below is a reference into the Ui
    // and would dangle if the Ui were exchanged later in the frame.
    if (state.game_folder != last_game_folder) {
        last_game_folder = state.game_folder;
        const std::string font = find_game_font(state.game_folder);
        if (font != title_font_path) {
            try {
                std::unique_ptr<Ui> fresh = make_ui(font, false);
                // This frame's input was already stored in the old Ui; without the copies, a click
                // made in this frame would be lost.
                fresh->mouse_x = ui->mouse_x;
                fresh->mouse_y = ui->mouse_y;
                fresh->clicked = ui->clicked;
                ui = std::move(fresh);
                title_font_path = font;
            } catch (const std::runtime_error&) {
                // The old Ui stays; the folder's font is looked up again when the folder changes.
            }
        }
    }

    ui->clip = {0, 0, 800, 600};
    // Read once, so that the sidebar and the argument given to the page agree even if the build
    // ends while the frame is being drawn.
    const bool building = build.running;
    ui->backdrop();
    draw_sidebar();
    draw_logo();
    const Ui::TextEntry& heading = ui->text_texture(title, title_font);
    ui->text(title, (232 - heading.width) / 2, (40 - heading.height) / 2 + 168, colours::accent, title_font);
    ui->divider(24, 226, 184, {112, 128, 128, 255}, true);
    if (ui->nav_item({16, 246, 200, 40}, "Game", Icon::Controller, page == 0, true)) page = 0;
    if (ui->nav_item({16, 292, 200, 40}, "Settings", Icon::Gear, page == 1, !building)) {
        SDL_StopTextInput();
        editing = false;
        page = 1;
    }
    if (page == 1) {
        settings_page(building);
    } else if (main_page(building)) {
        page = 1;
    }

    // A failed build is done too, but leaves ready false: the loop goes on, the main page shows
    // the errors, and Play can be pressed again.
    ready = build.done && !build.failed;
    const SDL_Rect play{16, 524, 200, 56};
    if (building) {
        ui->button(play, "Building...", false, 2);
    } else if (ui->button(play, "Play", verification.empty(), 2, Icon::Play)) {
        start_build(build, context, paths);
        // The build card is drawn by main_page, so Play pressed on the settings page has to switch
        // over for the progress to be seen.
        page = 0;
    }

    if (!snapshot.empty()) {
        if (frame_number == int(clicks.size()) + 2) take_snapshot();
        ++frame_number;
    }
    if (drawn) drawn(renderer_);
    SDL_RenderPresent(renderer_);
    // The pause allows at most about 33 frames a second during a build and 66 otherwise.
    sleep(building ? 30 : 15);
    return !quit && !ready;
}

int LauncherApp::finish() {
    std::string module_path;
    {
        std::lock_guard lock(build.mutex);
        module_path = build.module_path;
    }
    // A quit during a build waits here until the thread ends, with the window still open.
    if (build.thread.joinable()) build.thread.join();
    // Once start_game has succeeded it does not return and no destructor runs, so the window and
    // SDL must be shut down before it.
    release();
    if (ready) return start_game(paths, state, values.size, build.folder, module_path);
    return exit_code;
}

int LauncherApp::run() {
    while (frame()) {
    }
    return finish();
}

} // namespace dravel::launcher
