// The fork verification of the worker pool: the child runs the original loop on its copy of the
// guest, the parent the parallel run; their registers, x87 state and page hashes are compared and
// what differs is printed. The game goes on with the parallel result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace dravel {

class Control;

struct VerifyCounters {
    std::atomic<uint64_t> runs{0}, identical{0}, page_mismatch{0}, register_mismatch{0}, failed{0};
};
// Controls first, then models.
extern VerifyCounters g_verify[2];

// loop 0 controls, 1 models; parallel performs the parallel run on the control.
void verify_loop(Control& control, int loop, const std::function<void()>& parallel);

} // namespace dravel
