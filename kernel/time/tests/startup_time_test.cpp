/*
 * Calls the clock and calendar functions by their DLL names, as the guest would, and compares what
 * they return and leave in guest memory. Each test builds its own KernelMachine; where exact
 * values matter, constant hooks replace the clocks, and where the host's clock is read, the result
 * is bracketed between two direct host readings. Tests that depend on the zone set TZ through
 * ScopedTimeZone. Output buffers are often filled with 0xEE first, so that a refused call can be
 * shown to have written nothing.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "kernel/time/calendar.h"
#include "kernel/time/startup_time.h"
#include "kernel/time/tests/scoped_time_zone.h"
#include "runtime/errors.h"
#include "runtime/images/game_module.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;
using kernel_test::KernelOptions;
using test::ScopedTimeZone;

// Seconds since 1970.
constexpr int64_t february_29_2024 = 1709210096; // 12:34:56 UTC, a Thursday
// Like the two dates below, this is midnight UTC. It is day -25508: January 1, 1900 is day -25567,
// and January and February had 59 days that year.
constexpr int64_t march_1_1900 = -2203891200;
constexpr int64_t february_29_2000 = 951782400;
// One full 400-year cycle after the date above: 11016 + 146097 = 157113 days.
constexpr int64_t february_29_2400 = 13574563200;

// A hook left empty keeps the environment's own clock, so a case names just the sources it
// replaces.
struct Hooks {
    std::optional<uint64_t> filetime;
    std::optional<uint32_t> milliseconds;
    std::optional<uint64_t> counter;
};

KernelOptions with(const Hooks& hooks) {
    KernelOptions options;
    options.environment = [hooks](StartupEnvironment& environment) {
        // The value is copied into the closure because the clock is read long after this function
        // has returned. Each hooked clock stands still, which makes exact comparisons possible.
        if (hooks.filetime) environment.filetime_clock = [value = *hooks.filetime] { return value; };
        if (hooks.milliseconds)
            environment.millisecond_clock = [value = *hooks.milliseconds] { return value; };
        if (hooks.counter) environment.counter_clock = [value = *hooks.counter] { return value; };
    };
    return options;
}

// Seconds since 1970 as a FILETIME, also before 1970.
uint64_t filetime_at(int64_t seconds, uint32_t milliseconds = 0) {
    // The sum is signed so that negative seconds count back from the epoch; it becomes unsigned
    // only once it is a count from 1601.
    return uint64_t(int64_t(filetime_unix_epoch) + seconds * int64_t(filetime_per_second)) +
           milliseconds * filetime_per_millisecond;
}

uint64_t load64(const Memory& memory, uint32_t address) {
    uint64_t value;
    memory.read(address, &value, 8);
    return value;
}

void store64(Memory& memory, uint32_t address, uint64_t value) {
    memory.write(address, &value, 8);
}

SystemTime load_time(const Memory& memory, uint32_t address) {
    SystemTime time;
    memory.read(address, &time, sizeof time);
    return time;
}

// Comparing text makes a failure show whole dates instead of bytes. Even with five digits in each
// of the eight fields the result has 51 characters, which fits the buffer.
std::string text(const SystemTime& t) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u %02u:%02u:%02u.%03u day %u", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.milliseconds, t.day_of_week);
    return buffer;
}

TEST(StartupClocks, CounterTicksAndPerformanceCounterShareOneClock) {
    KernelMachine machine;
    const uint32_t cell = machine.scratch(8);
    EXPECT_EQ(machine.kernel32("QueryPerformanceFrequency", {cell}), 1u);
    EXPECT_EQ(load64(machine.memory, cell), 1000000000u);

    // Without a time scale the counter is the host's monotonic clock itself.
    const uint64_t before = monotonic_nanoseconds();
    EXPECT_EQ(machine.kernel32("QueryPerformanceCounter", {cell}), 1u);
    const uint64_t after = monotonic_nanoseconds();
    const uint64_t reading = load64(machine.memory, cell);
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);

    uint64_t last = reading;
    for (int i = 0; i < 100; ++i) {
        machine.kernel32("QueryPerformanceCounter", {cell});
        // Equal readings pass, since two calls may fall on the same tick of the host's clock.
        ASSERT_GE(load64(machine.memory, cell), last) << "never backwards";
        last = load64(machine.memory, cell);
    }
    // Both functions divide the same counter by 1000000 when no hook is set, so a tick count taken
    // between two timeGetTime calls must lie between their results.
    const uint32_t first = machine.call("winmm.dll", "timeGetTime", {});
    const uint32_t ticks = machine.kernel32("GetTickCount", {});
    const uint32_t second = machine.call("winmm.dll", "timeGetTime", {});
    EXPECT_LE(first, ticks);
    EXPECT_LE(ticks, second);
}

TEST(StartupClocks, HooksTakeTheClocksOver) {
    struct Case {
        const char* label;
        Hooks hooks;
        uint64_t counter;
        uint32_t tick_count;
        uint32_t time_get_time;
    };
    // The second case needs more than 32 bits of milliseconds: 0x123456789 loses its top digit and
    // reads 0x23456789 in both tick functions. In the third the sources disagree on purpose:
    // timeGetTime derives 7 from the counter's 7000000 ns, while GetTickCount takes 5 from the
    // millisecond hook.
    const std::vector<Case> cases = {
        {"the millisecond clock alone feeds the counter", {{}, 1234, {}}, 1234000000, 1234, 1234},
        {"the counter clock",
         {{}, {}, 0x123456789ull * 1000000},
         0x123456789ull * 1000000,
         0x23456789,
         0x23456789},
        {"both: the ticks follow the millisecond clock", {{}, 5, 7000000}, 7000000, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KernelMachine machine(with(c.hooks));
        const uint32_t cell = machine.scratch(8);
        machine.kernel32("QueryPerformanceCounter", {cell});
        EXPECT_EQ(load64(machine.memory, cell), c.counter);
        EXPECT_EQ(machine.kernel32("GetTickCount", {}), c.tick_count);
        EXPECT_EQ(machine.call("winmm.dll", "timeGetTime", {}), c.time_get_time) << "wraps after 2^32 ms";
    }
}

TEST(StartupClocks, TheTimeStampCounterReadsTheVirtualClock) {
    // Above 2^32, so that both halves of the stamp are tested: edx must be 1 and eax 705032704.
    // The hook refers to this variable, and the test moves the clock by changing it.
    uint64_t now = 5000000000;
    KernelOptions options;
    options.environment = [&](StartupEnvironment& environment) {
        environment.counter_clock = [&] { return now; };
    };
    {
        KernelMachine machine(options);
        X86& cpu = machine.control.x86;
        recomp_rdtsc(&cpu);
        EXPECT_EQ(cpu.eax, uint32_t(now));
        EXPECT_EQ(cpu.edx, uint32_t(now >> 32));
        now += 1000000; // one millisecond later
        recomp_rdtsc(&cpu);
        // Joining the halves before subtracting keeps the check right even if the low half carries
        // into the high one.
        EXPECT_EQ((uint64_t(cpu.edx) << 32 | cpu.eax) - 5000000000u, 1000000u);
    }

    // Without hooks it ticks at 1 GHz of the host's monotonic clock.
    KernelMachine plain;
    const uint64_t before = monotonic_nanoseconds();
    recomp_rdtsc(&plain.control.x86);
    const uint64_t after = monotonic_nanoseconds();
    const uint64_t stamp = uint64_t(plain.control.x86.edx) << 32 | plain.control.x86.eax;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
}

TEST(StartupClocks, TheTimeStampSourceGoesWithTheKernel) {
    KernelMachine machine;
    {
        // A second kernel on the same control lives only for this block. Afterwards the
        // instruction must fault although the machine's first kernel still exists: the timestamp
        // source is not handed back to it.
        Startup other(machine.control, machine.loader,
                      kernel_test::harness_environment(machine.installation, machine.folder / "other", {}));
    }
    EXPECT_EQ(test::fault_of([&] { recomp_rdtsc(&machine.control.x86); }), "no guest timestamp source")
        << "no call reaches a kernel that is gone";
}

TEST(StartupCalendar, SystemAndLocalTimeOfTheFiletimeClock) {
    ScopedTimeZone zone(test::central_european_zone);
    // The date falls in winter, so local time is one hour ahead of UTC. The 789 ms must survive
    // both breakdowns, and the weekday 4 is Thursday.
    KernelMachine machine(with({filetime_at(february_29_2024, 789), {}, {}}));
    const uint32_t cell = machine.scratch(16);
    machine.kernel32("GetSystemTimeAsFileTime", {cell});
    EXPECT_EQ(load64(machine.memory, cell), filetime_at(february_29_2024, 789));
    machine.kernel32("GetSystemTime", {cell});
    EXPECT_EQ(text(load_time(machine.memory, cell)), "2024-02-29 12:34:56.789 day 4");
    machine.kernel32("GetLocalTime", {cell});
    EXPECT_EQ(text(load_time(machine.memory, cell)), "2024-02-29 13:34:56.789 day 4");
}

TEST(StartupCalendar, TheWallClockInWholeMicroseconds) {
    KernelMachine machine;
    const uint32_t cell = machine.scratch(8);
    // All three readings drop the part below a microsecond in the same way, so the comparisons
    // hold even when they fall within one microsecond.
    const uint64_t before = wall_clock_filetime();
    machine.kernel32("GetSystemTimeAsFileTime", {cell});
    const uint64_t after = wall_clock_filetime();
    const uint64_t now = load64(machine.memory, cell);
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(now % 10, 0u);
}

TEST(StartupCalendar, FiletimeToSystemTime) {
    struct Case {
        const char* label;
        uint64_t filetime;
        const char* expected; // empty: refused with error 87
    };
    // One unit and one millisecond before 1970 give the same text, because instants are rounded
    // down to the millisecond. The last unit below 2^63 leaves 4775807 units after its whole
    // second, hence .477; one unit more sets the top bit and is refused.
    const std::vector<Case> cases = {
        {"1970 began on a Thursday", filetime_unix_epoch, "1970-01-01 00:00:00.000 day 4"},
        {"the origin, a Monday", 0, "1601-01-01 00:00:00.000 day 1"},
        {"one millisecond before 1970", filetime_unix_epoch - 10000, "1969-12-31 23:59:59.999 day 3"},
        {"one unit before 1970", filetime_unix_epoch - 1, "1969-12-31 23:59:59.999 day 3"},
        {"a leap day", filetime_at(february_29_2000, 500), "2000-02-29 00:00:00.500 day 2"},
        {"the day after a century's missing leap day", filetime_at(march_1_1900),
         "1900-03-01 00:00:00.000 day 4"},
        {"the last unit below 2^63", (uint64_t(1) << 63) - 1, "30828-09-14 02:48:05.477 day 4"},
        {"2^63", uint64_t(1) << 63, ""},
        {"all ones", ~uint64_t(0), ""},
    };
    KernelMachine machine;
    const uint32_t in = machine.scratch(8), out = machine.scratch(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store64(machine.memory, in, c.filetime);
        // The fill makes an untouched record recognisable, and the last error is cleared for each
        // case so that no code from the case before is taken for this one's.
        std::memset(machine.memory.host(out), 0xEE, 16);
        machine.set_last_error(0);
        const uint32_t result = machine.kernel32("FileTimeToSystemTime", {in, out});
        if (*c.expected) {
            EXPECT_EQ(result, 1u);
            EXPECT_EQ(text(load_time(machine.memory, out)), c.expected);
            EXPECT_EQ(machine.last_error(), 0u);
        } else {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(machine.last_error(), error_invalid_parameter);
            EXPECT_EQ(machine.memory.host(out)[0], 0xEE) << "nothing written";
        }
    }
}

TEST(StartupCalendar, SystemTimeToFiletimeAndBack) {
    struct Case {
        const char* label;
        // The weekday stands third, as in the guest's record, so {2000, 2, 6, 29, ...} is February
        // 29 with weekday 6.
        SystemTime time; // year, month, weekday, day, hour, minute, second, ms
        std::optional<uint64_t> filetime;
    };
    // Each refused case breaks a single rule, mostly by one step past its limit, such as hour 24
    // or second 60. The years 1900 and 2100 have no February 29, while 2000 and 2400 do, which
    // covers both sides of the century rule.
    const std::vector<Case> cases = {
        {"the origin", {1601, 1, 0, 1, 0, 0, 0, 0}, 0},
        {"1970", {1970, 1, 0, 1, 0, 0, 0, 0}, filetime_unix_epoch},
        {"a leap day of a year divisible by 400",
         {2000, 2, 0, 29, 0, 0, 0, 0},
         filetime_at(february_29_2000)},
        {"the weekday is ignored", {2000, 2, 6, 29, 0, 0, 0, 0}, filetime_at(february_29_2000)},
        {"every field", {2024, 2, 0, 29, 12, 34, 56, 789}, filetime_at(february_29_2024, 789)},
        {"a year before 1970", {1900, 3, 0, 1, 0, 0, 0, 0}, filetime_at(march_1_1900)},
        {"the last moment admitted", {30827, 12, 0, 31, 23, 59, 59, 999}, 0x7FFF35F4F06C58F0ull},
        {"no leap day in 1900", {1900, 2, 0, 29, 0, 0, 0, 0}, {}},
        {"no leap day in 2100", {2100, 2, 0, 29, 0, 0, 0, 0}, {}},
        {"a leap day in 2400", {2400, 2, 0, 29, 0, 0, 0, 0}, filetime_at(february_29_2400)},
        {"April has 30 days", {2024, 4, 0, 31, 0, 0, 0, 0}, {}},
        {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0}, {}},
        {"month 0", {2024, 0, 0, 1, 0, 0, 0, 0}, {}},
        {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}, {}},
        {"hour 24", {2024, 1, 0, 1, 24, 0, 0, 0}, {}},
        {"minute 60", {2024, 1, 0, 1, 0, 60, 0, 0}, {}},
        {"second 60", {2024, 1, 0, 1, 0, 0, 60, 0}, {}},
        {"1000 milliseconds", {2024, 1, 0, 1, 0, 0, 0, 1000}, {}},
        {"before 1601", {1600, 12, 0, 31, 0, 0, 0, 0}, {}},
        {"after 30827", {30828, 1, 0, 1, 0, 0, 0, 0}, {}},
    };
    KernelMachine machine;
    const uint32_t time = machine.scratch(16), cell = machine.scratch(8), back = machine.scratch(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        machine.memory.write(time, &c.time, sizeof c.time);
        store64(machine.memory, cell, 0xEEEEEEEEEEEEEEEEull);
        machine.set_last_error(0);
        const uint32_t result = machine.kernel32("SystemTimeToFileTime", {time, cell});
        if (!c.filetime) {
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(machine.last_error(), error_invalid_parameter);
            EXPECT_EQ(load64(machine.memory, cell), 0xEEEEEEEEEEEEEEEEull) << "nothing written";
            // A refused date has no FILETIME to convert back.
            continue;
        }
        EXPECT_EQ(result, 1u);
        EXPECT_EQ(load64(machine.memory, cell), *c.filetime);
        // The conversion back gives the input with its weekday.
        ASSERT_EQ(machine.kernel32("FileTimeToSystemTime", {cell, back}), 1u);
        // The input's weekday may be wrong, so the expected one is computed from the FILETIME:
        // February 29, 2000 goes in with weekday 6 and must come back as 2, a Tuesday. The floor
        // division serves the dates before 1970.
        SystemTime expected = c.time;
        std::tm breakdown{};
        ASSERT_TRUE(
            calendar_utc(floor_divide(int64_t(*c.filetime - filetime_unix_epoch), 10000000), breakdown));
        expected.day_of_week = uint16_t(breakdown.tm_wday);
        EXPECT_EQ(text(load_time(machine.memory, back)), text(expected));
    }
}

TEST(StartupCalendar, LocalFiletimeTakesTheOffsetOfThePresent) {
    ScopedTimeZone zone(test::central_european_zone);
    struct Case {
        const char* label;
        uint64_t present;
        int64_t hours;
    };
    // The two present moments are July 1 and January 15, 2025, both at midnight UTC. The input is
    // the January moment each time, so the two-hour result can only come from the present's
    // offset.
    const std::vector<Case> cases = {
        {"now in summer: two hours for a winter input", 1751328000, 2},
        {"now in winter: one hour", 1736899200, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KernelMachine machine(with({filetime_at(c.present), {}, {}}));
        const uint32_t in = machine.scratch(8), out = machine.scratch(8);
        const uint64_t winter = filetime_at(1736899200);
        store64(machine.memory, in, winter);
        EXPECT_EQ(machine.kernel32("FileTimeToLocalFileTime", {in, out}), 1u);
        EXPECT_EQ(load64(machine.memory, out), winter + uint64_t(c.hours) * 3600 * filetime_per_second);
    }
    // The sum wraps rather than fails.
    KernelMachine machine(with({filetime_at(1751328000), {}, {}}));
    const uint32_t in = machine.scratch(8), out = machine.scratch(8);
    store64(machine.memory, in, ~uint64_t(0));
    EXPECT_EQ(machine.kernel32("FileTimeToLocalFileTime", {in, out}), 1u);
    // All ones is -1 modulo 2^64, so adding two hours, 72000000000 units, leaves 71999999999.
    EXPECT_EQ(load64(machine.memory, out), 2 * 3600 * filetime_per_second - 1);
}

TEST(StartupCalendar, TheGuestTimeZoneRecord) {
    ScopedTimeZone zone(test::central_european_zone);
    KernelMachine machine(with({filetime_at(1751328000), {}, {}}));
    // The Win32 record takes 172 bytes: the bias at 0, the standard name at 4 and its date at 68,
    // the daylight date at 152 and the daylight bias at 168.
    const uint32_t record = machine.scratch(172);
    std::memset(machine.memory.host(record), 0xEE, 172);
    EXPECT_EQ(machine.kernel32("GetTimeZoneInformation", {record}), 2u) << "daylight time now";
    int32_t bias, daylight_bias;
    std::memcpy(&bias, machine.memory.host(record), 4);
    std::memcpy(&daylight_bias, machine.memory.host(record + 168), 4);
    // The bias is the number of minutes to add to local time to reach UTC, so a zone one hour east
    // has -60. The daylight bias comes on top of it, which makes -120 in summer.
    EXPECT_EQ(bias, -60);
    EXPECT_EQ(daylight_bias, -60);
    // The changes are dated in the year of the present moment, 2025, and given in the local time
    // in force before each: 02:00 standard time in March, 03:00 daylight time in October.
    EXPECT_EQ(text(load_time(machine.memory, record + 152)), "2025-03-30 02:00:00.000 day 0");
    EXPECT_EQ(text(load_time(machine.memory, record + 68)), "2025-10-26 03:00:00.000 day 0");
    EXPECT_EQ(machine.memory.host(record + 4)[0], 0) << "no names";

    // This offset is 3630 s, and the record's bias counts whole minutes, so the call must fault
    // rather than round. The inner zone is destroyed before the outer one, so TZ is put back in
    // the right order.
    ScopedTimeZone odd("XXX-1:00:30");
    EXPECT_EQ(call_fault([&] { machine.kernel32("GetTimeZoneInformation", {record}); }),
              "timezone cannot be represented by the admitted Win32 annual rules");
}

TEST(StartupClocks, TimerPeriodsAreCountedInPairs) {
    KernelMachine machine;
    struct Step {
        const char* label;
        const char* function;
        uint32_t period;
        uint32_t result;
    };
    // The steps share one machine and depend on their order: the count for 1 ms goes 1, 2, 1, 0,
    // and only then is a further end refused. The last two lie on either side of the longest
    // period, 65535.
    const std::vector<Step> steps = {
        {"begin 1 ms", "timeBeginPeriod", 1, 0},
        {"begin 1 ms again", "timeBeginPeriod", 1, 0},
        {"end it", "timeEndPeriod", 1, 0},
        {"end its pair", "timeEndPeriod", 1, 0},
        {"a third end", "timeEndPeriod", 1, 97},
        {"end a period never begun", "timeEndPeriod", 5, 97},
        {"begin 0", "timeBeginPeriod", 0, 97},
        {"begin the longest", "timeBeginPeriod", 65535, 0},
        {"begin beyond it", "timeBeginPeriod", 65536, 97},
    };
    machine.set_last_error(0x55);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        EXPECT_EQ(machine.call("winmm.dll", s.function, {s.period}), s.result);
    }
    EXPECT_EQ(machine.last_error(), 0x55u) << "timer results leave the last error alone";
    // Only the period that was begun and never ended remains. The finished pair left no entry with
    // a zero count, and the refused calls added none.
    EXPECT_EQ(machine.startup.timer_periods, (std::map<uint32_t, uint32_t>{{65535, 1}}));
}

TEST(StartupClocks, PointersTheClocksCannotWriteStopTheRun) {
    KernelMachine machine;
    const uint32_t read_only = 0x00401000; // the fixture executable's code
    EXPECT_NE(call_fault([&] {
                  machine.kernel32("QueryPerformanceCounter", {read_only});
              }).find("Guest access to uncommitted or protected page"),
              std::string::npos);
    // Address 0 is tried as an output here and as an input below, so both the write and the read
    // must fault.
    EXPECT_NE(call_fault([&] { machine.kernel32("GetSystemTime", {0}); }), "no fault");
    EXPECT_NE(call_fault([&] {
                  machine.kernel32("FileTimeToSystemTime", {0, machine.scratch(16)});
              }),
              "no fault");
}

} // namespace
} // namespace dravel
