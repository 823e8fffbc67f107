// select and __WSAFDIsSet over the guest's fd_set (a count and up to 64 SOCKETs). The wait is a
// poll of the host descriptors, which has no limit on their numbers, as a host fd_set has.
#include "kernel/core/errno_table.h"
#include "kernel/net/winsock.h"
#include "kernel/net/winsock_blocking.h"
#include "runtime/memory/memory.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <vector>

namespace dravel {

namespace {

// What makes a descriptor ready for each set, as the host's select decides it.
constexpr short read_ready = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short write_ready = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short except_ready = POLLPRI;

// The wait in milliseconds, rounded up so that it never ends early; -1 without a limit. False for
// a negative time, which the host's select refuses.
bool poll_time(const Memory& memory, uint32_t timeval, int& ms) {
    ms = -1;
    if (timeval == 0) return true;
    const int64_t micros =
        int64_t(int32_t(memory.load32(timeval))) * 1000000 + int32_t(memory.load32(timeval + 4));
    if (micros < 0) return false;
    ms = int(std::min<int64_t>((micros + 999) / 1000, INT_MAX));
    return true;
}

// poll, again for what is left of the time after a signal.
int poll_all(std::vector<pollfd>& descriptors, int ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int ready = ::poll(descriptors.data(), descriptors.size(), ms);
        if (ready >= 0 || errno != EINTR) return ready;
        if (ms > 0) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            ms = int(std::max<int64_t>(left, 0));
        }
    }
}

} // namespace

uint32_t Winsock::select(const GuestArguments& args) {
    struct Set {
        uint32_t address;
        short events;
        size_t first = 0;                   // its first entry in the poll list
        std::vector<uint32_t> sockets = {}; // in the guest's order
    };
    Set sets[] = {
        {args.pointer(1), read_ready}, {args.pointer(2), write_ready}, {args.pointer(3), except_ready}};
    std::vector<pollfd> polled;
    // Held while the poll runs, so that no descriptor closes under it.
    std::vector<Use> held;
    for (Set& set : sets) {
        if (set.address == 0) continue;
        set.first = polled.size();
        const uint32_t count = std::min(memory().load32(set.address), fd_set_capacity);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t socket = memory().load32(set.address + 4 + 4 * i);
            Use descriptor = use(socket);
            if (!descriptor) return fail(wsa_enotsock);
            set.sockets.push_back(socket);
            polled.push_back({descriptor->fd, set.events, 0});
            held.push_back(std::move(descriptor));
        }
    }
    int ms;
    if (!poll_time(memory(), args.pointer(4), ms)) return fail(wsa_einval);
    // The last entry is the wake-up pipe, readable once the run is ending.
    polled.push_back({wake_pipe_[0], POLLIN, 0});
    const int wake = wake_pipe_[1];
    long result = blocking([&] { return long(poll_all(polled, ms)); },
                           [wake] {
                               const char byte = 1;
                               [[maybe_unused]] ssize_t written = ::write(wake, &byte, 1);
                           });
    if (result < 0) return fail(wsa_error(errno));

    uint32_t ready_count = 0;
    for (Set& set : sets) {
        if (set.address == 0) continue;
        // The host's select counts a descriptor once in each set it is ready in.
        std::set<int> counted;
        uint32_t written = 0;
        for (size_t i = 0; i < set.sockets.size(); ++i) {
            const pollfd& entry = polled[set.first + i];
            const bool ready = (entry.revents & set.events) && !(entry.revents & POLLNVAL);
            if (ready && counted.insert(entry.fd).second) ready_count += 1;
            // A SOCKET the game closed meanwhile counts as not ready.
            if (ready && use(set.sockets[i]) == held[set.first + i])
                memory().store32(set.address + 4 + 4 * written++, set.sockets[i]);
        }
        memory().store32(set.address, written);
    }
    return ready_count;
}

uint32_t Winsock::wsa_fd_is_set(const GuestArguments& args) {
    const uint32_t socket = args.u32(0), set = args.pointer(1);
    const uint32_t count = std::min(memory().load32(set), fd_set_capacity);
    for (uint32_t i = 0; i < count; ++i)
        if (memory().load32(set + 4 + 4 * i) == socket) return 1;
    return 0;
}

} // namespace dravel
