/*
 * Keeps the wakes of live blocking calls in a map ordered by id. One mutex covers registration,
 * removal and the one-time interruption, so a registration cannot finish ending while its wake
 * runs.
 */
#include "kernel/threads/blocking_calls.h"

namespace dravel {

BlockingCalls::Registration::Registration(BlockingCalls& calls, Wake wake) : calls_(calls) {
    std::lock_guard lock(calls_.mutex_);
    if (calls_.interrupted_) return;
    id_ = calls_.next_id_++;
    calls_.calls_.emplace(id_, std::move(wake));
}

BlockingCalls::Registration::~Registration() {
    // Id 0 marks a refused registration, which put nothing in the map; real ids start at 1.
    if (id_ == 0) return;
    std::lock_guard lock(calls_.mutex_);
    calls_.calls_.erase(id_);
}

void BlockingCalls::interrupt_all() {
    std::lock_guard lock(mutex_);
    if (interrupted_) return;
    interrupted_ = true;
    for (auto& [id, wake] : calls_) {
        try {
            wake();
        } catch (...) {
            // One call that cannot be woken must not keep the others blocked.
        }
    }
}

bool BlockingCalls::interrupted() const {
    std::lock_guard lock(mutex_);
    return interrupted_;
}

size_t BlockingCalls::registered() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
}

} // namespace dravel
