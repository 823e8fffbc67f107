// The replacements of the animation library's two update loops: plan the loop's objects into
// independent groups and run them on the pool, or run the original loop and count why.
#pragma once

#include "animation/pool/pool.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace dravel {

// Union-find over guest addresses.
class Union {
  public:
    uint32_t find(uint32_t key);
    void join(uint32_t a, uint32_t b);
    void clear() { parent_.clear(); }

  private:
    std::unordered_map<uint32_t, uint32_t> parent_;
};

// Fills the phase's groups and their order (heaviest first, equal weights in list order).
void form_groups(Phase& phase, const std::vector<uint32_t>& objects, const std::vector<uint32_t>& keys,
                 const std::vector<uint64_t>& weights, Union& sets);

// The plan of the models loop into the phase; -1 when it succeeds, else the reason.
int plan_models(Memory& memory, Phase& phase);

// The parallel road of the models loop.
void parallel_models(Control& control, Phase& phase);

struct LoopStats {
    std::atomic<uint64_t> calls{0}, parallel{0};
    std::atomic<uint64_t> fallback[8] = {};
    std::atomic<double> group_sum{0}, largest_share_sum{0}, plan_us{0}, run_us{0};
};
extern LoopStats g_loop_stats[2];

// Counts one update of a loop (0 controls, 1 models): reason -1 for a parallel or timed run.
void count(int loop, const Phase* phase, int reason);

void models_stand_in(X86* x);

extern SkeldaFunction g_original_controls;
extern SkeldaFunction g_original_models;
extern std::atomic<uint8_t> g_bypass;

} // namespace dravel
