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
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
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

void* HostThread::run(void* body) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(body));
    (*owned)();
    return nullptr;
}

void HostThread::join() {
    if (!joinable_) throw std::logic_error("host thread is not joinable");
    int code = pthread_join(handle_, nullptr);
    if (code != 0) throw std::runtime_error(std::string("pthread_join: ") + std::strerror(code));
    joinable_ = false;
}

} // namespace dravel
