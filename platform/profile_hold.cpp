#include "platform/profile_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dravel {

namespace {

int lock(int descriptor, int operation) {
    int result;
    do
        result = ::flock(descriptor, operation | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

} // namespace

ProfileHold::~ProfileHold() {
    release();
}

ProfileHold::ProfileHold(ProfileHold&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

ProfileHold& ProfileHold::operator=(ProfileHold&& other) noexcept {
    if (this != &other) {
        release();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

void ProfileHold::release() {
    // Closing the only descriptor of the open folder ends its lock.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

ProfileHold::Outcome ProfileHold::hold_for_game(const std::string& profile) {
    return take(profile, false);
}

ProfileHold::Outcome ProfileHold::hold_for_build(const std::string& profile) {
    return take(profile, true);
}

ProfileHold::Outcome ProfileHold::take(const std::string& profile, bool alone) {
    release();
    int descriptor;
    do
        descriptor = ::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return Outcome::unavailable;
    const int failure = lock(descriptor, alone ? LOCK_EX : LOCK_SH);
    if (failure == 0) {
        descriptor_ = descriptor;
        return Outcome::held;
    }
    Outcome outcome = Outcome::unavailable;
    if (failure == EWOULDBLOCK) {
        // A shared lock is refused only while a build holds the folder alone; when a build was refused,
        // one that can still be shared means games hold it.
        outcome = !alone || lock(descriptor, LOCK_SH) != 0 ? Outcome::build_running : Outcome::game_running;
    }
    ::close(descriptor);
    return outcome;
}

} // namespace dravel
