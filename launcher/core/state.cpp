/*
 * Loads and saves what the launcher keeps in the profile: two switches, the game folder and the
 * game's options. The readers tell a missing file from an unreadable one, because the first means
 * a fresh start and the second must not be overwritten. Saving checks the profile first, then
 * writes the launcher's own two files, and only then creates or updates the settings file. That
 * last step rereads the file from disk, so settings changed there by others since the start are
 * kept.
 */
#include "launcher/core/state.h"

#include "launcher/core/paths.h"
#include "launcher/core/text.h"
#include "platform/replace_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace dravel::launcher {

namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path) {
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent.
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string problem_with(const std::string& path) {
    // errno must still be that of the failed call, so call this before anything else that could
    // change it.
    return "Cannot read " + path + ": " + std::strerror(errno);
}

} // namespace

bool read_launcher_config(const std::string& path, LauncherState& state) {
    std::ifstream file(path, std::ios::binary);
    // A file that is there but cannot be opened still returns true, so it is not taken for a first
    // start; the switches keep their values.
    if (!file) return exists(path);
    std::string line;
    while (std::getline(file, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        // Only "1" switches on; "true" or an empty value switches off. A key that does not appear
        // leaves its switch alone.
        const bool on = trim_line(line.substr(equals + 1)) == "1";
        if (key == "fullscreen")
            state.fullscreen = on;
        else if (key == "fit" || key == "resolution")
            state.fit = on;
    }
    return true;
}

std::string read_game_path(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) return {};
    return trim_line(line);
}

LoadedSettings load_settings(const std::string& path) {
    LoadedSettings loaded;
    loaded.exists = exists(path);
    if (!loaded.exists) return loaded;
    struct stat status {};
    // stat follows links, so a link to a regular file passes. A directory is turned away here,
    // before any attempt to read it as text.
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        loaded.readable = false;
        loaded.problem = "Cannot read " + path + ": it is not a file";
        return loaded;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        loaded.readable = false;
        loaded.problem = problem_with(path);
        return loaded;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        loaded.readable = false;
        loaded.problem = problem_with(path);
        return loaded;
    }
    loaded.file.parse(text);
    return loaded;
}

void apply_first_start(OptionValues& values) {
    // Only empty values are filled in, so an option that already has a value from the settings
    // file keeps it.
    for (const Option& option : options())
        if (values.values[option.key].empty()) values.values[option.key] = option.default_value;
}

std::string initial_status(const LoadedSettings& settings, const std::string& settings_path) {
    // The unreadable case comes first: such a file also has exists set, and would otherwise be
    // reported as saved.
    if (!settings.readable) return settings.problem;
    return settings.exists ? "Saved to " + settings_path : status_first_play;
}

void save_launcher_state(SaveContext& context) {
    // A profile inside the installation (or around it) takes nothing: the installation is only ever read.
    if (std::string refusal = profile_refusal(context.state.game_folder, context.profile_directory);
        !refusal.empty()) {
        context.status = refusal;
        return;
    }
    // A failure to create the folder is not reported here; it shows in the status when the
    // settings file cannot be written.
    std::error_code ignored;
    fs::create_directories(context.profile_directory, ignored);
    replace_whole_file(join_path(context.profile_directory, "launcher.cfg"),
                       std::string("fullscreen=") + (context.state.fullscreen ? "1" : "0") +
                           "\nfit=" + (context.state.fit ? "1" : "0") + "\n");
    // Without a folder the game-path file already there is left alone, so the last remembered
    // folder is not blanked.
    if (!context.state.game_folder.empty())
        replace_whole_file(join_path(context.profile_directory, "game-path"),
                           context.state.game_folder + "\n");

    const std::string& path = context.settings_path;
    if (!exists(path)) {
        // The settings file is created only for a verified game folder, since its first content is
        // taken from there.
        if (!context.verification.empty()) {
            context.status = status_first_play;
            return;
        }
        fs::create_directories(fs::path(path).parent_path(), ignored);
        SettingsFile created;
        // The new file starts as a copy of the installation's own settings, or with a language
        // alone when there are none to open. The three keys set next replace whatever the copy
        // held.
        if (!created.load(join_path(context.state.game_folder, "Settings.cfg")))
            created.set("LANGUAGE", "US");
        created.set("FULLSCREEN", "0");
        created.set("SOUND", "1");
        created.set("SHOWMOVIE", "1");
        if (!created.save(path)) {
            context.status = status_first_play;
            return;
        }
    }

    // A file that is there but cannot be read is never replaced by the launcher's keys alone: that
    // would lose every other setting of the game. It stays as it is until it can be read again.
    LoadedSettings loaded = load_settings(path);
    if (!loaded.readable) {
        context.status = loaded.problem;
        return;
    }
    SettingsFile& settings = loaded.file;
    // An option with an empty value has its key removed from the file.
    for (const auto& [key, value] : context.values.values)
        settings.set(key, value);
    write_screen_size(settings, context.values.size);

    std::error_code status_error;
    if (fs::is_directory(context.menu_backgrounds, status_error)) {
        const std::string current = settings.get("MENU_BACKGROUNDS");
        // A folder the user chose is left alone; the key is changed only while it is empty or
        // names the launcher's own folder. At the original size the key is removed, and at an HD
        // size or with fit it is set.
        if (current.empty() || current == context.menu_backgrounds) {
            const bool original_size = context.values.size.width == 0 && !context.values.size.fit;
            settings.set("MENU_BACKGROUNDS", original_size ? "" : context.menu_backgrounds);
        }
    }
    context.status = settings.save(path) ? "Saved to " + path : "Cannot write " + path;
}

} // namespace dravel::launcher
