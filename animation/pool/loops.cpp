#include "animation/pool/loops.h"

#include "animation/pool/verify.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dravel {

using namespace skelda;

SkeldaFunction g_original_controls = nullptr;
SkeldaFunction g_original_models = nullptr;
std::atomic<uint8_t> g_bypass{0};
// Plans that reached the verify test in take_road, per loop (0 controls, 1 models). It advances in
// mode 2 only.
uint64_t g_calls[2] = {0, 0};
LoopStats g_loop_stats[2];
int g_overlaps_shown = 0;

namespace {

constexpr const char* loop_names[2] = {"controls", "models"};
// Indexed by the reason a planner returns, 0 to 5; -1 means the plan holds and has no name here.
// The two empty entries are not printed, as count stops after six.
constexpr const char* reason_names[8] = {
    "few-groups",    "other-control-class", "may-expire", "binding-count",
    "list-too-long", "foreign-bone",        "",           ""};

uint8_t load8(Memory& memory, uint32_t address) {
    uint8_t value;
    memory.read(address, &value, 1);
    return value;
}

// A separate load and store, not one atomic step: two writers at once could lose a value, so
// updates must come from one thread at a time.
void add(std::atomic<double>& sum, double value) {
    sum.store(sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

double microseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000;
}

// A model's bone array as the half-open address range [first, end).
struct Range {
    uint32_t first, end, model;
};

// Kept between calls, emptied at the start of each.
struct ModelsPlan {
    Union sets;
    std::vector<uint32_t> models, visited;
    // Models already followed through their links; it keeps visited free of duplicates.
    AddressMap seen;
    std::vector<Range> ranges;
    // Parallel to models: weights[i] belongs to models[i].
    std::vector<uint64_t> weights;
};
ModelsPlan& models_plan() {
    static ModelsPlan* plan = new ModelsPlan;
    return *plan;
}

// The groups' edx (the last recording object's) and their x87 flags.
void results_of(const Phase& phase, bool& recorded, uint32_t& edx, uint16_t& flags) {
    // last_index is a position in the loop's list, so the greatest one over the groups names the
    // object that would have written edx last in a sequential run. With groups at 4 and 9, the edx
    // of the second wins. If no group recorded one, edx keeps the caller's value. The x87 flags
    // accumulate, so they are ORed whatever the order.
    int64_t greatest = -1;
    flags = 0;
    recorded = false;
    for (const Group& group : phase.groups) {
        if (group.last_index >= 0 && group.last_index > greatest) {
            greatest = group.last_index;
            edx = group.edx;
            recorded = true;
        }
        flags = uint16_t(flags | group.x87_flags);
    }
}

void store_flag_byte(Memory& memory, uint8_t value) {
    memory.check_slow(models_loop_flag, 1, page_write);
    memory.write(models_loop_flag, &value, 1);
}

// The low word is at the lower address. The bits go through memcpy because a pointer cast would
// break the aliasing rules.
double f64(Memory& memory, uint32_t address) {
    uint64_t bits = uint64_t(memory.load32(address)) | uint64_t(memory.load32(address + 4)) << 32;
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

// The same two loads as f64, kept as an integer so that active_fields records the exact bits.
uint64_t f64_bits(Memory& memory, uint32_t address) {
    return uint64_t(memory.load32(address)) | uint64_t(memory.load32(address + 4)) << 32;
}

// Null for a word that is not in the table. plan_controls turns that into reason 1 before it uses
// the class.
const ControlClass* class_of(uint32_t word) {
    for (const ControlClass& c : control_classes)
        if (c.word == word) return &c;
    return nullptr;
}

uint32_t d_offset(uint32_t class_word) {
    const ControlClass* c = class_of(class_word);
    return c && c->word != control_class_plain ? c->d : 96;
}

uint16_t load16(Memory& memory, uint32_t address) {
    uint16_t value;
    memory.read(address, &value, 2);
    return value;
}

// After planning, one of the four roads: the timed original with one thread configured, the
// original for a failed plan, the fork verification of every M-th plan in verify mode, or the
// parallel run. popped: the argument bytes the loop removes.
template <class Parallel>
void take_road(Control& control, X86* x, int loop, Phase& phase, int reason, uint32_t popped,
               SkeldaFunction original, std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point planned, Parallel&& parallel) {
    LoopStats& s = g_loop_stats[loop];
    // With one thread the plan is still made and counted, so the statistics can be compared, but
    // the original loop does the work.
    if (reason < 0 && g_threads == 1) {
        count(loop, &phase, -1);
        // The loop's own entry forwards to the original while the bypass is set.
        const uint32_t word = control.memory->load32(x->esp);
        g_bypass = 1;
        const bool returned = control.run_call();
        g_bypass = 0;
        if (returned) control.memory->store32(x->esp - 4 - popped, word);
    } else {
        // A failed plan passes no phase, since its groups may be left from an earlier call. It
        // then returns before the timing lines below, as a verified run does.
        count(loop, reason < 0 ? &phase : nullptr, reason);
        if (reason >= 0) return original(x);
        // The mask picks every M-th plan only if g_verify_every is a power of two: with 8, plans
        // 8, 16 and 24 are verified.
        if (g_mode == 2 && ((++g_calls[loop]) & (g_verify_every - 1)) == 0)
            return verify_loop(control, loop, parallel);
        parallel();
    }
    add(s.plan_us, microseconds(start, planned));
    add(s.run_us, microseconds(planned, std::chrono::steady_clock::now()));
}

} // namespace

// What plan_controls works out and parallel_controls checks afterwards. The keys in sets are guest
// addresses of controls, models and foreign bones mixed, which works because distinct objects have
// distinct addresses.
struct ControlsPlan {
    Union sets;
    std::vector<Range> ranges;
    // Tracked bones that lie in no known model's array.
    std::vector<uint32_t> foreign;
    // For each binding, how many possibly active bound controls use it.
    std::unordered_map<uint32_t, uint32_t> bindings;
    std::vector<uint32_t> objects;
    // One weight for each entry of objects, in the same order.
    std::vector<uint64_t> weights;
    // The activity fields of each control that had the expiry flag at planning time.
    std::unordered_map<uint32_t, ActiveFields> recorded;
};

// A snapshot of the fields predicted_active depends on, taken once while planning and again after
// the run. If the two are equal, the prediction still stands.
ActiveFields active_fields(Memory& memory, uint32_t control, uint32_t class_word) {
    ActiveFields fields;
    fields.flag = load8(memory, control + control_active_flag);
    fields.start = f64_bits(memory, control + control_start);
    fields.span = f64_bits(memory, control + control_span);
    fields.rate = f64_bits(memory, control + control_rate);
    fields.d = f64_bits(memory, control + d_offset(class_word));
    return fields;
}

// Returns 1 for surely active at time x, 0 for surely over, -1 for too close to tell. The end time
// is start + rate * (d / span): start 2, rate 1, d 6 and span 2 give 5, so x = 4 returns 1, x = 6
// returns 0 and x = 5 returns -1. A NaN fails both comparisons and also gives -1. Callers must
// treat -1 as the worse case for them.
int predicted_active(Memory& memory, uint32_t control, uint32_t class_word, double x) {
    if (!load8(memory, control + control_active_flag)) return 0;
    const double end = f64(memory, control + control_start) +
                       f64(memory, control + control_rate) * (f64(memory, control + d_offset(class_word)) /
                                                              f64(memory, control + control_span));
    // The margin grows with the time, so rounding differences from the guest's own x87 arithmetic
    // are covered: at x = 99 it is 1e-7.
    const double h = (std::fabs(x) + 1) * 1e-9;
    if (end > x + h) return 1;
    if (end <= x - h) return 0;
    return -1;
}

namespace {

// The tracked bones of a control's model: its own, another model's (joined), or foreign ones.
bool track_map_models(Memory& memory, ControlsPlan& plan, uint32_t control, uint32_t model, uint32_t map,
                      uint32_t first, uint32_t n) {
    if (n > 4096) return false;
    const uint32_t c = memory.load32(model + model_bones);
    const uint32_t e = c + model_bone_size * memory.load32(model + model_bone_count);
    for (uint32_t i = first; i < n; ++i) {
        const uint32_t bone = memory.load32(map + 4 * i);
        // An empty entry, or the start of a record in the model's own array, ties the control to
        // nothing new, as control and model are already joined.
        if (!bone || (bone >= c && bone < e && (bone - c) % model_bone_size == 0)) continue;
        // The ranges are sorted and disjoint here, so only the last one that starts at or below
        // the bone can hold it. With ranges at 0x1000 and 0x5000, bone 0x5200 is tested against
        // the second.
        auto after = std::upper_bound(plan.ranges.begin(), plan.ranges.end(), bone,
                                      [](uint32_t value, const Range& range) { return value < range.first; });
        if (after != plan.ranges.begin()) {
            const Range& owner = *(after - 1);
            if (bone < owner.end && (bone - owner.first) % model_bone_size == 0 && owner.model) {
                plan.sets.join(model, owner.model);
                continue;
            }
        }
        // No range has a record starting at this bone. If the record it would begin still touches
        // a range, partly or out of step, the sharing can't be expressed as a join, so the whole
        // plan fails.
        auto above = std::find_if(plan.ranges.begin(), plan.ranges.end(),
                                  [&](const Range& range) { return range.end > bone; });
        if (above != plan.ranges.end() && above->first < bone + model_bone_size) {
            // At most eight of these lines are printed per process.
            if (g_overlaps_shown++ <= 7)
                std::fprintf(
                    stderr,
                    "SKELDA_THREADS_DIAG control %08x model %08x track %u/%u bone %08x overlaps model %08x\n",
                    control, model, i, n, bone, above->model);
            return false;
        }
        // The bone itself becomes a key, so two controls that track the same foreign bone end up
        // in one group through it.
        plan.foreign.push_back(bone);
        plan.sets.join(model, bone);
    }
    return true;
}

// Models with no bones or more than 4095 get no range; a bone of theirs that another model's
// control tracks is then handled as foreign.
void add_range(Memory& memory, ControlsPlan& plan, uint32_t model) {
    const uint32_t n = memory.load32(model + model_bone_count);
    if (n < 1 || n > 4095) return;
    const uint32_t first = memory.load32(model + model_bones);
    plan.ranges.push_back({first, first + model_bone_size * n, model});
}

} // namespace

// Returns -1 when the controls can run in parallel, otherwise the reason index. It only reads
// guest memory, so the original loop can take over after any failure. All ranges must be
// collected, sorted and checked before the main walk, because track_map_models searches them. out
// points at the static plan, which the next call overwrites.
int plan_controls(Memory& memory, Phase& phase, ControlsPlan*& out) {
    static ControlsPlan* kept = new ControlsPlan;
    ControlsPlan& plan = *kept;
    out = kept;
    plan.sets.clear();
    plan.ranges.clear();
    plan.foreign.clear();
    plan.bindings.clear();
    plan.objects.clear();
    plan.weights.clear();
    plan.recorded.clear();
    double t, mt;
    // Both times arrive as two halves of a double: t is the loop's argument, mt the manager's own
    // time.
    const uint64_t tb = uint64_t(phase.time_low) | uint64_t(phase.time_high) << 32;
    const uint64_t mtb = uint64_t(phase.manager_time_low) | uint64_t(phase.manager_time_high) << 32;
    std::memcpy(&t, &tb, 8);
    std::memcpy(&mt, &mtb, 8);
    const uint32_t models_head = phase.manager + manager_models,
                   controls_head = phase.manager + manager_controls;
    uint32_t walked = 0;
    for (uint32_t node = memory.load32(models_head + node_next);
         node != models_head && walked < loop_list_limit; node = memory.load32(node + node_next), ++walked)
        add_range(memory, plan, memory.load32(node + node_object) & ~3u);
    walked = 0;
    for (uint32_t node = memory.load32(controls_head + node_next);
         node != controls_head && walked < loop_list_limit;
         node = memory.load32(node + node_next), ++walked) {
        const uint32_t control = memory.load32(node + node_object) & ~3u, word = memory.load32(control);
        if (word != control_class_bound && word != control_class_tracked) continue;
        // Only a sure 0 is skipped; an undecided control may turn out active, so its model counts.
        // Such a model need not be in the manager's list, hence this second pass.
        if (predicted_active(memory, control, word, t) == 0) continue;
        const uint32_t model = memory.load32(control + class_of(word)->model);
        if (model) add_range(memory, plan, model);
    }
    std::sort(plan.ranges.begin(), plan.ranges.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    std::vector<Range> unique;
    for (const Range& r : plan.ranges) {
        // The same model can come from both lists, and is kept once. Two different models with
        // overlapping arrays fail the plan, as the searches rely on disjoint ranges.
        if (!unique.empty() && unique.back().first == r.first && unique.back().model == r.model) continue;
        if (!unique.empty() && r.first < unique.back().end) return 5;
        unique.push_back(r);
    }
    plan.ranges.swap(unique);
    for (uint32_t node = memory.load32(controls_head + node_next); node != controls_head;
         node = memory.load32(node + node_next)) {
        // Also stops a list that does not lead back to its head.
        if (plan.objects.size() > loop_list_limit) return 4;
        const uint32_t control = memory.load32(node + node_object) & ~3u, word = memory.load32(control);
        const ControlClass* cls = class_of(word);
        if (!cls) return 1;
        if (load8(memory, control + control_expiry_flag)) {
            // Judged by the manager's time, not the argument. The control must surely be active,
            // since an expiry would change the list during the run; an undecided answer fails the
            // plan too.
            if (predicted_active(memory, control, word, mt) != 1) return 2;
            plan.recorded[control] = active_fields(memory, control, word);
        }
        plan.objects.push_back(control);
        // An inactive control joins nothing and forms its own group unless something else joins
        // it, but it still needs a weight so that weights and objects stay in step.
        if (predicted_active(memory, control, word, t) == 0) {
            plan.weights.push_back(1);
            continue;
        }
        if (word == control_class_plain) {
            plan.weights.push_back(1);
            continue;
        }
        const uint32_t model = memory.load32(control + cls->model);
        // Controls of one model must run on one CPU in list order. Those with a null model all
        // join key 0 and so share a group.
        plan.sets.join(control, model);
        const bool flagged = model && load8(memory, model + model_bone_flag);
        if (flagged) {
            const uint32_t binding = memory.load32(control + control_binding);
            uint32_t tracks;
            if (word == control_class_bound) {
                if (memory.load32(model + 12) >= memory.load32(model + model_bone_count)) return 5;
                tracks = memory.load32((memory.load32(binding + 4) & ~3u) + 28);
            } else {
                tracks = memory.load32(binding + 16);
            }
            if (!track_map_models(memory, plan, control, model, memory.load32(control + cls->track_map),
                                  cls->first_track, tracks))
                return 5;
        }
        if (word == control_class_bound) ++plan.bindings[memory.load32(control + control_binding)];
        // The work is taken to grow with the bones updated: a flagged model with 40 bones weighs
        // 41, anything else 1.
        plan.weights.push_back(flagged ? uint64_t(memory.load32(model + model_bone_count)) + 1 : 1);
    }
    // Controls are not joined for sharing a binding, so its two 16-bit counts must have room for
    // every user at once. With two users, 0xFFFD passes and 0xFFFE fails, as 0xFFFE + 2 exceeds
    // 0xFFFF. The first count must also be nonzero.
    for (const auto& [binding, c] : plan.bindings) {
        const uint32_t a = load16(memory, binding + 8), b = load16(memory, binding + 10);
        if (a == 0 || c + a > 0xFFFF || c + b > 0xFFFF) return 3;
    }
    // After sorting, comparing neighbours is enough, and joins chain along a run of close bones.
    // 0x1000 and 0x1100 are 256 bytes apart and join; 0x1000 and 0x1200 do not.
    std::sort(plan.foreign.begin(), plan.foreign.end());
    for (size_t i = 1; i < plan.foreign.size(); ++i)
        if (plan.foreign[i] - plan.foreign[i - 1] <= 299)
            plan.sets.join(plan.foreign[i - 1], plan.foreign[i]);
    form_groups(phase, plan.objects, plan.objects, plan.weights, plan.sets);
    return phase.groups.size() >= 2 ? -1 : 0;
}

void parallel_controls(Control& control, Phase& phase, const ControlsPlan& plan) {
    Memory& memory = *control.memory;
    X86& x = control.x86;
    // Taken before the run, because the calls made on this CPU further down may change the
    // registers.
    const uint32_t edx = x.edx, ebx = x.ebx, esp = x.esp, ebp = x.ebp, esi = x.esi, edi = x.edi;
    control.no_yield = 1;
    try {
        g_pool->run(control, phase);
    } catch (...) {
        // Cleared on the exception path as well, or the guest thread could no longer yield.
        control.no_yield = 0;
        throw;
    }
    control.no_yield = 0;
    // The controls with the expiry flag, matched to their records by address: one that has none (its
    // flag was set during the run) or whose fields changed breaks the plan.
    for (uint32_t c : plan.objects) {
        if (!load8(memory, c + control_expiry_flag)) continue;
        auto it = plan.recorded.find(c);
        if (it == plan.recorded.end() || !(active_fields(memory, c, memory.load32(c)) == it->second)) {
            std::fprintf(stderr, "SKELDA_THREADS_FAULT control %08x changed a field of its activity check\n",
                         c);
            // The groups have already changed guest memory, so there is no way back to the
            // original loop.
            std::abort();
        }
    }
    bool recorded = false;
    uint32_t group_edx = edx;
    uint16_t flags = 0;
    results_of(phase, recorded, group_edx, flags);
    if (!plan.objects.empty()) {
        const uint32_t last = plan.objects.back();
        x.eax = phase.manager_time_high;
        // The last control's activity check is made again on the calling CPU, and its expiry check
        // if the first says no. Only the low byte of each answer counts.
        const uint32_t active =
            pool_call(control, phase.caller_stack_top, control_active_fn, controls_last_active_return, last,
                      {phase.manager_time_low, phase.manager_time_high});
        if (!(active & 0xFF) && (pool_call(control, phase.caller_stack_top, control_expired_fn,
                                           controls_last_expired_return, last, {}) &
                                 0xFF)) {
            std::fprintf(stderr, "SKELDA_THREADS_FAULT control %08x expired against the prediction\n", last);
            std::abort();
        }
    }
    x.ebx = ebx;
    x.ebp = ebp;
    x.esi = esi;
    x.edi = edi;
    x.eax = phase.manager + manager_controls;
    x.ecx = phase.manager;
    x.edx = recorded ? group_edx : edx;
    x.sw = uint16_t(x.sw | flags);
    x.eip = memory.load32(esp);
    // Drops the return address and the 8 argument bytes, the same 8 that controls_stand_in passes
    // as popped.
    x.esp = esp + 12;
}

namespace {

// Each loop's phase, kept between calls with its groups' storage (controls, then models).
Phase& kept_phase(int loop) {
    static Phase* phases = new Phase[2];
    return phases[loop];
}

} // namespace

void controls_stand_in(X86* x) {
    // Must come first: take_road's timed run enters here again and has to reach the original
    // without planning.
    if (g_bypass.load()) return g_original_controls(x);
    Control& control = *Control::from(x);
    Memory& memory = *control.memory;
    const auto start = std::chrono::steady_clock::now();
    Phase& phase = kept_phase(0);
    phase.models = false;
    phase.manager = x->ecx;
    // At entry esp points at the return address, so the double argument starts at esp + 4.
    phase.time_low = memory.load32(x->esp + 4);
    phase.time_high = memory.load32(x->esp + 8);
    phase.manager_time_low = memory.load32(phase.manager + manager_time);
    phase.manager_time_high = memory.load32(phase.manager + manager_time + 4);
    // Rounded down to a multiple of 8 before the 24 bytes are taken off: esp 0x1004 gives 0xFE8,
    // esp 0x1000 gives 0xFE0.
    phase.caller_stack_top = ((x->esp - 4) & ~7u) - 24;
    ControlsPlan* plan = nullptr;
    const int reason = plan_controls(memory, phase, plan);
    const auto planned = std::chrono::steady_clock::now();
    take_road(control, x, 0, phase, reason, 8, g_original_controls, start, planned,
              [&] { parallel_controls(control, phase, *plan); });
}

// Returns the key's slot, or the free slot where it belongs, by linear probing. The mask needs a
// power-of-two capacity, which grow keeps. The probe ends because insert leaves at least half the
// slots free. The table must not be empty; insert and find see to that first.
uint32_t AddressMap::slot(uint32_t key) const {
    const uint32_t mask = uint32_t(keys_.size()) - 1;
    uint32_t i = (key * 0x9E3779B1u) >> 7 & mask;
    while (stamps_[i] == generation_ && keys_[i] != key)
        i = (i + 1) & mask;
    return i;
}

// Capacity goes 64, 128, 256 and so on. Only entries stamped with the old generation are moved, so
// cleared ones vanish here. Pointers from insert or find are invalid afterwards.
void AddressMap::grow() {
    const size_t capacity = std::max<size_t>(64, 2 * keys_.size());
    std::vector<uint32_t> keys(capacity), values(capacity), stamps(capacity, 0);
    keys.swap(keys_);
    values.swap(values_);
    stamps.swap(stamps_);
    const uint32_t old_generation = generation_;
    // Set before the loop, since slot compares stamps with it; the new stamps are 0, meaning free.
    generation_ = 1;
    for (size_t i = 0; i < keys.size(); ++i)
        if (stamps[i] == old_generation) {
            const uint32_t at = slot(keys[i]);
            keys_[at] = keys[i];
            values_[at] = values[i];
            stamps_[at] = generation_;
        }
}

// An existing key keeps its old value and fresh is false. The pointer holds until the next insert,
// which may grow the table: with 64 slots the 33rd key does.
uint32_t* AddressMap::insert(uint32_t key, uint32_t value, bool& fresh) {
    if (2 * (size_ + 1) > keys_.size()) grow();
    const uint32_t at = slot(key);
    fresh = stamps_[at] != generation_;
    if (fresh) {
        keys_[at] = key;
        values_[at] = value;
        stamps_[at] = generation_;
        ++size_;
    }
    return &values_[at];
}

uint32_t* AddressMap::find(uint32_t key) {
    if (keys_.empty()) return nullptr;
    const uint32_t at = slot(key);
    return stamps_[at] == generation_ ? &values_[at] : nullptr;
}

// Raising the generation makes every stamp stale at once, without touching the table. When the
// counter wraps to 0, old stamps could match again, so they are reset and counting restarts at 1.
void AddressMap::clear() {
    size_ = 0;
    if (++generation_ == 0) {
        std::fill(stamps_.begin(), stamps_.end(), 0);
        generation_ = 1;
    }
}

// A key not seen before becomes its own root, so callers need no setup step. The lookups below
// can't return null, because join links only keys that find has already inserted.
uint32_t Union::find(uint32_t key) {
    bool fresh = false;
    const uint32_t parent = *parent_.insert(key, key, fresh);
    if (fresh || parent == key) return key;
    uint32_t root = parent;
    for (uint32_t up = *parent_.find(root); up != root; up = *parent_.find(root))
        root = up;
    // Every key on the way now points at the root.
    while (key != root) {
        // The reference stays valid as nothing is inserted in this loop. For links 1 to 2 to 3,
        // find(1) returns 3 and leaves both 1 and 2 pointing at 3.
        uint32_t& link = *parent_.find(key);
        const uint32_t up = link;
        link = root;
        key = up;
    }
    return root;
}

void Union::join(uint32_t a, uint32_t b) {
    const uint32_t r = find(a), s = find(b);
    // The link is looked up afresh, since the second find may have grown the table.
    if (r != s) *parent_.find(r) = s;
}

namespace {

// Which group each root's objects went to; kept between calls (the guest thread that holds the
// scheduler is the only one that plans).
AddressMap& group_of() {
    static AddressMap* map = new AddressMap;
    return *map;
}

} // namespace

// objects, keys and weights are parallel. Objects whose keys share a root go to one group in list
// order: roots A, B, A give group 0 the indexes 0 and 2, and group 1 the index 1.
void form_groups(Phase& phase, const std::vector<uint32_t>& objects, const std::vector<uint32_t>& keys,
                 const std::vector<uint64_t>& weights, Union& sets) {
    // A phase kept between calls keeps its groups' storage: each is emptied before it is used again.
    AddressMap& groups = group_of();
    groups.clear();
    size_t used = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
        const uint32_t root = sets.find(keys[i]);
        bool fresh = false;
        // The map holds an index rather than a pointer, because emplace_back may move the groups.
        const uint32_t index = *groups.insert(root, uint32_t(used), fresh);
        if (fresh) {
            if (used == phase.groups.size()) phase.groups.emplace_back();
            Group& group = phase.groups[used++];
            group.objects.clear();
            group.indexes.clear();
            group.total_weight = 0;
            group.edx = 0;
            group.last_index = -1;
            group.x87_flags = 0;
        }
        Group& group = phase.groups[index];
        group.objects.push_back(objects[i]);
        group.indexes.push_back(uint32_t(i));
        group.total_weight += weights[i];
    }
    // Drops groups left over from an earlier call that had more.
    phase.groups.resize(used);
    phase.order.resize(used);
    for (size_t i = 0; i < used; ++i)
        phase.order[i] = i;
    // Heaviest first; equal weights in the order the groups were made (what a stable sort leaves).
    std::sort(phase.order.begin(), phase.order.end(), [&](uint64_t a, uint64_t b) {
        const uint64_t wa = phase.groups[a].total_weight, wb = phase.groups[b].total_weight;
        return wa != wb ? wa > wb : a < b;
    });
}

// Returns -1, 0 or 4 with the meanings of reason_names. Like plan_controls it only reads guest
// memory. Overlapping arrays don't fail this plan; they join their models instead.
int plan_models(Memory& memory, Phase& phase) {
    ModelsPlan& plan = models_plan();
    plan.models.clear();
    const uint32_t head = phase.manager + manager_models;
    for (uint32_t node = memory.load32(head + node_next); node != head;
         node = memory.load32(node + node_next)) {
        if (plan.models.size() > loop_list_limit) return 4;
        plan.models.push_back(memory.load32(node + node_object) & ~3u);
    }
    plan.sets.clear();
    plan.visited.clear();
    plan.seen.clear();
    for (uint32_t m : plan.models) {
        // Null entries stay in models, and all of them fall into one group under key 0.
        if (!m) continue;
        uint32_t x = m;
        for (int step = 0; step < 64 && x; ++step) {
            bool fresh = false;
            plan.seen.insert(x, 1, fresh);
            // Stops at a model already followed, which also ends a cycle. The join was made a step
            // earlier, so this chain is still tied to the older one.
            if (!fresh) break;
            plan.visited.push_back(x);
            const uint32_t linked = memory.load32(x + model_linked);
            if (linked) plan.sets.join(x, linked);
            x = linked;
        }
    }
    plan.ranges.clear();
    for (uint32_t m : plan.visited) {
        const uint32_t n = memory.load32(m + model_bone_count);
        if (!load8(memory, m + model_bone_flag) || !n) continue;
        const uint32_t first = memory.load32(m + model_bones);
        plan.ranges.push_back({first, first + model_bone_size * n, m});
    }
    std::sort(plan.ranges.begin(), plan.ranges.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    // Models whose bone arrays overlap (one array for two models included) update the same bones:
    // they run on one CPU, in list order, as the original loop runs them.
    for (size_t i = 1, reach = 0; i < plan.ranges.size(); ++i) {
        if (plan.ranges[i].first < plan.ranges[reach].end)
            plan.sets.join(plan.ranges[i].model, plan.ranges[reach].model);
        if (plan.ranges[i].end > plan.ranges[reach].end) reach = i;
    }
    for (const Range& r : plan.ranges)
        for (uint32_t record = r.first; record < r.end; record += model_bone_size) {
            const uint32_t link = memory.load32(record + bone_linked);
            // Links within the model's own array need no join. Others are looked up in the range
            // that starts closest below them, and a hit puts both models on one CPU.
            if (!link || (link >= r.first && link < r.end)) continue;
            auto after =
                std::upper_bound(plan.ranges.begin(), plan.ranges.end(), link,
                                 [](uint32_t value, const Range& range) { return value < range.first; });
            if (after == plan.ranges.begin()) continue;
            const Range& owner = *(after - 1);
            if (link < owner.end) plan.sets.join(r.model, owner.model);
        }
    plan.weights.clear();
    for (uint32_t m : plan.models)
        plan.weights.push_back(
            m && load8(memory, m + model_bone_flag) ? uint64_t(memory.load32(m + model_bone_count)) + 1 : 1);
    form_groups(phase, plan.models, plan.models, plan.weights, plan.sets);
    return phase.groups.size() >= 2 ? -1 : 0;
}

void parallel_models(Control& control, Phase& phase) {
    Memory& memory = *control.memory;
    // The whole register state is kept, and put back after the run before the loop's own results
    // are written over it.
    const X86 saved = control.x86;
    store_flag_byte(memory, 1);
    control.no_yield = 1;
    try {
        g_pool->run(control, phase);
    } catch (...) {
        control.no_yield = 0;
        throw;
    }
    control.no_yield = 0;
    bool recorded = false;
    uint32_t edx = saved.edx;
    uint16_t flags = 0;
    results_of(phase, recorded, edx, flags);
    // The counter goes up once per loop, and its new value is also what the loop leaves in eax.
    const uint32_t counter = memory.load32(models_loop_counter) + 1;
    store_flag_byte(memory, 0);
    memory.store32(models_loop_counter, counter);
    control.x86 = saved;
    X86& x = control.x86;
    x.sw = uint16_t(x.sw | flags);
    x.eax = counter;
    x.ecx = memory.load32(x.fs);
    x.edx = recorded ? edx : saved.edx;
    x.eip = memory.load32(x.esp);
    // Only the return address is popped, matching the 0 that models_stand_in passes as popped.
    x.esp += 4;
}

// phase must not be null when reason is negative; otherwise it is not read. take_road calls this
// before it adds its times, so a printed line lacks those of the current call.
void count(int loop, const Phase* phase, int reason) {
    LoopStats& s = g_loop_stats[loop];
    const uint64_t calls = s.calls.fetch_add(1) + 1;
    if (reason < 0) {
        s.parallel.fetch_add(1);
        add(s.group_sum, double(phase->groups.size()));
        uint64_t total = 0;
        for (const Group& g : phase->groups)
            total += g.total_weight;
        // order[0] is the heaviest group. Weights 41, 20 and 20 add about 0.51, a bound on how
        // well the work can be spread.
        if (total && !phase->order.empty())
            add(s.largest_share_sum, double(phase->groups[phase->order[0]].total_weight) / double(total));
    } else {
        s.fallback[reason].fetch_add(1);
    }
    // A line is printed on every 1024th call of this loop; the totals run on and are not reset.
    if (calls % 1024) return;
    const double parallel = double(s.parallel.load());
    // Averages are over the calls whose plan held, and 0 while there are none.
    auto per = [&](double value) { return parallel ? value / parallel : 0.0; };
    std::string line;
    char head[256];
    std::snprintf(
        head, sizeof head,
        "SKELDA_THREADS %s calls=%llu parallel=%llu mean_groups=%.1f mean_largest_group=%.1f%% plan_us=%.1f "
        "run_us=%.1f fallback:",
        loop_names[loop], (unsigned long long)calls, (unsigned long long)s.parallel.load(),
        per(s.group_sum.load()), per(s.largest_share_sum.load() * 100), per(s.plan_us.load()),
        per(s.run_us.load()));
    line = head;
    for (int r = 0; r < 6; ++r)
        if (const uint64_t n = s.fallback[r].load())
            line += ' ' + std::string(reason_names[r]) + "=" + std::to_string(n);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void models_stand_in(X86* x) {
    if (g_bypass.load()) return g_original_models(x);
    Control& control = *Control::from(x);
    const auto start = std::chrono::steady_clock::now();
    Phase& phase = kept_phase(1);
    phase.models = true;
    phase.manager = x->ecx;
    // Both addresses lie below the entry esp, in stack the original loop would use for its own
    // frame and calls.
    phase.caller_stack_top = x->esp - 28;
    phase.model_argument = x->esp - 16;
    const int reason = plan_models(*control.memory, phase);
    const auto planned = std::chrono::steady_clock::now();
    take_road(control, x, 1, phase, reason, 0, g_original_models, start, planned,
              [&] { parallel_models(control, phase); });
}

} // namespace dravel
