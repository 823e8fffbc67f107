// The game's Winsock calls, imported by ordinal from ws2_32.dll or wsock32.dll, over the host's BSD
// sockets: IPv4 TCP and UDP, guest SOCKET values in a table of their own, the guest structures
// translated to and from the host, and the run lock given up around the calls that block.
#pragma once

#include "kernel/core/startup.h"
#include "kernel/net/winsock_table.h"
#include "kernel/threads/blocking_calls.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

class Control;
class Loader;
class Memory;

// WSA error codes.
inline constexpr uint32_t wsa_eintr = 10004;
inline constexpr uint32_t wsa_ebadf = 10009;
inline constexpr uint32_t wsa_eacces = 10013;
inline constexpr uint32_t wsa_efault = 10014;
inline constexpr uint32_t wsa_einval = 10022;
inline constexpr uint32_t wsa_ewouldblock = 10035;
inline constexpr uint32_t wsa_ealready = 10037;
inline constexpr uint32_t wsa_enotsock = 10038;
inline constexpr uint32_t wsa_emsgsize = 10040;
inline constexpr uint32_t wsa_enoprotoopt = 10042;
inline constexpr uint32_t wsa_eafnosupport = 10047;
inline constexpr uint32_t wsa_eaddrinuse = 10048;
inline constexpr uint32_t wsa_eaddrnotavail = 10049;
inline constexpr uint32_t wsa_enetunreach = 10051;
inline constexpr uint32_t wsa_econnaborted = 10053;
inline constexpr uint32_t wsa_econnreset = 10054;
inline constexpr uint32_t wsa_eisconn = 10056;
inline constexpr uint32_t wsa_enotconn = 10057;
inline constexpr uint32_t wsa_etimedout = 10060;
inline constexpr uint32_t wsa_econnrefused = 10061;
inline constexpr uint32_t wsa_ehostunreach = 10065;
inline constexpr uint32_t wsa_host_not_found = 11001;

// The WSA code of a host error number; WSAEINVAL for the numbers the table does not name.
uint32_t wsa_error(int host_error_number);

inline constexpr uint32_t socket_error = 0xFFFFFFFF; // SOCKET_ERROR, INVALID_SOCKET, INADDR_NONE
inline constexpr uint32_t first_socket = 0x100;
inline constexpr uint32_t fd_set_capacity = 64; // FD_SETSIZE of the game's headers
inline constexpr uint32_t hostent_block_size = 512;
inline constexpr uint32_t hostent_most_addresses = 8;
inline constexpr uint32_t wsadata_size = 400;

class Winsock {
  public:
    // The blocking calls register with the kernel's, so that the end of the run wakes them.
    Winsock(Control& control, const Loader& loader, BlockingCalls& blocking_calls);
    ~Winsock();
    Winsock(const Winsock&) = delete;
    Winsock& operator=(const Winsock&) = delete;

    // Registers each function of the table under each DLL that the game imports its ordinal from.
    void bind();

    // The host descriptor of a SOCKET, -1 for none.
    int host(uint32_t socket);

    // An open host descriptor of the table. It is closed when its last user lets it go, so that
    // a call still running on another thread never finds its number given to another file.
    struct Descriptor {
        explicit Descriptor(int number) : fd(number) {}
        ~Descriptor();
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        const int fd;
        bool close_at_end = true;
    };
    using Use = std::shared_ptr<Descriptor>;
    // Sets the calling thread's last error and returns SOCKET_ERROR.
    uint32_t fail(uint32_t code);

    Control* control;
    const Loader* loader;

  private:
    // The handlers, in table order.
    uint32_t accept(const GuestArguments& args);
    uint32_t bind_socket(const GuestArguments& args);
    uint32_t closesocket(const GuestArguments& args);
    uint32_t connect(const GuestArguments& args);
    uint32_t getsockname(const GuestArguments& args);
    uint32_t getsockopt(const GuestArguments& args);
    uint32_t htonl(const GuestArguments& args);
    uint32_t htons(const GuestArguments& args);
    uint32_t ioctlsocket(const GuestArguments& args);
    uint32_t inet_addr(const GuestArguments& args);
    uint32_t inet_ntoa(const GuestArguments& args);
    uint32_t listen(const GuestArguments& args);
    uint32_t recv(const GuestArguments& args);
    uint32_t recvfrom(const GuestArguments& args);
    uint32_t select(const GuestArguments& args);
    uint32_t send(const GuestArguments& args);
    uint32_t sendto(const GuestArguments& args);
    uint32_t setsockopt(const GuestArguments& args);
    uint32_t shutdown(const GuestArguments& args);
    uint32_t socket(const GuestArguments& args);
    uint32_t gethostbyaddr(const GuestArguments& args);
    uint32_t gethostbyname(const GuestArguments& args);
    uint32_t wsa_get_last_error(const GuestArguments& args);
    uint32_t wsa_startup(const GuestArguments& args);
    uint32_t wsa_cleanup(const GuestArguments& args);
    uint32_t wsa_fd_is_set(const GuestArguments& args);

    friend struct WinsockHandlers;

    Memory& memory() const;
    // A new SOCKET for a host descriptor.
    uint32_t add(int descriptor);
    // The SOCKET's descriptor, held for the call; null for an unknown SOCKET.
    Use use(uint32_t socket);
    // The host call runs without the run lock, woken by wake at the end of the run; the lock is
    // taken back after it (which throws the stop when the run is ending, after undo has been given
    // the call's result) and errno is kept across (kernel/net/winsock_blocking.h).
    template <class Call, class Undo> long blocking(Call&& call, BlockingCalls::Wake wake, Undo&& undo);
    template <class Call> long blocking(Call&& call, BlockingCalls::Wake wake) {
        return blocking(std::forward<Call>(call), std::move(wake), [](long) {});
    }
    // The wake of a call on a socket: shuts it down, which ends every call waiting on it.
    static BlockingCalls::Wake shut_down(Use socket);
    uint32_t received(const GuestArguments& args, bool with_sender);
    uint32_t sent(const GuestArguments& args, bool with_destination);
    std::string guest_string(uint32_t address) const;
    uint32_t fill_hostent(const std::string& name, const std::vector<uint32_t>& addresses);

    BlockingCalls* blocking_calls_;
    std::mutex socket_mutex_;
    std::map<uint32_t, Use> sockets_;
    uint32_t next_socket_ = first_socket;
    uint32_t hostent_block_ = 0;
    uint32_t ntoa_buffer_ = 0;
    // Readable once the run is ending: a select waits on it beside the game's sockets.
    int wake_pipe_[2] = {-1, -1};
};

} // namespace dravel
