/*
 * Carries page hashes and page contents between a parent and its forked child over two pipes, ends
 * that child, and puts register differences into words. Data flows from child to parent and
 * requests from parent to child. The channel is opened before the fork, then each side drops the
 * two ends it does not use, so that closing the parent's ends stops the child's serving loop. Hash
 * lists are sent and received in one shared 16-byte entry layout, and each page request is
 * answered by exactly one page.
 */
#include "runtime/natives/verify_channel.h"

#include <cstdio>
#include <string>

#include "runtime/memory/memory.h"
#include "runtime/natives/pipe_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace dravel {

namespace {

// Takes the descriptor by reference and leaves -1 in it, so closing an end twice is harmless.
void close_end(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

} // namespace

// Closes any earlier pipes first, so reopening leaks nothing. On failure all four ends are -1.
bool VerifyChannel::open() {
    close();
    if (::pipe2(data_, O_CLOEXEC) != 0) {
        data_[0] = data_[1] = -1;
        return false;
    }
    if (::pipe2(requests_, O_CLOEXEC) != 0) {
        requests_[0] = requests_[1] = -1;
        close();
        return false;
    }
    return true;
}

void VerifyChannel::keep_child_ends() {
    close_end(data_[0]);
    close_end(requests_[1]);
}

void VerifyChannel::keep_parent_ends() {
    close_end(data_[1]);
    close_end(requests_[0]);
}

void VerifyChannel::close() {
    close_end(data_[0]);
    close_end(data_[1]);
    close_end(requests_[0]);
    close_end(requests_[1]);
}

// Sends an 8-byte count, then 16 bytes per entry: address at offset 0, four zero bytes, hash at
// offset 8. Entry 1 thus has its address at byte 16 and its hash at 24. Values go in host byte
// order, as both ends run on one machine.
bool send_page_hashes(int descriptor, const PageHashes& hashes) {
    const uint64_t count = hashes.size();
    if (!write_all(descriptor, &count, sizeof count)) return false;
    std::vector<uint8_t> entries(hashes.size() * 16, 0);
    for (size_t i = 0; i < hashes.size(); ++i) {
        std::memcpy(&entries[16 * i], &hashes[i].first, 4);
        std::memcpy(&entries[16 * i + 8], &hashes[i].second, 8);
    }
    return write_all(descriptor, entries.data(), entries.size());
}

bool receive_page_hashes(int descriptor, PageHashes& hashes, int timeout_ms) {
    uint64_t count = 0;
    // The count is checked before it sizes the buffer, so a garbled one cannot cause a huge
    // allocation.
    if (!read_all(descriptor, &count, sizeof count, timeout_ms) || count >= verify_page_count_limit)
        return false;
    std::vector<uint8_t> entries(size_t(count) * 16);
    if (!read_all(descriptor, entries.data(), entries.size(), timeout_ms)) return false;
    // The caller's list is touched only after both reads have succeeded.
    hashes.resize(size_t(count));
    for (size_t i = 0; i < hashes.size(); ++i) {
        std::memcpy(&hashes[i].first, &entries[16 * i], 4);
        std::memcpy(&hashes[i].second, &entries[16 * i + 8], 8);
    }
    return true;
}

void serve_page_requests(const Memory& memory, int requests_in, int data_out) {
    uint8_t page[guest_page_size];
    uint32_t address = 0;
    while (read_all(requests_in, &address, sizeof address, verify_request_timeout_ms)) {
        // Rounds down to the page start: 0x00701234 becomes 0x00701000.
        address &= ~(guest_page_size - 1);
        // Both bits must be set; a page that is committed but not readable is answered with zeros.
        constexpr uint8_t readable = page_committed | page_read;
        if (address >= guest_lowest_address &&
            (memory.page_table()[address >> guest_page_shift] & readable) == readable)
            std::memcpy(page, memory.host(address), guest_page_size);
        else
            std::memset(page, 0, guest_page_size);
        // An unreadable page still gets a full-sized answer, because the parent waits for exactly
        // one page per request.
        if (!write_all(data_out, page, guest_page_size)) return;
    }
}

// The answer carries no address, so requests and pages are matched by order alone.
bool fetch_page(int requests_out, int data_in, uint32_t page, uint8_t* bytes, int timeout_ms) {
    return write_all(requests_out, &page, sizeof page) &&
           read_all(data_in, bytes, guest_page_size, timeout_ms);
}

void reap_child(pid_t child) {
    int status = 0;
    // Looks 101 times with 100 sleeps of 10 ms between, giving the child about one second to exit
    // by itself before SIGKILL.
    for (int look = 0; look <= 100; ++look) {
        pid_t reaped;
        do
            reaped = ::waitpid(child, &status, WNOHANG);
        while (reaped < 0 && errno == EINTR);
        if (reaped != 0) return; // reaped, or no longer a child of ours
        if (look < 100) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    // The kill alone would leave a zombie; this blocking wait collects it and is retried when a
    // signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// Only the low bit of each flag counts. With just zf and sf set the result is 2 + 4 = 6, printed
// as 06.
uint32_t packed_flags(const X86& cpu) {
    return (cpu.cf & 1) | (cpu.zf & 1) << 1 | (cpu.sf & 1) << 2 | (cpu.of & 1) << 3 | (cpu.pf & 1) << 4 |
           (cpu.af & 1) << 5 | (cpu.df & 1) << 6;
}

} // namespace

// Each piece reads native/original, as in " eax=00000001/00000002". An empty result means that
// nothing compared here differs.
std::string register_differences(const X86& native, const X86& original, bool with_flags) {
    std::string text;
    char piece[128];
    const struct {
        const char* name;
        uint32_t X86::*field;
    } registers[] = {{"eax", &X86::eax}, {"ecx", &X86::ecx}, {"edx", &X86::edx}, {"ebx", &X86::ebx},
                     {"esp", &X86::esp}, {"ebp", &X86::ebp}, {"esi", &X86::esi}, {"edi", &X86::edi}};
    for (const auto& reg : registers) {
        if (native.*reg.field == original.*reg.field) continue;
        std::snprintf(piece, sizeof piece, " %s=%08x/%08x", reg.name, native.*reg.field, original.*reg.field);
        text += piece;
    }
    if (native.eip != original.eip) {
        std::snprintf(piece, sizeof piece, " eip=%08x/%08x", native.eip, original.eip);
        text += piece;
    }
    if (with_flags && packed_flags(native) != packed_flags(original)) {
        std::snprintf(piece, sizeof piece, " flags=%02x/%02x", packed_flags(native), packed_flags(original));
        text += piece;
    }
    // The stack-fault, summary, busy and top bits of the status word are left out.
    if (native.cw != original.cw || native.tag != original.tag || native.top != original.top ||
        native.pending != original.pending || ((native.sw ^ original.sw) & 0x473F) != 0) {
        // The status words are printed whole, so bits that the comparison ignores may differ in
        // this text as well.
        std::snprintf(piece, sizeof piece, " x87 cw=%04x/%04x sw=%04x/%04x tag=%04x/%04x top=%u/%u",
                      native.cw, original.cw, native.sw, original.sw, native.tag, original.tag, native.top,
                      original.top);
        text += piece;
    }
    return text;
}

} // namespace dravel
