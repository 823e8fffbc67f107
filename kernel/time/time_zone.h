// The host's local-time rules for one year, described as Win32's TIME_ZONE_INFORMATION can hold
// them: one standard and at most one daylight offset, with the two changes of that year.
#pragma once

#include "kernel/time/calendar.h"

#include <cstdint>

namespace dravel {

// TIME_ZONE_INFORMATION results.
inline constexpr uint32_t time_zone_id_unknown = 0;
inline constexpr uint32_t time_zone_id_standard = 1;
inline constexpr uint32_t time_zone_id_daylight = 2;

inline constexpr uint32_t time_zone_information_bytes = 172;

struct TimeZoneDescription {
    int32_t bias = 0;          // minutes, UTC minus local standard time
    int32_t daylight_bias = 0; // minutes added to bias while daylight time is in effect
    SystemTime
        standard_date; // local wall-clock time at which standard time begins; zero without daylight time
    SystemTime daylight_date; // and daylight time
    uint32_t id = time_zone_id_unknown;
};

// The zone of the host's local time in the year of now (seconds since 1970); stops the run for a zone
// that the record cannot describe.
TimeZoneDescription describe_time_zone(int64_t now);

// The record's 172 guest bytes: names empty, the standard bias 0.
void time_zone_bytes(const TimeZoneDescription& zone, uint8_t (&bytes)[time_zone_information_bytes]);

} // namespace dravel
