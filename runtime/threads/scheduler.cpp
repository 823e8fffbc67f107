#include "runtime/threads/scheduler.h"

#include "runtime/errors.h"

namespace dravel {

void Scheduler::hand_on_locked() {
    now_serving_ += 1;
    owner_ = std::thread::id();
    // Only a taken ticket has a thread waiting for it; an uncontended release wakes nobody.
    if (next_ticket_ != now_serving_) turn_.notify_all();
}

void Scheduler::acquire() {
    std::unique_lock lock(run_mutex_);
    uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return now_serving_ == ticket; });
    owner_ = std::this_thread::get_id();
    if (!stopping()) return;
    hand_on_locked();
    lock.unlock();
    check_stop();
}

void Scheduler::yield() {
    std::unique_lock lock(run_mutex_);
    if (owner_ != std::this_thread::get_id()) return;
    if (stopping()) {
        // The lock stays held; whoever ends the thread hands it on.
        lock.unlock();
        check_stop();
    }
    if (next_ticket_ == now_serving_ + 1) return;
    hand_on_locked();
    lock.unlock();
    acquire();
}

bool Scheduler::release() {
    std::lock_guard lock(run_mutex_);
    if (owner_ != std::this_thread::get_id()) return false;
    hand_on_locked();
    return true;
}

bool Scheduler::holds() const {
    std::lock_guard lock(run_mutex_);
    return owner_ == std::this_thread::get_id();
}

uint64_t Scheduler::queued() const {
    std::lock_guard lock(run_mutex_);
    return next_ticket_ - now_serving_ - (owner_ == std::thread::id() ? 0 : 1);
}

uint64_t Scheduler::generation() const {
    std::lock_guard lock(state_mutex_);
    return generation_;
}

bool Scheduler::wait_for_change(uint64_t noted, bool infinite, Clock::time_point deadline) {
    std::unique_lock lock(state_mutex_);
    auto moved = [&] { return generation_ != noted || stopping(); };
    if (infinite) {
        change_signal_.wait(lock, moved);
        return true;
    }
    while (!moved()) {
        // Measured on now(), so that a test clock decides when the deadline has passed; the
        // sleep itself runs on the steady clock for what is left.
        Clock::duration left = deadline - now();
        if (left <= Clock::duration::zero()) return false;
        change_signal_.wait_for(lock, left);
    }
    return true;
}

void Scheduler::changed() {
    {
        std::lock_guard lock(state_mutex_);
        generation_ += 1;
    }
    change_signal_.notify_all();
}

void Scheduler::check_stop() {
    if (!stopping()) return;
    std::lock_guard lock(state_mutex_);
    if (!stop_reason_.empty()) throw ProcessFault(stop_reason_);
    if (exit_requested_) throw ProcessExit{exit_code_};
    throw ThreadKilled();
}

void Scheduler::stop(const std::string& reason) {
    {
        std::lock_guard lock(state_mutex_);
        if (!reason.empty() && stop_reason_.empty()) stop_reason_ = reason;
        stopping_.store(true, std::memory_order_release);
        generation_ += 1;
    }
    change_signal_.notify_all();
}

void Scheduler::exit_process(uint32_t code) {
    {
        std::lock_guard lock(state_mutex_);
        if (!exit_requested_) {
            exit_requested_ = true;
            exit_code_ = code;
        }
        stopping_.store(true, std::memory_order_release);
        generation_ += 1;
    }
    change_signal_.notify_all();
}

} // namespace dravel
