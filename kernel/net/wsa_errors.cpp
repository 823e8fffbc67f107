/*
 * Translates host errno values into the WSA codes that a guest reads, through one switch with no
 * state. Several host numbers can share a code.
 */
#include "kernel/net/winsock.h"

#include <cerrno>

namespace dravel {

uint32_t wsa_error(int host_error_number) {
    switch (host_error_number) {
    case EPERM:
    case EACCES:
        return wsa_eacces;
    case EINTR:
        return wsa_eintr;
    case EBADF:
        return wsa_ebadf;
    case EFAULT:
        return wsa_efault;
    case EPIPE:
    case ECONNRESET:
        return wsa_econnreset;
    // The two names may be one number, and a repeated case label does not compile, hence the guard
    // on the second.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A non-blocking connect under way gives EINPROGRESS on the host, where Winsock programs
    // expect WSAEWOULDBLOCK.
    case EINPROGRESS:
        return wsa_ewouldblock;
    case EALREADY:
        return wsa_ealready;
    case ENOTSOCK:
        return wsa_enotsock;
    case EMSGSIZE:
        return wsa_emsgsize;
    case ENOPROTOOPT:
        return wsa_enoprotoopt;
    case EAFNOSUPPORT:
        return wsa_eafnosupport;
    case EADDRINUSE:
        return wsa_eaddrinuse;
    case EADDRNOTAVAIL:
        return wsa_eaddrnotavail;
    case ENETUNREACH:
        return wsa_enetunreach;
    case ECONNABORTED:
        return wsa_econnaborted;
    case EISCONN:
        return wsa_eisconn;
    case ENOTCONN:
        return wsa_enotconn;
    case ETIMEDOUT:
        return wsa_etimedout;
    case ECONNREFUSED:
        return wsa_econnrefused;
    case EHOSTUNREACH:
        return wsa_ehostunreach;
    default:
        return wsa_einval;
    }
}

} // namespace dravel
