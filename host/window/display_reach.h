// Why SDL found no display to open windows on, in words a user can act on. SDL's own drivers only say
// that they are "not available"; this asks the display servers the environment names directly.
#pragma once

#include <string>

namespace dravel {

// What reaching the X server that `x_display` names (DISPLAY) and the Wayland compositor that
// `wayland_display` names (WAYLAND_DISPLAY, under `runtime_folder`, XDG_RUNTIME_DIR, unless it is a
// path) gives, for each that is given and not empty, joined by "; ": for example "the X server of
// DISPLAY=:987 cannot be reached: No such file or directory". Empty when neither is given.
std::string unreachable_displays(const char* x_display, const char* wayland_display,
                                 const char* runtime_folder);

} // namespace dravel
