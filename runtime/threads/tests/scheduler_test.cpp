/*
 * Tests the run lock with real host threads, steering their order through what the scheduler
 * itself reports. The test thread usually takes the lock first, starts the others, and waits until
 * queued() shows their tickets before it yields, releases or stops, so the expected order doesn't
 * depend on the host's scheduling. What happened is read back from a log or from plain variables
 * that the lock or a join protects. The later tests turn the exceptions of a stopping run into
 * text and check which one wins and who still holds the lock after the throw.
 */
#include "runtime/errors.h"
#include "runtime/threads/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dravel {
namespace {

using namespace std::chrono_literals;

// What the threads of a test did, in the order they did it.
class Log {
  public:
    // The log has a mutex of its own instead of relying on the run lock, since threads also add
    // entries after they have passed their turn on.
    void add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the mutex, so a test can compare it while other threads still add.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Joins its threads when the test leaves, also on a failed assertion.
class Threads {
  public:
    // Tests declare this after the scheduler and the log, so it is destroyed first and the threads
    // are gone before what they refer to.
    ~Threads() { join(); }
    void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
    // The joinable check lets a test join early and the destructor run the same loop again without
    // harm.
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    std::vector<std::thread> threads_;
};

// Spins until another thread has reached the observed state (a ticket taken, a flag set).
void await(const std::function<bool()>& condition) {
    auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        // A failed assertion returns from this helper and marks the test as failed, but the
        // calling test goes on with its next line.
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the other thread never got there";
        std::this_thread::yield();
    }
}

// What check_stop throws, as text.
std::string stop_of(const std::function<void()>& action) {
    // Catching here also keeps a stop exception from leaving the body of a std::thread, which
    // would end the process.
    try {
        action();
    } catch (const ProcessFault& fault) {
        return std::string("ProcessFault: ") + fault.what() +
               (fault.advice().empty() ? "" : " (advice: " + fault.advice() + ")");
    } catch (const ProcessExit& exit) {
        return "ProcessExit: " + std::to_string(exit.code);
    } catch (const ThreadKilled& killed) {
        return std::string("ThreadKilled: ") + killed.what();
    }
    return "none";
}

// A thread that takes its turn once and notes it.
std::function<void()> one_turn(Scheduler& scheduler, Log& log, const std::string& name) {
    // The name is copied because callers pass temporaries that are gone by the time the thread
    // runs; the scheduler and the log outlive it.
    return [&scheduler, &log, name] {
        scheduler.acquire();
        log.add(name);
        scheduler.release();
    };
}

TEST(Scheduler, TicketsAreServedInTheOrderTaken) {
    Scheduler scheduler;
    Log log;
    Threads threads;
    // Held during the loop, so the threads can queue but none is served before the last one has
    // its ticket.
    scheduler.acquire();
    for (int i = 0; i < 6; ++i) {
        threads.start(one_turn(scheduler, log, std::to_string(i)));
        // Thread i+1 starts only once thread i has its ticket. Without this the host could let a
        // later thread take an earlier ticket, and the expected order would be chance.
        await([&] { return scheduler.queued() == uint64_t(i + 1); });
    }
    EXPECT_TRUE(scheduler.release());
    threads.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_EQ(scheduler.queued(), 0u);
}

TEST(Scheduler, YieldWithoutWaitersKeepsTheLock) {
    Scheduler scheduler;
    // A thread that does not hold the lock takes no ticket when it yields.
    scheduler.yield();
    EXPECT_FALSE(scheduler.holds());
    EXPECT_EQ(scheduler.queued(), 0u);
    scheduler.acquire();
    for (int i = 0; i < 3; ++i)
        scheduler.yield();
    EXPECT_TRUE(scheduler.holds());
    EXPECT_EQ(scheduler.queued(), 0u);
    // The lock is still the first ticket's: a new thread has to wait for it.
    Log log;
    Threads threads;
    threads.start(one_turn(scheduler, log, "other"));
    // One queued ticket shows that the thread has arrived and is still waiting, so the empty log
    // means it was kept out, not that it was late.
    await([&] { return scheduler.queued() == 1; });
    EXPECT_TRUE(log.entries().empty());
    // Has to come before the end of the test: Threads joins in its destructor, and the waiter
    // would never get its turn.
    scheduler.release();
}

TEST(Scheduler, YieldRunsTheWaitersFirstAndQueuesAtTheBack) {
    Scheduler scheduler;
    Log log;
    Threads threads;
    scheduler.acquire();
    threads.start(one_turn(scheduler, log, "first"));
    await([&] { return scheduler.queued() == 1; });
    threads.start(one_turn(scheduler, log, "second"));
    await([&] { return scheduler.queued() == 2; });
    log.add("before yield");
    // Counting tickets from 0, this thread holds 0 and the waiters 1 and 2. The yield serves 1 and
    // takes 3 for the caller, so both waiters log before it returns.
    scheduler.yield();
    log.add("after yield");
    EXPECT_TRUE(scheduler.holds());
    scheduler.release();
    threads.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"before yield", "first", "second", "after yield"}));
}

