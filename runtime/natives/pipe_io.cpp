#include "runtime/natives/pipe_io.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace dravel {

bool read_all(int descriptor, void* buffer, size_t length, int timeout_ms) {
    auto* out = static_cast<char*>(buffer);
    while (length) {
        pollfd waiting{descriptor, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::read(descriptor, out, length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        length -= size_t(got);
    }
    return true;
}

bool write_all(int descriptor, const void* buffer, size_t length) {
    // SIGPIPE is held back on this thread for the writes; one that a write of ours raised is taken
    // off again before the mask is restored, one that was pending before stays.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const auto* in = static_cast<const char*>(buffer);
    bool written = true;
    while (length) {
        const ssize_t put = ::write(descriptor, in, length);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put < 0 && errno == EPIPE && !was_pending) {
                const timespec none{0, 0};
                while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
            written = false;
            break;
        }
        in += put;
        length -= size_t(put);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

} // namespace dravel
