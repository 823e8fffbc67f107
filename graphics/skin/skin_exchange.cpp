/*
 * Defines the hook pointers, all null until someone installs them, and the zeroed call counters.
 */
#include "graphics/skin/skin_exchange.h"

extern "C" {

SkeldaSkinHook skelda_skin_hook = nullptr;
SkeldaSkinTake skelda_skin_take = nullptr;
SkeldaSkinForget skelda_skin_forget = nullptr;
std::atomic<uint64_t> skelda_skin_calls[3] = {};
bool (*skelda_skin_template_fn)(uint32_t, uint32_t, float*) = nullptr;
}
