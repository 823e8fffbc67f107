// The default private profile: the per-user preference folder of the host.
#pragma once

#include <string>

namespace dravel {

// SDL's preference folder for the organisation "Dravel Native" and the application "Dravel Amber".
std::string default_profile_path();

} // namespace dravel
