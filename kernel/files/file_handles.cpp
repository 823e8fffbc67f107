// File handles: opening, reading, writing, seeking, sizing and truncating host files through guest
// handles, and the standard handles.
#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/natives/guest_descriptors.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <optional>

namespace dravel::files {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t file_share_read = 1;
constexpr uint32_t file_share_read_write = 3;
constexpr uint32_t security_attributes_size = 12;
constexpr uint32_t file_current = 1, file_end = 2; // FILE_BEGIN is 0

Memory& guest(Startup& startup) {
    return *startup.control->memory;
}

// The handle's record when it has a host descriptor; none otherwise.
Startup::Handle* with_descriptor(Startup& startup, uint32_t handle) {
    auto found = startup.handles.find(handle);
    if (found == startup.handles.end() || found->second.descriptor < 0) return nullptr;
    return &found->second;
}

// The record of an open disk file; none for any other handle.
Startup::Handle* disk_file(Startup& startup, uint32_t handle) {
    Startup::Handle* entry = with_descriptor(startup, handle);
    return entry && entry->type == file_type_disk ? entry : nullptr;
}

void check_open_mode(Startup& startup, const GuestArguments& args) {
    uint32_t access = args.u32(1), share = args.u32(2), security = args.pointer(3);
    uint32_t disposition = args.u32(4), flags = args.u32(5), template_file = args.u32(6);
    bool served = access != 0 && (access & ~(generic_read | generic_write)) == 0 &&
                  (share == file_share_read || share == file_share_read_write) && disposition >= create_new &&
                  disposition <= truncate_existing && (flags == 0 || flags == file_attribute_normal) &&
                  template_file == 0;
    if (!served) throw GuestFault("unqualified file-open mode");
    // The inherit flag does not matter: this process starts no children that could inherit.
    if (security != 0 && (guest(startup).load32(security) != security_attributes_size ||
                          guest(startup).load32(security + 4) != 0))
        throw GuestFault("unqualified file security descriptor");
}

int open_flags(uint32_t access, uint32_t disposition, bool write) {
    int flags = O_CLOEXEC;
    if (!(access & generic_write))
        flags |= O_RDONLY;
    else
        flags |= access & generic_read ? O_RDWR : O_WRONLY;
    switch (disposition) {
    case create_new:
        flags |= O_CREAT | O_EXCL;
        break;
    case create_always:
        flags |= O_CREAT | O_TRUNC;
        break;
    case open_always:
        flags |= O_CREAT;
        break;
    case truncate_existing:
        flags |= O_TRUNC;
        break;
    default:
        break;
    }
    // An open that is no write resolved to a file that exists, maybe in the installation: it may
    // not create one there should that file go away in the meantime.
    if (!write) flags &= ~(O_CREAT | O_TRUNC);
    return flags;
}

// A write to a pipe or socket whose reader has gone raises the host's broken-pipe signal, whose
// default action ends the whole process. While a guard lives the signal is blocked on this thread,
// so that such a write fails with EPIPE; broke() takes back the signal that the write raised, so
// that it is not delivered once the mask is restored. A signal pending before is left as it was.
class BrokenPipeGuard {
  public:
    BrokenPipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~BrokenPipeGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