// Two guest threads that do nothing but yield take turns strictly: each yield hands the lock to
// the other, whose ticket is already waiting, also when it gave the lock up only a moment before.
TEST(Scheduler, TwoYieldingThreadsAlternate) {
    constexpr int turns = 300;
    Scheduler scheduler;
    std::vector<char> order; // written only by the thread holding the lock
    std::atomic<bool> second_queued{false};
    auto take_turns = [&](char name) {
        for (int i = 0; i < turns; ++i) {
            order.push_back(name);
            scheduler.yield();
        }
        // Lets the other thread out of its last yield. After 300 turns each, 'b' waits inside its
        // final yield until 'a' releases here; without that the join would hang.
        scheduler.release();
    };
    scheduler.acquire();
    Threads threads;
    threads.start([&] {
        second_queued = true;
        scheduler.acquire();
        take_turns('b');
    });
    // The flag is set before the other thread asks for the lock, so it alone proves nothing about
    // a ticket; the queue count does.
    await([&] { return second_queued && scheduler.queued() == 1; });
    take_turns('a');
    threads.join();
    // Must hold before front() is read and neighbours are compared: 300 turns by two threads make
    // 600 entries.
    ASSERT_EQ(order.size(), size_t(2 * turns));
    size_t repeated = 0;
    for (size_t i = 1; i < order.size(); ++i)
        repeated += order[i] == order[i - 1];
    EXPECT_EQ(repeated, 0u) << "a thread kept the lock over a yield while the other waited";
    EXPECT_EQ(order.front(), 'a');
}

TEST(Scheduler, ReleaseByAThreadWithoutTheLockChangesNothing) {
    Scheduler scheduler;
    EXPECT_FALSE(scheduler.release());
    scheduler.acquire();
    // Starts as true, so the false checked below must come from the call on the other thread.
    bool released = true;
    std::thread other([&] { released = scheduler.release(); });
    other.join();
    EXPECT_FALSE(released);
    EXPECT_TRUE(scheduler.holds());
    EXPECT_TRUE(scheduler.release());
    EXPECT_FALSE(scheduler.holds());
}

TEST(Scheduler, ExpiredTimeoutNeverGivesTheLockUp) {
    Scheduler scheduler;
    Log log;
    Threads threads;
    scheduler.acquire();
    threads.start(one_turn(scheduler, log, "waiter"));
    await([&] { return scheduler.queued() == 1; });
    // The first deadline equals the time it was read and the second lies a second back; both count
    // as passed, because wait compares with >=. Had either call given the lock up, the queued
    // waiter would have run and logged.
    for (auto deadline : {scheduler.now(), scheduler.now() - 1s}) {
        int evaluations = 0;
        EXPECT_FALSE(scheduler.wait(
            [&] {
                ++evaluations;
                return false;
            },
            false, deadline));
        // One evaluation, not none: the predicate is asked before the deadline is looked at, so a
        // condition that already holds succeeds even when time is up.
        EXPECT_EQ(evaluations, 1);
        EXPECT_TRUE(scheduler.holds());
    }
    // With infinite set the deadline is ignored, so an empty time point will do.
    EXPECT_TRUE(scheduler.wait([] { return true; }, true, {}));
    EXPECT_TRUE(log.entries().empty());
    scheduler.release();
    threads.join();
    EXPECT_EQ(log.entries(), std::vector<std::string>{"waiter"});
}

