// The functions on one socket: creating and closing it, addresses, connections, transfers, options.
#include "kernel/core/errno_table.h"
#include "kernel/net/host_sockets.h"
#include "kernel/net/winsock.h"
#include "kernel/net/winsock_blocking.h"
#include "runtime/memory/memory.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dravel {

namespace {

constexpr uint32_t sockaddr_in_size = 16;
constexpr uint32_t af_inet = 2;
constexpr uint32_t sock_stream = 1;
constexpr uint32_t sock_dgram = 2;
constexpr uint32_t fionread = 0x4004667F;
constexpr uint32_t fionbio = 0x8004667E;
constexpr uint32_t sol_socket = 0xFFFF;
constexpr uint32_t ipproto_tcp = 6;

// A receive takes at most this much: more than the largest datagram, so none is ever cut.
constexpr size_t receive_chunk = 65536;

// The guest's sockaddr_in as a host address: its port and address bytes, both in network order.
sockaddr_in guest_address(const Memory& memory, uint32_t address) {
    uint8_t bytes[sockaddr_in_size];
    memory.read(address, bytes, sizeof bytes);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    std::memcpy(&host.sin_port, bytes + 2, 2);
    std::memcpy(&host.sin_addr, bytes + 4, 4);
    return host;
}

// A host address as the guest's sockaddr_in, and its length 16, where the pointers are not 0.
void put_address(Memory& memory, uint32_t address, uint32_t length, const sockaddr_in& host) {
    if (address != 0) {
        uint8_t bytes[sockaddr_in_size] = {};
        bytes[0] = af_inet;
        std::memcpy(bytes + 2, &host.sin_port, 2);
        std::memcpy(bytes + 4, &host.sin_addr, 4);
        memory.write(address, bytes, sizeof bytes);
    }
    if (length != 0) memory.store32(length, sockaddr_in_size);
}

struct Option {
    uint32_t level, option;
    int host_level, host_option;
};

constexpr Option options[] = {
    {sol_socket, 0x0004, SOL_SOCKET, SO_REUSEADDR}, {sol_socket, 0x0008, SOL_SOCKET, SO_KEEPALIVE},
    {sol_socket, 0x0020, SOL_SOCKET, SO_BROADCAST}, {sol_socket, 0x1001, SOL_SOCKET, SO_SNDBUF},
    {sol_socket, 0x1002, SOL_SOCKET, SO_RCVBUF},    {sol_socket, 0x1007, SOL_SOCKET, SO_ERROR},
    {sol_socket, 0x1008, SOL_SOCKET, SO_TYPE},      {ipproto_tcp, 1, IPPROTO_TCP, TCP_NODELAY},
};

const Option* find_option(uint32_t level, uint32_t option) {
    for (const Option& row : options)
        if (row.level == level && row.option == option) return &row;
    return nullptr;
}

} // namespace

uint32_t Winsock::socket(const GuestArguments& args) {
    const uint32_t family = args.u32(0), type = args.u32(1);
    if (family != af_inet) return fail(wsa_eafnosupport);
    if (type != sock_stream && type != sock_dgram) return fail(wsa_einval);
    // A datagram socket gets no reuse option of its own: port reuse, and on this host address reuse
    // as well, would let another process on the machine bind the game's port and take its
    // datagrams. A datagram port has no waiting state to reuse after a restart.
    int descriptor = socket_open(AF_INET, type == sock_stream ? SOCK_STREAM : SOCK_DGRAM);
    if (descriptor < 0) return fail(wsa_error(errno));
    return add(descriptor);
}

uint32_t Winsock::closesocket(const GuestArguments& args) {
    Use closed;
    {
        std::lock_guard lock(socket_mutex_);
        auto found = sockets_.find(args.u32(0));
        if (found == sockets_.end()) return fail(wsa_enotsock);
        closed = std::move(found->second);
        sockets_.erase(found);
    }
    // A thread blocked in a call on the socket is woken, as on Windows; the descriptor itself is
    // closed once that call has let it go.
    ::shutdown(closed->fd, SHUT_RDWR);
    return 0;
}

uint32_t Winsock::shutdown(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    if (::shutdown(descriptor, args.i32(1)) != 0) return fail(wsa_error(errno));
    return 0;
}

uint32_t Winsock::listen(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    if (::listen(descriptor, args.i32(1)) != 0) return fail(wsa_error(errno));
    return 0;
}

uint32_t Winsock::bind_socket(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    if (args.u32(2) < sockaddr_in_size) return fail(wsa_efault);
    sockaddr_in address = guest_address(memory(), args.pointer(1));
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(wsa_error(errno));
    return 0;
}

uint32_t Winsock::connect(const GuestArguments& args) {
    const uint32_t socket = args.u32(0);
    Use held = use(socket);
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    sockaddr_in to = guest_address(memory(), args.pointer(1));
    long result = blocking(
        [&]() -> long {
            if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
            if (errno != EINTR) return -1;
            // An interrupted connect goes on by itself: its outcome comes when it ends.
            pollfd end{descriptor, POLLOUT, 0};
            if (retry_interrupted([&] { return ::poll(&end, 1, -1); }) < 0) return -1;
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
            errno = error;
            return error == 0 ? 0 : -1;
        },
        shut_down(held));
    if (result != 0) return fail(wsa_error(errno));
    return 0;
}

