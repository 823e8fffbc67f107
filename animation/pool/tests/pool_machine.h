// The worker pool's tests on the fixture installation: the one machine of the process, pools of
// each thread count, and managers laid out in guest memory for both update loops.
#pragma once

#include "animation/natives/natives.h"
#include "animation/pool/loops.h"
#include "animation/pool/pool.h"
#include "animation/testing/skelda_machine.h"
#include "animation/testing/thread_pools.h"
#include "fixtures/test_support.h"
#include "kernel/core/startup.h"
#include "kernel/crt/crt.h"
#include "runtime/threads/thread.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dravel::pool_test {

using namespace skelda;

// One machine for the whole process: helpers live as long as it does. Its images' imports are
// bound and the C runtime helpers registered, so that the library's _CIpow reaches the host.
inline test::SkeldaMachine& machine() {
    static test::SkeldaMachine* m = [] {
        auto* made = new test::SkeldaMachine(FIXTURE_INSTALLATION, FIXTURE_MODULE);
        made->install(nullptr);
        made->loader.enable_native_catalog();
        made->loader.bind();
        StartupEnvironment environment;
        environment.installation_root = FIXTURE_INSTALLATION;
        static Startup startup(made->control, made->loader, environment);
        static Crt crt(made->control, made->loader, startup);
        crt.bind();
        return made;
    }();
    return *m;
}

inline uint32_t helpers_wanted() {
    return std::min(std::max(std::thread::hardware_concurrency(), 1u), 8u);
}

// A model with the bone flag and bones bones at array, their first fifteen floats drawn from
// random in [-1, 1).
inline void put_model(test::SkeldaMachine& m, uint32_t model, uint32_t array, uint32_t bones,
                      std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1, 1);
    m.w(model + model_bone_count) = bones;
    m.w(model + model_bones) = array;
    m.memory.host(model + model_bone_flag)[0] = 1;
    for (uint32_t b = 0; b < bones; ++b)
        for (uint32_t f = 0; f < 15; ++f)
            m.f(array + model_bone_size * b + 4 * f) = value(random);
}

// A manager with a circular list of models in one copy: every model flagged, some linked to the
// next, some with a bone linked into another model's bones. Gives the manager.
inline uint32_t lay_out_manager(test::SkeldaMachine& m, uint32_t base, uint32_t span, uint32_t count,
                                uint32_t seed) {
    std::mt19937 random(seed);
    std::memset(m.memory.host(base), 0, span);
    const uint32_t manager = base, head = manager + manager_models, nodes = base + 0x100;
    std::vector<uint32_t> models;
    uint32_t next = nodes + 16 * count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t model = next, array = next + 128, bones = 1 + random() % 5;
        next = array + model_bone_size * bones;
        put_model(m, model, array, bones, random);
        models.push_back(model);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (random() % 5 == 0 && i + 1 < count) m.w(models[i] + model_linked) = models[i + 1];
        if (random() % 7 == 0)
            m.w(m.w(models[i] + model_bones) + bone_linked) = m.w(models[random() % count] + model_bones);
        const uint32_t node = nodes + 16 * i;
        m.w(node + node_next) = i + 1 < count ? node + 16 : head;
        m.w(node + node_object) = models[i] | (i & 3);
    }
    m.w(head + node_next) = count ? nodes : head;
    return manager;
}

// Controls over models in one copy: tracked and bound controls on models (some sharing one), plain
// controls, a few with the expiry flag, a few inactive. Gives the manager; the time is 5.0.
struct ControlsLayout {
    uint32_t count = 30;
    uint32_t foreign_class_at = ~0u; // a control of another class
    uint32_t may_expire_at = ~0u;    // an expiry flag on a control that ends at the manager time
    uint32_t overlapping_at = ~0u;   // a tracked bone 4 bytes into another model's bones
};

inline void put_f64(test::SkeldaMachine& m, uint32_t address, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    m.w(address) = uint32_t(bits);
    m.w(address + 4) = uint32_t(bits >> 32);
}

