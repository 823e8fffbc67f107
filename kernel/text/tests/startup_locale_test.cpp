/*
 * Checks the locale queries and the date and time formats of kernel32 against the texts of an
 * English (United States) Windows. The fixture's ask makes a call with a cleared buffer and
 * returns result, last error and text as one Answer, so that a table row can state all three; date
 * and time build the guest arguments for it. Requests the kernel does not serve must stop the run
 * with a fault text. The second fixture fixes the clock and the time zone for calls that pass no
 * time.
 */
#include "kernel/core/startup.h"

#include "kernel/testing/kernel_harness.h"
#include "kernel/time/calendar.h"
#include "kernel/time/tests/scoped_time_zone.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace dravel {
namespace {

using kernel_test::call_fault;
using kernel_test::KernelMachine;
using kernel_test::KernelOptions;

constexpr uint32_t error_invalid_flags = 1004;
constexpr uint32_t date_shortdate = 1, date_longdate = 2, date_yearmonth = 8;
constexpr uint32_t time_nominutesorseconds = 1, time_noseconds = 2, time_notimemarker = 4, time_force24 = 8;

// A call's result, last error and text (the buffer up to its first NUL).
struct Answer {
    uint32_t result;
    uint32_t error;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// Lets a failed EXPECT_EQ print the three fields; without it googletest would show the raw bytes
// of the Answer.
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "{" << answer.result << ", " << answer.error << ", \"" << answer.text << "\"}";
}

class StartupLocale : public ::testing::Test {
  protected:
    explicit StartupLocale(const KernelOptions& options = {}) : machine(options) {}

    // The one argument at buffer_index may hold the placeholder 1, so a flag of 1 elsewhere stays
    // a flag, and a 0 in that place goes through as a null pointer.
    Answer ask(const char* function, std::vector<uint32_t> arguments, uint32_t buffer_index) {
        const uint32_t buffer = machine.scratch(64);
        // With the buffer cleared, a call that writes nothing yields an empty text, which the
        // refused and the counting calls expect.
        std::memset(machine.memory.host(buffer), 0, 64);
        if (arguments[buffer_index] == 1) arguments[buffer_index] = buffer; // 1 stands for the buffer
        machine.set_last_error(0);
        const uint32_t result = machine.kernel32(function, arguments);
        return {result, machine.last_error(), reinterpret_cast<const char*>(machine.memory.host(buffer))};
    }
    uint32_t time_of(const SystemTime& time) {
        const uint32_t address = machine.scratch(16);
        // The host structure goes over byte for byte, so SystemTime has to keep the layout of the
        // 16-byte SYSTEMTIME a guest passes.
        machine.memory.write(address, &time, sizeof time);
        return address;
    }
    // Null becomes address 0, which asks for the default format, while "" becomes the address of
    // an empty picture and gives an empty text.
    uint32_t picture(const char* text) { return text ? machine.put_string(text) : 0; }
    Answer date(uint32_t flags, const SystemTime& time, const char* pattern, int32_t size = 64) {
        return ask("GetDateFormatA", {1033, flags, time_of(time), picture(pattern), 1, uint32_t(size)}, 4);
    }
    Answer time(uint32_t flags, const SystemTime& time, const char* pattern, int32_t size = 64) {
        return ask("GetTimeFormatA", {0, flags, time_of(time), picture(pattern), 1, uint32_t(size)}, 4);
    }

