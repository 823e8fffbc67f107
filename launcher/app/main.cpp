// dravel-launcher: finds and checks the game installation, edits the settings, runs the build tool on
// Play and starts the game.
#include "launcher/app/launcher_app.h"

#include <cstdio>
#include <exception>
#include <memory>

int main(int, char** argv) {
    // Start-up failures (StartupFailure, no display, no font) and a text the fonts cannot draw, met in a
    // frame, end the launcher with one line.
    try {
        dravel::launcher::LauncherApp app(argv[0]);
        return app.run();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "dravel-launcher: %s\n", failure.what());
        return 1;
    }
}
