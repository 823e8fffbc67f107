#include "kernel/threads/tests/guest_threads.h"

#include "runtime/cpu/control.h"
#include "runtime/testing/harness.h"

#include <stdexcept>
#include <thread>

namespace dravel::thread_test {

namespace {

// Where a guest call made by a test thread returns to; nothing runs there.
constexpr uint32_t return_address = 0x00401000;

ThreadMachine* active = nullptr;
uint32_t next_test_token = 0xF0FF0000;

void start(X86* cpu) {
    const uint32_t parameter = Control::from(cpu)->memory->load32(cpu->esp + 4);
    // A copy: the main thread may add bodies while this one gives the run lock up.
    Body body = active->bodies.at(parameter);
    cpu->eax = body(cpu);
    harness::ret(cpu, 4);
}

} // namespace

ThreadMachine::ThreadMachine(const kernel_test::KernelOptions& options) : KernelMachine(options) {
    if (active) throw std::logic_error("one thread machine at a time");
    active = this;
    control.entry(start_routine, start, entry_call | entry_jump, "thread test");
}

// The threads themselves are stopped by Startup's destructor, as in the run. The main thread holds
// the run lock or the run is stopping, so no thread starts and looks for its body meanwhile.
ThreadMachine::~ThreadMachine() {
    active = nullptr;
}

uint32_t ThreadMachine::create(Body body, uint32_t flags, uint32_t id_pointer, uint32_t stack) {
    bodies.push_back(std::move(body));
    return kernel32("CreateThread",
                    {0, stack, start_routine, uint32_t(bodies.size() - 1), flags, id_pointer});
}

void ThreadMachine::yield_until(const std::function<bool()>& condition) {
    while (!condition()) {
        kernel32("Sleep", {0});
        std::this_thread::yield();
    }
}

uint32_t guest_call(X86* cpu, const std::string& dll, const std::string& name,
                    std::initializer_list<uint32_t> arguments) {
    for (auto it = arguments.end(); it != arguments.begin();)
        harness::push(cpu, *--it);
    harness::call(cpu, active->loader.resolve(dll, name), return_address);
    return cpu->eax;
}

BlockingHostCall::BlockingHostCall(ThreadMachine& machine, bool interruptible)
    : token(next_test_token += 0x10), machine_(machine) {
    machine.control.host(
        token, Signature::of(Convention::stdcall, ReturnChannel::eax, 0),
        [this, interruptible](Control&, const std::vector<uint64_t>&) {
            return Result{run(interruptible), 0, 0};
        },
        "test!blocking_call");
}

uint32_t BlockingHostCall::call(X86* cpu) {
    harness::call(cpu, token, return_address);
    return cpu->eax;
}

uint32_t BlockingHostCall::run(bool interruptible) {
    Scheduler& scheduler = machine_.scheduler();
    scheduler.release();
    bool released;
    {
        BlockingCalls::Registration registration(machine_.startup.blocking_calls, [this] {
            {
                std::lock_guard lock(mutex_);
                woken_ = true;
            }
            signal_.notify_all();
        });
        std::unique_lock lock(mutex_);
        inside_ += 1;
        if (!interruptible || registration.admitted())
            signal_.wait(lock, [&] { return released_ || (interruptible && woken_); });
        inside_ -= 1;
        released = released_;
    }
    scheduler.acquire();
    return released ? 1 : 0;
}

void BlockingHostCall::release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    signal_.notify_all();
}

bool BlockingHostCall::entered() {
    std::lock_guard lock(mutex_);
    return inside_ > 0;
}

void until(const std::function<bool()>& condition) {
    while (!condition())
        std::this_thread::yield();
}

} // namespace dravel::thread_test
