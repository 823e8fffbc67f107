// The start-up configuration of a run: every feature switch, the screen size, the frame limit and
// the HD options that the run reads from Settings.cfg and the DRAVEL_ variables, with the log
// lines of that phase. It is decided once, as a value, from the settings text, the environment
// and the window host (or none, in the strict start); the run applies it to its objects as it makes
// them. The steps that act (the forced keys, the guest cells, the menu pictures) have helpers here
// that give their own lines.
#pragma once

#include "runtime/settings/environment.h"
#include "runtime/settings/forced_settings.h"
#include "runtime/settings/settings_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

class Memory;

// What the configuration asks of the window host; each question is a host command that runs on
// the main thread, so it is asked only when an answer is needed. The host settles its display at the
// first question, so the display setting is handed to it before any.
struct HostDisplay {
    std::function<std::pair<int32_t, int32_t>()> fullscreen_size; // the chosen display's usable area
    std::function<int32_t()> refresh_rate;                        // its current mode's rate in Hz
    std::function<void(int32_t)> display_setting;                 // the DISPLAY key's number, 0 for none
};

struct StartupInputs {
    std::optional<std::string> settings; // the text of Settings.cfg; none when it cannot be read
    Environment environment;
    const HostDisplay* host = nullptr; // none in the strict start
    std::string profile;               // the private profile folder, as the option gave it
    std::string program_directory;     // the folder of the running program; empty when unknown
    // Whether a path is a folder; the file system's answer unless a test gives another.
    std::function<bool(const std::string&)> is_directory;
};

// The inputs of a run: the profile's Settings.cfg, the process's environment and the program's folder.
// On the first run the profile has no Settings.cfg until Startup copies the installation's there, so
// the installation's, the file that becomes that copy, is read instead: the add-ons made before
// Startup see the same settings as the rest.
StartupInputs startup_inputs(const std::string& profile, const std::string& installation,
                             const HostDisplay* host);

// The town portal's options.
struct TownPortalConfig {
    bool trace = false;
    bool survey = false;
    int key = 0x76; // a Windows virtual key, F1..F12
    std::string language;
    std::string save_dir;
};

// The options of an add-on that keeps files beside the saves.
struct SavedAddOnConfig {
    bool trace = false;
    std::string save_dir;
};

struct GamepadConfig {
    bool trace = false;
    uint32_t width = 1024; // the game's screen size
    uint32_t height = 768;
};

struct TexturePackConfig {
    std::string directory;      // replacement textures; empty for upscaling alone
    uint64_t cache_bytes = 0;   // decoded textures kept
    int32_t upscale = 0;        // the upscale factor; 0 for none
    bool game_archives = false; // upscaling reads the game's two texture archives
    std::string index_path;
};

struct StartupConfig {
    std::string settings_path; // profile + "/Settings.cfg"

    // Before Startup exists: the add-ons that watch the game's files.
    std::optional<TownPortalConfig> town_portal;
    std::optional<SavedAddOnConfig> region_kills;
    std::optional<SavedAddOnConfig> shared_stash;
    std::string shared_stash_archive; // where the stash's picture archive is built
    std::vector<std::string> add_on_log;

    // After Startup is bound, once the forced keys are written: the screen size and the frame limit.
    std::optional<int> display; // the window host's display setting; only with a window host
    ResolutionConfig resolution;
    FpsLimit fps_limit;
    int32_t display_hz = 0;   // asked only for an automatic limit with a window host
    int32_t frame_limit = 60; // what the game is paced at
    std::vector<std::string> display_log;

    // After Menu and DirectDraw exist.
    bool show_fps = false;
    std::optional<bool> auto_pickup;      // on, with its trace flag
    uint32_t quest_rune_mode = 0;         // 0 off, 1 on, 2 with trace
    uint32_t fix_bugs_mode = 0;           // 0 off, 3 on
    std::optional<GamepadConfig> gamepad; // only with a window host
    bool no_vblank_wait = false;
    bool inset_trace = false;  // HD mode only
    HdOptions hd_options;      // after the fall-backs for missing folders
    uint32_t render_scale = 1; // DirectDraw's, at least 1
    std::optional<bool> hidpi; // the window host's HiDPI flag; only with a window host
    std::vector<std::string> feature_log;

    // The menu pictures (HD mode): wide when the screen is wider than 4:3, with the width of each
    // side picture.
    bool wide = false;
    int32_t canvas = 0;
    std::vector<std::string> menu_backdrops_log; // outside HD mode: why the pictures are not used

    std::optional<TexturePackConfig> texture_pack;
    std::vector<std::string> texture_log;
};

StartupConfig configure_startup(const StartupInputs& inputs);

// The lines of the forced keys' rewrite, from force_required_settings_file's result.
std::vector<std::string> forced_settings_log(bool written, const std::vector<ForcedSetting>& changes,
                                             const std::string& settings_path);

// Writes the screen size, the frame limit and the options into the guest cells of the table in use,
// and gives the lines of that step.
std::vector<std::string> apply_startup_cells(Memory& memory, const StartupConfig& config);

// The summary line of the menu pictures loaded in HD mode.
std::string menu_backdrops_line(const StartupConfig& config, size_t pictures);

// The width of each side picture beside the game's 4:3 picture: 0 unless the screen is at least 768
// high and wider than 4:3, at most 406.
int32_t menu_canvas_width(int32_t width, int32_t height);

// The folder of the running program; empty when it cannot be found.
std::string program_directory();

// The Windows virtual key of "F1".."F12" (0x70-0x7B) after blanks are removed and letters
// upper-cased; F7 (0x76) for an empty text, 0 for anything else.
int town_portal_key(const std::string& text);

} // namespace dravel
