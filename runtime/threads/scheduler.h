// The run lock of the game's guest threads: a first-in first-out ticket lock that one guest thread
// holds while it runs guest code or an emulated handler, the change counter on which blocked waits
// sleep, and the stop state through which the end of the run reaches every guest thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dravel {

class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;

    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Takes a ticket and blocks until it is served. When the run is stopping, the turn is passed
    // on at once and the stop exception is thrown, so every queued thread is reached in turn.
    void acquire();

    // Hands the lock on to the next ticket and queues again at the back, but only when the caller
    // holds the lock and another ticket waits; otherwise returns at once, without taking a mutex.
    // The new ticket is taken in the same step as the hand-over, so the thread served next finds
    // the caller waiting and gives the lock back at its own next yield.
    void yield();

    // Hands the lock on when the calling thread holds it; returns whether it did. Callers that
    // block in a host call (a socket, the message wait) release before and acquire after.
    bool release();

    // Whether the calling host thread holds the run lock.
    bool holds() const;

    // Tickets taken whose threads do not hold the lock yet.
    uint64_t queued() const;

    // The holder waits, giving the lock up, until the predicate is true (true) or the deadline
    // of now() passes (false). The predicate is only ever evaluated holding the lock, and a
    // timed-out waiter returns only once its ticket is served again. A deadline that has already
    // passed never gives the lock up.
    template <class Predicate> bool wait(Predicate&& predicate, bool infinite, Clock::time_point deadline) {
        for (;;) {
            check_stop();
            // Noted before the predicate looks, so that a change a host thread makes while it
            // looks, or the next runner makes once the lock is given up, is seen.
            uint64_t noted = generation();
            if (predicate()) return true;
            if (!infinite && now() >= deadline) return false;
            release();
            wait_for_change(noted, infinite, deadline);
            acquire();
        }
    }

    // The change counter, read under its mutex. A waiter notes it before it looks at what it
    // waits for.
    uint64_t generation() const;

    // Called without the run lock: sleeps until the change counter differs from noted or the run
    // is stopping (true), or until the deadline of now() passes (false).
    bool wait_for_change(uint64_t noted, bool infinite, Clock::time_point deadline);

    // Something a wait may be waiting for has changed; safe from any host thread.
    void changed();

    // Throws ProcessFault with the stop reason, else ProcessExit with the exit code, else
    // ThreadKilled, when the run is stopping; otherwise does nothing.
    void check_stop();

    // Marks the run as stopping, keeping the first non-empty reason and its advice for the user
    // (GuestFault); safe from any host thread.
    void stop(const std::string& reason, const std::string& advice = {});

    // Records the exit code (the first one wins) and marks the run as stopping.
    void exit_process(uint32_t code);

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // The clock of the time-outs: the steady clock unless a test sets its own. Set it before any
    // thread waits; callers compute their deadlines from now().
    void set_clock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  private:
    // Under run_.mutex, by the holder: the next ticket is served and nobody owns the lock. Returns
    // the ticket now served, whose thread the caller wakes once it has let go of the mutex.
    uint64_t hand_on_locked();
    // Wakes the thread of this ticket, if it sleeps; called without a mutex held.
    void wake(uint64_t ticket);
    // Waits until the ticket is served: a short spin first, since in the common hand-over the
    // turn comes within microseconds, far sooner than a sleeping thread would wake; then asleep
    // on the ticket's own turn word, so that a hand-over wakes only the thread whose turn it is.
    void wait_turn(uint64_t ticket);
    // After the ticket was served: owns the lock, or passes it on and throws when stopping. The
    // lock is run_.mutex, not held.
    void take_turn(std::unique_lock<std::mutex>& lock);

    // The run lock's state on cache lines of its own, away from the change counter's: the holder
    // reads it at every yield, and waits and host threads write the other at every change.
    struct alignas(64) RunState {
        // Guards handing tickets out and on; the atomics beside it are read without it.
        mutable std::mutex mutex;
        std::atomic<uint64_t> next_ticket{0};
        std::atomic<uint64_t> now_serving{0};
        std::atomic<std::thread::id> owner{};
    };
    // One word per ticket (modulo their number) that its thread sleeps on; more waiting threads
    // than words only cost a thread an extra look.
    static constexpr size_t turn_words = 64;
    struct alignas(64) TurnWord {
        std::atomic<uint32_t> wakes{0};
    };

    RunState run_;
    TurnWord turns_[turn_words];

    struct alignas(64) ChangeState {
        mutable std::mutex mutex;
        std::condition_variable signal;
        uint64_t generation = 0;
        std::string stop_reason;
        std::string stop_advice;
        bool exit_requested = false;
        uint32_t exit_code = 0;
    };
    ChangeState change_;
    alignas(64) std::atomic<bool> stopping_{false};

    std::function<Clock::time_point()> clock_;
};

} // namespace dravel
