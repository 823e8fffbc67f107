/*
 * Turns scroll deltas into whole notches, keeping one gesture's sum, direction and last timestamp
 * between calls; each call returns only the notches newly reached.
 */
#include "host/input/host_event.h"

#include <cmath>

namespace dravel {

namespace {

// A gesture's first notch comes at 0.3, each further one 4.5 later.
int32_t notches_of(float sum) {
    const float magnitude = std::fabs(sum);
    if (magnitude < 0.3f) return 0;
    return int32_t(std::floor((magnitude - 0.3f) / 4.5f)) + 1;
}

} // namespace

int32_t WheelNotches::feed(float delta, uint32_t timestamp) {
    if (delta == 0) return 0;
    // The unsigned difference survives a timestamp wrap: 0x10 - 0xFFFFFF00 gives 272, which ends
    // the gesture.
    if (!active || uint32_t(timestamp - last) > 200) {
        // Whole deltas pass through only here; inside a gesture they join the sum.
        if (delta == std::trunc(delta)) {
            active = false;
            return int32_t(delta);
        }
        active = true;
        last = timestamp;
        sum = delta;
        reverse = 0;
        notches = notches_of(delta);
        return delta > 0 ? notches : -notches;
    }
    last = timestamp;
    if ((delta > 0) == (sum > 0)) {
        reverse = 0;
        sum += delta;
        const int32_t now = notches_of(sum);
        const int32_t change = now - notches;
        notches = now;
        return sum <= 0 ? -change : change;
    }
    reverse += delta;
    // After 0.5, a turn of -0.2 gives nothing; another -0.2 makes 0.4, a new gesture.
    if (std::fabs(reverse) < 0.3f) return 0;
    sum = reverse;
    reverse = 0;
    notches = notches_of(sum);
    return sum > 0 ? notches : -notches;
}

} // namespace dravel
