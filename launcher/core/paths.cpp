/*
 * Works out where the launcher's programs, resources, profile and build output lie, and finds and
 * checks the user's game folder. launcher_paths starts from the executable and derives the rest
 * step by step, with environment variables taking precedence over several of the defaults. For the
 * game folder, find_game_folder proposes one, choose_game_folder asks for one, and
 * check_game_folder judges it, first by its files and then by where the profile lies. The checks
 * return a message for the user, and an empty string means no objection.
 */
#include "launcher/core/paths.h"

#include "launcher/core/text.h"
#include "platform/executable_path.h"
#include "platform/folder_chooser.h"
#include "platform/profile_folder.h"
#include "runtime/images/module_table.h"
#include "runtime/sha256/sha256.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace dravel::launcher {

namespace fs = std::filesystem;

namespace {

// An unset variable and one set to nothing both give an empty string, so callers treat them alike.
std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A path exists when its status, following links, is neither none nor not-found.
bool exists(const std::string& path) {
    // The error_code form reports a failure through the status instead of throwing. A file whose
    // type cannot be determined still counts as existing.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return status.type() != fs::file_type::none && status.type() != fs::file_type::not_found;
}

bool is_directory(const std::string& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// Empty for a path that ends in '/', so the layout tests below need a folder without one.
std::string last_element(const std::string& path) {
    return fs::path(path).filename().string();
}

// For "/a/b/" this gives "/a/b", which is why module_directory strips the trailing '/' first.
std::string parent_of(const std::string& path) {
    return fs::path(path).parent_path().string();
}

} // namespace

// argv0 is only the fallback when the platform gives no path. It is resolved against the current
// folder, without a search of PATH, so it must be used before the process changes folder. A null
// argv0 is treated as empty.
std::string executable_path(const char* argv0) {
    std::string path = platform::executable_path();
    if (!path.empty()) return path;
    std::error_code error;
    const fs::path absolute = fs::absolute(argv0 ? argv0 : "", error);
    return error ? std::string(argv0 ? argv0 : "") : absolute.string();
}

// "/x/Dravel.app/Contents/MacOS" gives "/x/Dravel.app/Contents/Resources", and "/opt/dravel/bin"
// gives "/opt/dravel/share/dravel". The names alone do not suffice: the resource folder must exist
// too.
std::string resource_directory_for(const std::string& executable_directory) {
    const std::string contents = parent_of(executable_directory);
    if (last_element(executable_directory) == "MacOS" && last_element(contents) == "Contents" &&
        is_directory(join_path(contents, "Resources")))
        return join_path(contents, "Resources");
    // The Linux layout: programs in bin/, their resources in share/dravel/ beside it.
    if (last_element(executable_directory) == "bin" && is_directory(join_path(contents, "share/dravel")))
        return join_path(contents, "share/dravel");
    // Any other layout keeps its resources beside the program.
    return executable_directory;
}

// The result starts with a space because build_command appends it directly to its last argument.
// DRAVEL_LAUNCHER_CC replaces the whole list; otherwise CC or "cc" comes first, and the bundled
// zig follows if it is there.
std::string compiler_options(const std::string& resource_directory) {
    const std::string chosen = variable("DRAVEL_LAUNCHER_CC");
    if (!chosen.empty()) return " --cc " + shell_quote(chosen);
    const std::string cc = variable("CC");
    std::string options = " --cc " + shell_quote(cc.empty() ? "cc" : cc);
    const std::string zig = join_path(resource_directory, "zig/zig");
    // Quoted twice: the inner quoting keeps a path with spaces whole inside the compiler command,
    // and the outer one passes that command, with its "cc", as a single argument.
    if (exists(zig)) options += " --cc " + shell_quote(shell_quote(zig) + " cc");
    return options;
}

// A folder from DRAVEL_PROFILE is returned exactly as given, so it may still end in '/'. Only the
// other two sources are stripped, down to a lone "/" at most.
std::string profile_directory(const std::string& preference_directory) {
    const std::string chosen = variable("DRAVEL_PROFILE");
    if (!chosen.empty()) return chosen;
    std::string path = preference_directory;
    if (path.empty()) {
        std::error_code error;
        path = join_path(fs::current_path(error).string(), "profile");
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// "/home/u/dravel/profile/" gives "/home/u/dravel/game-module". The module lies beside the
// profile, so profiles with the same parent get the same module folder.
std::string module_directory(const std::string& profile) {
    // A trailing '/' names the same folder, so it must not make the profile its own parent.
    std::string folder = profile;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return join_path(parent_of(folder), "game-module");
}

// The order matters: the resource folder needs the executable's folder, and the source root,
// interpreter and compiler options need the resource folder. The module folder and settings file
// follow from the final profile, so DRAVEL_PROFILE moves them with it.
LauncherPaths launcher_paths(const char* argv0, const std::string& preference_directory) {
    LauncherPaths paths;
    paths.executable = executable_path(argv0);
    paths.executable_directory = parent_of(paths.executable);
    paths.resource_directory = resource_directory_for(paths.executable_directory);
    paths.source_root = variable("DRAVEL_LAUNCHER_ROOT");
    if (paths.source_root.empty()) paths.source_root = join_path(paths.resource_directory, "source");
    paths.interpreter = variable("DRAVEL_LAUNCHER_PYTHON");
    if (paths.interpreter.empty()) {
        const std::string bundled = join_path(paths.resource_directory, "python/bin/python3");
        // The bare name works because the build command runs through a shell, which searches PATH.
        paths.interpreter = exists(bundled) ? bundled : "python3";
    }
    paths.compiler_options = compiler_options(paths.resource_directory);
    paths.start_program = variable("DRAVEL_LAUNCHER_GAME");
    // start_game passes this to execv, which does not search PATH, so a bare program name in
    // DRAVEL_LAUNCHER_GAME would be looked for in the current folder.
    if (paths.start_program.empty())
        paths.start_program = join_path(paths.executable_directory, "dravel-amber");
    paths.menu_backgrounds = join_path(paths.resource_directory, "menu-backgrounds");
    paths.profile_directory = profile_directory(preference_directory);
    paths.module_directory = module_directory(paths.profile_directory);
    paths.settings_file = join_path(paths.profile_directory, "Settings.cfg");
    return paths;
}

// The first folder that holds Dravel.exe wins: the remembered one, then DRAVEL_AMBER_DIR, then the
// usual places. If none does, the remembered text comes back trimmed, possibly empty, so a result
// is no proof that the game is there; check_game_folder decides that.
std::string find_game_folder(const std::string& remembered) {
    const std::string line = trim_line(remembered);
    if (!line.empty() && exists(join_path(line, "Dravel.exe"))) return line;
    std::vector<std::string> candidates;
    if (const std::string chosen = variable("DRAVEL_AMBER_DIR"); !chosen.empty())
        candidates.push_back(chosen);
    const std::string home = variable("HOME");
    for (const char* under : {"/Games/Dravel Amber", "/Applications/Dravel Amber", "/GOG Games/Dravel Amber"})
        candidates.push_back(home + under);
    candidates.push_back("/Applications/Dravel Amber");
    for (const std::string& candidate : candidates)
        if (exists(join_path(candidate, "Dravel.exe"))) return candidate;
    return line;
}

// Tries several spellings because a file system may tell upper from lower case. Empty when no
// folder is given or none of the names is a regular file.
std::string find_game_font(const std::string& folder) {
    if (folder.empty()) return {};
    for (const char* name :
         {"font/CAROLING.TTF", "font/Caroling.ttf", "font/caroling.ttf", "FONT/CAROLING.TTF"}) {
        const std::string path = join_path(folder, name);
        std::error_code error;
        if (fs::is_regular_file(path, error)) return path;
    }
    return {};
}

// Stops at the first problem, so the message names one file even when several are wrong. Every
// listed file is read in full on a successful check, which makes this too slow to call for each
// frame.
std::string verify_game_folder(const std::string& folder) {
    if (folder.empty()) return "Choose the folder of your Dravel Amber installation.";
    // A typed path that names the game's program (or any other file) rather than its folder.
    if (exists(folder) && !is_directory(folder))
        return last_element(folder) + " is a file, not a folder: choose the folder that holds Dravel.exe.";
    for (const ModuleSpec& row : dravel_modules) {
        const std::string name = installation_file_name(row);
        // Hashed as it is read: the files are large, and nothing else of them is needed here.
        const std::optional<Sha256Digest> hashed = host_sha256_file(join_path(folder, name));
        if (!hashed) return name + " is missing in this folder.";
        const std::string digest = sha256_text(*hashed);
        // Tested before the general comparison, which would otherwise report this release only as
        // an unsupported version.
        if (row.name == "dravel.exe" && digest == other_store_executable_sha256)
            return "This is the Steam release: its Dravel.exe is protected by Steam's DRM, which Dravel "
                   "Native "
                   "cannot translate. Dravel Native needs the DRM-free GOG release (Dravel Amber 2.28, "
                   "English).";
        // Without a known digest there is nothing to compare with, so this must come before the
        // comparison below.
        if (!has_release_digest(row)) return no_release_data_message(name) + ".";
        if (digest != row.sha256)
            return name + " is not the supported version (Dravel Amber 2.28, English, GOG release).";
    }
    return {};
}

// Both paths are resolved through their links, so that a linked profile is judged by where it
// really lies. The installation must exist for canonical, while weakly_canonical accepts a profile
// not yet created. A path that cannot be resolved gives no refusal here; a missing game folder is
// verify_game_folder's to report.
std::string profile_refusal(const std::string& folder, const std::string& profile) {
    if (folder.empty()) return {};
    std::error_code error;
    const fs::path installation = fs::canonical(folder, error);
    if (error || !fs::is_directory(installation, error)) return {};
    const fs::path absolute = fs::absolute(profile, error);
    // If absolute() failed, its error is kept, and the one test below covers both calls.
    const fs::path resolved = error ? fs::path() : fs::weakly_canonical(absolute, error);
    if (error) return {};
    return profile_placement_refusal(installation, resolved);
}

// The placement is judged only once the game's files have passed, so the user sees the problem
// with the folder itself first.
std::string check_game_folder(const std::string& folder, const std::string& profile) {
    std::string message = verify_game_folder(folder);
    return message.empty() ? profile_refusal(folder, profile) : message;
}

// No value means the chooser gave no folder, which callers must tell apart from an empty one.
// Trailing slashes are removed, but a lone "/" stays.
std::optional<std::string> choose_game_folder() {
    const std::optional<std::string> output = platform::choose_folder("Dravel Amber folder");
    if (!output) return std::nullopt;
    std::string chosen = trim_line(*output);
    while (chosen.size() >= 2 && chosen.back() == '/')
        chosen.pop_back();
    return chosen;
}

} // namespace dravel::launcher
