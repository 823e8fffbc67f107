#include "platform/process_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dravel::platform {

namespace {

// Some containers refuse process_vm_readv; /proc/self/mem answers an unmapped range with an error
// as well. Opened on first need and kept.
std::atomic<int> memory_file{-1};
std::atomic<bool> vm_read_refused{false};

bool read_through_file(uint64_t address, void* destination, size_t length) {
    int fd = memory_file.load();
    if (fd < 0) {
        const int opened = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (opened < 0) return false;
        if (memory_file.compare_exchange_strong(fd, opened))
            fd = opened;
        else
            ::close(opened);
    }
    auto* out = static_cast<char*>(destination);
    while (length) {
        const ssize_t got = ::pread(fd, out, length, off_t(address));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        address += uint64_t(got);
        length -= size_t(got);
    }
    return true;
}

} // namespace

bool read_process_memory(uint64_t address, void* destination, size_t length) {
    if (length == 0) return true;
    if (address + length < address) return false;
    if (!vm_read_refused.load(std::memory_order_relaxed)) {
        iovec local{destination, length};
        iovec remote{reinterpret_cast<void*>(address), length};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got >= 0) return size_t(got) == length;
        if (errno != ENOSYS && errno != EPERM) return false;
        vm_read_refused.store(true, std::memory_order_relaxed);
    }
    return read_through_file(address, destination, length);
}

} // namespace dravel::platform