    KernelMachine machine;
};

// year, month, day of the week, day, hour, minute, second, milliseconds
constexpr SystemTime march_7_2005{2005, 3, 5 /* deliberately wrong */, 7, 13, 5, 9, 0};

TEST_F(StartupLocale, LocaleInformation) {
    struct Case {
        const char* label;
        std::vector<uint32_t> arguments; // LCID, type, buffer (1: the buffer), size
        Answer answer;
    };
    // Results count the terminator: "$" needs 2 bytes, so a size of 0 answers 2, a size of 1 is
    // too small and 2 is enough. Code pages come as text too, "437" as four bytes.
    const std::vector<Case> cases = {
        {"the size needed", {1033, 0x14, 1, 0}, {2, 0, ""}},
        {"a buffer too small", {1033, 0x14, 1, 1}, {0, error_insufficient_buffer, ""}},
        {"the currency symbol", {1033, 0x14, 1, 2}, {2, 0, "$"}},
        {"high flag bits are ignored", {1033, 0x80000002, 1, 64}, {24, 0, "English (United States)"}},
        {"the user default locale", {0x400, 0x1003, 1, 64}, {11, 0, "h:mm:ss tt"}},
        {"the system default locale", {0x800, 0x1F, 1, 64}, {9, 0, "M/d/yyyy"}},
        {"locale 0", {0, 0x1004, 1, 64}, {5, 0, "1252"}},
        {"the OEM code page", {1033, 0x0B, 1, 64}, {4, 0, "437"}},
        {"a negative size", {1033, 0x14, 1, 0xFFFFFFFF}, {0, error_invalid_parameter, ""}},
        {"no buffer with a size", {1033, 0x14, 0, 8}, {0, error_invalid_parameter, ""}},
        {"no buffer without a size", {1033, 0x14, 0, 0}, {2, 0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ask("GetLocaleInfoA", c.arguments, 2), c.answer);
    }
    const uint32_t buffer = machine.scratch(64);
    struct Fault {
        uint32_t lcid, type;
        const char* fault;
    };
    // 0x10000 is reported as type 0, so only the low 16 bits name the type. High bits are dropped
    // for 0x80000002 above, but 0x20000014 asks for a number instead of text and faults.
    for (const Fault& f : std::vector<Fault>{{0x0411, 0x14, "unqualified locale 1041"},
                                             {1033, 0x24, "unqualified locale information type 36"},
                                             {1033, 0x20000014, "unqualified numeric locale query"},
                                             {1033, 0x10000, "unqualified locale information type 0"}}) {
        SCOPED_TRACE(f.fault);
        EXPECT_EQ(call_fault([&] {
                      machine.kernel32("GetLocaleInfoA", {f.lcid, f.type, buffer, 64});
                  }),
                  f.fault);
    }
}

TEST_F(StartupLocale, IdentityQueries) {
    EXPECT_EQ(machine.kernel32("GetUserDefaultLCID", {}), 1033u);
    EXPECT_EQ(machine.kernel32("GetOEMCP", {}), 437u);
    EXPECT_EQ(machine.kernel32("IsValidLocale", {1033, 1}), 1u);
    EXPECT_EQ(machine.kernel32("IsValidLocale", {1033, 2}), 1u);
    for (uint32_t code_page : {437u, 1252u, 20127u, 65001u})
        EXPECT_EQ(machine.kernel32("IsValidCodePage", {code_page}), 1u) << code_page;
    // Flags 1 and 2 are each answered alone, but their combination faults, as does a locale other
    // than 1033.
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("IsValidLocale", {1033, 3});
              }),
              "unqualified locale validity query");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("IsValidLocale", {1041, 1});
              }),
              "unqualified locale validity query");
    EXPECT_EQ(call_fault([&] { machine.kernel32("IsValidCodePage", {850}); }), "unqualified code page 850");
}