    void broke() {
        if (was_pending_) return;
        const timespec none{};
        retry_interrupted([&] { return ::sigtimedwait(&pipe_, nullptr, &none); });
    }

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

} // namespace

uint32_t create_file(Startup& startup, const GuestArguments& args) {
    check_open_mode(startup, args);
    uint32_t access = args.u32(1), disposition = args.u32(4);
    if (disposition == truncate_existing && !(access & generic_write))
        return startup.error(error_invalid_parameter, invalid_result);
    std::string name = startup.ansi(args.pointer(0), -1);
    bool write = (access & generic_write) || disposition == create_new || disposition == create_always ||
                 (disposition == open_always && !fs::exists(startup.file_path(name, false, 3, true, true)));
    fs::path host = startup.file_path(name, write, disposition, true, true);
    bool existed = fs::exists(host);
    // Opened without blocking: a FIFO or a device in a file's place would hold the open (and the run)
    // for good. Only regular files are the game's files; anything else is refused as a folder is.
    int descriptor = retry_interrupted(
        [&] { return ::open(host.c_str(), open_flags(access, disposition, write) | O_NONBLOCK, 0600); });
    if (descriptor < 0) return startup.error(host_error(errno), invalid_result);
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        int failure = errno;
        ::close(descriptor);
        return startup.error(host_error(failure), invalid_result);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return startup.error(error_access_denied, invalid_result);
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    if (disposition == create_always || disposition == open_always)
        startup.error(existed ? error_already_exists : 0, 0);
    if (startup.environment.trace_sink)
        startup.environment.trace_sink("QA_FILE_OPEN " + host.filename().string());
    if (startup.environment.file_open_observer)
        startup.environment.file_open_observer(host.string(), (access & generic_write) != 0);
    uint32_t handle = startup.new_handle();
    startup.handles[handle] = Startup::Handle{descriptor, file_type_disk, {}};
    // A native path's verification puts the guest's own file offsets back after its forked copy ran.
    add_guest_descriptor(descriptor);
    return handle;
}

uint32_t read_file(Startup& startup, const GuestArguments& args) {
    uint32_t buffer = args.pointer(1), count = args.u32(2), count_read = args.pointer(3);
    if (args.pointer(4) != 0) throw GuestFault("unobserved overlapped startup IO");
    Memory& memory = guest(startup);
    memory.store32(count_read, 0);
    Startup::Handle* entry = with_descriptor(startup, args.u32(0));
    if (!entry) return startup.error(error_invalid_handle, 0);
    if (count != 0) memory.check(buffer, count, page_write);
    // Straight into the guest's buffer: the pages were checked, and nothing else touches them while
    // this thread holds the run lock.
    ssize_t got = retry_interrupted([&] { return ::read(entry->descriptor, memory.host(buffer), count); });
    if (got < 0) return startup.error(host_error(errno), 0);
    memory.store32(count_read, uint32_t(got));
    return 1;
}

uint32_t write_file(Startup& startup, const GuestArguments& args) {
    uint32_t buffer = args.pointer(1), count = args.u32(2), count_written = args.pointer(3);
    if (args.pointer(4) != 0) throw GuestFault("unobserved overlapped file write");
    Memory& memory = guest(startup);
    if (count_written != 0) memory.store32(count_written, 0);
    Startup::Handle* entry = with_descriptor(startup, args.u32(0));
    if (!entry) return startup.error(error_invalid_handle, 0);
    if (count != 0) memory.check(buffer, count, page_read);
    // Disk files never break; the standard handles may be pipes.
    std::optional<BrokenPipeGuard> guard;
    if (entry->type != file_type_disk) guard.emplace();
    // A host write may take fewer bytes than asked; the rest follows until all are written or the
    // host refuses, so that success always means the whole buffer.
    for (uint32_t done = 0; done < count;) {
        ssize_t put = retry_interrupted(
            [&] { return ::write(entry->descriptor, memory.host(buffer + done), size_t(count - done)); });
        if (put < 0) {
            int failure = errno;
            if (failure == EPIPE && guard) guard->broke();
            // A descriptor opened for reading only.
            if (failure == EBADF) return startup.error(error_access_denied, 0);
            return startup.error(host_error(failure), 0);
        }
        if (put == 0) return startup.error(error_disk_full, 0);
        done += uint32_t(put);
    }
    if (count_written != 0) memory.store32(count_written, count);
    return 1;
}

uint32_t set_file_pointer(Startup& startup, const GuestArguments& args) {
    uint32_t high = args.pointer(2), method = args.u32(3);
    Startup::Handle* entry = disk_file(startup, args.u32(0));
    if (!entry) return startup.error(error_invalid_handle, invalid_result);
    if (method > file_end) return startup.error(error_invalid_parameter, invalid_result);
    Memory& memory = guest(startup);
    int64_t distance = args.i32(1);
    if (high != 0) {
        memory.check(high, 4, page_read | page_write);
        distance = int64_t(uint64_t(memory.load32(high)) << 32 | args.u32(1));
    }
    auto host_failure = [&](int number) {
        if (number == EINVAL) return startup.error(error_invalid_parameter, invalid_result);
        if (number == ESPIPE) return startup.error(error_invalid_function, invalid_result);
        return startup.error(host_error(number), invalid_result);
    };
    int64_t base = 0;
    if (method == file_current) {
        base = ::lseek(entry->descriptor, 0, SEEK_CUR);
        if (base < 0) return host_failure(errno);
    } else if (method == file_end) {
        struct stat status;
        if (::fstat(entry->descriptor, &status) != 0) return host_failure(errno);
        base = status.st_size;
    }
    int64_t position;
    if (__builtin_add_overflow(base, distance, &position))
        return startup.error(error_invalid_parameter, invalid_result);
    if (position < 0) return startup.error(error_negative_seek, invalid_result);
    if (high == 0 && position > int64_t(0xFFFFFFFF))
        return startup.error(error_invalid_parameter, invalid_result);
    if (::lseek(entry->descriptor, position, SEEK_SET) < 0) return host_failure(errno);
    if (high != 0) memory.store32(high, uint32_t(uint64_t(position) >> 32));
    uint32_t low = uint32_t(position);
    // The caller tells this position from a failure by the last error.
    if (low == invalid_result) startup.error(0, 0);
    return low;
}

uint32_t get_file_size(Startup& startup, const GuestArguments& args) {
    uint32_t high = args.pointer(1);
    Startup::Handle* entry = with_descriptor(startup, args.u32(0));
    if (!entry) return startup.error(error_invalid_handle, invalid_result);
    struct stat status;
    if (::fstat(entry->descriptor, &status) != 0) return startup.error(host_error(errno), invalid_result);
    uint64_t size = uint64_t(status.st_size);
    if (high != 0) guest(startup).store32(high, uint32_t(size >> 32));
    return uint32_t(size);
}

uint32_t get_file_type(Startup& startup, const GuestArguments& args) {
    auto found = startup.handles.find(args.u32(0));
    if (found == startup.handles.end() || found->second.type == 0)
        return startup.error(error_invalid_handle, 0);
    return found->second.type;
}

uint32_t get_std_handle(Startup& startup, const GuestArguments& args) {
    uint32_t which = args.u32(0);
    // STD_INPUT_HANDLE (-10), STD_OUTPUT_HANDLE (-11) and STD_ERROR_HANDLE (-12).
    if (which > 0xFFFFFFF6 || which < 0xFFFFFFF4)
        return startup.error(error_invalid_parameter, invalid_result);
    uint32_t handle = standard_handle_base + (0xFFFFFFF6 - which);
    return startup.handles.count(handle) ? handle : 0;
}

namespace {

// The descriptor of a disk file open for writing, or -1 with the last error set.
int writable_disk_file(Startup& startup, uint32_t handle) {
    Startup::Handle* entry = disk_file(startup, handle);
    uint32_t refusal = error_invalid_handle;
    if (entry) {
        int mode = ::fcntl(entry->descriptor, F_GETFL);
        if (mode >= 0 && (mode & O_ACCMODE) != O_RDONLY) return entry->descriptor;
        refusal = mode < 0 ? errno_to_win32(errno) : error_access_denied;
    }
    startup.error(refusal, 0);
    return -1;
}

} // namespace

uint32_t flush_file_buffers(Startup& startup, const GuestArguments& args) {
    int descriptor = writable_disk_file(startup, args.u32(0));
    if (descriptor < 0) return 0;
    if (retry_interrupted([&] { return ::fsync(descriptor); }) != 0)
        return startup.error(errno_to_win32(errno), 0);
    return 1;
}

uint32_t set_end_of_file(Startup& startup, const GuestArguments& args) {
    int descriptor = writable_disk_file(startup, args.u32(0));
    if (descriptor < 0) return 0;
    off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) return startup.error(errno_to_win32(errno), 0);
    if (retry_interrupted([&] { return ::ftruncate(descriptor, position); }) != 0)
        return startup.error(errno_to_win32(errno), 0);
    return 1;
}

} // namespace dravel::files
