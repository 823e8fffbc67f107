// The holds of a profile: games share it, a build holds it alone, each is refused while the other
// holds it, and a hold ends with its release or with the process that took it.
#include "platform/profile_hold.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace dravel {
namespace {

using Outcome = ProfileHold::Outcome;

TEST(ProfileHold, GamesShareAProfileThatABuildHoldsAlone) {
    struct Step {
        bool build;      // a build's hold, else a game's
        Outcome outcome; // what taking it comes to
    };
    struct Case {
        const char* label;
        std::vector<Step> steps; // each taken while the earlier ones are held
    };
    const Case cases[] = {
        {"two games", {{false, Outcome::held}, {false, Outcome::held}}},
        {"a build while a game runs", {{false, Outcome::held}, {true, Outcome::game_running}}},
        {"a build while two games run",
         {{false, Outcome::held}, {false, Outcome::held}, {true, Outcome::game_running}}},
        {"a game while a build runs", {{true, Outcome::held}, {false, Outcome::build_running}}},
        {"a second build", {{true, Outcome::held}, {true, Outcome::build_running}}},
    };
    for (const Case& c : cases) {
        fixtures::TemporaryFolder profile{"dravel-profile-hold"};
        std::vector<ProfileHold> holds(c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const std::string folder = profile.path().string();
            EXPECT_EQ(step.build ? holds[i].hold_for_build(folder) : holds[i].hold_for_game(folder),
                      step.outcome)
                << c.label << ", step " << i;
            EXPECT_EQ(holds[i].held(), step.outcome == Outcome::held) << c.label << ", step " << i;
        }
        // Once the others let go, the last one's hold is taken.
        for (size_t i = 0; i + 1 < holds.size(); ++i)
            holds[i].release();
        const std::string folder = profile.path().string();
        EXPECT_EQ(c.steps.back().build ? holds.back().hold_for_build(folder)
                                       : holds.back().hold_for_game(folder),
                  Outcome::held)
            << c.label;
        EXPECT_TRUE(std::filesystem::is_empty(profile.path())) << c.label << ": nothing is written there";
    }
}

// A game that ends, however it ends, leaves the profile free: here one that is killed.
TEST(ProfileHold, EndsWithTheProcessThatTookIt) {
    fixtures::TemporaryFolder profile{"dravel-profile-hold"};
    const std::string folder = profile.path().string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ProfileHold game;
        const char held = game.hold_for_game(folder) == Outcome::held ? 'y' : 'n';
        if (::write(ready[1], &held, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');
    ProfileHold build;
    EXPECT_EQ(build.hold_for_build(folder), Outcome::game_running);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(build.hold_for_build(folder), Outcome::held);
}

TEST(ProfileHold, AProfileThatIsNotThereHoldsNothing) {
    fixtures::TemporaryFolder folder{"dravel-profile-hold"};
    ProfileHold hold;
    EXPECT_EQ(hold.hold_for_build((folder / "missing").string()), Outcome::unavailable);
    EXPECT_EQ(hold.hold_for_game((folder / "missing").string()), Outcome::unavailable);
    EXPECT_FALSE(hold.held());
}

} // namespace
} // namespace dravel
