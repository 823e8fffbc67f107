/*
 * Runs a function on its own pthread and has the owner settle that thread through join, join_until
 * or detach before the object is destroyed; otherwise the process aborts. A Start on the heap
 * carries the body over, and the Ending shared by both sides gives join_until the timed wait that
 * plain pthread_join lacks.
 */
#include "runtime/threads/host_thread.h"

#include "platform/thread_qos.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace dravel {

HostThread::HostThread(std::function<void()> body) {
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code != 0) throw std::runtime_error(std::string("pthread_attr_init: ") + std::strerror(code));
    ending_ = std::make_shared<Ending>();
    auto owned = std::make_unique<Start>(Start{std::move(body), ending_});
    // The first failing code skips the steps after it and is reported once the attributes are
    // destroyed; owned frees the Start if no thread takes it.
    code = pthread_attr_setstacksize(&attributes, host_thread_stack_size);
    if (code == 0) code = set_user_interactive_qos(&attributes);
    if (code == 0) code = pthread_create(&handle_, &attributes, &HostThread::run, owned.get());
    pthread_attr_destroy(&attributes);
    if (code != 0) throw std::runtime_error(std::string("cannot start host thread: ") + std::strerror(code));
    owned.release(); // the new thread owns it now
    joinable_ = true;
}

HostThread::~HostThread() {
    if (joinable_) {
        std::fputs("host thread destroyed while joinable\n", stderr);
        std::abort();
    }
}

void* HostThread::run(void* start) {
    std::unique_ptr<Start> owned(static_cast<Start*>(start));
    owned->body();
    {
        // Set under the mutex, so a waiter cannot miss the signal between its look at ended and
        // its sleep.
        std::lock_guard lock(owned->ending->mutex);
        owned->ending->ended = true;
    }
    owned->ending->signal.notify_all();
    return nullptr;
}

void HostThread::join() {
    if (!joinable_) throw std::logic_error("host thread is not joinable");
    int code = pthread_join(handle_, nullptr);
    // A thread that cannot be joined is given up: its owner unwinds with the error to report it,
    // where the destructor would otherwise end the process on the way and the error go unsaid.
    joinable_ = false;
    if (code != 0) throw std::runtime_error(std::string("pthread_join: ") + std::strerror(code));
}

bool HostThread::join_until(std::chrono::steady_clock::time_point deadline) {
    if (!joinable_) throw std::logic_error("host thread is not joinable");
    {
        std::unique_lock lock(ending_->mutex);
        // A body that has already ended passes this wait even when the deadline is over.
        if (!ending_->signal.wait_until(lock, deadline, [&] { return ending_->ended; })) return false;
    }
    join();
    return true;
}

// The thread's own reference keeps the Ending alive after this object is gone.
void HostThread::detach() {
    if (!joinable_) throw std::logic_error("host thread is not joinable");
    int code = pthread_detach(handle_);
    if (code != 0) throw std::runtime_error(std::string("pthread_detach: ") + std::strerror(code));
    joinable_ = false;
}

} // namespace dravel
