// The kernel32 functions of structured exception handling, and the names of every bound import.
#include "runtime/exceptions/exception_imports.h"

#include "runtime/cpu/control.h"
#include "runtime/exceptions/seh.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"

#include <string>

namespace dravel {

namespace {

Result raise_exception_import(Control& control, const std::vector<uint64_t>& args) {
    X86* cpu = &control.x86;
    const uint32_t return_address = control.memory->load32(cpu->esp);
    // The context is the caller's state once the call has returned, its four arguments popped:
    // a handler that continues execution resumes the caller as if RaiseException had returned.
    const RaiseSite site{return_address, cpu->esp + 4 + 16};
    // False means that the handlers on the chain and the top-level filter, if one is set, all
    // declined. True means a transfer is already pending, so there is nothing to return but the
    // empty result.
    if (!raise_exception(cpu, uint32_t(args[0]), uint32_t(args[1]), uint32_t(args[2]), uint32_t(args[3]),
                         site))
        control.missing(cpu->eip, "unhandled guest exception");
    return {};
}

// The second argument is passed on without effect, since recomp_seh_unwind leaves that parameter
// unnamed. The fourth comes back as the result because RtlUnwind is bound with a result in eax.
Result unwind_import(Control& control, const std::vector<uint64_t>& args) {
    recomp_seh_unwind(&control.x86, uint32_t(args[0]), uint32_t(args[1]), uint32_t(args[2]),
                      uint32_t(args[3]));
    return {uint32_t(args[3])};
}

Result set_filter_import(Control& control, const std::vector<uint64_t>& args) {
    // Read before the store below, since the guest gets the replaced filter back; 0 stands for no
    // filter.
    const uint32_t previous = *control.filter;
    *control.filter = uint32_t(args[0]);
    return {previous};
}

Result unhandled_filter_import(Control& control, const std::vector<uint64_t>& args) {
    const uint32_t filter = *control.filter;
    if (filter == 0) return {};
    static const Signature filter_call =
        Signature::of(Convention::stdcall, ReturnChannel::eax, 1, "top-level filter");
    return {uint32_t(control.invoke(filter, filter_call, {args[0]}).value)};
}

// The last return takes whatever name the three tests miss, so a new entry in exception_imports
// needs its own test here.
Control::HostFunction handler_of(const std::string& name) {
    if (name == "RaiseException") return raise_exception_import;
    if (name == "RtlUnwind") return unwind_import;
    if (name == "SetUnhandledExceptionFilter") return set_filter_import;
    return unhandled_filter_import;
}

} // namespace

void Control::bind_exception_imports(const Loader& loader) {
    install_exception_hooks();
    for (const HleSlot& slot : loader.slots()) {
        const std::string name = slot.dll + "!" + slot.name;
        (*import_names_)[slot.token] = name;
        // The name is recorded before this test, so slots of other DLLs are named too; only
        // kernel32.dll slots can go on to be bound.
        if (slot.dll != exception_imports_dll) continue;
        for (const ExceptionImport& import : exception_imports) {
            if (slot.name != import.name) continue;
            host(slot.token,
                 Signature::of(Convention::stdcall, import.result ? ReturnChannel::eax : ReturnChannel::none,
                               import.argument_count),
                 handler_of(slot.name), name);
        }
    }
}

} // namespace dravel
