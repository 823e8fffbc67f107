/*
 * Supplies what the gameplay add-ons share: their log lines, the paths and slots of save files,
 * the stack test that recognises the main loop's present, the hero lookup and the shapes of guest
 * calls. Only note and disable change an add-on's state, which the caller owns; the other
 * functions work from their arguments and guest memory.
 */
#include "addons/frame/add_on_frame.h"

#include "platform/case_insensitive_path.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/memory/memory.h"

#include <chrono>
#include <cstring>
#include <filesystem>

namespace dravel {

namespace {

const Signature lookup_call = thiscall(1);

} // namespace

void AddOnState::note(std::string_view text) {
    // Without trace the text is not even remembered.
    if (!trace || text == last_note) return;
    last_note = text;
    log(std::string(name) + "_TRACE " + last_note);
}

void AddOnState::disable(const std::exception& failure) {
    disabled = true;
    log(std::string(name) + "_DISABLED " + failure.what());
}

std::string save_slot(const std::string& path) {
    auto upper = [](std::string text) {
        for (char& c : text)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        return text;
    };
    const std::filesystem::path p(path);
    const std::string name = upper(p.filename().string());
    const std::string parent = upper(p.parent_path().filename().string());
    // The length is tested first, so the compare at position 6 stays within the name: 4 letters, 2
    // slot characters and 4 for the extension make 10.
    if (parent != "SAVE" || name.size() != 10 || name.compare(0, 4, "GAME") != 0 ||
        name.compare(6, 4, ".PAK") != 0)
        return {};
    return name.substr(0, 6);
}

std::string save_folder_file(const std::string& save_dir, const std::string& name) {
    // For a/SAVE the search starts in a with SAVE/name, so the folder's own letter case is left
    // open as well as the file's.
    const std::filesystem::path folder(save_dir);
    return find_case_insensitive(folder.parent_path(), folder.filename().string() + "/" + name).string();
}

bool replace_beside_save(const std::string& path, std::string_view text) {
    return replace_whole_file(path, text) == 0;
}

bool main_loop_present(const Control& control) {
    const Memory& memory = *control.memory;
    const uint32_t esp = control.x86.esp;
    // The 256 bytes lie on one or two pages: when both may be read, the words are read straight.
    const uint32_t last = esp + 4 * game::main_loop_stack_words - 1;
    const uint8_t* pages = memory.page_table();
    auto readable = [pages](uint32_t address) {
        const uint8_t page = pages[address >> guest_page_shift];
        return (page & page_committed) && (page & page_read);
    };
    // last is esp + 255; it falls below esp only when the addition wraps at the top of the address
    // space, and then the slower loop decides.
    if (esp >= guest_lowest_address && last > esp && readable(esp) && readable(last)) {
        const uint8_t* words = memory.host(esp);
        for (uint32_t word = 0; word < game::main_loop_stack_words; ++word) {
            uint32_t value;
            std::memcpy(&value, words + 4 * word, 4);
            if (value == game::main_loop_present_return) return true;
        }
        return false;
    }
    // A present near the top of its stack: the words end where the stack does.
    for (uint32_t word = 0; word < game::main_loop_stack_words; ++word) {
        const uint32_t at = esp + 4 * word;
        // Both ends of the word are tested because an unaligned esp can put one word across two
        // pages.
        if (at < esp || at < guest_lowest_address || !readable(at) || !readable(at + 3)) return false;
        if (memory.load32(at) == game::main_loop_present_return) return true;
    }
    return false;
}

uint32_t find_hero(Control& control) {
    const uint32_t world = control.memory->load32(game::world_pointer);
    // The lookup is a method of the world object, so it is not called without one.
    if (world == 0) return 0;
    return uint32_t(control.invoke(game::hero_lookup, lookup_call, {world}).value);
}

Signature cdecl_call(size_t arguments) {
    return Signature::of(Convention::cdecl, ReturnChannel::eax, arguments);
}

Signature thiscall(size_t arguments) {
    return Signature::of(Convention::thiscall, ReturnChannel::eax, arguments);
}

// For functions that return a floating-point number in st(0), such as the ground height, where eax
// does not carry the result.
Signature thiscall_st0(size_t arguments) {
    return Signature::of(Convention::thiscall, ReturnChannel::x87, arguments);
}

} // namespace dravel
