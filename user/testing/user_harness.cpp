/*
 * Lets a test write guest window procedures as C++ functions. The constructor gives eight guest
 * addresses an entry each; when the guest calls one, its entry takes the four arguments from the
 * guest stack, runs the test's function or the default procedure, and returns to the guest. The
 * entries are plain functions that find their machine through one shared pointer, so only one
 * machine may exist at a time. The class and window helpers lay out their arguments in guest
 * memory and go through the same named calls as the guest.
 */
#include "user/testing/user_harness.h"

#include "fixtures/window_area.h"
#include "runtime/cpu/control.h"
#include "runtime/cpu/entry_table.h"
#include "runtime/memory/memory.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace dravel::user_test {

namespace {

UserMachine* active = nullptr;

// The procedures live in the fixture executable's window page, which is committed code.
constexpr uint32_t procedure_base = fixtures::window_area + 0x800;
constexpr uint32_t procedure_spacing = 0x10;
// Must match the length of UserMachine::procedures, which run_procedure indexes.
constexpr size_t procedure_count = 8;

// On entry the stack holds the return address and then the arguments at 4, 8, 12 and 16. The
// callee removes them all, 20 bytes. Guest calls made by the procedure must leave esp as they
// found it, since the return address is read afterwards.
template <size_t Index> void run_procedure(X86* cpu) {
    Memory& memory = *active->control.memory;
    const uint32_t hwnd = memory.load32(cpu->esp + 4), message = memory.load32(cpu->esp + 8);
    const uint32_t wparam = memory.load32(cpu->esp + 12), lparam = memory.load32(cpu->esp + 16);
    const Procedure& procedure = active->procedures[Index];
    const uint32_t result = procedure ? procedure(hwnd, message, wparam, lparam)
                                      : active->def_window_proc(hwnd, message, wparam, lparam);
    cpu->eax = result;
    cpu->eip = memory.load32(cpu->esp);
    cpu->esp += 4 + 16;
}

template <size_t... I> constexpr auto procedure_functions(std::index_sequence<I...>) {
    return std::array<void (*)(X86*), sizeof...(I)>{run_procedure<I>...};
}

} // namespace

UserMachine::UserMachine(WindowHost* host, bool bind, const kernel_test::KernelOptions& options)
    : KernelMachine(options), menu(control, loader, profile.string(), host, &startup) {
    // A throw here skips the destructor, so the machine already active keeps its pointer.
    if (active) throw std::logic_error("one user machine at a time");
    active = this;
    const auto functions = procedure_functions(std::make_index_sequence<procedure_count>());
    for (size_t i = 0; i < procedure_count; ++i)
        control.entry(procedure(i), functions[i], entry_call, "user test");
    if (bind) menu.bind();
}

UserMachine::~UserMachine() {
    active = nullptr;
}

uint32_t UserMachine::procedure(size_t index) const {
    if (index >= procedure_count) throw std::logic_error("no such test procedure");
    return procedure_base + procedure_spacing * uint32_t(index);
}

uint32_t UserMachine::register_class(const std::string& name, size_t index, uint32_t window_extra) {
    const uint32_t wc = scratch(48);
    // Twelve words, 48 bytes, starting with the size: the procedure is at byte 8, the window's
    // extra bytes at 16 and the name at 40.
    const uint32_t fields[12] = {48,
                                 0,
                                 procedure(index),
                                 0,
                                 window_extra,
                                 0x00400000,
                                 0,
                                 arrow_cursor_handle,
                                 black_brush_handle,
                                 0,
                                 put_string(name),
                                 0};
    memory.write(wc, fields, 48);
    return user32("RegisterClassExA", {wc});
}

uint32_t UserMachine::create_window(const std::string& class_name, int32_t x, int32_t y, int32_t width,
                                    int32_t height, uint32_t style) {
    // Negative coordinates travel as their 32-bit pattern: -10 becomes 0xFFFFFFF6.
    return user32("CreateWindowExA", {0, put_string(class_name), put_string("test"), style, uint32_t(x),
                                      uint32_t(y), uint32_t(width), uint32_t(height), 0, 0, 0x00400000, 0});
}

// The list is held by reference and must outlive the procedure. A message is noted before the
// default procedure runs, so messages sent from there come after it.
Procedure UserMachine::recording(std::vector<Seen>& seen) {
    return [this, &seen](uint32_t hwnd, uint32_t message, uint32_t wparam, uint32_t lparam) {
        seen.push_back({hwnd, message, wparam, lparam});
        return def_window_proc(hwnd, message, wparam, lparam);
    };
}

} // namespace dravel::user_test
