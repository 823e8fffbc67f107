#include "front/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace dravel {

namespace {

constexpr int terminating[] = {SIGTERM, SIGINT, SIGHUP};
constexpr const char* terminating_names[] = {"SIGTERM", "SIGINT", "SIGHUP"};

// Set once by the handler; a lock-free atomic is safe to use in it.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The handler writes the signal's number into the pipe, the watcher reads it; a 0 ends the watcher.
// The handler may run on any thread, so its end of the pipe is an atomic too.
int wake_read = -1;
std::atomic<int> wake_write{-1};
struct sigaction previous[std::size(terminating)];
bool installed[std::size(terminating)] = {};

void on_terminating_signal(int signal) {
    int none = 0;
    // The run is stopping already and someone wants it gone now.
    if (!caught.compare_exchange_strong(none, signal)) _exit(128 + signal);
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    while (write(wake_write.load(), &number, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

struct Hooks {
    std::mutex mutex;
    std::vector<const std::function<void()>*> live;
    bool fired = false;
};

Hooks& hooks() {
    static Hooks registry;
    return registry;
}

void run(const std::function<void()>& stop) {
    try {
        stop();
    } catch (const std::exception& failure) {
        std::cerr << "cannot stop the run on a signal: " << failure.what() << '\n';
    }
}

void fire() {
    Hooks& registry = hooks();
    std::lock_guard lock(registry.mutex);
    if (registry.fired) return;
    registry.fired = true;
    for (const std::function<void()>* stop : registry.live)
        run(*stop);
}

void watch() {
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = read(wake_read, &number, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || number == 0) return;
        // A child forked for a verify mode shares the pipe: only this process's own signal stops its run.
        if (caught.load() != 0) fire();
    }
}

} // namespace

StopSignals::StopSignals() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::cerr << "terminating signals end the process at once: cannot make their pipe ("
                  << std::strerror(errno) << ")\n";
        return;
    }
    // The handler must never wait for the watcher.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    wake_read = ends[0];
    wake_write = ends[1];
    watcher_ = std::thread(watch);
    struct sigaction action {};
    action.sa_handler = on_terminating_signal;
    // Another of the signals does not enter the handler again on its thread; on another thread it may
    // run beside it, and the exchange on `caught` decides which came first.
    sigemptyset(&action.sa_mask);
    for (int signal : terminating)
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(terminating); ++i) {
        if (sigaction(terminating[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN)
            continue;
        installed[i] = sigaction(terminating[i], &action, nullptr) == 0;
    }
}

StopSignals::~StopSignals() {
    for (size_t i = 0; i < std::size(terminating); ++i)
        if (installed[i]) sigaction(terminating[i], &previous[i], nullptr);
    if (!watcher_.joinable()) return;
    const unsigned char end = 0;
    while (write(wake_write.load(), &end, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
    close(wake_read);
    close(wake_write.exchange(-1));
}

int stop_signal() {
    return caught.load();
}

std::string stop_line(int signal) {
    for (size_t i = 0; i < std::size(terminating); ++i)
        if (terminating[i] == signal) return std::string("RUN_STOPPED signal=") + terminating_names[i];
    return "RUN_STOPPED signal=" + std::to_string(signal);
}

StopHook::StopHook(std::function<void()> stop) : stop_(std::move(stop)) {
    Hooks& registry = hooks();
    std::lock_guard lock(registry.mutex);
    registry.live.push_back(&stop_);
    if (registry.fired) run(stop_);
}

StopHook::~StopHook() {
    Hooks& registry = hooks();
    std::lock_guard lock(registry.mutex);
    std::erase(registry.live, &stop_);
}

} // namespace dravel
