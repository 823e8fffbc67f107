/*
 * Finds the host zone's offsets and changes for one year by asking for the local time at many
 * instants, and writes the result as guest bytes. describe_time_zone steps through the year a day
 * at a time; when two neighbouring probes differ, first_second_of_change narrows that day to a
 * second, and wall_clock_date turns the second into a local date. A year that has neither a fixed
 * standard offset nor one pair of changes, or whose offsets are not whole minutes, ends in a
 * GuestFault.
 */
#include "kernel/time/time_zone.h"

#include "runtime/errors.h"

#include <cstring>
#include <optional>
#include <vector>

namespace dravel {

namespace {

constexpr int64_t seconds_per_day = 86400;

struct LocalState {
    int64_t offset = 0; // seconds east of UTC
    bool daylight = false;
    bool operator==(const LocalState&) const = default;
};

// failure becomes the fault's text, so each caller names the step that could not read the local
// time. A negative tm_isdst, which means unknown, counts as standard time.
LocalState local_state(int64_t seconds, const char* failure) {
    std::tm breakdown{};
    if (!calendar_local(seconds, breakdown)) throw GuestFault(failure);
    return {calendar_offset(breakdown), breakdown.tm_isdst > 0};
}

struct Transition {
    int64_t second = 0;        // the first second of the new state
    int64_t offset_before = 0; // the offset in force until then
    bool into_daylight = false;
};

// The first second whose state differs from the state at low, which lasts at least until low and
// has ended by high.
int64_t first_second_of_change(int64_t low, int64_t high, const LocalState& before) {
    // low keeps the old state and high a different one, so high is the answer once they are
    // neighbours. A day of 86400 seconds takes at most 17 halvings. The interval is taken to hold
    // one change.
    while (high - low > 1) {
        int64_t middle = low + (high - low) / 2;
        if (local_state(middle, "cannot locate timezone transition") == before)
            low = middle;
        else
            high = middle;
    }
    return high;
}

int64_t year_start(int year) {
    std::tm first{};
    first.tm_year = year - 1900;
    first.tm_mon = 0;
    first.tm_mday = 1;
    return calendar_epoch(first);
}

bool whole_minutes(const std::optional<int64_t>& offset) {
    return !offset || *offset % 60 == 0;
}

SystemTime wall_clock_date(const Transition& transition) {
    std::tm breakdown{};
    // Adding the old offset makes the UTC breakdown read as the local clock just before the
    // change: 01:00 UTC plus 3600 gives 02:00.
    if (!calendar_utc(transition.second + transition.offset_before, breakdown))
        throw GuestFault("cannot marshal timezone transition");
    return system_time_of(breakdown, 0);
}

void put32(uint8_t* at, int32_t value) {
    std::memcpy(at, &value, 4);
}

} // namespace

// Probed once a day over the year, each change located to the second: the host's zone database
// has no other portable way to say when its changes fall.
TimeZoneDescription describe_time_zone(int64_t now) {
    std::tm present{};
    if (!calendar_local(now, present)) throw GuestFault("cannot query current timezone");
    const bool daylight_now = present.tm_isdst > 0;
    const int64_t start = year_start(present.tm_year + 1900);
    const int64_t end = year_start(present.tm_year + 1901);

    LocalState previous = local_state(start, "cannot query timezone year");
    std::optional<int64_t> standard_offset, daylight_offset;
    (previous.daylight ? daylight_offset : standard_offset) = previous.offset;
    std::vector<Transition> transitions;
    for (int64_t probe = start + seconds_per_day, last = start; probe <= end;
         last = probe, probe += seconds_per_day) {
        const LocalState state = local_state(probe, "cannot query timezone transition");
        std::optional<int64_t>& recorded = state.daylight ? daylight_offset : standard_offset;
        // Compared before the new offset is recorded, since the guest record has room for one
        // standard and one daylight offset.
        if (recorded && *recorded != state.offset)
            throw GuestFault("timezone has multiple annual offsets for one state");
        if (state != previous)
            transitions.push_back(
                {first_second_of_change(last, probe, previous), previous.offset, state.daylight});
        recorded = state.offset;
        previous = state;
    }

    // Both accepted shapes have a standard offset, which the dereferences below rely on. A year
    // spent wholly in daylight time fits neither.
    const bool no_daylight = !daylight_offset && transitions.empty();
    const bool daylight = standard_offset && daylight_offset && transitions.size() == 2;
    if ((!no_daylight && !daylight) || !whole_minutes(standard_offset) || !whole_minutes(daylight_offset))
        throw GuestFault("timezone cannot be represented by the admitted Win32 annual rules");

    TimeZoneDescription zone;
    // The sign turns round because the offset counts east of UTC while bias is UTC minus local:
    // 3600 gives -60, and -18000 gives 300.
    zone.bias = int32_t(-(*standard_offset / 60));
    if (no_daylight) return zone;
    if (transitions[0].into_daylight == transitions[1].into_daylight)
        throw GuestFault("timezone lacks paired standard/daylight transitions");
    zone.daylight_bias = int32_t((*standard_offset - *daylight_offset) / 60);
    // In the southern hemisphere the standard date comes first in the year, so a transition's own
    // direction picks the field, not its place in the list.
    for (const Transition& transition : transitions)
        (transition.into_daylight ? zone.daylight_date : zone.standard_date) = wall_clock_date(transition);
    zone.id = daylight_now ? time_zone_id_daylight : time_zone_id_standard;
    return zone;
}

void time_zone_bytes(const TimeZoneDescription& zone, uint8_t (&bytes)[time_zone_information_bytes]) {
    // Clearing first gives the empty names at 4 and 88 and the zero standard bias at 84, which
    // nothing below writes.
    std::memset(bytes, 0, sizeof bytes);
    put32(bytes + 0, zone.bias);
    // SystemTime is laid out as the guest's SYSTEMTIME.
    std::memcpy(bytes + 68, &zone.standard_date, sizeof zone.standard_date);
    std::memcpy(bytes + 152, &zone.daylight_date, sizeof zone.daylight_date);
    put32(bytes + 168, zone.daylight_bias);
}

} // namespace dravel
