/*
 * Builds COM vtables and object cells in the guest heap and registers host handlers at the tokens
 * that the vtable slots hold. A guest call goes from the cell to the vtable, from there to a
 * slot's token, and the dispatcher then runs the handler bound to it. Filling a vtable does not
 * depend on bind, so a slot without a handler holds its token too.
 */
#include "runtime/cpu/com_cells.h"

#include "runtime/cpu/control.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <string>
#include <utility>

namespace dravel {

ComCells::ComCells(Control& control, uint32_t thunk_base, std::vector<uint32_t> slot_counts)
    : control_(control), base_(thunk_base), slot_counts_(std::move(slot_counts)),
      tables_(slot_counts_.size(), 0) {}

ComCells::~ComCells() {
    for (uint32_t vtable : tables_)
        free(vtable);
}

void ComCells::bind(std::span<const ComMethod> methods, std::span<const char* const> interface_names,
                    const Handler& handler) {
    for (const ComMethod& method : methods) {
        const uint32_t interface_index = method.interface_index, slot = method.slot;
        // The closure takes its own copy of the handler, so the caller's need not outlive this
        // call.
        control_.host(
            thunk(interface_index, slot),
            Signature::of(Convention::stdcall, ReturnChannel::eax, method.arguments),
            [handler, interface_index, slot](Control& caller, const std::vector<uint64_t>& args) {
                return handler(interface_index, slot, caller, args);
            },
            std::string(interface_names[interface_index]) + "::" + method.name);
    }
}

uint32_t ComCells::table(uint32_t interface_index) {
    // at() throws for an unknown interface, which also covers the unchecked index into
    // slot_counts_ below.
    uint32_t& vtable = tables_.at(interface_index);
    if (vtable) return vtable;
    const uint32_t count = slot_counts_[interface_index];
    vtable = control_.heap->allocate(4 * count);
    // Slot 3 of interface 2 lies at vtable + 12 and holds base + 0x2030.
    for (uint32_t k = 0; k < count; ++k)
        control_.memory->store32(vtable + 4 * k, thunk(interface_index, k));
    return vtable;
}

uint32_t ComCells::object(uint32_t interface_index) {
    const uint32_t vtable = table(interface_index);
    const uint32_t cell = control_.heap->allocate(4);
    control_.memory->store32(cell, vtable);
    return cell;
}

void ComCells::free(uint32_t block) noexcept {
    if (block == 0) return;
    // An exception leaving a noexcept function would end the process.
    try {
        control_.heap->free(block);
    } catch (...) {
    }
}

} // namespace dravel
