/*
 * Checks find_case_insensitive against real files in a fresh temporary folder. The fixture creates
 * names that differ only in case, so the folder must lie on a case-sensitive file system. A table
 * then pairs each asked path with the one expected.
 */
#include "platform/case_insensitive_path.h"

#include "fixtures/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace dravel {
namespace {

namespace fs = std::filesystem;

class CaseInsensitivePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* file :
             {"Skelda.dll", "pellix2.dll", "PELLIX2.DLL", "Fonts/Caroling.TTF", "b.txt", "B.TXT"}) {
            fs::create_directories((folder / file).parent_path());
            std::ofstream(folder / file) << file;
        }
    }
    fixtures::TemporaryFolder temporary{"dravel-case"};
    // Bound to the path inside temporary, so it must be declared after it: members are initialised
    // in declaration order.
    const fs::path& folder = temporary.path();
};

TEST_F(CaseInsensitivePathTest, ResolvesEachElementIgnoringCase) {
    struct Case {
        const char* label;
        const char* asked;
        const char* found;
    };
    // For b.Txt neither b.txt nor B.TXT matches exactly; 'B' (0x42) sorts before 'b' (0x62), so
    // B.TXT is expected.
    const Case cases[] = {
        {"other case", "skelda.dll", "Skelda.dll"},
        {"exact spelling wins", "pellix2.dll", "pellix2.dll"},
        {"exact upper spelling wins", "PELLIX2.DLL", "PELLIX2.DLL"},
        {"first in byte order among others", "b.Txt", "B.TXT"},
        {"every element", "fonts/caroling.ttf", "Fonts/Caroling.TTF"},
        {"missing stays as asked", "Missing.dll", "Missing.dll"},
        {"missing below a found folder", "FONTS/none.ttf", "Fonts/none.ttf"},
        {"parent elements are not followed", "../skelda.dll", "../skelda.dll"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_case_insensitive(folder, c.asked), folder / c.found) << c.label;
}

} // namespace
} // namespace dravel
