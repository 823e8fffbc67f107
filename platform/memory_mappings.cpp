/*
 * Finds the mapping around an address by streaming the maps text through a small state machine.
 * The scanner keeps its position within a line in its members, so a line split between two reads
 * is still parsed correctly. Reading stops at the first match, and the caller's bounds are written
 * only then.
 */
#include "platform/memory_mappings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dravel::platform {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

bool MappingScanner::feed(const char* text, size_t length) {
    for (size_t i = 0; i < length && !found_; ++i) {
        const char c = text[i];
        if (c == '\n') {
            field_ = Field::low;
            low_ = high_ = 0;
            digits_ = bad_ = false;
            continue;
        }
        if (field_ == Field::rest) continue;
        const int digit = hex_digit(c);
        if (digit >= 0) {
            uint64_t& value = field_ == Field::low ? low_ : high_;
            // Tested before the shift, which would push the top four bits out: a number too long
            // for 64 bits spoils its line instead of matching wrapped.
            if (value >> 60) bad_ = true;
            value = value << 4 | uint64_t(digit);
            digits_ = true;
        } else if (field_ == Field::low && c == '-' && digits_) {
            field_ = Field::high;
            digits_ = false;
        } else {
            // The space ends the high number, so only now is the range complete. The end is
            // exclusive: 1000-2000 holds 0x1fff but not 0x2000.
            if (field_ == Field::high && c == ' ' && digits_ && !bad_ && low_ <= address_ &&
                address_ < high_) {
                bounds_ = {low_, high_};
                found_ = true;
            }
            field_ = Field::rest;
        }
    }
    return found_;
}

bool mapping_of(uint64_t address, MappingBounds& bounds) {
    int fd;
    do
        fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    MappingScanner scanner(address);
    char text[4096];
    bool found = false;
    for (;;) {
        const ssize_t got = ::read(fd, text, sizeof text);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (scanner.feed(text, size_t(got))) {
            found = true;
            break;
        }
    }
    ::close(fd);
    if (found) bounds = scanner.bounds();
    return found;
}

} // namespace dravel::platform