TEST(Scheduler, TimedOutWaiterReturnsOnlyOnceServedAgain) {
    Scheduler scheduler;
    std::atomic<int64_t> now_ms{1000};
    // Set before the thread starts, since the clock function is read without a lock. The time
    // moves only when the test adds to now_ms.
    scheduler.set_clock(
        [&] { return Scheduler::Clock::time_point(std::chrono::milliseconds(now_ms.load())); });
    std::atomic<bool> started{false}, returned{false};
    bool result = true, held = false;
    int evaluations = 0;
    Threads threads;
    threads.start([&] {
        scheduler.acquire();
        // Set while the thread holds the lock, so the test's acquire below can be served only
        // after wait has given it up. That makes reading the plain counter there free of a race.
        started = true;
        result = scheduler.wait(
            [&] {
                ++evaluations;
                return false;
            },
            false, scheduler.now() + 100ms);
        held = scheduler.holds();
        returned = true;
        scheduler.release();
    });
    await([&] { return started.load(); });
    scheduler.acquire(); // served once the waiter gave the lock up
    EXPECT_EQ(evaluations, 1);
    // The simulated time reaches the deadline, 1000 + 100 = 1100, and the change makes the
    // sleeping waiter queue for its turn.
    now_ms += 100;
    scheduler.changed();
    await([&] { return scheduler.queued() == 1; });
    EXPECT_FALSE(returned) << "the waiter returned without its turn";
    scheduler.release();
    threads.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(held);
    // The second evaluation comes after the waiter is served again and before the deadline check,
    // so a condition fulfilled at the last moment would still have counted.
    EXPECT_EQ(evaluations, 2);
}

TEST(Scheduler, WaitSleepsUntilTheSteadyDeadline) {
    Scheduler scheduler;
    scheduler.acquire();
    auto start = Scheduler::Clock::now();
    // Nothing else touches this scheduler, so the wait can end only through the deadline on the
    // real clock.
    EXPECT_FALSE(scheduler.wait([] { return false; }, false, start + 20ms));
    EXPECT_GE(Scheduler::Clock::now() - start, 20ms);
    EXPECT_TRUE(scheduler.holds());
    scheduler.release();
}

TEST(Scheduler, ChangeWaitEndsOnAChangeAStopOrTheDeadline) {
    Scheduler scheduler;
    uint64_t noted = scheduler.generation();
    EXPECT_FALSE(scheduler.wait_for_change(noted, false, scheduler.now() - 1ms));
    EXPECT_FALSE(scheduler.wait_for_change(noted, false, scheduler.now() + 10ms));
    scheduler.changed();
    EXPECT_EQ(scheduler.generation(), noted + 1);
    // The deadline has passed here too, yet the result is true: a counter that already differs
    // takes precedence over the time-out.
    EXPECT_TRUE(scheduler.wait_for_change(noted, false, scheduler.now() - 1ms));
    EXPECT_TRUE(scheduler.wait_for_change(noted, true, {}));

    // A change from a host thread that never takes the lock (the window thread) ends the wait.
    noted = scheduler.generation();
    // The counter was noted before this thread starts, so the wait ends whether the change comes
    // before it begins to sleep or after.
    std::thread window([&] { scheduler.changed(); });
    EXPECT_TRUE(scheduler.wait_for_change(noted, true, {}));
    window.join();

    noted = scheduler.generation();
    std::thread stopper([&] { scheduler.stop(""); });
    EXPECT_TRUE(scheduler.wait_for_change(noted, true, {}));
    stopper.join();
    // The counter is noted after the stop and changes no more, so it is the stop state alone that
    // ends this wait.
    EXPECT_TRUE(scheduler.wait_for_change(scheduler.generation(), true, {})) << "stopping ends every wait";
}

TEST(Scheduler, ChangedWakesAWaiterToLookAgain) {
    Scheduler scheduler;
    bool ready = false; // guarded by the run lock
    std::atomic<bool> host_event{false};
    Threads threads;
    scheduler.acquire();
    // Whether this thread queues before or after the wait begins doesn't matter: it gets its turn
    // once the wait releases the lock, and the change it makes sends the waiter back to look.
    threads.start([&] {
        scheduler.acquire();
        ready = true;
        scheduler.changed();
        scheduler.release();
    });
    EXPECT_TRUE(scheduler.wait([&] { return ready; }, true, {}));
    EXPECT_TRUE(scheduler.holds());
    threads.start([&] {
        // Stored before changed() is called, so a waiter woken by the counter finds the flag set.
        // It is atomic because this thread never takes the run lock.
        host_event = true;
        scheduler.changed();
    });
    EXPECT_TRUE(scheduler.wait([&] { return host_event.load(); }, false, scheduler.now() + 60s));
    EXPECT_TRUE(scheduler.holds());
    scheduler.release();
}

