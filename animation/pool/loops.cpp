#include "animation/pool/loops.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace dravel {

using namespace skelda;

SkeldaFunction g_original_controls = nullptr;
SkeldaFunction g_original_models = nullptr;
std::atomic<uint8_t> g_bypass{0};
LoopStats g_loop_stats[2];

namespace {

constexpr const char* loop_names[2] = {"controls", "models"};
constexpr const char* reason_names[8] = {
    "few-groups",    "other-control-class", "may-expire", "binding-count",
    "list-too-long", "foreign-bone",        "",           ""};

uint8_t load8(Memory& memory, uint32_t address) {
    uint8_t value;
    memory.read(address, &value, 1);
    return value;
}

void add(std::atomic<double>& sum, double value) {
    sum.store(sum.load(std::memory_order_relaxed) + value, std::memory_order_relaxed);
}

double microseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1000;
}

struct Range {
    uint32_t first, end, model;
};

// Kept between calls, emptied at the start of each.
struct ModelsPlan {
    Union sets;
    std::vector<uint32_t> models, visited;
    std::unordered_map<uint32_t, bool> seen;
    std::vector<Range> ranges;
    std::vector<uint64_t> weights;
};
ModelsPlan& models_plan() {
    static ModelsPlan* plan = new ModelsPlan;
    return *plan;
}

// The groups' edx (the last recording object's) and their x87 flags.
void results_of(const Phase& phase, bool& recorded, uint32_t& edx, uint16_t& flags) {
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

} // namespace

uint32_t Union::find(uint32_t key) {
    auto it = parent_.find(key);
    if (it == parent_.end()) {
        parent_.emplace(key, key);
        return key;
    }
    uint32_t root = key;
    while (parent_[root] != root)
        root = parent_[root];
    while (parent_[key] != root) {
        const uint32_t up = parent_[key];
        parent_[key] = root;
        key = up;
    }
    return root;
}

void Union::join(uint32_t a, uint32_t b) {
    const uint32_t r = find(a), s = find(b);
    if (r != s) parent_[r] = s;
}

void form_groups(Phase& phase, const std::vector<uint32_t>& objects, const std::vector<uint32_t>& keys,
                 const std::vector<uint64_t>& weights, Union& sets) {
    std::unordered_map<uint32_t, size_t> group_of;
    for (size_t i = 0; i < objects.size(); ++i) {
        const uint32_t root = sets.find(keys[i]);
        auto [it, fresh] = group_of.emplace(root, phase.groups.size());
        if (fresh) phase.groups.emplace_back();
        Group& group = phase.groups[it->second];
        group.objects.push_back(objects[i]);
        group.indexes.push_back(uint32_t(i));
        group.total_weight += weights[i];
    }
    phase.order.resize(phase.groups.size());
    for (size_t i = 0; i < phase.order.size(); ++i)
        phase.order[i] = i;
    std::stable_sort(phase.order.begin(), phase.order.end(), [&](uint64_t a, uint64_t b) {
        return phase.groups[a].total_weight > phase.groups[b].total_weight;
    });
}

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
        if (!m) continue;
        uint32_t x = m;
        for (int step = 0; step < 64 && x; ++step) {
            if (!plan.seen.emplace(x, true).second) break;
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
    for (const Range& r : plan.ranges)
        for (uint32_t record = r.first; record < r.end; record += model_bone_size) {
            const uint32_t link = memory.load32(record + bone_linked);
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
    x.esp += 4;
}

void count(int loop, const Phase* phase, int reason) {
    LoopStats& s = g_loop_stats[loop];
    const uint64_t calls = s.calls.fetch_add(1) + 1;
    if (reason < 0) {
        s.parallel.fetch_add(1);
        add(s.group_sum, double(phase->groups.size()));
        uint64_t total = 0;
        for (const Group& g : phase->groups)
            total += g.total_weight;
        if (total && !phase->order.empty())
            add(s.largest_share_sum, double(phase->groups[phase->order[0]].total_weight) / double(total));
    } else {
        s.fallback[reason].fetch_add(1);
    }
    if (calls % 1024) return;
    const double parallel = double(s.parallel.load());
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
            line += " " + std::string(reason_names[r]) + "=" + std::to_string(n);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void models_stand_in(X86* x) {
    if (g_bypass.load()) return g_original_models(x);
    Control& control = *Control::from(x);
    const auto start = std::chrono::steady_clock::now();
    Phase phase;
    phase.models = true;
    phase.manager = x->ecx;
    phase.caller_stack_top = x->esp - 28;
    phase.model_argument = x->esp - 16;
    const int reason = plan_models(*control.memory, phase);
    const auto planned = std::chrono::steady_clock::now();
    LoopStats& s = g_loop_stats[1];
    if (reason < 0 && g_threads == 1) {
        count(1, &phase, -1);
        const uint32_t word = control.memory->load32(x->esp);
        g_bypass = 1;
        const bool returned = control.run_call();
        g_bypass = 0;
        if (returned) control.memory->store32(x->esp - 4, word);
        add(s.plan_us, microseconds(start, planned));
        add(s.run_us, microseconds(planned, std::chrono::steady_clock::now()));
        return;
    }
    count(1, reason < 0 ? &phase : nullptr, reason);
    if (reason >= 0) return g_original_models(x);
    // Mode 2's fork verification of every M-th update is not built yet: those updates run in
    // parallel like the others.
    parallel_models(control, phase);
    add(s.plan_us, microseconds(start, planned));
    add(s.run_us, microseconds(planned, std::chrono::steady_clock::now()));
}

} // namespace dravel
