// Where the launcher and its helpers lie, which folder is the user's private profile, where the user's
// game is, and whether that folder holds exactly the supported release.
#pragma once

#include <optional>
#include <string>

namespace dravel::launcher {

struct LauncherPaths {
    std::string executable;
    std::string executable_directory;
    std::string resource_directory;
    std::string source_root;
    std::string interpreter;
    std::string compiler_options; // appended to the build command as it is
    std::string start_program;
    std::string menu_backgrounds;
    std::string profile_directory;
    std::string module_directory;
    std::string settings_file;
};

// The program's own path: /proc/self/exe, else argv[0] made absolute.
std::string executable_path(const char* argv0);
// An application bundle's Contents/Resources, the share/dravel folder of a bin/ layout, else the
// executable's own folder.
std::string resource_directory_for(const std::string& executable_directory);
std::string compiler_options(const std::string& resource_directory);
// DRAVEL_PROFILE unchanged, else the preference folder (SDL's, given by the caller; empty when SDL gave
// none: the current folder's "profile") without trailing '/'.
std::string profile_directory(const std::string& preference_directory);
// "game-module" beside the profile, whatever '/' end the profile's path.
std::string module_directory(const std::string& profile);
// Every path the launcher derives at start-up; the preference folder is SDL's (empty when none).
LauncherPaths launcher_paths(const char* argv0, const std::string& preference_directory);

// The game folder: the remembered one when it holds Dravel.exe, else the first candidate that does, else
// the remembered one unchanged.
std::string find_game_folder(const std::string& remembered);
std::string find_game_font(const std::string& folder);
// Empty when the folder holds the supported release, else the message shown to the user.
std::string verify_game_folder(const std::string& folder);
// Empty when the launcher and the game may write into this profile for this game folder, else the
// refusal, in the words dravel-native refuses such a profile with. A folder that is not there has
// nothing to protect.
std::string profile_refusal(const std::string& folder, const std::string& profile);
// The message the main page shows: the folder's check, then where the profile lies.
std::string check_game_folder(const std::string& folder, const std::string& profile);
// The folder picked in the system's chooser, empty when the user cancelled; nothing when this system
// has no chooser.
std::optional<std::string> choose_game_folder();

} // namespace dravel::launcher
