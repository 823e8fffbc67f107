/*
 * Runs the groups of one phase on the calling guest CPU and on helper threads that live on between
 * phases. start gives each helper a guest stack and its own Control; run then publishes a phase
 * under a new generation number, and every participating CPU claims groups through the shared
 * counter next until none is left. Within a group the objects go through pool_call one after
 * another, in list order. The first failure on any CPU is kept in first_error and thrown from
 * start or run on the calling thread.
 */
#include "animation/pool/pool.h"

#include "platform/thread_qos.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/threads/thread.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <sched.h>

#include <chrono>
#include <cstring>

namespace dravel {

namespace {

using namespace skelda;

// One turn of a wait loop, telling the processor that the thread spins: it saves power and gives the
// other thread of the core its share. Elsewhere a plain turn.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The x87 and direction state a helper takes from the calling CPU before it works.
void take_state(X86& own, const X86& from) {
    // The general registers are left out because pool_call sets esp, ecx and eip, and run_group
    // presets eax, before each guest call.
    own.df = from.df;
    std::memcpy(own.st, from.st, sizeof own.st);
    own.top = from.top;
    own.cw = from.cw;
    own.sw = from.sw;
    own.tag = from.tag;
    own.pending = from.pending;
    own.mxcsr = from.mxcsr;
    own.depth = 0;
}

} // namespace

// With two arguments and stack_top S, the arguments go to S-8 and S-4 and the return address to
// S-12, where esp starts. The callee must pop its own arguments, so esp has to be back at S
// afterwards; anything else is a GuestFault.
uint32_t pool_call(Control& control, uint32_t stack_top, uint32_t target, uint32_t return_address,
                   uint32_t ecx, std::initializer_list<uint32_t> arguments) {
    Memory& memory = *control.memory;
    const uint32_t b = stack_top - 4 * uint32_t(arguments.size());
    uint32_t at = b;
    for (uint32_t word : arguments) {
        memory.store32(at, word);
        at += 4;
    }
    memory.store32(b - 4, return_address);
    X86& x = control.x86;
    x.esp = b - 4;
    x.ecx = ecx;
    x.eip = target;
    if (!control.run_call()) throw GuestFault("skelda threads: non-local transfer out of an iteration");
    memory.store32(b - 4, return_address);
    if (x.esp != stack_top) throw GuestFault("skelda threads: an iteration left ESP unbalanced");
    return x.eax;
}

// Slots count downwards: n = 3 from slot 31 takes 31, 30 and 29. Call it on an empty pool, as the
// second loop starts a thread for each entry of helpers. The threads are detached and keep using
// this pool and control, so both must outlive them.
void Pool::start(Control& control, uint32_t n, uint32_t top_slot) {
    for (uint32_t i = 0; i < n; ++i) {
        auto helper = std::make_unique<Helper>();
        helper->thread =
            std::make_unique<Thread>(*control.memory, top_slot - i, std::vector<TlsTemplate>{}, 0);
        if (!helper->thread->grow_to(helper->thread->stack_top() - 0x70000))
            throw GuestFault("skelda threads: helper stack");
        helper->stack_top = helper->thread->stack_top() - 64;
        helpers.push_back(helper.release());
    }
    started = 0;
    for (Helper* helper : helpers)
        (helper->host = std::thread([this, &control, helper] { helper_main(control, *helper); })).detach();
    // A helper whose Control could not be made counts as started too, so this wait ends and the
    // error is thrown below.
    while (started.load() < n)
        sched_yield();
    std::lock_guard<std::mutex> lock(mutex);
    if (!first_error.empty()) throw GuestFault(first_error);
}

void Pool::helper_main(Control& installer, Helper& helper) {
    set_user_interactive_qos(nullptr);
    std::unique_ptr<Control> own;
    try {
        own = std::make_unique<Control>(installer, *helper.thread);
        own->set_helper(true);
    } catch (const std::exception& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        if (first_error.empty()) first_error = failure.what();
    }
    ++started;
    if (!own) return;
    uint64_t seen = 0;
    for (;;) {
        // Spins for about 300 microseconds so that a phase following closely is picked up without
        // a sleep, and reads the clock once per 64 turns.
        auto spin_start = std::chrono::steady_clock::now();
        while (generation.load() == seen) {
            if (std::chrono::steady_clock::now() - spin_start > std::chrono::microseconds(300)) break;
            for (int i = 0; i < 64; ++i)
                relax();
        }
        if (generation.load() == seen) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return generation.load() != seen; });
        }
        seen = generation.load();
        // busy must rise before published is read: either run sees this helper and waits for it,
        // or the helper sees published already cleared and leaves the phase alone.
        ++busy;
        if (published.load() == seen) {
            Phase& phase = *current;
            take_state(own->x86, phase.templ);
            work(*own, helper.stack_top, phase);
        }
        --busy;
    }
}

