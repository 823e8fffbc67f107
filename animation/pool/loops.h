// The replacements of the animation library's two update loops: plan the loop's objects into
// independent groups and run them on the pool, or run the original loop and count why.
#pragma once

#include "animation/pool/pool.h"

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace dravel {

// A map from guest addresses to u32 values, open-addressed, whose storage outlives clear(): the
// plans fill one per call without allocating once the tables have grown to the lists' size.
class AddressMap {
  public:
    // The value of key, inserted as value when absent (fresh then true). The pointer is good until
    // the next insertion.
    uint32_t* insert(uint32_t key, uint32_t value, bool& fresh);
    // The value of key, or null.
    uint32_t* find(uint32_t key);
    void clear();
    uint32_t size() const { return size_; }

  private:
    uint32_t slot(uint32_t key) const;
    void grow();

    std::vector<uint32_t> keys_, values_, stamps_; // a slot is used when its stamp is generation_
    uint32_t generation_ = 1, size_ = 0;
};

// Union-find over guest addresses.
class Union {
  public:
    uint32_t find(uint32_t key);
    void join(uint32_t a, uint32_t b);
    void clear() { parent_.clear(); }

  private:
    AddressMap parent_;
};

// Fills the phase's groups and their order (heaviest first, equal weights in list order).
void form_groups(Phase& phase, const std::vector<uint32_t>& objects, const std::vector<uint32_t>& keys,
                 const std::vector<uint64_t>& weights, Union& sets);

// The plan of the models loop into the phase; -1 when it succeeds, else the reason.
int plan_models(Memory& memory, Phase& phase);

// What a control's activity check reads, compared bit for bit after a parallel run.
struct ActiveFields {
    uint8_t flag = 0;
    uint64_t start = 0, span = 0, rate = 0, d = 0;
    bool operator==(const ActiveFields&) const = default;
};
ActiveFields active_fields(Memory& memory, uint32_t control, uint32_t class_word);
// 1 active at time x, 0 inactive, -1 undecided.
int predicted_active(Memory& memory, uint32_t control, uint32_t class_word, double x);

// The plan of the controls loop: the objects in list order and the activity fields of the controls
// with the expiry flag, by address.
struct ControlsPlan;
int plan_controls(Memory& memory, Phase& phase, ControlsPlan*& plan);
void parallel_controls(Control& control, Phase& phase, const ControlsPlan& plan);
void controls_stand_in(X86* x);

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
// Successful plans met in verify mode, controls then models.
extern uint64_t g_calls[2];
// How many tracked bones overlapping another model's bones the plans met; the first eight are printed.
extern int g_overlaps_shown;

} // namespace dravel
