// Helpers shared by the tests of guest memory, heap and thread blocks.
#pragma once

#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace dravel::test {

// The fault message an action throws, or "no fault".
inline std::string fault_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const GuestFault& fault) {
        return fault.what();
    }
    return "no fault";
}

// Guest memory behaves the same over this machine's 4 KiB host pages and the 16 KiB pages of the
// target: every parameterised suite runs at both.
inline std::string host_page_name(const ::testing::TestParamInfo<uint64_t>& info) {
    return "host" + std::to_string(info.param);
}

} // namespace dravel::test

#define DRAVEL_AT_BOTH_HOST_PAGE_SIZES(suite)                                                                \
    INSTANTIATE_TEST_SUITE_P(HostPages, suite, ::testing::Values(uint64_t(4096), uint64_t(16384)),           \
                             ::dravel::test::host_page_name)