TEST(Scheduler, ChangeJustAfterTheWaiterLookedIsNotLost) {
    Scheduler scheduler;
    std::atomic<bool> host_event{false};
    int evaluations = 0;
    scheduler.acquire();
    // The window thread posts its event in the moment between the waiter's look and its sleep.
    const auto deadline = Scheduler::Clock::now() + 5s;
    bool woken = scheduler.wait(
        [&] {
            // Read before the window thread runs, so the first look reports false although the
            // event has been posted by the time the predicate returns.
            bool seen = host_event.load();
            if (++evaluations == 1) {
                std::thread window([&] {
                    host_event = true;
                    scheduler.changed();
                });
                // The join puts the whole change between the look and the sleep. A wait that noted
                // the counter only after its predicate would take the new value as its starting
                // point and sleep on.
                window.join();
            }
            return seen;
        },
        false, deadline);
    EXPECT_TRUE(woken);
    // This is the check that tells a lost change apart. After sleeping the full five seconds the
    // wait would still evaluate the predicate a second time, see the event and return true.
    EXPECT_TRUE(Scheduler::Clock::now() < deadline) << "the wait slept through the change";
    EXPECT_EQ(evaluations, 2);
    EXPECT_TRUE(scheduler.holds());
    scheduler.release();
}

TEST(Scheduler, StopReachesEveryGuestThreadInTurn) {
    Scheduler scheduler;
    Log log;
    Threads threads;
    auto guest = [&](const std::string& name, bool waits) {
        // The name and the flag are copied, as they are parameters that end with this call; the
        // scheduler and the log are taken by reference.
        return [&, name, waits] {
            std::string outcome = stop_of([&] {
                scheduler.acquire();
                if (waits) {
                    log.add(name + " waits");
                    scheduler.wait([] { return false; }, true, {});
                }
                log.add(name + " ran");
            });
            log.add(name + " " + outcome + (scheduler.holds() ? " holding" : ""));
        };
    };
    std::atomic<bool> waiting{false};
    threads.start([&, body = guest("waiter", true)] {
        waiting = true;
        body();
    });
    await([&] { return waiting.load(); });
    // The waiter logs its entry while it holds the lock, so the acquire that follows queues behind
    // it and is served when its wait lets go.
    await([&] { return log.entries().size() == 1; });
    scheduler.acquire(); // the waiter has given the lock up
    threads.start(guest("queued 1", false));
    await([&] { return scheduler.queued() == 1; });
    threads.start(guest("queued 2", false));
    await([&] { return scheduler.queued() == 2; });
    // The stop comes while the test holds the lock. The release then serves the first queued
    // thread, which passes the turn on and throws; the second does the same, and the waiter, woken
    // by the stop, queues behind them.
    scheduler.stop("");
    scheduler.release();
    threads.join();
    auto entries = log.entries();
    // One entry from before the stop and three outcomes; a guest that got past its acquire or its
    // wait would have added a "ran" entry.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0], "waiter waits");
    // Each thread notes its outcome after it passed the turn on, so the notes may come in any order;
    // none of them kept the lock.
    std::vector<std::string> killed(entries.begin() + 1, entries.end());
    std::sort(killed.begin(), killed.end());
    EXPECT_EQ(killed, (std::vector<std::string>{"queued 1 ThreadKilled: guest thread killed",
                                                "queued 2 ThreadKilled: guest thread killed",
                                                "waiter ThreadKilled: guest thread killed"}));
    // A late arrival throws too and leaves the lock free.
    EXPECT_EQ(stop_of([&] { scheduler.acquire(); }), "ThreadKilled: guest thread killed");
    EXPECT_FALSE(scheduler.holds());
    EXPECT_EQ(scheduler.queued(), 0u);
}

