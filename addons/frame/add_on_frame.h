// The frame every gameplay add-on runs in: its log function, trace notes that are logged only when
// they change, the switching off at its first failure, and the tests each present makes (the hero in
// the world, a network game, the present of the game's main loop) with the hero lookup.
#pragma once

#include "platform/steady_clock.h"

#include "addons/frame/game_objects.h"
#include "runtime/cpu/control.h"
#include "runtime/cpu/signature.h"
#include "runtime/memory/memory.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dravel {

using AddOnLog = std::function<void(const std::string&)>;

// Nanoseconds of a steady clock; the product's is steady_nanoseconds, tests give their own.
using AddOnClock = int64_t (*)();

// What each add-on keeps first: the log function, the trace switch, the last note and whether it was
// switched off, with its name for the lines.
struct AddOnState {
    AddOnLog log;
    bool trace = false;
    std::string last_note;
    bool disabled = false;
    const char* name = "";

    // In trace mode, logs NAME_TRACE and the note when it differs from the last one.
    void note(std::string_view text);
    // Switches the add-on off for the run with its one NAME_DISABLED line.
    void disable(const std::exception& failure);
};

// The path of the add-on file `name` in the profile's save folder (save_dir, spelt "SAVE"). The game's
// own file opens find that folder and its files whatever their letter case, and a save written as
// Save\GAME03.PAK makes the folder Save: the add-ons find the folder and the file the same way, so
// that their files lie beside the game's saves and never in a second folder whose name differs only in
// case. A folder or file not there yet keeps the spelling given.
std::string save_folder_file(const std::string& save_dir, const std::string& name);

// Replaces the file beside a save with the text whole, through a synced temporary file and a rename:
// a failure leaves the old file as it was. False on failure.
bool replace_beside_save(const std::string& path, std::string_view text);

// Bit 0 of the in-world flag: all a present out of the world costs, so it is read in line.
inline bool in_world(const Memory& memory) {
    return memory.load32(game::in_world_flag) & 1;
}
// The low byte of the network flag.
inline bool network_game(const Memory& memory) {
    return memory.load32(game::network_play_byte) & 0xFF;
}
// Whether one of the 64 words from the guest's esp up is the main loop's return address behind its
// present call.
bool main_loop_present(const Control& control);
// The hero's address, 0 when there is no world or no hero.
uint32_t find_hero(Control& control);

// The present of a gameplay add-on: nothing while it is off or the hero is out of the world, the tick
// only at the main loop's present, and the first exception switches it off.
template <class Tick> void present_frame(AddOnState& state, Control& control, Tick&& tick) {
    if (state.disabled) return;
    try {
        if (!in_world(*control.memory) || !main_loop_present(control)) return;
        tick();
    } catch (const std::exception& failure) {
        state.disable(failure);
    }
}

// A game function's eax through Control::invoke, each argument a 32-bit value.
inline uint32_t guest_call(Control& control, uint32_t address, const Signature& signature,
                           const std::vector<uint64_t>& arguments) {
    return uint32_t(control.invoke(address, signature, arguments).value);
}

// The slot of a save file path (GAME03 for .../save/game03.pak), empty for any other path.
std::string save_slot(const std::string& path);

// A file the game opened, for an add-on that keeps a file beside each save: a save written is stored
// at once (store(slot)), a save read becomes the slot to load at the next hero.
template <class Store>
void save_opened(const std::string& path, bool written, std::string& slot_to_load, Store&& store) {
    const std::string slot = save_slot(path);
    if (slot.empty()) return;
    if (written)
        store(slot);
    else
        slot_to_load = slot;
}

// The guest-call shapes of the add-ons: every argument 4 bytes, the first one of a thiscall the object.
Signature cdecl_call(size_t arguments);
Signature thiscall(size_t arguments);
Signature thiscall_st0(size_t arguments);

} // namespace dravel
