#include "kernel/crt/crt.h"

#include "kernel/core/startup.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"
#include "runtime/x87/x87.h"
#include "runtime/x87/x87_state.h"

#include <cmath>
#include <string>

namespace dravel {

namespace {

// ST(0), or the indefinite with the underflow marks when it is empty.
extFloat80M top_of_stack(X86& x) {
    return x87::operand(&x, 0);
}

// After top_of_stack, which has reported an empty register already.
void pop(X86& x) {
    x87::set_tag(&x, x87::physical(&x, 0), x87::tag_empty);
    x.top = (x.top + 1) & 7;
}

Result x87_result(double value) {
    const extFloat80M v = x87_from_double(value);
    Result result;
    result.significand = v.significand;
    result.sign_exponent = v.sign_exponent;
    return result;
}

} // namespace

Crt::Crt(Control& control, const Loader& loader, Startup& startup)
    : control(&control), loader(&loader), startup(&startup) {}

Signature Crt::signature(const CrtExport& row) {
    return Signature::of_masks(Convention::cdecl, ReturnChannel(row.result_kind), row.argument_count,
                               row.in_mask, row.out_mask);
}

void Crt::bind() {
    for (const CrtExport& row : crt_exports()) {
        const uint32_t token = loader->resolve(row.dll, row.name);
        const CrtFunction id = row.id;
        control->host(
            token, signature(row),
            [this, id](Control& caller, const std::vector<uint64_t>& args) { return call(id, caller, args); },
            std::string(row.dll) + "!" + row.name);
    }
}

double Crt::operand(X86& x) {
    const double value = x87_to_double(top_of_stack(x));
    pop(x);
    return value;
}

// The floating-point functions compute in host double precision, whatever the guest control word
// says; the dispatcher pushes their result as the new ST(0).
Result Crt::call(CrtFunction id, Control& caller, const std::vector<uint64_t>& args) {
    X86& x = caller.x86;
    switch (id) {
    case CrtFunction::CIfmod: {
        const double y = operand(x), v = operand(x);
        return x87_result(std::fmod(v, y));
    }
    case CrtFunction::CIpow: {
        const double y = operand(x), v = operand(x);
        return x87_result(std::pow(v, y));
    }
    case CrtFunction::CIacos:
        return x87_result(std::acos(operand(x)));
    case CrtFunction::ftol: {
        const int64_t m = x87_to_integer(&x, top_of_stack(x), 64, true);
        pop(x);
        Result result;
        result.value = uint64_t(m);
        return result;
    }
    case CrtFunction::free:
        if (!startup->release(0, uint32_t(args[0]))) throw GuestFault("invalid CRT free");
        return Result{};
    case CrtFunction::memmove:
        return move(caller, uint32_t(args[0]), uint32_t(args[1]), uint32_t(args[2]));
    }
    throw GuestFault("unknown C runtime helper");
}

// As if through a temporary: the whole source is read before the first byte is written, so
// overlapping ranges copy as they were.
Result Crt::move(Control& caller, uint32_t destination, uint32_t source, uint32_t count) {
    Result result;
    result.value = destination;
    if (count == 0) return result;
    Memory& memory = *caller.memory;
    memory.check(source, count, page_read);
    memory.check(destination, count, page_write);
    // The game moves small blocks; only a large one needs a buffer from the heap.
    uint8_t small[1024];
    std::vector<uint8_t> large;
    uint8_t* bytes = small;
    if (count > sizeof small) {
        large.resize(count);
        bytes = large.data();
    }
    memory.read(source, bytes, count);
    memory.write(destination, bytes, count);
    return result;
}

} // namespace dravel
