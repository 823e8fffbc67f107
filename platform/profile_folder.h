// The default private profile: the per-user preference folder, named before anything is created.
#pragma once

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

} // namespace dravel
