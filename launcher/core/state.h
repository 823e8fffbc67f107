// What the launcher remembers between runs, all in the profile directory: its two switches in
// launcher.cfg, the game folder in game-path, and the game's options in the game's own Settings.cfg.
#pragma once

#include "launcher/core/options.h"

#include <string>

namespace dravel::launcher {

struct LauncherState {
    std::string game_folder;
    bool fullscreen = true;
    bool fit = true;
};

// The references save_launcher_state works on, set up once by the launcher's main.
struct SaveContext {
    const std::string& profile_directory;
    LauncherState& state;
    const std::string& settings_path;
    const std::string& verification; // empty: the game folder is verified
    std::string& status;
    OptionValues& values;
    const std::string& menu_backgrounds;
};

inline constexpr const char* status_first_play = "Saved when you first press Play.";

// Reads launcher.cfg into the state's two switches; false when the file does not exist.
bool read_launcher_config(const std::string& path, LauncherState& state);
// The first line of game-path, trimmed; empty when the file is missing.
std::string read_game_path(const std::string& path);

// The settings file as the launcher starts from it. A file that exists but cannot be read is kept as it
// is: `readable` is false and `problem` says why, and nothing is saved to it until it can be read.
struct LoadedSettings {
    SettingsFile file;
    bool exists = false;
    bool readable = true;
    std::string problem;
};
LoadedSettings load_settings(const std::string& path);

// On a first start (no launcher.cfg was found) every empty option takes its default.
void apply_first_start(OptionValues& values);
// The status line shown before the first save.
std::string initial_status(const LoadedSettings& settings, const std::string& settings_path);

// Writes launcher.cfg, game-path (with a folder) and the option keys of Settings.cfg, and sets the
// status line. Called after every change.
void save_launcher_state(SaveContext& context);

} // namespace dravel::launcher