TEST_F(StartupLocale, DatePictures) {
    struct Case {
        const char* label;
        uint32_t flags;
        const char* picture;
        const char* text;
    };
    // 7 March 2005 was a Monday although the structure says 5, so "Monday" proves that the weekday
    // is worked out from the date. Runs longer than the longest field are cut: dddddd is dddd and
    // dd, "Monday" and "07", and yyyyy is yyyy and y, "2005" and "5".
    const std::vector<Case> cases = {
        {"the short date", 0, nullptr, "3/7/2005"},
        {"asked for by its flag", date_shortdate, nullptr, "3/7/2005"},
        {"the long date", date_longdate, nullptr, "Monday, March 07, 2005"},
        {"the year and month", date_yearmonth, nullptr, "March, 2005"},
        {"names, abbreviations and short years", 0, "ddd',' MMM d yy", "Mon, Mar 7 05"},
        {"two quotes are one", 0, "''", "'"},
        {"a quoted letter", 0, "d'd'", "7d"},
        {"quotes inside a literal", 0, "'it''s' d", "it's 7"},
        {"an unterminated literal runs to the end", 0, "'dd MM", "dd MM"},
        {"long runs are cut into pieces", 0, "dddddd yyyyy MMMMM", "Monday07 20055 March3"},
        {"the era", 0, "gg y", "A.D. 5"},
        {"time letters are copied", 0, "hh:mm tt", "hh:mm tt"},
        {"an empty picture", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string text = c.text;
        // The result includes the terminator: "3/7/2005" has 8 characters and answers 9, and the
        // empty picture answers 1.
        EXPECT_EQ(date(c.flags, march_7_2005, c.picture), (Answer{uint32_t(text.size() + 1), 0, text}));
    }
}

TEST_F(StartupLocale, TimePictures) {
    struct Case {
        const char* label;
        uint16_t hour, minute, second;
        uint32_t flags;
        const char* picture;
        const char* text;
    };
    // On the 12-hour clock hours 0 and 12 both show as 12, and 13 as 1. The 24-hour flag drops the
    // marker from the default format and pads the hour, 9 to "09". The run ttt gives the whole
    // marker twice, not "PM" and a single "P".
    const std::vector<Case> cases = {
        {"the default", 13, 5, 9, 0, nullptr, "1:05:09 PM"},
        {"24 hours", 13, 5, 9, time_force24, nullptr, "13:05:09"},
        {"no seconds, no marker", 13, 5, 9, time_noseconds | time_notimemarker, nullptr, "1:05"},
        {"hours only", 13, 5, 9, time_nominutesorseconds, nullptr, "1 PM"},
        {"24 hours only", 13, 5, 9, time_force24 | time_nominutesorseconds, nullptr, "13"},
        {"24 hours without seconds", 9, 5, 9, time_force24 | time_noseconds, nullptr, "09:05"},
        {"midnight on a 12-hour clock", 0, 0, 0, 0, "h", "12"},
        {"noon", 12, 0, 0, 0, "h tt", "12 PM"},
        {"the morning", 9, 5, 3, 0, "hh t", "09 A"},
        {"one-letter fields", 9, 5, 3, 0, "H:m:s", "9:5:3"},
        {"a long marker run", 15, 0, 0, 0, "ttt", "PMPM"},
        {"date letters are copied", 13, 0, 0, 0, "d h 'h'", "d 1 h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SystemTime at{2005, 3, 0, 7, c.hour, c.minute, c.second, 0};
        const std::string text = c.text;
        EXPECT_EQ(time(c.flags, at, c.picture), (Answer{uint32_t(text.size() + 1), 0, text}));
    }
}

TEST_F(StartupLocale, RefusedFormats) {
    struct Case {
        const char* label;
        bool date;
        uint32_t flags;
        SystemTime time;
        const char* picture;
        int32_t size;
        uint32_t error;
    };
    // 1900 divides by 100 but not by 400, so it has no 29 February; 2000 divides by 400, and its
    // leap day is accepted below.
    const SystemTime leap_1900{1900, 2, 0, 29, 0, 0, 0, 0};
    // The small buffers are each one byte short: "3/7/2005" needs 9 and gets 8, "1:05:09 PM" needs
    // 11 and gets 10. The long-date and 24-hour flags belong to the default formats and are
    // refused beside a picture.
    const std::vector<Case> cases = {
        {"short and long", true, date_shortdate | date_longdate, march_7_2005, nullptr, 64,
         error_invalid_flags},
        {"a picture with a date flag", true, date_longdate, march_7_2005, "d", 64, error_invalid_flags},
        {"a date flag too high", true, 0x80, march_7_2005, nullptr, 64, error_invalid_flags},
        {"no leap day in 1900", true, 0, leap_1900, nullptr, 64, error_invalid_parameter},
        {"month 13", true, 0, {2005, 13, 0, 1, 0, 0, 0, 0}, nullptr, 64, error_invalid_parameter},
        {"before 1601", true, 0, {1600, 1, 0, 1, 0, 0, 0, 0}, nullptr, 64, error_invalid_parameter},
        {"day 0", true, 0, {2005, 1, 0, 0, 0, 0, 0, 0}, nullptr, 64, error_invalid_parameter},
        {"a date buffer too small", true, 0, march_7_2005, nullptr, 8, error_insufficient_buffer},
        {"a negative size", true, 0, march_7_2005, nullptr, -1, error_invalid_parameter},
        {"a picture with a time flag", false, time_force24, march_7_2005, "h", 64, error_invalid_flags},
        {"a time flag too high", false, 0x10, march_7_2005, nullptr, 64, error_invalid_flags},
        {"hour 24", false, 0, {2005, 3, 0, 7, 24, 0, 0, 0}, nullptr, 64, error_invalid_parameter},
        {"1000 milliseconds", false, 0, {2005, 3, 0, 7, 1, 0, 0, 1000}, nullptr, 64, error_invalid_parameter},
        {"a time buffer too small", false, 0, march_7_2005, nullptr, 10, error_insufficient_buffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer =
            c.date ? date(c.flags, c.time, c.picture, c.size) : time(c.flags, c.time, c.picture, c.size);
        // The empty text matters for the small buffers, which must not receive the part that would
        // fit.
        EXPECT_EQ(answer, (Answer{0, c.error, ""}));
    }
    // A time is not checked as a date, nor a date as a time.
    EXPECT_EQ(date(0, {2000, 2, 0, 29, 99, 99, 99, 9999}, nullptr).text, "2/29/2000");
    // Year, month and day are 0 here, which the date function would refuse.
    EXPECT_EQ(time(time_force24, {0, 0, 0, 0, 23, 59, 59, 999}, nullptr).text, "23:59:59");
    // Counting, and no buffer with a size.
    EXPECT_EQ(ask("GetDateFormatA", {1033, 0, time_of(march_7_2005), 0, 0, 0}, 4), (Answer{9, 0, ""}));
    // A null buffer is good for counting with a size of 0, which answered 9 above; with a size of
    // 9 it is an error.
    EXPECT_EQ(ask("GetDateFormatA", {1033, 0, time_of(march_7_2005), 0, 0, 9}, 4),
              (Answer{0, error_invalid_parameter, ""}));

    const uint32_t at = time_of(march_7_2005), buffer = machine.scratch(64);
    // These date flags fault, whereas 0x80 in the table gets error_invalid_flags. The text gives
    // them in decimal, 0x10 as 16 and 0x44 as 68.
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("GetDateFormatA", {1033, 0x10, at, 0, buffer, 64});
              }),
              "unqualified date format flags 16");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("GetDateFormatA", {1033, 0x44, at, 0, buffer, 64});
              }),
              "unqualified date format flags 68");
    EXPECT_EQ(call_fault([&] {
                  machine.kernel32("GetTimeFormatA", {1041, 0, at, 0, buffer, 64});
              }),
              "unqualified locale 1041");
}

