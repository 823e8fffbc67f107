/*
 * Checks how meminfo text becomes byte counts and when it is refused. Fixed texts go through
 * host_memory_from_meminfo, so those results don't depend on the machine; refusal_of turns the
 * exception into its message for the table of faults. The last test reads the real host and can
 * only check relations between the figures.
 */
#include "platform/host_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dravel {
namespace {

// Gives the refusal's message, or "no refusal" when parsing succeeds, so a wrongly accepted text
// fails the comparison; other exceptions pass through.
std::string refusal_of(std::string_view text) {
    try {
        host_memory_from_meminfo(text);
    } catch (const HostMemoryUnavailable& refusal) {
        return refusal.what();
    }
    return "no refusal";
}

TEST(HostMemory, FiguresComeFromTheMeminfoLinesInBytes) {
    const HostMemory memory = host_memory_from_meminfo("MemTotal:       16384 kB\n"
                                                       "MemFree:         1024 kB\n"
                                                       "MemAvailable:    8192 kB\n"
                                                       "SwapTotal:       2048 kB\n"
                                                       "SwapFree:        1000 kB\n");
    EXPECT_EQ(memory.total, 16384u * 1024);
    EXPECT_EQ(memory.available, 8192u * 1024) << "MemAvailable, not MemFree";
    EXPECT_EQ(memory.swap_total, 2048u * 1024);
    EXPECT_EQ(memory.swap_available, 1000u * 1024);

    // The order of lines is reversed, the last has no newline, and 900 kB available is cut to the
    // 800 kB total. Absent swap lines count as zero instead of being refused.
    const HostMemory no_swap = host_memory_from_meminfo("MemAvailable: 900 kB\nMemTotal: 800 kB");
    EXPECT_EQ(no_swap.available, no_swap.total) << "never more available than there is";
    EXPECT_EQ(no_swap.swap_total, 0u);
    EXPECT_EQ(no_swap.swap_available, 0u);
}

TEST(HostMemory, MissingOrUnreadableFiguresAreRefused) {
    struct Case {
        const char* label;
        const char* text;
        const char* fault;
    };
    // The total's fault is expected whenever MemTotal can't be read, even beside a good
    // MemAvailable. The twenty-digit figure is about 1e20, above the 64-bit limit of about 1.8e19.
    const std::vector<Case> cases = {
        {"empty", "", "host memory totals are unavailable"},
        {"no total", "MemAvailable: 5 kB\n", "host memory totals are unavailable"},
        {"a longer key is another key", "MemTotalX: 5 kB\nMemAvailable: 5 kB\n",
         "host memory totals are unavailable"},
        {"no number", "MemTotal: kB\nMemAvailable: 5 kB\n", "host memory totals are unavailable"},
        {"a number past 64 bits", "MemTotal: 99999999999999999999 kB\nMemAvailable: 5 kB\n",
         "host memory totals are unavailable"},
        {"no available figure", "MemTotal: 5 kB\nMemFree: 5 kB\n", "host memory statistics are unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal_of(c.text), c.fault);
    }
}

TEST(HostMemory, ThisMachineGivesItsFigures) {
    const HostMemory memory = host_memory();
    EXPECT_GT(memory.total, 0u);
    EXPECT_LE(memory.available, memory.total);
}

} // namespace
} // namespace dravel