void Pool::run(Control& control, Phase& phase) {
    phase.templ = control.x86;
    next = 0;
    current = &phase;
    {
        // next and current are set before this point, since a helper reads them as soon as
        // published matches. Raising generation under the mutex keeps a helper about to sleep from
        // missing the wake-up.
        std::lock_guard<std::mutex> lock(mutex);
        published = ++generation;
    }
    wake.notify_all();
    work(control, phase.caller_stack_top, phase);
    // Closes the phase to latecomers; once busy is 0 no helper touches phase or first_error, so
    // both can be used without the lock.
    published = 0;
    while (busy.load() != 0)
        relax();
    if (!first_error.empty()) {
        std::string error = std::move(first_error);
        first_error.clear();
        throw GuestFault(error);
    }
}

void Pool::work(Control& control, uint32_t stack_top, Phase& phase) {
    for (uint64_t k = next.fetch_add(1); k < phase.order.size(); k = next.fetch_add(1)) {
        try {
            run_group(control, stack_top, phase, phase.groups[phase.order[k]]);
        } catch (const std::exception& failure) {
            std::lock_guard<std::mutex> lock(mutex);
            if (first_error.empty()) {
                const std::string message = failure.what();
                first_error =
                    message.rfind("skelda threads: ", 0) == 0 ? message : "skelda threads: " + message;
            }
            // Moves the counter to the end so that the other CPUs claim no further groups; those
            // already running are finished.
            next = phase.order.size();
            return;
        }
    }
}

void Pool::run_group(Control& control, uint32_t stack_top, Phase& phase, Group& group) {
    X86& x = control.x86;
    for (size_t i = 0; i < group.objects.size(); ++i) {
        const uint32_t object = group.objects[i];
        if (phase.models) {
            x.eax = phase.model_argument;
            // If edx still holds the marker after the call, the group keeps the value and index
            // recorded by an earlier object.
            x.edx = models_edx_marker;
            pool_call(control, stack_top, model_update_fn, models_update_return, object,
                      {phase.manager, phase.model_argument});
            if (x.edx != models_edx_marker) {
                group.edx = x.edx;
                group.last_index = group.indexes[i];
            }
        } else {
            x.eax = phase.time_high;
            const uint32_t active = pool_call(control, stack_top, control_active_fn, controls_active_return,
                                              object, {phase.time_low, phase.time_high});
            // Just the low byte of eax carries the answer; an inactive control gets no update and
            // leaves the group's edx alone.
            if (active & 0xFF) {
                x.eax = phase.manager_time_low;
                x.edx = phase.time_low;
                pool_call(control, stack_top, control_update_fn, controls_update_return, object,
                          {phase.time_low, phase.time_high, phase.manager_time_low, phase.manager_time_high});
                group.edx = x.edx;
                group.last_index = group.indexes[i];
            }
        }
    }
    group.x87_flags = uint16_t(x.sw & 0x3F);
}

} // namespace dravel
