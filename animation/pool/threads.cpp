// The installation of the worker pool: DRAVEL_SKELDA_THREADS, the build check of the code the
// replacements are written for, and the pool's start.
#include "animation/pool/loops.h"
#include "animation/pool/pool.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace dravel {

// 0 leaves the loops alone, 1 runs them threaded and 2 also checks runs against the original. It
// stays 0 until install_skelda_threads has accepted both the setting and the code digest.
uint32_t g_mode = 0;
uint32_t g_threads = 0;
uint32_t g_verify_every = 64;
Pool* g_pool = nullptr;

namespace {

// The leading decimal digits of text, kept to 32 bits; end is left after them.
uint32_t leading_number(const char* text, const char** end) {
    // With no digit at the start the result is 0 and end equals text, so "abc" reads as 0 and is
    // refused later by the range check.
    uint32_t value = 0;
    while (*text >= '0' && *text <= '9')
        value = value * 10 + uint32_t(*text++ - '0');
    *end = text;
    return value;
}

} // namespace

ThreadSetting parse_thread_setting(const char* value, uint32_t hardware_threads) {
    ThreadSetting setting;
    std::string text;
    if (!value || !*value) {
        // An unset or empty variable picks a default: nothing below 4 hardware threads, otherwise
        // half of them up to 6, so 8 gives "4" and 16 gives "6".
        if (hardware_threads < 4) return setting;
        text = std::to_string(std::min(hardware_threads / 2, 6u));
    } else {
        text = value;
    }
    if (text == "0") return setting;
    uint32_t mode = 1;
    std::string count_text = text;
    // "verify:4:16" leaves "4:16" here, which becomes 4 threads and a check every 16th update;
    // plain "verify" means 2 threads and every 64th.
    if (text.rfind("verify", 0) == 0) {
        mode = 2;
        count_text = text.size() > 6 && text[6] == ':' ? text.substr(7) : "2";
    }
    const char* after = nullptr;
    uint32_t count = leading_number(count_text.c_str(), &after);
    uint32_t every = 64;
    if (mode == 2 && *after == ':') {
        const char* ignored = nullptr;
        const uint32_t m = leading_number(after + 1, &ignored);
        // Only a nonzero power of two is taken. For 12, 12 & 11 is 8, so the interval stays 64.
        if (m && (m & (m - 1)) == 0) every = m;
    }
    // hardware_concurrency may report 0, hence the floor of 1. A request for 4 on a single core
    // becomes 1 and is then reported as off.
    count = std::min(count, std::max(hardware_threads, 1u));
    const std::string ignored_line =
        "SKELDA_THREADS ignored: DRAVEL_SKELDA_THREADS=" + text + " (1..8 or verify:2..8)";
    if (count == 1) {
        // An explicit "1" still installs the replacements, only without helpers; the original text
        // is tested because count may be 1 through clamping alone.
        if (mode == 1 && count_text == "1") {
            setting = {1, 1, every, "SKELDA_THREADS threads=1"};
            return setting;
        }
        setting.line = mode == 2 && count_text == "1" ? ignored_line : "SKELDA_THREADS off: one core";
        return setting;
    }
    if (count < 1 || count > 8) {
        setting.line = ignored_line;
        return setting;
    }
    setting.mode = mode;
    setting.threads = count;
    setting.verify_every = every;
    setting.line = "SKELDA_THREADS threads=" + std::to_string(count);
    if (mode == 2)
        setting.line +=
            ", every " + std::to_string(every) + "th update checked against the original in a fork";
    return setting;
}

// The hash runs on from one region to the next, so the order of pinned_code is part of the
// expected digest.
uint32_t pinned_digest(Memory& memory) {
    uint32_t value = skelda::fnv1a_basis;
    std::vector<uint8_t> bytes;
    for (const skelda::Region& region : skelda::pinned_code) {
        bytes.assign(region.length, 0);
        try {
            // The copy below goes through a raw host pointer, so the range has to be checked as
            // readable first; a fault gives digest 0.
            memory.check_slow(region.address, region.length, page_read);
        } catch (const GuestFault&) {
            return 0;
        }
        std::memcpy(bytes.data(), memory.host(region.address), region.length);
        value = skelda::fnv1a(value, bytes.data(), region.length);
    }
    return value;
}

void install_skelda_threads(Control& control) {
    const char* value = std::getenv("DRAVEL_SKELDA_THREADS");
    const ThreadSetting setting = parse_thread_setting(value, std::thread::hardware_concurrency());
    if (setting.mode == 0) {
        if (!setting.line.empty()) std::fprintf(stderr, "%s\n", setting.line.c_str());
        return;
    }
    // The entries replaced below sit at fixed addresses, so the digest must match before any of
    // them is touched.
    const uint32_t digest = pinned_digest(*control.memory);
    if (digest != skelda_threads_digest) {
        std::fprintf(stderr, "SKELDA_THREADS off: skelda.dll is not the build this was written for (%08x)\n",
                     digest);
        return;
    }
    g_mode = setting.mode;
    g_threads = setting.threads;
    g_verify_every = setting.verify_every;
    g_pool = new Pool;
    // The calling thread counts as one of g_threads: 4 threads start 3 helpers, and 1 starts none
    // though g_pool is still set.
    if (g_threads >= 2) g_pool->start(control, g_threads - 1);
    g_original_controls = control.replace_entry(skelda::controls_loop_fn, controls_stand_in);
    g_original_models = control.replace_entry(skelda::models_loop_fn, models_stand_in);
    std::fprintf(stderr, "%s\n", setting.line.c_str());
}

} // namespace dravel