inline uint32_t lay_out_controls(test::SkeldaMachine& m, uint32_t base, uint32_t span,
                                 const ControlsLayout& layout, uint32_t seed) {
    std::mt19937 random(seed);
    std::memset(m.memory.host(base), 0, span);
    const uint32_t manager = base, models_head = manager + manager_models,
                   controls_head = manager + manager_controls;
    put_f64(m, manager + manager_time, 5.0);
    uint32_t next = base + 0x100;
    auto take = [&](uint32_t bytes) {
        const uint32_t at = next;
        next += (bytes + 15) & ~15u;
        return at;
    };
    const uint32_t model_count = layout.count / 2 + 1;
    std::vector<uint32_t> models;
    uint32_t previous = models_head;
    for (uint32_t i = 0; i < model_count; ++i) {
        const uint32_t model = take(128), bones = 1 + random() % 4, array = take(model_bone_size * bones);
        put_model(m, model, array, bones, random);
        const uint32_t node = take(16);
        m.w(previous + node_next) = node;
        m.w(node + node_object) = model;
        previous = node;
        models.push_back(model);
    }
    m.w(previous + node_next) = models_head;
    previous = controls_head;
    for (uint32_t i = 0; i < layout.count; ++i) {
        const uint32_t control = take(160), kind = random() % 6;
        const uint32_t word = kind < 3   ? control_class_tracked
                              : kind < 5 ? control_class_bound
                                         : control_class_plain;
        m.w(control) = i == layout.foreign_class_at ? 0x1005D000 : word;
        const bool active = random() % 5 != 0;
        m.memory.host(control + control_active_flag)[0] = 1;
        put_f64(m, control + control_start, active ? 9.0 : 1.0);
        put_f64(m, control + control_span, 2.0);
        put_f64(m, control + control_rate, active ? 1.0 : 0.5);
        const uint32_t d = word == control_class_bound ? 128 : word == control_class_tracked ? 104 : 96;
        if (word != control_class_plain) {
            put_f64(m, control + d, 1.0);
            const uint32_t model = models[random() % models.size()], binding = take(32), inner = take(32);
            const uint32_t bones = m.w(model + model_bone_count), map = take(4 * (bones + 1));
            m.w(control + (word == control_class_bound ? 104 : 112)) = model;
            m.w(control + control_binding) = binding;
            m.w(binding + 4) = inner;
            m.w(inner + 28) = bones + 1;
            m.w(binding + 16) = bones;
            m.w(binding + 8) = 1; // the u16 counts at +8 and +10
            for (uint32_t b = 0; b < bones; ++b)
                m.w(map + 4 * (b + (word == control_class_bound ? 1 : 0))) =
                    m.w(model + model_bones) + model_bone_size * b;
            if (i >= layout.overlapping_at) {
                const uint32_t other =
                    models[(std::find(models.begin(), models.end(), model) - models.begin() + 1) %
                           models.size()];
                m.w(map + 4 * (word == control_class_bound ? 1 : 0)) = m.w(other + model_bones) + 4;
            }
            m.w(control + (word == control_class_bound ? 120 : 128)) = map;
        } else {
            put_f64(m, control + 96, 1.0);
        }
        if (active && random() % 7 == 0) m.memory.host(control + control_expiry_flag)[0] = 1;
        if (i == layout.may_expire_at) {
            m.memory.host(control + control_expiry_flag)[0] = 1;
            put_f64(m, control + control_start, 5.0 - 0.5);
            put_f64(m, control + control_rate, 1.0);
            put_f64(m, control + control_span, 2.0);
            put_f64(m, control + d, 1.0);
        }
        const uint32_t node = take(16);
        m.w(previous + node_next) = node;
        m.w(node + node_object) = control;
        previous = node;
    }
    m.w(previous + node_next) = controls_head;
    return manager;
}

inline X86 run_controls(test::SkeldaMachine& m, uint32_t manager, uint32_t stack_top, bool original) {
    m.default_x87();
    m.control.x86.edx = 0x5A5A5A5A;
    m.control.x86.ebx = 0x0B0B0B0B;
    const double t = 5.0;
    uint64_t bits;
    std::memcpy(&bits, &t, 8);
    g_bypass = original ? 1 : 0;
    pool_call(m.control, stack_top, controls_loop_fn, 0x00C0FFEE, manager,
              {uint32_t(bits), uint32_t(bits >> 32)});
    g_bypass = 0;
    return m.control.x86;
}

// The pools of the process, once the installed one exists.
inline test::ThreadPools*& thread_pools() {
    static test::ThreadPools* pools = nullptr;
    return pools;
}

// Installs the pool with DRAVEL_SKELDA_THREADS set to the host's count (at most 8), once; gives
// what the installation printed.
inline std::string install_pool() {
    test::SkeldaMachine& m = machine();
    if (thread_pools()) return {};
    const std::string count = std::to_string(helpers_wanted());
    fixtures::ScopedVariable threads("DRAVEL_SKELDA_THREADS", count.c_str());
    const std::string printed = test::SkeldaMachine::capture([&] { install_skelda_threads(m.control); });
    if (g_pool) thread_pools() = new test::ThreadPools(m.control);
    return printed;
}

// Points the replacements at a pool of this many threads; the installed pool must exist.
inline void use_threads(uint32_t threads) {
    thread_pools()->use(threads);
}

// Relative to its copy, every word of the two copies is the same (an address in one is the same
// address in the other moved by the distance of the copies).
inline bool same_relative(test::SkeldaMachine& m, uint32_t first, uint32_t second, uint32_t span) {
    for (uint32_t at = 0; at < span; at += 4) {
        const uint32_t a = m.w(first + at), b = m.w(second + at);
        if (a != b && a - first != b - second) return false;
    }
    return true;
}

} // namespace dravel::pool_test
