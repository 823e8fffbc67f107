#include "platform/process_memory.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dravel::platform {

namespace {

// Some containers refuse process_vm_readv. Asked once; refused, it is not asked again.
std::atomic<bool> vm_read_refused{false};

// The bytes go through a pipe of the call's own: the kernel copies them out of this process under the
// pages' own protections, as process_vm_readv does, so an inaccessible or unmapped page fails the
// write instead of faulting. (The process's memory file would not do: it reads inaccessible pages
// too.) A piece of one small page at a time always fits the pipe.
constexpr size_t piece_size = 4096;

ssize_t retried_write(int fd, const void* bytes, size_t length) {
    ssize_t done;
    do
        done = ::write(fd, bytes, length);
    while (done < 0 && errno == EINTR);
    return done;
}

ssize_t retried_read(int fd, void* bytes, size_t length) {
    ssize_t done;
    do
        done = ::read(fd, bytes, length);
    while (done < 0 && errno == EINTR);
    return done;
}

bool copy_through_pipe(const int (&ends)[2], uint64_t address, char* out, size_t length) {
    while (length) {
        const size_t piece = length < piece_size ? length : piece_size;
        if (retried_write(ends[1], reinterpret_cast<const void*>(uintptr_t(address)), piece) !=
            ssize_t(piece))
            return false;
        size_t taken = 0;
        while (taken < piece) {
            const ssize_t got = retried_read(ends[0], out + taken, piece - taken);
            if (got <= 0) return false;
            taken += size_t(got);
        }
        out += piece;
        address += piece;
        length -= piece;
    }
    return true;
}

} // namespace

bool read_process_memory_by_copy(uint64_t address, void* destination, size_t length) {
    if (length == 0) return true;
    if (address + length < address) return false;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    const bool copied = copy_through_pipe(ends, address, static_cast<char*>(destination), length);
    ::close(ends[0]);
    ::close(ends[1]);
    return copied;
}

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
    return read_process_memory_by_copy(address, destination, length);
}

} // namespace dravel::platform
