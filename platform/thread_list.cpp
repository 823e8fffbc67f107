/*
 * Walks the kernel's directory records for the process's threads and picks the state letter out of
 * a thread's stat file, all with plain system calls and stack buffers. Opens and reads repeat when
 * a signal interrupts them. Nothing is kept between calls, so a thread from the list may have
 * ended before its state is asked for; its stat file then fails to open and it counts as not
 * running.
 */
#include "platform/thread_list.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace dravel::platform {

namespace {

// One directory record as getdents64 writes it.
struct DirectoryRecord {
    uint64_t inode;
    int64_t next;
    unsigned short length;
    unsigned char type;
    // The name runs on past this one byte to its terminating zero, so a walk steps by length and
    // not by the size of this struct.
    char name[1];
};

int open_retrying(const char* path, int flags) {
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A decimal thread id, or -1 for any other name ("." and "..").
long decimal(const char* name) {
    if (!*name) return -1;
    long value = 0;
    for (; *name; ++name) {
        // The bound is tested before the multiplication: the largest result is 134217727 * 10 + 9
        // = 1342177279, which still fits a 32-bit pid_t.
        if (*name < '0' || *name > '9' || value > 0x7FFFFFF) return -1;
        value = value * 10 + (*name - '0');
    }
    return value;
}

// "/proc/self/task/<tid>/stat" into the buffer, without the formatting functions.
void stat_path(pid_t thread, char (&path)[64]) {
    const char prefix[] = "/proc/self/task/";
    std::memcpy(path, prefix, sizeof prefix - 1);
    char digits[16];
    int count = 0;
    unsigned long value = static_cast<unsigned long>(thread);
    do {
        // Digits come out lowest first, 321 as '1', '2', '3', and the copy below reverses them.
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value && count < 15);
    size_t at = sizeof prefix - 1;
    while (count)
        path[at++] = digits[--count];
    const char suffix[] = "/stat";
    // The size includes the terminating zero. The longest path takes 16 + 15 + 6 = 37 of the 64
    // bytes.
    std::memcpy(path + at, suffix, sizeof suffix);
}

} // namespace

long list_process_threads(pid_t* ids, size_t capacity) {
    const int fd = open_retrying("/proc/self/task", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    alignas(8) char buffer[4096];
    long count = 0;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return -1;
        }
        if (got == 0) break;
        for (long at = 0; at < got;) {
            const auto* record = reinterpret_cast<const DirectoryRecord*>(buffer + at);
            const long id = decimal(record->name);
            // Ids beyond the capacity are dropped while the walk goes on, so a result equal to
            // capacity may stand for a longer list.
            if (id > 0 && size_t(count) < capacity) ids[count++] = pid_t(id);
            at += record->length;
        }
    }
    ::close(fd);
    return count;
}

char thread_state_of_stat(const char* text, size_t length) {
    size_t close = length;
    for (size_t i = length; i > 0; --i)
        if (text[i - 1] == ')') {
            close = i - 1;
            break;
        }
    // Without a ')' close still equals length, which also covers empty text. The letter at close +
    // 2 must lie inside the text.
    if (close == length || close + 2 >= length || text[close + 1] != ' ') return 0;
    const char state = text[close + 2];
    return state >= 'A' && state <= 'z' ? state : 0;
}

bool thread_is_running(pid_t thread) {
    char path[64];
    stat_path(thread, path);
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return false;
    // The state comes within the first few dozen bytes: the id, a name of at most 64 bytes.
    char text[256];
    ssize_t got;
    do
        got = ::read(fd, text, sizeof text);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    return got > 0 && thread_state_of_stat(text, size_t(got)) == 'R';
}

pid_t current_thread_id() {
    return pid_t(::syscall(SYS_gettid));
}

} // namespace dravel::platform
