// dravel-launcher: finds and checks the game installation, edits the settings, runs the build tool on
// Play and starts the game.
#include "launcher/app/launcher_app.h"

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    (void)argc;
    std::unique_ptr<dravel::launcher::LauncherApp> app;
    try {
        app = std::make_unique<dravel::launcher::LauncherApp>(argv[0]);
    } catch (const dravel::launcher::StartupFailure& failure) {
        std::fprintf(stderr, "dravel-launcher: %s\n", failure.what());
        return 1;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "dravel-launcher: %s\n", failure.what());
        return 1;
    }
    return app->run();
}
