/*
 * Passes presents, inset changes, opened files and window input on to the add-ons that exist. The
 * functions made here refer to the AddOns, which must outlive them; an add-on reset later drops
 * out of presents and file events. The inset callback and the file observer come out empty unless
 * their add-ons were made first.
 */
#include "front/add_ons.h"

#include "addons/frame/add_on_frame.h"
#include "host/window/window_host.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

namespace dravel {

void present_add_ons(AddOns& add_ons, Control& control) {
    if (add_ons.auto_pickup) add_ons.auto_pickup->present(control);
    if (add_ons.gamepad) add_ons.gamepad->present(control);
    if (add_ons.town_portal) add_ons.town_portal->present(control);
    if (add_ons.region_kills) add_ons.region_kills->present(control);
    if (add_ons.shared_stash) add_ons.shared_stash->present(control);
}

std::function<void()> add_on_present_hook(AddOns& add_ons) {
    return [&add_ons] { present_add_ons(add_ons, active_control()); };
}

std::function<void(bool, const InsetView&)> add_on_inset_callback(AddOns& add_ons) {
    if (!add_ons.gamepad) return {};
    // The pointer is not tested again here, so gamepad must stay set while the callback can be
    // called.
    return [&add_ons](bool on, const InsetView& view) { add_ons.gamepad->set_inset(on, view); };
}

void start_gamepad(AddOns& add_ons, WindowHost* host, const AddOnLog& log, bool trace, int width,
                   int height) {
    if (!host) return;
    host->enable_gamepad();
    add_ons.gamepad = std::make_unique<GamepadPlay>(*host, log, trace, width, height);
}

std::function<void(const std::string&, bool)> add_on_file_observer(AddOns& add_ons) {
    if (!add_ons.town_portal && !add_ons.region_kills) return {};
    return [&add_ons](const std::string& path, bool written) {
        if (add_ons.town_portal) add_ons.town_portal->file_opened(path, written);
        if (add_ons.region_kills) add_ons.region_kills->file_opened(path, written);
    };
}

PortalKeys::PortalKeys(WindowHost* host, TownPortal* portal) {
    if (!host || !portal) return;
    host_ = host;
    // The observer holds the bare portal pointer, so this guard must go before the portal does;
    // run_body declares it after the AddOns, so it is destroyed first.
    host_->set_input_observer([portal](const HostEvent& event) { return portal->input(event); });
}

PortalKeys::~PortalKeys() {
    if (host_) host_->set_input_observer({});
}

} // namespace dravel
