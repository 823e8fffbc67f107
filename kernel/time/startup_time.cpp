/*
 * Answers the guest's clock and calendar calls, which arrive through time_row or time_direct and
 * take their arguments and result buffers from guest memory. Two sources lie underneath:
 * Startup::counter feeds the tick counts and the performance counter, and Startup::file_time feeds
 * the present time, the local offset and the time zone. Hooks in the environment can replace
 * either source, and a time scale touches only the counter. What lasts between calls is the
 * counter's base, shared by the whole process, and the count of open timer periods in each
 * Startup.
 */
#include "kernel/time/startup_time.h"

#include "kernel/core/startup.h"
#include "kernel/time/calendar.h"
#include "kernel/time/time_zone.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <time.h>

namespace dravel {

namespace {

constexpr uint64_t nanoseconds_per_second = 1000000000;
constexpr uint64_t nanoseconds_per_millisecond = 1000000;
// The counter is in nanoseconds, so at this frequency it goes to the guest unconverted; a
// difference of 2000000 reads as 2 ms.
constexpr uint32_t performance_frequency = 1000000000;

constexpr uint32_t timerr_noerror = 0;
constexpr uint32_t timerr_nocando = 97;
constexpr uint32_t longest_timer_period = 65535;

// Taken at the first reading without hooks, so that a time scale speeds the clock up from then on
// rather than jumping it ahead by the machine's uptime.
uint64_t counter_base() {
    static const uint64_t base = monotonic_nanoseconds();
    return base;
}

Memory& memory_of(Startup& startup) {
    return *startup.control->memory;
}

// 100 ns units since 1970 now, as the FILETIME source tells it.
int64_t present_instant(const Startup& startup) {
    // A source before 1970 wraps in the unsigned subtraction, and the cast turns it into the
    // negative instant it stands for.
    return int64_t(startup.file_time() - filetime_unix_epoch);
}

void put_system_time(Startup& startup, uint32_t address, const SystemTime& time) {
    memory_of(startup).write(address, &time, sizeof time);
}

// An instant in 100 ns units since 1970, broken down by the converter, with its milliseconds.
template <class Converter> SystemTime broken_down(int64_t instant, Converter converter, const char* failure) {
    // Rounding down keeps the remainder from 0 to 9999999, so the milliseconds stay within 0 to
    // 999. One unit before 1970 gives second -1 and remainder 9999999, hence 23:59:59.999; plain
    // division would give second 0 and a negative remainder.
    const int64_t seconds = floor_divide(instant, int64_t(filetime_per_second));
    std::tm breakdown{};
    if (!converter(seconds, breakdown)) throw GuestFault(failure);
    const int64_t milliseconds =
        (instant - seconds * int64_t(filetime_per_second)) / int64_t(filetime_per_millisecond);
    return system_time_of(breakdown, uint32_t(milliseconds));
}

// The millisecond hook comes first here even when a counter hook is set, unlike timeGetTime, which
// goes through the counter. Otherwise the cast keeps the low 32 bits, so the ticks wrap after 2^32
// ms, about 49.7 days.
uint32_t get_tick_count(const Startup& startup) {
    if (startup.environment.millisecond_clock) return startup.environment.millisecond_clock();
    return uint32_t(startup.counter() / nanoseconds_per_millisecond);
}

uint32_t time_begin_period(Startup& startup, uint32_t period) {
    struct timespec resolution;
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0)
        throw GuestFault("cannot query native timer resolution");
    const uint64_t host = uint64_t(resolution.tv_sec) * nanoseconds_per_second + uint64_t(resolution.tv_nsec);
    // The limit of a second on the host's resolution is a rule of its own: with a resolution of 2
    // s, a period of 5000 ms would pass the last comparison. An accepted period is only counted;
    // the host's timer is left as it is.
    if (period == 0 || period > longest_timer_period || host >= nanoseconds_per_second ||
        uint64_t(period) * nanoseconds_per_millisecond < host)
        return timerr_nocando;
    startup.timer_periods[period] += 1;
    return timerr_noerror;
}

uint32_t time_end_period(Startup& startup, uint32_t period) {
    auto found = startup.timer_periods.find(period);
    if (found == startup.timer_periods.end() || found->second == 0) return timerr_nocando;
    // Erasing at zero keeps only open periods in the map, so one end too many finds no entry and
    // is refused.
    if (--found->second == 0) startup.timer_periods.erase(found);
    return timerr_noerror;
}

uint32_t file_time_to_system_time(Startup& startup, const GuestArguments& args) {
    uint64_t filetime;
    memory_of(startup).read(args.pointer(0), &filetime, sizeof filetime);
    // Values from 2^63 up would turn negative in the cast below. Once they are refused, the signed
    // subtraction cannot overflow, even for 0, the year 1601.
    if (filetime >> 63) return startup.error(error_invalid_parameter, 0);
    const SystemTime time = broken_down(int64_t(filetime) - int64_t(filetime_unix_epoch), calendar_utc,
                                        "cannot convert native FILETIME calendar");
    put_system_time(startup, args.pointer(1), time);
    return 1;
}

// The offset of the present moment, not of the input, as the game's Windows did.
uint32_t file_time_to_local_file_time(Startup& startup, const GuestArguments& args) {
    Memory& memory = memory_of(startup);
    uint64_t filetime;
    memory.read(args.pointer(0), &filetime, sizeof filetime);
    memory.check(args.pointer(1), sizeof filetime, page_write);
    std::tm present{};
    const int64_t now = floor_divide(present_instant(startup), int64_t(filetime_per_second));
    if (!calendar_local(now, present)) throw GuestFault("cannot obtain current timezone bias");
    // West of UTC the offset is negative, but modulo 2^64 the product and the sum still come out
    // as a subtraction: -18000 s takes five hours off. A sum past the top wraps without an error.
    const uint64_t local = filetime + uint64_t(calendar_offset(present)) * filetime_per_second;
    memory.write(args.pointer(1), &local, sizeof local);
    return 1;
}

uint32_t system_time_to_file_time(Startup& startup, const GuestArguments& args) {
    SystemTime time;
    memory_of(startup).read(args.pointer(0), &time, sizeof time);
    uint64_t filetime = 0;
    if (!filetime_of(time, filetime)) return startup.error(error_invalid_parameter, 0);
    memory_of(startup).write(args.pointer(1), &filetime, sizeof filetime);
    return 1;
}

uint32_t get_time_zone_information(Startup& startup, const GuestArguments& args) {
    const int64_t now = floor_divide(present_instant(startup), int64_t(filetime_per_second));
    const TimeZoneDescription zone = describe_time_zone(now);
    uint8_t bytes[time_zone_information_bytes];
    time_zone_bytes(zone, bytes);
    memory_of(startup).write(args.pointer(0), bytes, sizeof bytes);
    // The guest gets the zone's id as the call's result, beside the record: 2 while daylight time
    // is in force.
    return zone.id;
}

} // namespace

