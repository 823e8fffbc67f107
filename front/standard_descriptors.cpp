#include "front/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dravel {

namespace {

std::array<bool, 3> closed_at_start{};

} // namespace

void park_closed_standard_descriptors() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        closed_at_start[size_t(descriptor)] = true;
        // The lowest free number is this one, as the lower ones are open or parked already. Without
        // /dev/null a later file takes the number, but the game still gets no handle for it.
        int parked;
        do {
            parked = ::open("/dev/null", O_RDWR);
        } while (parked < 0 && errno == EINTR);
        if (parked >= 0 && parked != descriptor) {
            ::dup2(parked, descriptor);
            ::close(parked);
        }
    }
}

std::array<bool, 3> closed_standard_descriptors() {
    return closed_at_start;
}

} // namespace dravel
