// The shared stash scenario killed (SIGKILL) at random points of its run: whenever it dies, the stash
// file is absent (before the first save) or decodes to the items of one of its saves, never to a torn
// mix. Twenty windowed runs, so under the slow label only.
#include "addons/shared_stash/shared_stash.h"
#include "fixtures/scenario_run.h"
#include "fixtures/stash_area.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace area = fixtures::stash;
using Items = std::vector<SharedStash::Item>;

TEST(StashKillScenario, AKilledRunLeavesAFileOfOneOfItsSaves) {
    const Items first = {{0, 5, area::item_image(0x1111, 40)}};
    const Items second = {first[0], {45, 8, area::item_image(0x2222, 300)}};
    Items third = second;
    third.push_back({100, 3, area::item_image(0x3333, 40)});
    const std::vector<Items> saves = {first, second, third};
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The scenario's saves fall between about 1 and 4 s of the run's own start (frames, movie, phases).
    std::uniform_int_distribution<int> point_ms(500, 6000);
    for (int run = 0; run < 20; ++run) {
        const int kill_ms = point_ms(random);
        SCOPED_TRACE("killed at " + std::to_string(kill_ms) + " ms");
        fixtures::TemporaryFolder folder{"dravel-stash-kill"};
        const auto started = std::chrono::steady_clock::now();
        bool killed = false;
        const auto result = fixtures::run_scenario(
            DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, FIXTURE_MODULE, folder, "stash",
            {"DRAVEL_SHARED_STASH=on"}, [&](pid_t child) {
                if (killed || std::chrono::steady_clock::now() - started < std::chrono::milliseconds(kill_ms))
                    return;
                killed = true;
                kill(child, SIGKILL);
            });
        const std::filesystem::path file = folder / "profile" / "SAVE" / "shared_stash.bin";
        if (!std::filesystem::exists(file)) continue;
        const std::string text = fixtures::read_file(file.string());
        Items items;
        std::string error;
        ASSERT_TRUE(SharedStash::decode({text.begin(), text.end()}, items, &error)) << error;
        EXPECT_NE(std::find(saves.begin(), saves.end(), items), saves.end()) << items.size() << " items";
    }
}

} // namespace
} // namespace dravel
