/*
 * Runs the scan and the pick-up behind the presents made while the hero is in the world.
 * present_in_world records an item held on the cursor and applies the throttle; tick then gathers
 * candidates from nine cells, asks the game which may be taken and takes them once the scan is
 * over. Between ticks objects are remembered by id, not by address: those in reach, those dropped
 * from the cursor and those an attempt left lying. An exception on this path ends in
 * present_in_world, which switches the add-on off.
 */
#include "addons/auto_pickup/auto_pickup.h"

#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

namespace dravel {

namespace {

// The number includes the object pointer, so thiscall3 covers the grid, the key and the hero's
// lookup word.
const Signature thiscall1 = thiscall(1);
const Signature thiscall2 = thiscall(2);
const Signature thiscall3 = thiscall(3);

namespace pickup = game::pickup;
namespace object = game::object;

// The cell call writes within the first 16 bytes and the four-word key fills bytes 16 to 31, so
// neither overwrites the other.
constexpr uint32_t scratch_bytes = 32;
constexpr uint32_t scratch_cell_x = 4;
constexpr uint32_t scratch_cell_y = 8;
constexpr uint32_t scratch_key = 16;

} // namespace

AutoPickup::AutoPickup(AddOnLog log, bool trace) {
    state_.log = std::move(log);
    state_.trace = trace;
    state_.name = "AUTO_PICKUP";
    arguments_.reserve(3);
}

bool AutoPickup::cursor_holds_item(const Memory& memory) const {
    const uint32_t cursor = memory.load32(pickup::cursor_object);
    return cursor != 0 && memory.load32(cursor + pickup::cursor_item) != 0;
}

void AutoPickup::present_in_world(Control& control) {
    try {
        const Memory& memory = *control.memory;
        // Looked at before the throttle, so an item held only between two ticks is still noticed.
        if (cursor_holds_item(memory)) cursor_seen_ = true;
        const int64_t now = clock_();
        // A clock that went backwards gives a negative difference, huge once unsigned, so the tick
        // runs instead of waiting.
        if (uint64_t(now - last_tick_) < uint64_t(tick_interval_ns)) return;
        if (!main_loop_present(control)) {
            note("not the main loop's present");
            return;
        }
        last_tick_ = now;
        tick(control);
    } catch (const std::exception& failure) {
        state_.disable(failure);
    }
}

void AutoPickup::tick(Control& control) {
    Memory& memory = *control.memory;
    // Taken and cleared together: the flag then covers only presents after this tick.
    const bool was = cursor_seen_;
    cursor_seen_ = false;
    if (network_game(memory)) {
        note("network game");
        return;
    }
    // near_ is left as the last full scan made it, so what appears while an item is held still
    // counts as new after the release.
    if (cursor_holds_item(memory)) {
        cursor_seen_ = true;
        note("item on the cursor");
        return;
    }
    const uint32_t world = memory.load32(game::world_pointer);
    if (world == 0) return;
    const uint32_t grid = memory.load32(world);
    const uint32_t hero = grid ? find_hero(control) : 0;
    if (grid == 0 || hero == 0) {
        note("no hero");
        return;
    }
    const uint32_t action = memory.load32(hero + game::hero::action) & 0xFFFF;
    if (action > game::hero::busy_action ||
        (memory.load32(hero + object::state) & object::state_untouchable)) {
        if (state_.trace) note("hero busy: action " + std::to_string(action));
        return;
    }

    // Allocated at the first tick that gets this far and reused afterwards.
    if (scratch_ == 0) scratch_ = control.heap->allocate(scratch_bytes);
    arguments_.assign({scratch_, hero + game::hero::position});
    guest_call(control, pickup::hero_cell, thiscall2, arguments_);
    const int32_t cx = int32_t(memory.load32(scratch_ + scratch_cell_x));
    const int32_t cy = int32_t(memory.load32(scratch_ + scratch_cell_y));
    const uint32_t lookup_word = memory.load32(hero + game::hero::cell_lookup_word);
    const uint32_t type_object = memory.load32(pickup::item_type_object);

    now_.clear();
    accepted_.clear();
    uint32_t cells = 0, objects = 0, items = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const uint32_t key = scratch_ + scratch_key;
            memory.store32(key, 0);
            memory.store32(key + 4, uint32_t(cx + dx));
            memory.store32(key + 8, uint32_t(cy + dy));
            memory.store32(key + 12, 0);
            arguments_.assign({grid, key, lookup_word});
            const uint32_t record = guest_call(control, pickup::cell_lookup, thiscall3, arguments_);
            if (record == 0) continue;
            ++cells;
            uint32_t id = memory.load32(record + pickup::cell_first_object);
            // The bound also ends a chain whose links form a loop.
            for (uint32_t visit = 0; visit < pickup::objects_per_cell; ++visit) {
                arguments_.assign({world, id});
                const uint32_t found = guest_call(control, pickup::object_by_id, thiscall2, arguments_);
                if (found == 0) break;
                const uint32_t type = memory.load32(found + object::type);
                bool candidate =
                    found != hero && !(memory.load32(found + object::state) & object::state_untouchable);
                if (candidate) {
                    arguments_.assign({type_object, type});
                    candidate = guest_call(control, pickup::item_type_test, thiscall2, arguments_) & 0xFF;
                }
                if (candidate) {
                    // Recorded before the hero's permission is asked, so an item not yet takeable
                    // is already known when it becomes so.
                    now_.insert(id);
                    const bool fresh = !near_.contains(id);
                    bool blocked = false;
                    // An id alone may have passed to another object; a changed type word drops the
                    // old entry. Entries are not removed when the hero walks away, unlike those of
                    // stayed_.
                    if (auto entry = dropped_.find(id); entry != dropped_.end()) {
                        if (entry->second == type)
                            blocked = true;
                        else
                            dropped_.erase(entry);
                    }
                    ++items;
                    // Which new item came off the cursor can't be told, so each candidate missing
                    // from the last scan is marked.
                    if (was && fresh) {
                        dropped_[id] = type;
                    } else if (!blocked && !stayed_.contains(id)) {
                        arguments_.assign({hero, found});
                        if (guest_call(control, pickup::may_take, thiscall2, arguments_) & 0xFF)
                            accepted_.push_back(id);
                    }
                }
                ++objects;
                id = memory.load32(found + object::next_in_cell);
                if (id == 0) break;
            }
        }

