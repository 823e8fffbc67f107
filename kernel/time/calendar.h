// The calendar under the guest's clocks and its date formats: breakdowns of host seconds into the
// host's local time or UTC, the inverse UTC conversion, and the Win32 calendar records.
#pragma once

#include <cstdint>
#include <ctime>

namespace dravel {

// 100 ns units from the FILETIME origin, 1601-01-01 00:00 UTC, to 1970-01-01 00:00 UTC.
inline constexpr uint64_t filetime_unix_epoch = 116444736000000000ull;
inline constexpr uint64_t filetime_per_second = 10000000;
inline constexpr uint64_t filetime_per_millisecond = 10000;

// SYSTEMTIME as the guest lays it out: eight u16.
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;       // 1 to 12
    uint16_t day_of_week = 0; // 0 is Sunday
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};
static_assert(sizeof(SystemTime) == 16);

// The host's local-time breakdown of seconds since 1970; false when the host cannot give one.
bool calendar_local(int64_t seconds, std::tm& breakdown);
// The UTC breakdown.
bool calendar_utc(int64_t seconds, std::tm& breakdown);
// The breakdown read as UTC, back to seconds since 1970; an overflow stops the run.
int64_t calendar_epoch(std::tm breakdown);
// Seconds east of UTC of a local breakdown.
int64_t calendar_offset(const std::tm& breakdown);

// The fields of a breakdown, with the milliseconds given.
SystemTime system_time_of(const std::tm& breakdown, uint32_t milliseconds);

// Floor division and its remainder, for instants before 1970.
constexpr int64_t floor_divide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// True for the years of the proleptic Gregorian calendar that have a February 29.
constexpr bool leap_year(uint32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
uint32_t days_in_month(uint32_t year, uint32_t month);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar, negative before it.
int64_t civil_days(int64_t year, uint32_t month, uint32_t day);

// A valid SYSTEMTIME (the day of the week ignored) as 100 ns units since 1601; false when a field is
// out of range.
bool filetime_of(const SystemTime& time, uint64_t& filetime);

} // namespace dravel
