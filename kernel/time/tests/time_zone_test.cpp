/*
 * Checks describe_time_zone against real and made-up zones, and time_zone_bytes against the byte
 * offsets of the guest record. The two table tests set the host's zone through a ScopedTimeZone
 * for one row at a time and then describe the year that contains the row's now: one table expects
 * a filled description, the other the text of a fault. The layout test fills a description by
 * hand, so it depends neither on the host's zone nor on the search for changes.
 */
#include "kernel/time/time_zone.h"

#include "kernel/time/tests/scoped_time_zone.h"
#include "runtime/testing/guest_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace dravel {
namespace {

using test::ScopedTimeZone;

constexpr int64_t july_2025 = 1751328000;    // 2025-07-01 00:00 UTC
constexpr int64_t january_2025 = 1736899200; // 2025-01-15 00:00 UTC

// year, month, day of the week, day, hour, minute, second, milliseconds
SystemTime date(uint16_t year, uint16_t month, uint16_t weekday, uint16_t day, uint16_t hour) {
    return SystemTime{year, month, weekday, day, hour, 0, 0, 0};
}

// Compares the raw bytes, so the day of the week, the minutes, seconds and milliseconds count too,
// although the failure messages do not print them.
bool same(const SystemTime& left, const SystemTime& right) {
    return std::memcmp(&left, &right, sizeof left) == 0;
}

TEST(TimeZone, ZonesTheRecordCanHold) {
    struct Case {
        const char* label;
        const char* zone;
        int64_t now;
        int32_t bias;
        int32_t daylight_bias;
        SystemTime daylight_date;
        SystemTime standard_date;
        uint32_t id;
    };
    const SystemTime none{};
    // The dates are wall-clock times as read just before the change. Central Europe changes at
    // 01:00 UTC both times, which is 02:00 at one hour east in March and 03:00 at two hours east
    // in October.
    const std::vector<Case> cases = {
        {"central Europe in summer", test::central_european_zone, july_2025, -60, -60,
         date(2025, 3, 0, 30, 2), date(2025, 10, 0, 26, 3), time_zone_id_daylight},
        {"central Europe in winter", test::central_european_zone, january_2025, -60, -60,
         date(2025, 3, 0, 30, 2), date(2025, 10, 0, 26, 3), time_zone_id_standard},
        {"eastern United States", "EST5EDT,M3.2.0,M11.1.0", july_2025, 300, -60, date(2025, 3, 0, 9, 2),
         date(2025, 11, 0, 2, 2), time_zone_id_daylight},
        {"southern hemisphere: the year begins in daylight time", "AEST-10AEDT,M10.1.0,M4.1.0/3", july_2025,
         -600, -60, date(2025, 10, 0, 5, 2), date(2025, 4, 0, 6, 3), time_zone_id_standard},
        {"UTC", "UTC0", july_2025, 0, 0, none, none, time_zone_id_unknown},
        {"a fixed zone east of UTC", "JST-9", july_2025, -540, 0, none, none, time_zone_id_unknown},
        {"a half-hour zone from the zone database", "Asia/Kolkata", july_2025, -330, 0, none, none,
         time_zone_id_unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Must be set before the call below, which reads the host's local time.
        ScopedTimeZone zone(c.zone);
        const TimeZoneDescription described = describe_time_zone(c.now);
        EXPECT_EQ(described.bias, c.bias);
        EXPECT_EQ(described.daylight_bias, c.daylight_bias);
        EXPECT_TRUE(same(described.daylight_date, c.daylight_date))
            << described.daylight_date.year << "-" << described.daylight_date.month << "-"
            << described.daylight_date.day << " " << described.daylight_date.hour;
        EXPECT_TRUE(same(described.standard_date, c.standard_date))
            << described.standard_date.year << "-" << described.standard_date.month << "-"
            << described.standard_date.day << " " << described.standard_date.hour;
        EXPECT_EQ(described.id, c.id);
    }
}

TEST(TimeZone, ZonesTheRecordCannotHoldStopTheRun) {
    struct Case {
        const char* label;
        const char* zone;
        int64_t now;
        const char* fault;
    };
    // XXX-1:00:30 is 3630 seconds east, 30 over a whole minute. Moscow's standard offset goes from
    // 10800 to 14400 seconds in 2011. Sao Paulo starts 2019 in daylight time and leaves it once,
    // so one transition is found where two are needed.
    const std::vector<Case> cases = {
        {"an offset with seconds", "XXX-1:00:30", july_2025,
         "timezone cannot be represented by the admitted Win32 annual rules"},
        {"daylight time with seconds", "AAA-1BBB-1:00:30,M3.5.0,M10.5.0/3", july_2025,
         "timezone cannot be represented by the admitted Win32 annual rules"},
        {"the standard offset moves during the year", "Europe/Moscow", 1306886400, // 2011
         "timezone has multiple annual offsets for one state"},
        {"daylight time ends for good", "America/Sao_Paulo", 1559347200, // 2019
         "timezone cannot be represented by the admitted Win32 annual rules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(test::fault_of([&] { describe_time_zone(c.now); }), c.fault);
    }
}

TEST(TimeZone, TheGuestRecordLaysOutBiasesAndDates) {
    TimeZoneDescription zone;
    zone.bias = -60;
    zone.daylight_bias = -60;
    zone.standard_date = date(2025, 10, 0, 26, 3);
    zone.daylight_date = date(2025, 3, 0, 30, 2);
    uint8_t bytes[time_zone_information_bytes];
    // Filled with a non-zero pattern, so that a byte the function fails to clear shows up in the
    // checks for zero below.
    std::memset(bytes, 0xEE, sizeof bytes);
    time_zone_bytes(zone, bytes);
    auto i32 = [&](size_t offset) {
        int32_t value;
        std::memcpy(&value, bytes + offset, 4);
        return value;
    };
    auto u16 = [&](size_t offset) {
        uint16_t value;
        std::memcpy(&value, bytes + offset, 2);
        return value;
    };
    EXPECT_EQ(i32(0), -60);
    // The date's fields are 16 bits each: from 68 on, the month is at 70, the day of the week at
    // 72, the day at 74 and the hour at 76. The daylight date repeats this from 152.
    EXPECT_EQ(u16(68), 2025);
    EXPECT_EQ(u16(70), 10);
    EXPECT_EQ(u16(74), 26);
    EXPECT_EQ(u16(76), 3);
    EXPECT_EQ(i32(84), 0) << "StandardBias";
    EXPECT_EQ(u16(152), 2025);
    EXPECT_EQ(u16(154), 3);
    EXPECT_EQ(u16(158), 30);
    EXPECT_EQ(u16(160), 2);
    EXPECT_EQ(i32(168), -60);
    for (size_t name : {size_t(4), size_t(88)})
        for (size_t i = 0; i < 64; ++i)
            EXPECT_EQ(bytes[name + i], 0) << "the names stay empty";
}

} // namespace
} // namespace dravel
