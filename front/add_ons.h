// The gameplay add-ons of a run, each made from the start-up configuration and owned here while it is
// on, and the present hook that enters them once per presented frame on the guest thread.
#pragma once

#include "addons/auto_pickup/auto_pickup.h"
#include "addons/gamepad/gamepad_play.h"
#include "addons/region_kills/region_kills.h"
#include "addons/shared_stash/shared_stash.h"
#include "addons/town_portal/town_portal.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace dravel {

class Control;
class WindowHost;

// Empty while an add-on is off.
struct AddOns {
    std::unique_ptr<TownPortal> town_portal;
    std::unique_ptr<RegionKills> region_kills;
    std::unique_ptr<SharedStash> shared_stash;
    std::unique_ptr<AutoPickup> auto_pickup;
    std::unique_ptr<GamepadPlay> gamepad;
    // The option values the hook writes into the game's cells at each present; 0 leaves a cell alone.
};

// One present: every add-on that exists, in the order of the add-ons' turns (automatic pick-up,
// controller play, town portal, region kills, shared stash), then the option cells, 0 in a network game.
void present_add_ons(AddOns& add_ons, Control& control);

// The present hook of the run: present_add_ons on the guest CPU that presents.
std::function<void()> add_on_present_hook(AddOns& add_ons);

// The inset callback of the run for DirectDraw: passes (on, view) on to controller play while it
// exists; empty without it.
std::function<void(bool, const InsetView&)> add_on_inset_callback(AddOns& add_ons);

// Controller play of the run, with a window host and its switch on: the host's controller first,
// then the player at the configured screen size.
void start_gamepad(AddOns& add_ons, WindowHost* host, const AddOnLog& log, bool trace, int width, int height);

// The file-open observer of the run: the town portal's, then the region kills' file_opened, each
// that exists. Empty when neither does, so that the game's opens cost nothing more.
std::function<void(const std::string&, bool)> add_on_file_observer(AddOns& add_ons);

// The town portal's key observer on the window host, from construction until the guard goes (the
// end of the run); nothing without a portal or a window host.
class PortalKeys {
  public:
    PortalKeys(WindowHost* host, TownPortal* portal);
    ~PortalKeys();
    PortalKeys(const PortalKeys&) = delete;
    PortalKeys& operator=(const PortalKeys&) = delete;

  private:
    WindowHost* host_ = nullptr;
};

} // namespace dravel
