// The launcher as the default build makes it: its release table holds placeholders, so it refuses the
// fixture installation as it refuses every installation, and says that the build is the cause.
#include "launcher/core/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel::launcher {
namespace {

TEST(LauncherDefaultRelease, RefusesTheFixtureInstallation) {
    EXPECT_EQ(verify_game_folder(FIXTURE_INSTALLATION),
              "This build has no release data, so it cannot check Dravel.exe: configure the build with "
              "-DDRAVEL_RELEASE_DATA=FILE, a copy of release/release-data.txt with the digests of your copy, "
              "and build it again.");
    // A folder without the game is still named for what it lacks.
    EXPECT_EQ(verify_game_folder(std::string(FIXTURE_INSTALLATION) + "/SOUND"),
              "Dravel.exe is missing in this folder.");
}

} // namespace
} // namespace dravel::launcher
