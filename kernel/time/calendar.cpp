/*
 * Converts between seconds since 1970, broken-down dates and FILETIME counts for the guest's time
 * functions. The conversions to and from std::tm rest on the host's C library, while civil_days
 * and filetime_of do their own integer arithmetic, so the host's time zone has no bearing on them.
 * Nothing is kept between calls.
 */
#include "kernel/time/calendar.h"

#include "runtime/errors.h"

#include <cerrno>

namespace dravel {

bool calendar_local(int64_t seconds, std::tm& breakdown) {
    std::time_t value = std::time_t(seconds);
    return localtime_r(&value, &breakdown) != nullptr;
}

bool calendar_utc(int64_t seconds, std::tm& breakdown) {
    std::time_t value = std::time_t(seconds);
    return gmtime_r(&value, &breakdown) != nullptr;
}

int64_t calendar_epoch(std::tm breakdown) {
    // timegm also returns -1 for 1969-12-31 23:59:59, so only errno, cleared beforehand, tells
    // that second from an overflow.
    errno = 0;
    std::time_t seconds = timegm(&breakdown);
    if (seconds == -1 && errno == EOVERFLOW) throw GuestFault("native UTC calendar overflow");
    return int64_t(seconds);
}

int64_t calendar_offset(const std::tm& breakdown) {
    return int64_t(breakdown.tm_gmtoff);
}

SystemTime system_time_of(const std::tm& breakdown, uint32_t milliseconds) {
    SystemTime time;
    time.year = uint16_t(breakdown.tm_year + 1900);
    time.month = uint16_t(breakdown.tm_mon + 1);
    time.day_of_week = uint16_t(breakdown.tm_wday);
    time.day = uint16_t(breakdown.tm_mday);
    time.hour = uint16_t(breakdown.tm_hour);
    time.minute = uint16_t(breakdown.tm_min);
    time.second = uint16_t(breakdown.tm_sec);
    time.milliseconds = uint16_t(milliseconds);
    return time;
}

uint32_t days_in_month(uint32_t year, uint32_t month) {
    static constexpr uint8_t lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && leap_year(year)) return 29;
    return lengths[month - 1];
}

// Years that begin on March 1, so that a leap day is the last day of its year, in eras of 400 years.
int64_t civil_days(int64_t year, uint32_t month, uint32_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = floor_divide(year, 400);
    const int64_t year_of_era = year - era * 400;
    const int64_t shifted_month = month > 2 ? month - 3 : month + 9;
    // Days before the month, counted from March: 0 for March, 31 for April, 337 for February,
    // which puts February 29 at 365.
    const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 days lie between 0000-03-01 and 1970-01-01. For 2000-03-01 the era is 5 and its day
    // 0: 730485 - 719468 = 11017.
    return era * 146097 + day_of_era - 719468;
}

bool filetime_of(const SystemTime& time, uint64_t& filetime) {
    // The month must be tested before days_in_month, which uses it as a table index. A refusal
    // leaves filetime untouched.
    if (time.year < 1601 || time.year > 30827 || time.month < 1 || time.month > 12 || time.day < 1 ||
        time.day > days_in_month(time.year, time.month) || time.hour >= 24 || time.minute > 59 ||
        time.second > 59 || time.milliseconds >= 1000)
        return false;
    const uint64_t days = uint64_t(civil_days(time.year, time.month, time.day) - civil_days(1601, 1, 1));
    filetime = days * 864000000000ull + time.hour * 36000000000ull + time.minute * 600000000ull +
               time.second * filetime_per_second + time.milliseconds * filetime_per_millisecond;
    return true;
}

} // namespace dravel
