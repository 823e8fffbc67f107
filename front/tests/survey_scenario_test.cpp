// The town portal's survey in the windowed run: a row every 300 presents through the teleporters'
// travel, then its end. Some 6600 presents, so under the slow label only.
#include "fixtures/scenario_run.h"
#include "fixtures/window_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace dravel {
namespace {

TEST(SurveyScenario, LogsEveryRowAndItsEnd) {
    fixtures::TemporaryFolder folder{"dravel-survey"};
    const auto result = fixtures::run_scenario(DRAVEL_NATIVE_FIXTURE, FIXTURE_INSTALLATION, FIXTURE_MODULE,
                                               folder, "survey", {"DRAVEL_TOWN_PORTAL=survey"});
    EXPECT_EQ(result.result.status, int(fixtures::windowed_exit_code)) << result.result.err;
    const auto rows = std::count_if(result.log.begin(), result.log.end(), [](const std::string& line) {
        return line.starts_with("TOWN_PORTAL_SURVEY row=");
    });
    EXPECT_EQ(rows, 21);
    EXPECT_EQ(std::count(result.log.begin(), result.log.end(), "TOWN_PORTAL_SURVEY done"), 1);
    EXPECT_NE(std::find(result.log.begin(), result.log.end(),
                        "TOWN_PORTAL_SURVEY row=20 cell=142,2257 layer=0 position=19777:7647,121150:0"),
              result.log.end());
}

} // namespace
} // namespace dravel