    // Must come before the swap, while now_ still holds this scan.
    std::erase_if(stayed_, [this](uint32_t id) { return !now_.contains(id); });
    near_.swap(now_);
    if (state_.trace)
        note("cell " + std::to_string(cx) + "," + std::to_string(cy) + ": " + std::to_string(cells) +
             " cells, " + std::to_string(objects) + " objects, " + std::to_string(items) + " items, " +
             std::to_string(accepted_.size()) + " accepted" + (was ? ", after a drop" : ""));

    // Taking waits until here because it can change the cell chains being walked. Each id is
    // looked up again, since an earlier take may have changed its object.
    for (uint32_t id : accepted_) {
        arguments_.assign({world, id});
        uint32_t found = guest_call(control, pickup::object_by_id, thiscall2, arguments_);
        if (found == 0 || (memory.load32(found + object::state) & object::state_untouchable)) continue;
        arguments_.assign({hero, id});
        guest_call(control, pickup::take_up, thiscall2, arguments_);
        arguments_.assign({world, id});
        found = guest_call(control, pickup::object_by_id, thiscall2, arguments_);
        // The take-up result is not used: an item still found, touchable and under the same id has
        // stayed, and anything else counts as picked.
        if (found != 0 && !(memory.load32(found + object::state) & object::state_untouchable) &&
            memory.load32(found + object::id) == id) {
            stayed_.insert(id);
        } else if (picked_++ == 0) {
            state_.log("AUTO_PICKUP first item");
        }
    }
}

} // namespace dravel