uint64_t monotonic_nanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * nanoseconds_per_second + uint64_t(now.tv_nsec);
}

// Whole microseconds, so the last decimal digit of a FILETIME is always 0.
uint64_t wall_clock_filetime() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t microseconds = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    return uint64_t(microseconds * 10) + filetime_unix_epoch;
}

uint64_t Startup::counter() const {
    if (environment.counter_clock) return environment.counter_clock();
    if (environment.millisecond_clock)
        return uint64_t(environment.millisecond_clock()) * nanoseconds_per_millisecond;
    // The base must be read before the present. On the very first call the other order would make
    // now the earlier of the two, and now - base would wrap to a huge interval.
    const uint64_t base = counter_base();
    const uint64_t now = monotonic_nanoseconds();
    // Scales 0 and 1 both mean real time. With scale 4, 2 ms of host time after the base advance
    // the counter by 8 ms.
    const uint64_t factor = environment.time_scale > 1 ? environment.time_scale : 1;
    return base + (now - base) * factor;
}

// The time scale is not applied here, so the calendar keeps the host's pace while the counter may
// run faster.
uint64_t Startup::file_time() const {
    return environment.filetime_clock ? environment.filetime_clock() : wall_clock_filetime();
}

uint32_t time_row(Startup& startup, StartupApi api, const GuestArguments& args) {
    switch (api) {
    case StartupApi::GetTickCount:
        return get_tick_count(startup);
    case StartupApi::GetSystemTimeAsFileTime: {
        const uint64_t now = startup.file_time();
        memory_of(startup).write(args.pointer(0), &now, sizeof now);
        // The Win32 function returns nothing, so 0 only fills the result.
        return 0;
    }
    case StartupApi::timeBeginPeriod:
        return time_begin_period(startup, args.u32(0));
    default:
        throw GuestFault(std::string("not a clock function: ") + Startup::symbol(api));
    }
}

uint32_t time_direct(Startup& startup, StartupDirect id, const GuestArguments& args) {
    using D = StartupDirect;
    switch (id) {
    case D::timeGetTime:
        return uint32_t(startup.counter() / nanoseconds_per_millisecond);
    case D::QueryPerformanceCounter: {
        const uint64_t now = startup.counter();
        memory_of(startup).write(args.pointer(0), &now, sizeof now);
        return 1;
    }
    case D::QueryPerformanceFrequency: {
        const uint64_t frequency = performance_frequency;
        memory_of(startup).write(args.pointer(0), &frequency, sizeof frequency);
        return 1;
    }
    case D::GetLocalTime:
        put_system_time(
            startup, args.pointer(0),
            broken_down(present_instant(startup), calendar_local, "cannot convert native system time"));
        return 0;
    case D::GetSystemTime:
        put_system_time(
            startup, args.pointer(0),
            broken_down(present_instant(startup), calendar_utc, "cannot convert native system time"));
        return 0;
    case D::FileTimeToSystemTime:
        return file_time_to_system_time(startup, args);
    case D::FileTimeToLocalFileTime:
        return file_time_to_local_file_time(startup, args);
    case D::SystemTimeToFileTime:
        return system_time_to_file_time(startup, args);
    case D::GetTimeZoneInformation:
        return get_time_zone_information(startup, args);
    case D::timeEndPeriod:
        return time_end_period(startup, args.u32(0));
    default:
        throw GuestFault("not a clock function");
    }
}

} // namespace dravel
