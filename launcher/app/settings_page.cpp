// The settings page: four sections of rows in a scrolling area, with Defaults and the status line.
#include "launcher/app/launcher_app.h"

namespace dravel::launcher {

void LauncherApp::settings_page(bool) {}

} // namespace dravel::launcher
