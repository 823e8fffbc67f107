#include "runtime/images/module_table.h"

#include <gtest/gtest.h>

namespace dravel {
namespace {

bool is_digest_text(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The table of the default build: the release's rows in mapping order, each with a digest from the
// release data file (placeholders unless the build names a file with the real values).
TEST(ModuleTable, RowsInMappingOrder) {
    struct Row {
        const char* name;
        uint32_t base;
        const char* file;
    };
    const Row rows[] = {{"dravel.exe", 0x00400000, "Dravel.exe"},
                        {"skelda.dll", 0x10000000, "skelda.dll"},
                        {"pellix2.dll", 0x11000000, "pellix2.dll"}};
    ASSERT_EQ(dravel_modules.size(), std::size(rows));
    for (size_t i = 0; i < dravel_modules.size(); ++i) {
        EXPECT_EQ(dravel_modules[i].name, rows[i].name);
        EXPECT_EQ(dravel_modules[i].base, rows[i].base);
        EXPECT_EQ(installation_file_name(dravel_modules[i]), rows[i].file);
        EXPECT_TRUE(is_digest_text(dravel_modules[i].sha256)) << rows[i].name;
    }
    EXPECT_TRUE(is_digest_text(other_store_executable_sha256));
}

} // namespace
} // namespace dravel