TEST(Scheduler, ExitFromAnotherThreadEndsAWait) {
    Scheduler scheduler;
    std::atomic<bool> evaluated{false};
    Threads threads;
    threads.start([&] {
        // Holds the exit back until the predicate has been evaluated once, so the exit meets a
        // wait under way and not one that throws at its first check.
        await([&] { return evaluated.load(); });
        scheduler.exit_process(5);
        scheduler.exit_process(7);
    });
    scheduler.acquire();
    EXPECT_EQ(stop_of([&] {
                  scheduler.wait(
                      [&] {
                          evaluated = true;
                          return false;
                      },
                      true, {});
              }),
              "ProcessExit: 5");
    // The throw comes from the acquire inside wait, which gives the turn away first. A wait that
    // finds the run already stopping throws while its caller still holds the lock.
    EXPECT_FALSE(scheduler.holds()) << "the turn was passed on before the throw";
}

TEST(Scheduler, StopSignalsAndTheirPrecedence) {
    struct Case {
        const char* label;
        std::function<void(Scheduler&)> events;
        const char* expected;
    };
    // The cases vary the order of the calls to show that a reason outranks an exit code whichever
    // came first, and an exit code outranks a plain kill.
    const std::vector<Case> cases = {
        {"running", [](Scheduler&) {}, "none"},
        {"stop without reason", [](Scheduler& s) { s.stop(""); }, "ThreadKilled: guest thread killed"},
        {"first exit code wins",
         [](Scheduler& s) {
             s.exit_process(5);
             s.exit_process(7);
         },
         "ProcessExit: 5"},
        {"reason before exit",
         [](Scheduler& s) {
             s.stop("guest thread 3: boom");
             s.exit_process(5);
         },
         "ProcessFault: guest thread 3: boom"},
        {"reason after exit",
         [](Scheduler& s) {
             s.exit_process(5);
             s.stop("late reason");
         },
         "ProcessFault: late reason"},
        {"first non-empty reason wins",
         [](Scheduler& s) {
             s.stop("");
             s.stop("first");
             s.stop("second");
         },
         "ProcessFault: first"},
        {"the advice of the reason that wins comes along",
         [](Scheduler& s) {
             s.stop("guest thread 2: file symlink escapes root", "copy the files");
             s.stop("second", "not this");
         },
         "ProcessFault: guest thread 2: file symlink escapes root (advice: copy the files)"},
        {"no advice from a reason that came later",
         [](Scheduler& s) {
             // The winning reason has no advice of its own, and the later stop must not fill the
             // gap with advice meant for another reason.
             s.stop("first");
             s.stop("second", "not this");
         },
         "ProcessFault: first"},
        {"empty stop after an exit",
         [](Scheduler& s) {
             // Exit code 0 still has to read as an exit, so it cannot double as the mark for no
             // exit requested.
             s.exit_process(0);
             s.stop("");
         },
         "ProcessExit: 0"},
    };
    for (const Case& c : cases) {
        Scheduler scheduler;
        uint64_t before = scheduler.generation();
        c.events(scheduler);
        EXPECT_EQ(stop_of([&] { scheduler.check_stop(); }), c.expected) << c.label;
        // Asked a second time because the stop state must not be used up by the first throw: each
        // guest thread has to meet the same one.
        EXPECT_EQ(stop_of([&] { scheduler.check_stop(); }), c.expected) << c.label << ", asked again";
        EXPECT_EQ(scheduler.stopping(), std::string(c.expected) != "none") << c.label;
        if (scheduler.stopping()) {
            // The counter has to move with a stop, as blocked waits sleep on it.
            EXPECT_GT(scheduler.generation(), before) << c.label;
        }
    }
}

TEST(Scheduler, HolderThrowsAtItsSchedulingPointsWhenStopping) {
    Scheduler scheduler;
    scheduler.acquire();
    scheduler.stop("reason");
    // Throws although no other ticket waits, where a yield in a running game would simply return.
    EXPECT_EQ(stop_of([&] { scheduler.yield(); }), "ProcessFault: reason");
    EXPECT_TRUE(scheduler.holds()) << "whoever ends the thread hands the lock on";
    // The predicate is true and still loses: wait checks for a stop before it looks, and throws
    // before it gives the lock up.
    EXPECT_EQ(stop_of([&] { scheduler.wait([] { return true; }, true, {}); }), "ProcessFault: reason");
    EXPECT_TRUE(scheduler.holds());
    EXPECT_TRUE(scheduler.release());
    EXPECT_EQ(stop_of([&] { scheduler.acquire(); }), "ProcessFault: reason");
    EXPECT_FALSE(scheduler.holds());
}

} // namespace
} // namespace dravel
