// Menu's handler dispatch past its table: every registered handler names a row of the table, but a
// value that names none must fault in plain words, not read past the table for a name.
#include "host/testing/host_harness.h"
#include "kernel/core/startup.h"
#include "runtime/errors.h"
#include "user/core/menu_table.h"
#include "user/testing/user_harness.h"

#include <gtest/gtest.h>

#include <string>

namespace dravel {
namespace {

TEST(MenuCall, AValueThatNamesNoRowFaultsWithItsNumber) {
    user_test::UserMachine m(nullptr);
    for (uint32_t value : {uint32_t(menu_export_count), uint32_t(menu_export_count) + 1000, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(testing::thrown<GuestFault>([&] { m.menu.call(MenuApi(value), GuestArguments({})); }),
                  "unimplemented window-system function " + std::to_string(value));
    }
}

} // namespace
} // namespace dravel
