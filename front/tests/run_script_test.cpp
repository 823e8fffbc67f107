// scripts/run, the README's run command, as a user calls it: a command line it cannot run is refused
// with status 2 and one line that says what it takes, before anything is installed or built.
#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace fs = std::filesystem;

const std::string launcher_refusal =
    "scripts/run: --launcher takes no other options and no game folder (scripts/run --launcher starts the "
    "fixture launcher on the fixture installation with a temporary profile)\n";
const std::string scenario_refusal =
    "scripts/run: --scenario is for the fixture's windowed run (scripts/run --windowed --scenario NAME)\n";

// The script alone in a source tree of its own: a refusal that came only after the set-up or the build
// would fail here for want of them, and could touch nothing of the project's build.
TEST(RunScript, RefusesWhatItCannotRunBeforeSettingUpOrBuilding) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        const std::string& refusal;
    };
    const std::string no_name = "scripts/run: --scenario needs a scenario's name\n";
    const std::vector<Case> cases = {
        {"an option before --launcher", {"--hle-trace", "--launcher"}, launcher_refusal},
        {"an option after --launcher", {"--launcher", "--no-hle-trace"}, launcher_refusal},
        {"a game folder and a profile", {"GAME", "--profile", "P", "--launcher"}, launcher_refusal},
        {"a game folder alone", {"--launcher", "GAME"}, launcher_refusal},
        {"a profile alone", {"--launcher", "--profile", "P"}, launcher_refusal},
        {"--windowed", {"--windowed", "--launcher"}, launcher_refusal},
        {"a scenario beside the launcher", {"--launcher", "--scenario", "pickup"}, scenario_refusal},
        {"a scenario in the strict start", {"--scenario", "pickup"}, scenario_refusal},
        {"a scenario with a game folder", {"--windowed", "--scenario", "ui", "GAME"}, scenario_refusal},
        {"a scenario without its name", {"--windowed", "--scenario"}, no_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fixtures::TemporaryFolder tree{"dravel-run-script"};
        fs::create_directories(tree / "scripts");
        const fs::path script = tree / "scripts" / "run";
        fs::copy_file(DRAVEL_RUN_SCRIPT, script);
        const fixtures::TemporaryFolder scratch{"dravel-run-script-output"};
        const auto result = fixtures::run_program(script.string(), c.arguments, scratch.path().string(),
                                                  tree.path().string());
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_EQ(result.err, c.refusal);
        EXPECT_EQ(result.out, "");
        std::vector<std::string> made;
        for (const auto& entry : fs::directory_iterator(tree.path()))
            made.push_back(entry.path().filename().string());
        EXPECT_EQ(made, std::vector<std::string>{"scripts"}) << "nothing is configured or built";
    }
}

} // namespace
} // namespace dravel
