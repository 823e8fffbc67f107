// A kernel machine for tests with guest threads: each thread's start routine runs a C++ body that
// calls the kernel as translated code does, and test handlers stand in for host calls that block.
#pragma once

#include "fixtures/fixture_areas.h"
#include "kernel/testing/kernel_harness.h"
#include "kernel/threads/kernel_objects.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>

namespace dravel::thread_test {

// What a thread runs; its result is the start routine's eax.
using Body = std::function<uint32_t(X86* cpu)>;

class ThreadMachine : public kernel_test::KernelMachine {
  public:
    explicit ThreadMachine(const kernel_test::KernelOptions& options = {});
    ~ThreadMachine();

    // CreateThread, from the main thread, of a start routine that runs body.
    uint32_t create(Body body, uint32_t flags = 0, uint32_t id_pointer = 0, uint32_t stack = 0);
    Scheduler& scheduler() { return control.shared().scheduler; }
    // The main thread gives its turn away, Sleep(0), until the condition holds.
    void yield_until(const std::function<bool()>& condition);
    Startup::GuestThread& record(uint32_t handle) { return *startup.thread_handles.at(handle); }

    // The entry point every test thread starts at: the parameter names its body.
    static constexpr uint32_t start_routine = fixtures::fixture_area(fixtures::FixtureArea::threads) + 0xF00;

    std::deque<Body> bodies;
};

// dll!name called from guest code on cpu, as translated code calls an import; the result is eax.
uint32_t guest_call(X86* cpu, const std::string& dll, const std::string& name,
                    std::initializer_list<uint32_t> arguments);
// kernel32!name called from guest code on cpu.
inline uint32_t api(X86* cpu, const char* name, std::initializer_list<uint32_t> arguments) {
    return guest_call(cpu, "kernel32.dll", name, arguments);
}

// A host call that blocks without the run lock until it is let go: either by release() or, when
// registered with the kernel's blocking calls, by the end of the run. Its token is called like an
// import; it returns 1 when released and 0 when woken by the end of the run (which it cannot be,
// for the acquire after it throws then).
class BlockingHostCall {
  public:
    BlockingHostCall(ThreadMachine& machine, bool interruptible);
    uint32_t call(X86* cpu);
    void release();
    // Whether a thread is inside the host call.
    bool entered();

    uint32_t token;

  private:
    uint32_t run(bool interruptible);

    ThreadMachine& machine_;
    std::mutex mutex_;
    std::condition_variable signal_;
    bool released_ = false;
    bool woken_ = false;
    int inside_ = 0;
};

// Spins, without sleeping, until the condition holds. The caller keeps the run lock, so only what
// other threads do without it (taking a ticket, a blocking host call) can make it hold.
void until(const std::function<bool()>& condition);

} // namespace dravel::thread_test
