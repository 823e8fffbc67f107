#include "front/add_ons.h"

#include "addons/frame/add_on_frame.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

namespace dravel {

void present_add_ons(AddOns& add_ons, Control& control) {
    if (add_ons.auto_pickup) add_ons.auto_pickup->present(control);
    // Controller play, the town portal, the region kills and the shared stash take their turns here.
    if (add_ons.quest_rune_mode == 0 && add_ons.fix_bugs_mode == 0) return;
    Memory& memory = *control.memory;
    const bool network = network_game(memory);
    if (add_ons.quest_rune_mode)
        memory.store32(game::shared::quest_rune_mode, network ? 0 : add_ons.quest_rune_mode);
    if (add_ons.fix_bugs_mode)
        memory.store32(game::shared::fix_bugs_mode, network ? 0 : add_ons.fix_bugs_mode);
}

std::function<void()> add_on_present_hook(AddOns& add_ons) {
    return [&add_ons] { present_add_ons(add_ons, active_control()); };
}

} // namespace dravel
