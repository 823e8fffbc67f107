// The launcher as the default build makes it: its release table holds placeholders, so it refuses the
// fixture installation as it refuses every installation.
#include "launcher/core/paths.h"

#include <gtest/gtest.h>

namespace dravel::launcher {
namespace {

TEST(LauncherDefaultRelease, RefusesTheFixtureInstallation) {
    EXPECT_EQ(verify_game_folder(FIXTURE_INSTALLATION),
              "Dravel.exe is not the supported version (Dravel Amber 2.28, English, GOG release).");
}

} // namespace
} // namespace dravel::launcher
