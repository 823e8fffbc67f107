// The host socket calls whose form differs between hosts. A socket never leaks into a child
// process, and a write to a connection the peer closed fails with EPIPE instead of raising
// SIGPIPE, which would end the whole process: macOS marks the socket SO_NOSIGPIPE, this host says
// MSG_NOSIGNAL with every send.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

namespace dravel {

// A host socket of the family and type, close-on-exec; -1 with errno on failure.
int socket_open(int family, int type);
// accept(2) into an IPv4 address, the new descriptor close-on-exec and as blocking as the listener;
// -1 with errno on failure.
int socket_accept(int listener, sockaddr_in& peer);
ssize_t socket_send(int descriptor, const void* data, size_t length);
ssize_t socket_sendto(int descriptor, const void* data, size_t length, const sockaddr_in& to);

} // namespace dravel