uint32_t Winsock::accept(const GuestArguments& args) {
    const uint32_t socket = args.u32(0);
    Use held = use(socket);
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    sockaddr_in peer{};
    long accepted =
        blocking([&] { return long(retry_interrupted([&] { return socket_accept(descriptor, peer); })); },
                 shut_down(held),
                 // The run is ending: the connection is dropped rather than left open.
                 [](long connection) {
                     if (connection >= 0) ::close(int(connection));
                 });
    if (accepted < 0) return fail(wsa_error(errno));
    try {
        put_address(memory(), args.pointer(1), args.pointer(2), peer);
    } catch (...) {
        ::close(int(accepted));
        throw;
    }
    return add(int(accepted));
}

uint32_t Winsock::getsockname(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(wsa_error(errno));
    put_address(memory(), args.pointer(1), args.pointer(2), address);
    return 0;
}

uint32_t Winsock::send(const GuestArguments& args) {
    return sent(args, false);
}

uint32_t Winsock::sendto(const GuestArguments& args) {
    return sent(args, true);
}

uint32_t Winsock::sent(const GuestArguments& args, bool with_destination) {
    const uint32_t socket = args.u32(0), buffer = args.pointer(1), length = args.u32(2);
    Use held = use(socket);
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    std::vector<uint8_t> data;
    if (length != 0) {
        // The whole range is checked before a host buffer of its size is made.
        memory().check(buffer, length, page_read);
        data.resize(length);
        memory().read(buffer, data.data(), length);
    }
    sockaddr_in to{};
    if (with_destination) to = guest_address(memory(), args.pointer(4));
    long count = blocking(
        [&] {
            return long(retry_interrupted([&] {
                return with_destination ? socket_sendto(descriptor, data.data(), data.size(), to)
                                        : socket_send(descriptor, data.data(), data.size());
            }));
        },
        shut_down(held));
    if (count < 0) return fail(wsa_error(errno));
    return uint32_t(count);
}

uint32_t Winsock::recv(const GuestArguments& args) {
    return received(args, false);
}

uint32_t Winsock::recvfrom(const GuestArguments& args) {
    return received(args, true);
}

uint32_t Winsock::received(const GuestArguments& args, bool with_sender) {
    const uint32_t socket = args.u32(0), buffer = args.pointer(1), length = args.u32(2);
    Use held = use(socket);
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    // A buffer that cannot hold what arrives fails before anything is taken from the socket, and
    // no length the guest asks for makes a host buffer of its size.
    if (length != 0) memory().check(buffer, length, page_write);
    std::vector<uint8_t> chunk(std::min<size_t>(length, receive_chunk));
    sockaddr_in sender{};
    // A datagram longer than the buffer: the host cuts it and says so.
    bool cut = false;
    long count = blocking(
        [&] {
            return long(retry_interrupted([&] {
                iovec part{chunk.data(), chunk.size()};
                msghdr message{};
                message.msg_iov = &part;
                message.msg_iovlen = 1;
                if (with_sender) {
                    message.msg_name = &sender;
                    message.msg_namelen = sizeof sender;
                }
                ssize_t got = ::recvmsg(descriptor, &message, 0);
                if (got >= 0) cut = (message.msg_flags & MSG_TRUNC) != 0;
                return got;
            }));
        },
        shut_down(held));
    if (count < 0) return fail(wsa_error(errno));
    memory().write(buffer, chunk.data(), uint64_t(count));
    if (with_sender) put_address(memory(), args.pointer(4), args.pointer(5), sender);
    // As on Windows: the buffer holds the datagram's first bytes, the rest is lost, and the call
    // fails rather than pass a part off as the whole.
    if (cut) return fail(wsa_emsgsize);
    return uint32_t(count);
}

uint32_t Winsock::setsockopt(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    const Option* option = find_option(args.u32(1), args.u32(2));
    if (!option) return fail(wsa_enoprotoopt);
    if (args.u32(4) < 4) return fail(wsa_efault);
    int value = int(memory().load32(args.pointer(3)));
    if (::setsockopt(descriptor, option->host_level, option->host_option, &value, sizeof value) != 0)
        return fail(wsa_error(errno));
    return 0;
}

uint32_t Winsock::getsockopt(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    const Option* option = find_option(args.u32(1), args.u32(2));
    if (!option || option->level != sol_socket) return fail(wsa_enoprotoopt);
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(descriptor, option->host_level, option->host_option, &value, &size) != 0)
        return fail(wsa_error(errno));
    if (option->host_option == SO_ERROR && value != 0) value = int(wsa_error(value));
    if (option->host_option == SO_TYPE) value = value == SOCK_STREAM ? 1 : 2;
    memory().store32(args.pointer(3), uint32_t(value));
    if (args.pointer(4) != 0) memory().store32(args.pointer(4), 4);
    return 0;
}

uint32_t Winsock::ioctlsocket(const GuestArguments& args) {
    Use held = use(args.u32(0));
    if (!held) return fail(wsa_enotsock);
    const int descriptor = held->fd;
    switch (args.u32(1)) {
    case fionread: {
        int available = 0;
        if (::ioctl(descriptor, FIONREAD, &available) != 0) return fail(wsa_error(errno));
        memory().store32(args.pointer(2), uint32_t(available));
        return 0;
    }
    case fionbio: {
        const bool non_blocking = memory().load32(args.pointer(2)) != 0;
        const int flags = ::fcntl(descriptor, F_GETFL);
        ::fcntl(descriptor, F_SETFL, non_blocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
        return 0;
    }
    default:
        return fail(wsa_einval);
    }
}

} // namespace dravel
