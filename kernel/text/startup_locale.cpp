// The locale of an English (United States) Windows with the ANSI code page 1252 and the OEM code
// page 437: its information table, date and time pictures, and the identity queries.
#include "kernel/core/startup.h"
#include "kernel/text/startup_text.h"
#include "kernel/time/calendar.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace dravel {

namespace {

// Answers locale queries and formats dates and times for one fixed locale, entered through
// locale_function. A table lookup or an expanded picture produces a host string, and answer
// delivers it under the shared buffer rules. For dates and times, format checks the flags, obtains
// and validates a SystemTime, chooses a pattern and has expand_picture turn it into text letter by
// letter. Locales and query types that are not served throw GuestFault, while mistakes a Windows
// program can recover from return 0 with an error code.
constexpr uint32_t error_invalid_flags = 1004;

// The same identifier as 0x409. The two values after it are the aliases for the user and system
// defaults, which check_locale accepts as this locale.
constexpr uint32_t english_us = 1033;
constexpr uint32_t user_default_locale = 0x0400;
constexpr uint32_t system_default_locale = 0x0800;
constexpr uint32_t oem_code_page = 437;
// Asks for a binary number instead of text.
constexpr uint32_t locale_return_number = 0x20000000;

constexpr uint32_t date_shortdate = 0x01;
constexpr uint32_t date_longdate = 0x02;
constexpr uint32_t date_yearmonth = 0x08;
// These bits and the three kinds above add up to 0x7F, which is why format treats flags from 0x80
// up as invalid rather than unserved.
constexpr uint32_t date_unserved_flags = 0x04 | 0x10 | 0x20 | 0x40; // alternate calendars, reading order
constexpr uint32_t time_nominutesorseconds = 0x1;
constexpr uint32_t time_noseconds = 0x2;
constexpr uint32_t time_notimemarker = 0x4;
constexpr uint32_t time_force24hourformat = 0x8;

// One answer of GetLocaleInfoA: the low 16 bits of the query and the text returned for them.
// Numeric settings are text too, since the numeric form is refused.
struct LocaleInformation {
    uint32_t type;
    const char* text;
};

// Searched from the top by get_locale_info. A type with no row, such as 0x24, stops the run
// instead of returning an empty answer.
constexpr LocaleInformation locale_information[] = {
    {0x01, "0409"}, // LOCALE_ILANGUAGE
    {0x02, "English (United States)"},
    {0x03, "ENU"},
    {0x04, "English"},
    {0x05, "1"}, // LOCALE_ICOUNTRY
    {0x06, "United States"},
    {0x07, "USA"},
    {0x08, "United States"},
    {0x09, "0409"}, // LOCALE_IDEFAULTLANGUAGE
    {0x0A, "1"},
    {0x0B, "437"}, // LOCALE_IDEFAULTCODEPAGE
    {0x0C, ","},   // LOCALE_SLIST
    {0x0D, "1"},   // LOCALE_IMEASURE
    {0x0E, "."},   // LOCALE_SDECIMAL
    {0x0F, ","},
    {0x10, "3;0"}, // LOCALE_SGROUPING
    {0x11, "2"},
    {0x12, "1"},
    {0x13, "0123456789"},
    {0x14, "$"}, // LOCALE_SCURRENCY
    {0x15, "USD"},
    {0x16, "."},
    {0x17, ","},
    {0x18, "3;0"},
    {0x19, "2"},
    {0x1A, "2"},
    {0x1B, "0"},
    {0x1C, "0"},
    {0x1D, "/"},        // LOCALE_SDATE
    {0x1E, ":"},        // LOCALE_STIME
    {0x1F, "M/d/yyyy"}, // LOCALE_SSHORTDATE
    {0x20, "dddd, MMMM dd, yyyy"},
    {0x21, "0"},
    {0x22, "0"},
    {0x23, "0"}, // LOCALE_ITIME
    {0x25, "0"},
    {0x26, "0"},
    {0x27, "0"},
    {0x28, "AM"}, // LOCALE_S1159
    {0x29, "PM"},
    {0x59, "en"}, // LOCALE_SISO639LANGNAME
    {0x5A, "US"},
    {0x1001, "English"}, // LOCALE_SENGLANGUAGE
    {0x1002, "United States"},
    {0x1003, "h:mm:ss tt"}, // LOCALE_STIMEFORMAT
    {0x1004, "1252"},       // LOCALE_IDEFAULTANSICODEPAGE
};
// Adding or dropping a row fails to compile until this count is changed with it.
static_assert(std::size(locale_information) == 46);

// Indexed by day_of_week, so Sunday must stay first. The short names are the first three letters
// of these, for months as well.
constexpr const char* day_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* month_names[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

void check_locale(uint32_t lcid) {
    if (lcid != 0 && lcid != user_default_locale && lcid != english_us && lcid != system_default_locale)
        throw GuestFault("unqualified locale " + std::to_string(lcid));
}

// The text and its terminator into a buffer of size bytes, with the count it needs.
uint32_t answer(Startup& startup, uint32_t buffer, int32_t size, const std::string& text) {
    // A null buffer is allowed only with size 0, the query for the needed size; any other null or
    // negative size is refused before anything is written.
    if (size < 0 || (buffer == 0 && size != 0)) return startup.error(error_invalid_parameter, 0);
    // The terminator counts: "USD" needs 4, so a size of 3 fails with nothing written and a size
    // of 4 succeeds and returns 4.
    const uint32_t needed = uint32_t(text.size() + 1);
    if (size == 0) return needed;
    if (uint32_t(size) < needed) return startup.error(error_insufficient_buffer, 0);
    startup.put_ansi(buffer, text);
    return needed;
}

uint32_t get_locale_info(Startup& startup, const GuestArguments& args) {
    check_locale(args.u32(0));
    const uint32_t type = args.u32(1);
    // Checked before the mask below, which would drop this bit and return text to a caller
    // expecting a number.
    if (type & locale_return_number) throw GuestFault("unqualified numeric locale query");
    // Other high bits are ignored, so 0x8000001F finds the row 0x1F and returns "M/d/yyyy".
    const uint32_t low = type & 0xFFFF;
    for (const LocaleInformation& row : locale_information)
        if (row.type == low) return answer(startup, args.pointer(2), args.i32(3), row.text);
    throw GuestFault("unqualified locale information type " + std::to_string(low));
}

// The width is a minimum, not a limit: 7 gives "7" at width 1 and "07" at width 2, while 12 stays
// "12" at either.
std::string digits(uint32_t value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*u", width, value);
    return text;
}

// Gregorian, 0 = Sunday; the SYSTEMTIME's own day of the week is not trusted.
uint32_t day_of_week(const SystemTime& time) {
    const int64_t days = civil_days(time.year, time.month, time.day); // 1970-01-01 was a Thursday
    // Adding 4 puts Thursday at 4 when Sunday is 0. The second remainder handles dates before
    // 1970: 1601-01-01 is day -134774, whose first remainder is -6, and adding 7 gives 1, a
    // Monday.
    return uint32_t(((days + 4) % 7 + 7) % 7);
}

// One piece of k letters of a run of run letters.
std::string expand(char letter, size_t k, size_t run, const SystemTime& time) {
    switch (letter) {
    case 'd':
        if (k <= 2) return digits(time.day, int(k));
        return k == 3 ? std::string(day_names[day_of_week(time)], 3) : day_names[day_of_week(time)];
    case 'M':
        if (k <= 2) return digits(time.month, int(k));
        return k == 3 ? std::string(month_names[time.month - 1], 3) : month_names[time.month - 1];
    case 'y':
        // For 2005, one letter gives "5", two give "05", and three or four give "2005".
        return k <= 2 ? digits(time.year % 100, int(k)) : digits(time.year, 4);
    case 'g':
        return "A.D.";
    case 'h':
        // The 12-hour clock has no zero: hours 0 and 12 both show 12, and 13 shows 1.
        return digits(time.hour % 12 == 0 ? 12 : time.hour % 12, int(k));
    case 'H':
        return digits(time.hour, int(k));
    case 'm':
        return digits(time.minute, int(k));
    case 's':
        return digits(time.second, int(k));
    case 't':
        // This looks at the whole run, not the piece, so the one-letter remainder of "ttt" still
        // gives the full marker.
        return run == 1 ? (time.hour < 12 ? "A" : "P") : (time.hour < 12 ? "AM" : "PM");
    default:
        return std::string(1, letter);
    }
}

std::string expand_picture(const std::string& picture, const SystemTime& time, bool date) {
    // Only the letters of the requested half are special: an "h" in a date picture or a "d" in a
    // time picture is copied as it stands.
    const std::string letters = date ? "dMyg" : "hHmst";
    std::string text;
    size_t i = 0;
    while (i < picture.size()) {
        const char c = picture[i];
        if (c == '\'') {
            // Two quotes are one quote, in a literal or outside it; one quote opens a literal that
            // runs to the next one, or to the end.
            if (i + 1 < picture.size() && picture[i + 1] == '\'') {
                text += '\'';
                i += 2;
                continue;
            }
            // Starts past the opening quote. At five o'clock the picture h 'o''clock' becomes 5
            // o'clock: the doubled quote inside the literal yields one, and the last quote closes
            // it.
            for (++i; i < picture.size(); ++i) {
                if (picture[i] != '\'') {
                    text += picture[i];
                } else if (i + 1 < picture.size() && picture[i + 1] == '\'') {
                    text += '\'';
                    ++i;
                } else {
                    // The break skips the loop's own increment, so the closing quote is stepped
                    // over here; otherwise the outer loop would read it as a new opening quote.
                    ++i;
                    break;
                }
            }
            continue;
        }
        if (letters.find(c) == std::string::npos) {
            text += c;
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c)
            ++run;
        // Longer runs are cut into pieces of at most this length, each expanded on its own:
        // "ddddd" on Wednesday the 5th is "dddd" then "d", giving "Wednesday5".
        const size_t piece = (c == 'd' || c == 'M' || c == 'y') ? 4 : 2;
        for (size_t left = run; left > 0;) {
            const size_t k = std::min(left, piece);
            text += expand(c, k, run, time);
            left -= k;
        }
        i += run;
    }
    return text;
}

SystemTime present_local_time(const Startup& startup) {
    const int64_t instant = int64_t(startup.file_time() - filetime_unix_epoch);
    // Rounding down keeps the remainder non-negative for times before 1970: one tick before the
    // epoch is second -1 with 999 milliseconds, not second 0 with a negative part.
    const int64_t seconds = floor_divide(instant, int64_t(filetime_per_second));
    std::tm breakdown{};
    if (!calendar_local(seconds, breakdown)) throw GuestFault("cannot convert native local time");
    SystemTime time = system_time_of(breakdown, uint32_t((instant - seconds * int64_t(filetime_per_second)) /
                                                         int64_t(filetime_per_millisecond)));
    // The weekday names come from day_of_week, which works from the date, so this field has no
    // effect on the text.
    time.day_of_week = 0;
    return time;
}

uint32_t format(Startup& startup, const GuestArguments& args, bool date) {
    check_locale(args.u32(0));
    const uint32_t flags = args.u32(1), time_pointer = args.pointer(2), picture = args.pointer(3);
    if (date) {
        // At most one kind may be set, and clearing the lowest set bit tests that: 0x03 & 0x02
        // leaves 2 and is refused, 0x02 & 0x01 leaves 0 and passes. A caller's own picture
        // excludes all three.
        const uint32_t kinds = flags & (date_shortdate | date_longdate | date_yearmonth);
        if (flags >= 0x80 || (picture != 0 && kinds != 0) || (kinds & (kinds - 1)) != 0)
            return startup.error(error_invalid_flags, 0);
        if (flags & date_unserved_flags)
            throw GuestFault("unqualified date format flags " + std::to_string(flags));
    } else if ((picture != 0 && flags != 0) || flags >= 0x10) {
        return startup.error(error_invalid_flags, 0);
    }

    SystemTime time;
    if (time_pointer != 0)
        startup.control->memory->read(time_pointer, &time, sizeof time);
    else
        time = present_local_time(startup);
    // Only the half being formatted is checked, so a date call accepts any hour. The month test
    // must precede days_in_month, and it also keeps the index into month_names within 0 to 11.
    const bool valid =
        date ? time.year >= 1601 && time.year <= 30827 && time.month >= 1 && time.month <= 12 &&
                   time.day >= 1 && time.day <= days_in_month(time.year, time.month)
             : time.hour <= 23 && time.minute <= 59 && time.second <= 59 && time.milliseconds <= 999;
    if (!valid) return startup.error(error_invalid_parameter, 0);

    std::string pattern;
    if (picture != 0) {
        pattern = startup.ansi(picture, -1);
    } else if (date) {
        // Flags of 0 fall through to the short date, just as date_shortdate does.
        pattern = flags & date_longdate    ? "dddd, MMMM dd, yyyy"
                  : flags & date_yearmonth ? "MMMM, yyyy"
                                           : "M/d/yyyy";
    } else {
        const bool hours24 = flags & time_force24hourformat;
        // Flags of 0 build "h:mm:ss tt", time_nominutesorseconds gives "h tt", and the 24-hour
        // flag with time_noseconds gives "HH:mm". The 24-hour form carries no marker, whatever the
        // marker flag says.
        pattern = hours24 ? "HH" : "h";
        if (!(flags & time_nominutesorseconds)) {
            pattern += ":mm";
            if (!(flags & time_noseconds)) pattern += ":ss";
        }
        if (!hours24 && !(flags & time_notimemarker)) pattern += " tt";
    }
    return answer(startup, args.pointer(4), args.i32(5), expand_picture(pattern, time, date));
}

uint32_t is_valid_locale(const GuestArguments& args) {
    const uint32_t flags = args.u32(1);
    // Stricter than check_locale: the aliases and 0 throw here, because only the concrete
    // identifier is served.
    if (args.u32(0) != english_us || (flags != 1 && flags != 2))
        throw GuestFault("unqualified locale validity query");
    return 1;
}

// Covers more code pages than the text conversions do: 437 is reported valid here, yet
// MultiByteToWideChar throws for it.
uint32_t is_valid_code_page(uint32_t code_page) {
    if (code_page != 437 && code_page != 1252 && code_page != 20127 && code_page != 65001)
        throw GuestFault("unqualified code page " + std::to_string(code_page));
    return 1;
}

} // namespace

uint32_t locale_function(Startup& startup, StartupDirect id, const GuestArguments& args) {
    using D = StartupDirect;
    switch (id) {
    case D::GetDateFormatA:
        return format(startup, args, true);
    case D::GetTimeFormatA:
        return format(startup, args, false);
    case D::GetLocaleInfoA:
        return get_locale_info(startup, args);
    case D::GetUserDefaultLCID:
        // The concrete identifier, not the 0x0400 alias, so a program can pass it on to
        // IsValidLocale.
        return english_us;
    case D::IsValidLocale:
        return is_valid_locale(args);
    case D::IsValidCodePage:
        return is_valid_code_page(args.u32(0));
    case D::GetOEMCP:
        return oem_code_page;
    default:
        throw GuestFault("not a locale function");
    }
}

} // namespace dravel
