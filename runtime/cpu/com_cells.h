// Emulated COM objects as the guest sees them: an object is a 4-byte guest heap cell holding its
// interface's vtable, and each interface has one guest vtable, made on first use, whose slot k holds
// the HLE token base + interface x 0x1000 + k x 16. Every emulation of COM interfaces keeps its
// cells and vtables here and registers its handlers at these tokens.
#pragma once

#include "runtime/cpu/signature.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace dravel {

class Control;

// One implemented method: its interface, its slot, its name and its stdcall arguments, the object
// included.
struct ComMethod {
    uint32_t interface_index;
    uint32_t slot;
    const char* name;
    uint32_t arguments;
};

class ComCells {
  public:
    using Handler = std::function<Result(uint32_t interface_index, uint32_t slot, Control& caller,
                                         const std::vector<uint64_t>& args)>;

    // The interfaces numbered from 0, each with its count of vtable slots.
    ComCells(Control& control, uint32_t thunk_base, std::vector<uint32_t> slot_counts);
    // Frees the vtables; the objects' cells belong to their owners.
    ~ComCells();
    ComCells(const ComCells&) = delete;
    ComCells& operator=(const ComCells&) = delete;

    static constexpr uint32_t thunk(uint32_t base, uint32_t interface_index, uint32_t slot) {
        return base + interface_index * 0x1000 + slot * 16;
    }
    uint32_t thunk(uint32_t interface_index, uint32_t slot) const {
        return thunk(base_, interface_index, slot);
    }
    uint32_t slots(uint32_t interface_index) const { return slot_counts_.at(interface_index); }
    // Registers each method at its thunk, named by its interface's name, "::" and its own; every
    // slot left out stops the run when called.
    void bind(std::span<const ComMethod> methods, std::span<const char* const> interface_names,
              const Handler& handler);
    // The interface's vtable, made on first use.
    uint32_t table(uint32_t interface_index);
    // The vtable if it was made, else 0.
    uint32_t made_table(uint32_t interface_index) const { return tables_.at(interface_index); }
    // A new object cell of the interface.
    uint32_t object(uint32_t interface_index);
    // Frees a guest block; 0 and a block the heap refuses are passed over, as this runs on the way
    // out of destructors too.
    void free(uint32_t block) noexcept;

  private:
    Control& control_;
    uint32_t base_;
    std::vector<uint32_t> slot_counts_;
    std::vector<uint32_t> tables_;
};

} // namespace dravel
