// The Winsock object: binding by ordinal, the SOCKET table, the last error of each thread, the
// calls that block without the run lock, and the functions that need no socket.
#include "kernel/net/winsock.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"
#include "runtime/memory/memory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace dravel {

namespace {

// One per host thread, which is one per guest thread; a success leaves it alone.
thread_local uint32_t last_error = 0;

using Handler = uint32_t (Winsock::*)(const GuestArguments&);

// The longest guest string the socket functions read, terminator included.
constexpr uint32_t winsock_string_limit = 1024;

} // namespace

// The handlers in the order of winsock_ordinals.
struct WinsockHandlers {
    static constexpr Handler all[] = {
        &Winsock::accept,
        &Winsock::bind_socket,
        &Winsock::closesocket,
        &Winsock::connect,
        &Winsock::getsockname,
        &Winsock::getsockopt,
        &Winsock::htonl,
        &Winsock::htons,
        &Winsock::ioctlsocket,
        &Winsock::inet_addr,
        &Winsock::inet_ntoa,
        &Winsock::listen,
        &Winsock::htonl,
        &Winsock::htons,
        &Winsock::recv,
        &Winsock::recvfrom,
        &Winsock::select,
        &Winsock::send,
        &Winsock::sendto,
        &Winsock::setsockopt,
        &Winsock::shutdown,
        &Winsock::socket,
        &Winsock::gethostbyaddr,
        &Winsock::gethostbyname,
        &Winsock::wsa_get_last_error,
        &Winsock::wsa_startup,
        &Winsock::wsa_cleanup,
        &Winsock::wsa_fd_is_set,
    };
    static_assert(std::size(all) == winsock_function_count);
};

Winsock::Winsock(Control& control_, const Loader& loader_, BlockingCalls& blocking_calls)
    : control(&control_), loader(&loader_), blocking_calls_(&blocking_calls) {
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot make the socket wake-up pipe: ") + std::strerror(errno));
}

Winsock::Descriptor::~Descriptor() {
    if (close_at_end) ::close(fd);
}

// The game's sockets stay open: the end of the process closes them.
Winsock::~Winsock() {
    for (auto& [socket, descriptor] : sockets_)
        descriptor->close_at_end = false;
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

void Winsock::bind() {
    for (size_t i = 0; i < winsock_function_count; ++i) {
        const WinsockOrdinals& row = winsock_ordinals[i];
        const Handler handler = WinsockHandlers::all[i];
        for (auto [dll, ordinal] :
             {std::pair{winsock_ws2_32, row.ws2_32}, std::pair{winsock_wsock32, row.wsock32}}) {
            const std::string name = ordinal_name(ordinal);
            if (!loader->imported(dll, name)) continue;
            control->host(
                loader->resolve(dll, name),
                Signature::of(Convention::stdcall, ReturnChannel::eax, row.argument_count),
                [this, handler](Control&, const std::vector<uint64_t>& args) {
                    return Result{(this->*handler)(GuestArguments(args)), 0, 0};
                },
                std::string(dll) + "!" + name);
        }
    }
}

Memory& Winsock::memory() const {
    return *control->memory;
}

int Winsock::host(uint32_t socket) {
    Use descriptor = use(socket);
    return descriptor ? descriptor->fd : -1;
}

Winsock::Use Winsock::use(uint32_t socket) {
    std::lock_guard lock(socket_mutex_);
    auto found = sockets_.find(socket);
    return found == sockets_.end() ? nullptr : found->second;
}

uint32_t Winsock::fail(uint32_t code) {
    last_error = code;
    return socket_error;
}

uint32_t Winsock::add(int descriptor) {
    std::lock_guard lock(socket_mutex_);
    uint32_t socket = next_socket_;
    next_socket_ += 4;
    sockets_[socket] = std::make_shared<Descriptor>(descriptor);
    return socket;
}

BlockingCalls::Wake Winsock::shut_down(Use socket) {
    // The call holds the descriptor while it can be woken, so the number is still this socket's.
    return [socket = std::move(socket)] { ::shutdown(socket->fd, SHUT_RDWR); };
}

std::string Winsock::guest_string(uint32_t address) const {
    std::string text;
    for (uint32_t i = 0; i < winsock_string_limit; ++i) {
        char c;
        memory().read(address + i, &c, 1);
        if (c == 0) return text;
        text += c;
    }
    throw GuestFault("unterminated winsock string");
}

uint32_t Winsock::htonl(const GuestArguments& args) {
    return __builtin_bswap32(args.u32(0));
}

uint32_t Winsock::htons(const GuestArguments& args) {
    return __builtin_bswap16(uint16_t(args.u32(0)));
}

uint32_t Winsock::wsa_get_last_error(const GuestArguments&) {
    return last_error;
}

uint32_t Winsock::wsa_startup(const GuestArguments& args) {
    const uint32_t data = args.pointer(1);
    // Reported as the result only; the last error stays as it was.
    if (data == 0) return wsa_efault;
    uint8_t bytes[wsadata_size] = {};
    const uint16_t version = 0x0202, max_sockets = 32767, max_datagram = 65508;
    std::memcpy(bytes + 0, &version, 2);
    std::memcpy(bytes + 2, &version, 2);
    std::memcpy(bytes + 4, "WinSock 2.0", 11);
    std::memcpy(bytes + 261, "Running", 7);
    std::memcpy(bytes + 390, &max_sockets, 2);
    std::memcpy(bytes + 392, &max_datagram, 2);
    memory().write(data, bytes, sizeof bytes);
    return 0;
}

uint32_t Winsock::wsa_cleanup(const GuestArguments&) {
    return 0;
}

} // namespace dravel
