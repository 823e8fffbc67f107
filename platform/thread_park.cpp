#include "platform/thread_park.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

namespace dravel::platform {

namespace {

// SIGURG is ignored by default, so a signal that arrives after its purpose passed harms nothing, and
// a standard signal merges with one already pending instead of queueing up behind it.
constexpr int park_signal = SIGURG;

// One request at a time: the request number in the upper bits and its phase in the lower two. The
// sampler moves idle -> requested; the handler requested -> claimed -> parked; the sampler
// parked -> idle when it lets the thread go, or requested -> idle when it gives up. Every move the
// two sides race on is a compare-and-swap, so a late handler never parks for a request that was
// given up.
enum Phase : uint32_t { idle = 0, requested = 1, claimed = 2, parked = 3 };

std::atomic<uint32_t> request{0};
std::atomic<pid_t> target{0};
ParkedRegisters published;
uint32_t next_number = 0;

uint32_t word(uint32_t number, uint32_t phase) {
    return number << 2 | phase;
}

void futex_wake(std::atomic<uint32_t>& value) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
              0);
}

// Sleeps while the word still holds expected, at most the time given.
void futex_wait(std::atomic<uint32_t>& value, uint32_t expected, std::chrono::microseconds timeout) {
    timespec relative{};
    relative.tv_sec = time_t(timeout.count() / 1000000);
    relative.tv_nsec = long(timeout.count() % 1000000) * 1000;
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&value), FUTEX_WAIT_PRIVATE, expected, &relative,
              nullptr, 0);
}

// The interrupted registers, as the kernel saved them on the thread's way into the handler.
void publish(const mcontext_t& machine) {
#if defined(__x86_64__)
    published.pc = uint64_t(machine.gregs[REG_RIP]);
    published.sp = uint64_t(machine.gregs[REG_RSP]);
    published.fp = uint64_t(machine.gregs[REG_RBP]);
    published.lr = 0;
#elif defined(__aarch64__)
    published.pc = machine.pc;
    published.sp = machine.sp;
    published.fp = machine.regs[29];
    published.lr = machine.regs[30];
#else
#error "the registers of an interrupted thread are known for x86-64 and AArch64 only"
#endif
}

void on_park_signal(int, siginfo_t* info, void* context) {
    // Only the process's own requests count; anything else that raises the signal is ignored.
    if (info->si_code != SI_TKILL || info->si_pid != ::getpid()) return;
    const int saved_errno = errno;
    uint32_t current = request.load(std::memory_order_acquire);
    if ((current & 3) == requested &&
        target.load(std::memory_order_relaxed) == pid_t(::syscall(SYS_gettid)) &&
        request.compare_exchange_strong(current, (current & ~3u) | claimed, std::memory_order_acq_rel)) {
        publish(static_cast<ucontext_t*>(context)->uc_mcontext);
        const uint32_t parked_word = (current & ~3u) | parked;
        request.store(parked_word, std::memory_order_release);
        futex_wake(request);
        // Never held for long, even if the sampler stops answering.
        for (int turn = 0; turn < 40 && request.load(std::memory_order_acquire) == parked_word; ++turn)
            futex_wait(request, parked_word, std::chrono::milliseconds(50));
    }
    errno = saved_errno;
}

} // namespace

bool install_thread_parking() {
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_sigaction = on_park_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return ::sigaction(park_signal, &action, nullptr) == 0;
    }();
    return installed;
}

bool park_thread(pid_t thread, ParkedRegisters& registers, std::chrono::microseconds timeout) {
    next_number = (next_number + 1) & 0x3FFFFFFF;
    const uint32_t number = next_number;
    target.store(thread, std::memory_order_relaxed);
    request.store(word(number, requested), std::memory_order_release);
    uint32_t asked = word(number, requested);
    if (::syscall(SYS_tgkill, ::getpid(), thread, park_signal) != 0) {
        request.compare_exchange_strong(asked, word(number, idle));
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Once the handler has claimed the request it parks within a few instructions.
    const auto claimed_deadline = deadline + std::chrono::seconds(1);
    for (;;) {
        const uint32_t now_word = request.load(std::memory_order_acquire);
        if (now_word == word(number, parked)) {
            registers = published;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            asked = word(number, requested);
            if (request.compare_exchange_strong(asked, word(number, idle))) return false;
            if (now >= claimed_deadline) {
                request.store(word(number, idle), std::memory_order_release);
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            (now < deadline ? deadline : claimed_deadline) - now);
        futex_wait(request, now_word, left.count() > 0 ? left : std::chrono::microseconds(1));
    }
}

void release_parked_thread() {
    request.store(word(next_number, idle), std::memory_order_release);
    futex_wake(request);
}

} // namespace dravel::platform
