/*
 * Builds call signatures and measures their guest stack use; the builders accept what they are
 * given, and sizes are checked only in stack_bytes.
 */
#include "runtime/cpu/signature.h"

#include "runtime/errors.h"

namespace dravel {

Signature Signature::of(Convention convention, ReturnChannel result, size_t count, std::string name) {
    return Signature{convention, result, std::vector<Argument>(count), std::move(name)};
}

Signature Signature::of_masks(Convention convention, ReturnChannel result, uint32_t count, uint32_t in_mask,
                              uint32_t out_mask) {
    Signature signature{convention, result, {}, {}};
    for (uint32_t i = 0; i < count; ++i) {
        // Bit 0 is the read mark and bit 1 the written mark, as PointerKind numbers them: in_mask
        // 1 with out_mask 3 gives argument 0 both (3) and argument 1 written (2).
        const uint32_t kind = ((in_mask >> i) & 1) | ((out_mask >> i) & 1) << 1;
        signature.arguments.push_back(Argument{4, PointerKind(kind)});
    }
    return signature;
}

uint32_t Signature::stack_bytes() const {
    for (const Argument& argument : arguments)
        if (argument.size != 4 && argument.size != 8)
            throw GuestFault("ABI arguments must occupy four or eight guest bytes");
    if (convention == Convention::thiscall && !arguments.empty() && arguments[0].size != 4)
        throw GuestFault("thiscall requires a guest-width this pointer");
    // The slots are discarded; only the final offset counts.
    return place_arguments(*this, [](size_t, uint32_t, ArgumentSlot) {});
}

} // namespace dravel
