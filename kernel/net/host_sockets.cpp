#include "kernel/net/host_sockets.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace dravel {

int socket_open(int family, int type) {
    return ::socket(family, type | SOCK_CLOEXEC, 0);
}

int socket_accept(int listener, sockaddr_in& peer) {
    // On Windows, as on macOS, the connection keeps the listener's blocking mode; this host's accept
    // would make every connection blocking.
    const int status = ::fcntl(listener, F_GETFL);
    const int mode = SOCK_CLOEXEC | (status >= 0 && (status & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    socklen_t length = sizeof peer;
    return ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, mode);
}

ssize_t socket_send(int descriptor, const void* data, size_t length) {
    return ::send(descriptor, data, length, MSG_NOSIGNAL);
}

ssize_t socket_sendto(int descriptor, const void* data, size_t length, const sockaddr_in& to) {
    return ::sendto(descriptor, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
}

} // namespace dravel