KernelOptions at_leap_day_noon() {
    KernelOptions options;
    // A file time counts units of 100 nanoseconds: 17092100967890000 of them are 1709210096.789
    // seconds from the start of 1970, and filetime_unix_epoch moves the origin to 1601.
    options.environment = [](StartupEnvironment& environment) {
        // 2024-02-29 12:34:56.789 UTC
        environment.filetime_clock = [] { return filetime_unix_epoch + 17092100967890000ull; };
    };
    return options;
}

class StartupLocaleNow : public StartupLocale {
  protected:
    StartupLocaleNow() : StartupLocale(at_leap_day_noon()) {}
    // Set after the base class has built the machine and before the test body runs; without it the
    // expected local time would depend on the host's zone.
    test::ScopedTimeZone zone{test::central_european_zone};
};

TEST_F(StartupLocaleNow, WithoutATimeTheLocalTimeOfTheFiletimeClock) {
    // A time address of 0 asks for the current time. Central Europe is one hour ahead of UTC in
    // February, so 12:34:56 becomes 13:34:56 in the second call, and the date stays the 29th.
    EXPECT_EQ(ask("GetDateFormatA", {0, date_longdate, 0, 0, 1, 64}, 4),
              (Answer{28, 0, "Thursday, February 29, 2024"}));
    EXPECT_EQ(ask("GetTimeFormatA", {0, 0, 0, picture("HH:mm:ss"), 1, 64}, 4), (Answer{9, 0, "13:34:56"}));
}

} // namespace
} // namespace dravel
