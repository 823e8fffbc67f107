// The automatic pick-up: at most ten times a second it looks at the game's objects in the hero's
// map cell and the eight around it and has the hero take up the items it may take, through the
// game's own pick-up. It leaves alone what the hero has just dropped from the cursor, and an item
// that stayed on the ground after an attempt is tried again only once it was out of reach.
#pragma once

#include "addons/frame/add_on_frame.h"
#include "runtime/cpu/control.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dravel {

class AutoPickup {
  public:
    static constexpr int64_t tick_interval_ns = 100'000'000;

    AutoPickup(AddOnLog log, bool trace);

    // The entry of every present, on the guest thread; no exception leaves it. Out of the world it
    // reads one guest word, in line.
    void present(Control& control) {
        if (state_.disabled) return;
        try {
            if (!in_world(*control.memory)) return;
        } catch (const std::exception& failure) {
            state_.disable(failure);
            return;
        }
        present_in_world(control);
    }
    void note(std::string_view text) { state_.note(text); }

    // The clock the throttle reads; steady_nanoseconds unless a test gives its own.
    void use_clock(AddOnClock clock) { clock_ = clock; }

    bool disabled() const { return state_.disabled; }
    uint64_t picked() const { return picked_; }

  private:
    void present_in_world(Control& control);
    void tick(Control& control);
    bool cursor_holds_item(const Memory& memory) const;

    AddOnState state_;
    bool cursor_seen_ = false;
    int64_t last_tick_ = 0;
    uint32_t scratch_ = 0; // 32 bytes of guest heap: the hero's cell at +4, +8, the cell key at +16
    std::unordered_set<uint32_t> near_;
    std::unordered_map<uint32_t, uint32_t> dropped_;
    std::unordered_set<uint32_t> stayed_;
    uint64_t picked_ = 0;
    AddOnClock clock_ = steady_nanoseconds;
    // Kept across ticks so that a tick allocates nothing once they have grown.
    std::unordered_set<uint32_t> now_;
    std::vector<uint32_t> accepted_;
    std::vector<uint64_t> arguments_;
};

} // namespace dravel
