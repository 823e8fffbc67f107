// The guest's clocks and calendar: tick counts, the performance counter, system and local times,
// the FILETIME conversions, the time zone and the multimedia timer periods.
#pragma once

#include "kernel/core/startup_table.h"

#include <cstdint>

namespace dravel {

class GuestArguments;
class Startup;

// The host clocks behind the virtual counter and the calendar.
uint64_t monotonic_nanoseconds();
uint64_t wall_clock_filetime();

// The functions of the table rows GetTickCount, GetSystemTimeAsFileTime and timeBeginPeriod.
uint32_t time_row(Startup& startup, StartupApi api, const GuestArguments& args);
// The clock and calendar functions that Startup::bind registers directly.
uint32_t time_direct(Startup& startup, StartupDirect id, const GuestArguments& args);

} // namespace dravel
