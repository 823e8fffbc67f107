// The threads the game creates and their ends, Sleep, the Interlocked functions and
// DeleteCriticalSection, and the reaping and stopping of threads at the end of the run.
#include "kernel/core/startup.h"
#include "kernel/threads/kernel_objects.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstdio>

namespace dravel {

namespace {

// ExitThread's way from the thread's guest code out to its body, which alone catches it.
struct ThreadExit {
    uint32_t code;
};

const Signature thread_start = Signature::of(Convention::stdcall, ReturnChannel::eax, 1);

} // namespace

uint32_t Startup::sleep(const GuestArguments& args) {
    uint32_t ms = args.u32(0);
    if (ms == infinite_wait) throw GuestFault("unqualified infinite Sleep");
    if (environment.sleep_observer) environment.sleep_observer(ms);
    // A sleep that a faster clock shortens to nothing still gives a queued thread its turn, as
    // Sleep(0) does; a wait of no time would keep the run lock.
    const bool shortened_away = environment.time_scale >= 2 && ms < environment.time_scale;
    if (ms != 0 && !shortened_away) {
        // Every change meanwhile gives the thread a turn, after which it sleeps on to the deadline.
        wait_for([] { return false; }, ms);
    } else {
        control->shared().scheduler.yield();
        if (finished_unreaped) reap_threads();
    }
    return 0;
}

uint32_t Startup::create_thread(const GuestArguments& args) {
    if (args.u32(0) != 0) throw GuestFault("unqualified thread security attributes");
    uint32_t flags = args.u32(4);
    if (flags != 0 && flags != create_suspended) throw GuestFault("unqualified thread creation flags");
    reap_threads();
    bool reused = !free_thread_indices.empty();
    int32_t index = reused ? free_thread_indices.back() : next_thread_index;
    // The slots above belong to the animation helpers; sharing one would put two threads on one stack.
    if (uint32_t(index) >= helper_thread_lowest_slot)
        throw GuestFault("unqualified thread count: the game has " + std::to_string(threads.size()) +
                         " threads and every guest thread slot below the animation helpers' is in use");
    auto record =
        std::make_shared<GuestThread>(memory(), uint32_t(index), loader->tls_templates(), args.u32(1),
                                      args.pointer(2), args.u32(3), flags == create_suspended);
    // Taken only once the thread's blocks exist, so that a refused stack request keeps it free.
    if (reused)
        free_thread_indices.pop_back();
    else
        next_thread_index += 1;
    uint32_t handle = new_handle();
    thread_handles[handle] = record;
    threads.push_back(record);
    if (args.pointer(5) != 0) memory().store32(args.pointer(5), record->id);
    if (record->suspend_count == 0) start_thread(record);
    return handle;
}

void Startup::start_thread(const std::shared_ptr<GuestThread>& record) {
    record->host_thread = std::make_unique<HostThread>([this, record] { run_thread(record); });
    record->started = true;
}

void Startup::run_thread(const std::shared_ptr<GuestThread>& record) {
    Scheduler& scheduler = control->shared().scheduler;
    try {
        scheduler.acquire();
        {
            Control cpu(*control, record->thread);
            x86_set_start_state(cpu.x86);
            try {
                record->exit_code =
                    uint32_t(cpu.invoke(record->start, thread_start, {record->parameter}).value);
            } catch (const ThreadExit& exit) {
                record->exit_code = exit.code;
            }
        }
        record->finished = true;
        finished_unreaped += 1;
        scheduler.changed();
    } catch (const ThreadKilled&) {
        // The run is ending; the thread ends with it and records nothing.
    } catch (const ProcessExit&) {
    } catch (const ProcessFault&) {
    } catch (const std::exception& failure) {
        stop_run("guest thread " + std::to_string(record->id) + ": " + failure.what(),
                 failure_advice(failure));
    } catch (...) {
        stop_run("guest thread " + std::to_string(record->id) + ": unknown failure");
    }
    if (scheduler.holds()) scheduler.release();
}

uint32_t Startup::resume_thread(const GuestArguments& args) {
    auto found = thread_handles.find(args.u32(0));
    if (found == thread_handles.end()) return error(error_invalid_handle, 0xFFFFFFFF);
    GuestThread& record = *found->second;
    uint32_t previous = record.suspend_count;
    if (previous != 0) {
        record.suspend_count -= 1;
        if (record.suspend_count == 0 && !record.started) start_thread(found->second);
    }
    control->shared().scheduler.changed();
    return previous;
}

uint32_t Startup::get_exit_code_thread(const GuestArguments& args) {
    auto found = thread_handles.find(args.u32(0));
    if (found == thread_handles.end()) return error(error_invalid_handle, 0);
    const GuestThread& record = *found->second;
    memory().store32(args.pointer(1), record.finished ? record.exit_code : still_active);
    return 1;
}

// Only the run-lock holder runs guest code, so plain accesses are atomic enough.
uint32_t Startup::interlocked_add(const GuestArguments& args, uint32_t addend, bool result_before) {
    uint32_t target = args.pointer(0);
    uint32_t before = memory().load32(target);
    uint32_t after = before + addend;
    memory().store32(target, after);
    return result_before ? before : after;
}

uint32_t Startup::interlocked_compare_exchange(const GuestArguments& args) {
    uint32_t target = args.pointer(0);
    uint32_t before = memory().load32(target);
    if (before == args.u32(2)) memory().store32(target, args.u32(1));
    return before;
}

uint32_t Startup::delete_critical(const GuestArguments& args) {
    if (!criticals.erase(args.pointer(0))) throw GuestFault("deleting an uninitialized critical section");
    control->shared().scheduler.changed();
    return 0;
}

void Startup::exit_process(const GuestArguments& args) {
    uint32_t code = args.u32(0);
    control->shared().scheduler.exit_process(code);
    // A thread that waits in a host call would otherwise keep the process from ending.
    blocking_calls.interrupt_all();
    throw ProcessExit{code};
}

void Startup::exit_thread(const GuestArguments& args) {
    uint32_t id = thread_id();
    for (const auto& record : threads)
        if (record->id == id) throw ThreadExit{args.u32(0)};
    throw GuestFault("ExitThread on the process main thread is unqualified");
}

void Startup::stop_run(const std::string& reason, const std::string& advice) {
    control->shared().scheduler.stop(reason, advice);
    blocking_calls.interrupt_all();
}

void Startup::reap_threads() {
    finished_unreaped = 0;
    // A mutex or critical section that an ended thread still owns stays its own, so its id is not
    // given again: the thread that got it would find itself the owner of what it never took.
    auto still_owns = [this](uint32_t id) {
        for (const auto& [handle, mutex] : mutexes)
            if (mutex->count != 0 && mutex->owner == id) return true;
        for (const auto& [address, critical] : criticals)
            if (critical.count != 0 && critical.owner == id) return true;
        return false;
    };
    std::erase_if(threads, [&](const std::shared_ptr<GuestThread>& record) {
        if (!record->finished) return false;
        // A finished thread has handed the run lock on and only returns, so the join is short.
        if (record->host_thread && record->host_thread->joinable()) record->host_thread->join();
        record->host_thread.reset();
        for (const auto& [handle, named] : thread_handles)
            if (named == record) return false;
        // The last pointer goes with the entry, and with it the thread's stack, TEB and TLS block.
        if (!still_owns(record->id)) free_thread_indices.push_back(int32_t(record->id - 1));
        return true;
    });
}

std::vector<uint32_t> Startup::shutdown_threads(std::chrono::milliseconds bound) {
    std::vector<uint32_t> left;
    if (threads.empty()) return left;
    Scheduler& scheduler = control->shared().scheduler;
    scheduler.stop("");
    blocking_calls.interrupt_all();
    if (scheduler.holds()) scheduler.release();
    // Every thread ends at its next scheduling point or when its host call is woken; one that runs
    // guest code without reaching either is left behind rather than holding the process.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (const auto& record : threads) {
        if (!record->host_thread || !record->host_thread->joinable()) continue;
        if (record->host_thread->join_until(deadline)) continue;
        left.push_back(record->id);
        std::fprintf(stderr, "guest thread %u did not stop within %lld ms at the end of the run\n",
                     record->id, static_cast<long long>(bound.count()));
    }
    return left;
}

void Startup::leave_threads() noexcept {
    try {
        shutdown_threads();
        // Such a thread's body holds its own record, so what the thread may still touch of it
        // stays alive; the process ends soon after.
        for (const auto& record : threads)
            if (record->host_thread && record->host_thread->joinable()) record->host_thread->detach();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "guest threads not stopped: %s\n", failure.what());
    }
}

} // namespace dravel
