// The gameplay add-ons of a run, each made from the start-up configuration and owned here while it is
// on, and the present hook that enters them once per presented frame on the guest thread.
#pragma once

#include "addons/auto_pickup/auto_pickup.h"
#include "addons/shared_stash/shared_stash.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace dravel {

class Control;

// Empty while an add-on is off.
struct AddOns {
    std::unique_ptr<SharedStash> shared_stash;
    std::unique_ptr<AutoPickup> auto_pickup;
    // The option values the hook writes into the game's cells at each present; 0 leaves a cell alone.
    uint32_t quest_rune_mode = 0; // 1 on, 2 with trace
    uint32_t fix_bugs_mode = 0;   // 3 on
};

// One present: every add-on that exists, in the order of the add-ons' turns (automatic pick-up,
// controller play, town portal, region kills, shared stash), then the option cells, 0 in a network game.
void present_add_ons(AddOns& add_ons, Control& control);

// The present hook of the run: present_add_ons on the guest CPU that presents.
std::function<void()> add_on_present_hook(AddOns& add_ons);

} // namespace dravel
