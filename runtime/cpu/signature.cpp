#include "runtime/cpu/signature.h"

#include "runtime/errors.h"

namespace dravel {

Signature Signature::of(Convention convention, ReturnChannel result, size_t count, std::string name) {
    return Signature{convention, result, std::vector<Argument>(count), std::move(name)};
}

uint32_t Signature::stack_bytes() const {
    for (const Argument& argument : arguments)
        if (argument.size != 4 && argument.size != 8)
            throw GuestFault("ABI arguments must occupy four or eight guest bytes");
    if (convention == Convention::thiscall && !arguments.empty() && arguments[0].size != 4)
        throw GuestFault("thiscall requires a guest-width this pointer");
    return place_arguments(*this, [](size_t, uint32_t, ArgumentSlot) {});
}

} // namespace dravel
