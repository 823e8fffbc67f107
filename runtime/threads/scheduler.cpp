#include "runtime/threads/scheduler.h"

#include "runtime/errors.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace dravel {

namespace {

// How long a waiter looks at the ticket counter before it sleeps. Two guest threads that hand the
// lock back and forth (both yielding, every frame) get it within this; a thread that waits longer
// sleeps, and the look has cost it these microseconds of one core. After the first few it gives
// its core up between looks: on a busy machine the holder may be waiting for that very core.
constexpr auto pause_time = std::chrono::microseconds(5);
constexpr auto spin_time = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

uint64_t Scheduler::hand_on_locked() {
    run_.owner.store(std::thread::id(), std::memory_order_relaxed);
    // Release: the next holder sees everything this one did with guest state.
    const uint64_t served = run_.now_serving.load(std::memory_order_relaxed) + 1;
    run_.now_serving.store(served, std::memory_order_release);
    return served;
}

void Scheduler::wake(uint64_t ticket) {
    // Only a taken ticket has a thread waiting for it; an uncontended release wakes nobody.
    if (run_.next_ticket.load(std::memory_order_relaxed) == ticket) return;
    TurnWord& word = turns_[ticket % turn_words];
    word.wakes.fetch_add(1, std::memory_order_release);
    word.wakes.notify_all();
}

void Scheduler::wait_turn(uint64_t ticket) {
    if (run_.now_serving.load(std::memory_order_acquire) == ticket) return;
    const Clock::time_point start = Clock::now();
    for (unsigned round = 1;; ++round) {
        relax();
        if (run_.now_serving.load(std::memory_order_acquire) == ticket) return;
        // The clock is read now and then only: it costs more than a look at the counter.
        if (round % 64 == 0 && Clock::now() - start >= pause_time) break;
    }
    while (Clock::now() - start < spin_time) {
        std::this_thread::yield();
        if (run_.now_serving.load(std::memory_order_acquire) == ticket) return;
    }
    TurnWord& word = turns_[ticket % turn_words];
    for (;;) {
        // Noted before the look, so that a wake between the look and the sleep is not lost.
        const uint32_t wakes = word.wakes.load(std::memory_order_acquire);
        if (run_.now_serving.load(std::memory_order_acquire) == ticket) return;
        word.wakes.wait(wakes, std::memory_order_acquire);
    }
}

void Scheduler::take_turn(std::unique_lock<std::mutex>& lock) {
    // Only the thread served touches the owner now: its predecessor cleared it before handing on.
    run_.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (!stopping()) return;
    lock.lock();
    const uint64_t next = hand_on_locked();
    lock.unlock();
    wake(next);
    check_stop();
}

void Scheduler::acquire() {
    std::unique_lock lock(run_.mutex);
    const uint64_t ticket = run_.next_ticket.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    wait_turn(ticket);
    take_turn(lock);
}

void Scheduler::yield() {
    // Without a lock while nobody waits: this runs at every recomp_yield of the game's threads.
    if (run_.owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    // The lock stays held; whoever ends the thread hands it on.
    if (stopping()) check_stop();
    if (run_.next_ticket.load(std::memory_order_acquire) ==
        run_.now_serving.load(std::memory_order_relaxed) + 1)
        return;
    std::unique_lock lock(run_.mutex);
    // Queued again at the back in the same step as the hand-over: the thread served next finds
    // this one waiting, and its own next yield hands the lock back.
    const uint64_t ticket = run_.next_ticket.fetch_add(1, std::memory_order_relaxed);
    const uint64_t next = hand_on_locked();
    lock.unlock();
    wake(next);
    wait_turn(ticket);
    take_turn(lock);
}

bool Scheduler::release() {
    std::unique_lock lock(run_.mutex);
    if (run_.owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
    const uint64_t next = hand_on_locked();
    lock.unlock();
    wake(next);
    return true;
}

bool Scheduler::holds() const {
    return run_.owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

uint64_t Scheduler::queued() const {
    std::lock_guard lock(run_.mutex);
    const uint64_t taken = run_.next_ticket.load(std::memory_order_relaxed);
    const uint64_t served = run_.now_serving.load(std::memory_order_relaxed);
    const bool owned = run_.owner.load(std::memory_order_relaxed) != std::thread::id();
    return taken - served - (owned ? 1 : 0);
}

uint64_t Scheduler::generation() const {
    std::lock_guard lock(change_.mutex);
    return change_.generation;
}

bool Scheduler::wait_for_change(uint64_t noted, bool infinite, Clock::time_point deadline) {
    std::unique_lock lock(change_.mutex);
    auto moved = [&] { return change_.generation != noted || stopping(); };
    if (infinite) {
        change_.signal.wait(lock, moved);
        return true;
    }
    while (!moved()) {
        // Measured on now(), so that a test clock decides when the deadline has passed; the
        // sleep itself runs on the steady clock for what is left.
        Clock::duration left = deadline - now();
        if (left <= Clock::duration::zero()) return false;
        change_.signal.wait_for(lock, left);
    }
    return true;
}

void Scheduler::changed() {
    {
        std::lock_guard lock(change_.mutex);
        change_.generation += 1;
    }
    change_.signal.notify_all();
}

void Scheduler::check_stop() {
    if (!stopping()) return;
    std::lock_guard lock(change_.mutex);
    if (!change_.stop_reason.empty()) throw ProcessFault(change_.stop_reason, change_.stop_advice);
    if (change_.exit_requested) throw ProcessExit{change_.exit_code};
    throw ThreadKilled();
}

void Scheduler::stop(const std::string& reason, const std::string& advice) {
    {
        std::lock_guard lock(change_.mutex);
        if (!reason.empty() && change_.stop_reason.empty()) {
            change_.stop_reason = reason;
            change_.stop_advice = advice;
        }
        stopping_.store(true, std::memory_order_release);
        change_.generation += 1;
    }
    change_.signal.notify_all();
}

void Scheduler::exit_process(uint32_t code) {
    {
        std::lock_guard lock(change_.mutex);
        if (!change_.exit_requested) {
            change_.exit_requested = true;
            change_.exit_code = code;
        }
        stopping_.store(true, std::memory_order_release);
        change_.generation += 1;
    }
    change_.signal.notify_all();
}

} // namespace dravel
