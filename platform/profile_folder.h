// The private profile: the default one, the per-user preference folder named before anything is
// created, and where any profile may lie against the installation it serves.
#pragma once

#include <filesystem>
#include <string>

namespace dravel {

// The preference folder of the organisation "Dravel Native" and the application "Dravel Amber" by
// the per-user data rule of this platform, the one SDL's preference folder follows here:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share. Creates nothing, unlike
// SDL, so that the run can refuse a folder inside the installation before it exists. Throws
// std::runtime_error "cannot select private profile: " and the reason when neither variable helps.
std::string default_profile_location(const char* xdg_data_home, const char* home);

// The same from the process's environment.
std::string default_profile_location();

// True when `inner` is `outer` or lies below it; both absolute and resolved as the caller resolves them.
bool folder_within(const std::filesystem::path& outer, const std::filesystem::path& inner);

// Whether the profile may serve this installation: everything the game and the launcher write goes to
// the profile, and none of it may reach the installation, which is only ever read. Empty when it may,
// else the refusal. The installation canonical, the profile weakly canonical and absolute.
std::string profile_placement_refusal(const std::filesystem::path& installation,
                                      const std::filesystem::path& profile);

} // namespace dravel
