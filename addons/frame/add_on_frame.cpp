#include "addons/frame/add_on_frame.h"

#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

#include <chrono>

namespace dravel {

namespace {

const Signature lookup_call = thiscall(1);

} // namespace

int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AddOnState::note(std::string_view text) {
    if (!trace || text == last_note) return;
    last_note = text;
    log(std::string(name) + "_TRACE " + last_note);
}

void AddOnState::disable(const std::exception& failure) {
    disabled = true;
    log(std::string(name) + "_DISABLED " + failure.what());
}

bool replace_beside_save(const std::string& path, std::string_view text) {
    return replace_whole_file(path, text) == 0;
}

bool main_loop_present(const Control& control) {
    const Memory& memory = *control.memory;
    const uint32_t esp = control.x86.esp;
    for (uint32_t word = 0; word < game::main_loop_stack_words; ++word)
        if (memory.load32(esp + 4 * word) == game::main_loop_present_return) return true;
    return false;
}

uint32_t find_hero(Control& control) {
    const uint32_t world = control.memory->load32(game::world_pointer);
    if (world == 0) return 0;
    return uint32_t(control.invoke(game::hero_lookup, lookup_call, {world}).value);
}

Signature cdecl_call(size_t arguments) {
    return Signature::of(Convention::cdecl, ReturnChannel::eax, arguments);
}

Signature thiscall(size_t arguments) {
    return Signature::of(Convention::thiscall, ReturnChannel::eax, arguments);
}

Signature thiscall_st0(size_t arguments) {
    return Signature::of(Convention::thiscall, ReturnChannel::x87, arguments);
}

} // namespace dravel
