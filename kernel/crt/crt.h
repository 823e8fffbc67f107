// The C runtime helpers that the game's translated code calls while it runs: the floating-point
// functions whose operands lie on the guest x87 stack (_CIfmod, _CIpow, _CIacos), the float-to-
// integer conversion _ftol, and free and memmove. They are answered on the host. The first four
// touch only the calling CPU's x87 state, so the worker CPUs of the animation pool call them too.
#pragma once

#include "kernel/crt/crt_table.h"
#include "runtime/cpu/signature.h"
#include "runtime/cpu/x86.h"

#include <cstdint>
#include <vector>

namespace dravel {

class Control;
class Loader;
class Startup;

class Crt {
  public:
    Crt(Control& control, const Loader& loader, Startup& startup);
    Crt(const Crt&) = delete;
    Crt& operator=(const Crt&) = delete;

    // Registers the six functions with the primary CPU; each must be imported.
    void bind();

    static Signature signature(const CrtExport& row);
    // Takes ST(0) off the guest x87 stack as a host double (an empty register underflows).
    static double operand(X86& x);

    Control* control;
    const Loader* loader;
    Startup* startup; // for the C runtime heap

  private:
    Result call(CrtFunction id, Control& caller, const std::vector<uint64_t>& arguments);
    Result move(Control& caller, uint32_t destination, uint32_t source, uint32_t count);
};

} // namespace dravel
