// What the game asks about the machine, the process and its memory, the process's environment
// variables, and its virtual-memory calls, answered with the fixed picture of a single-processor
// 32-bit Windows machine.
#pragma once

#include "kernel/core/startup_table.h"

#include <cstdint>

namespace dravel {

class GuestArguments;
class Startup;

// The table row VirtualQuery.
uint32_t system_row(Startup& startup, StartupApi api, const GuestArguments& args);
// The system, process and virtual-memory functions that Startup's binders register directly.
uint32_t system_direct(Startup& startup, StartupDirect id, const GuestArguments& args);

// number * numerator / denominator rounded to the nearest, halves away from zero; -1 for a zero
// denominator or a result outside 32 bits.
int32_t mul_div(int32_t number, int32_t numerator, int32_t denominator);

// Virtual memory (startup_virtual.cpp).
uint32_t virtual_alloc(Startup& startup, const GuestArguments& args);
uint32_t virtual_free(Startup& startup, const GuestArguments& args);
uint32_t virtual_protect(Startup& startup, const GuestArguments& args);
uint32_t virtual_query(Startup& startup, const GuestArguments& args);
uint32_t heap_destroy(Startup& startup, const GuestArguments& args);

} // namespace dravel
