/*
 * Backs the 4 GiB guest address space with one host mapping and tracks it in two records:
 * reservations_ holds owned address ranges, pages_ one byte of commit flag and permissions per
 * guest page. A range is reserved first, then committed, protected or decommitted, and finally
 * released, with the owner compared at each later step. Guest permissions exist only in pages_:
 * the host mapping is opened for reading and writing at commit and is not narrowed again, so
 * protection depends on callers checking pages_.
 */
#include "runtime/memory/memory.h"

#include "runtime/errors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern "C" {
alignas(64) const uint8_t no_guest_pages[dravel::guest_page_count] = {};
uint8_t* g_mem = nullptr;
// Starts at the all-zero table, so a lookup made before the pointer is changed finds each page
// uncommitted and does not go through null.
const uint8_t* g_page_access = no_guest_pages;
}

namespace dravel {

GuestArena::GuestArena(uint64_t host_page_size) {
    if (host_page_size == 0) {
        long reported = sysconf(_SC_PAGESIZE);
        if (reported <= 0) throw std::runtime_error("Cannot determine host page size");
        host_page_size = uint64_t(reported);
    }
    // The rounding masks here and in try_commit work only for a power of two.
    if (host_page_size < 4096 || (host_page_size & (host_page_size - 1)) != 0)
        throw std::runtime_error("Host page size must be a power of two of at least 4 KiB");
    // The extra host page leaves room to round the base up. With 16 KiB host pages and a mapping
    // that starts 0x1000 past a boundary, the base moves up by 0x3000 and the full 4 GiB still
    // fit.
    mapping_size_ = guest_space_size + host_page_size;
    void* mapping = mmap(nullptr, mapping_size_, PROT_NONE, MAP_ANON | MAP_PRIVATE, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("Cannot reserve sparse 4 GiB guest arena");
    host_mapping_ = mapping;
    host_page_size_ = host_page_size;
    uintptr_t raw = reinterpret_cast<uintptr_t>(mapping);
    guest_base_ = reinterpret_cast<uint8_t*>((raw + host_page_size - 1) & ~uintptr_t(host_page_size - 1));
}

GuestArena::~GuestArena() {
    // Unmaps from the address mmap returned, which may lie below guest_base_.
    if (host_mapping_) munmap(host_mapping_, mapping_size_);
}

void GuestArena::commit(uint32_t address, uint64_t length) {
    if (!try_commit(address, length)) throw std::runtime_error("Cannot commit guest backing storage");
}

bool GuestArena::try_commit(uint32_t address, uint64_t length) noexcept {
    if (length == 0) return true;
    uint64_t mask = host_page_size_ - 1;
    // mprotect works on whole host pages, so the range is widened on both sides. With 16 KiB host
    // pages, 0x1000 bytes at 0x5000 open 0x4000 to 0x8000; the neighbouring guest pages become
    // accessible to the host but stay uncommitted in pages_.
    uint64_t start = uint64_t(address) & ~mask;
    uint64_t end = (uint64_t(address) + length + mask) & ~mask;
    return mprotect(guest_base_ + start, end - start, PROT_READ | PROT_WRITE) == 0;
}

namespace {

bool valid_page_range(uint32_t base, uint64_t size) noexcept {
    // The sum is taken in 64 bits, so a range may end exactly at 4 GiB.
    return base >= guest_lowest_address && (base % guest_page_size) == 0 && (size % guest_page_size) == 0 &&
           size != 0 && uint64_t(base) + size <= guest_space_size;
}

void require_page_range(uint32_t base, uint64_t size) {
    if (!valid_page_range(base, size)) throw GuestFault("Invalid guest page range");
}

void require_permissions(uint32_t permissions) {
    // Larger values would set bits outside the three permission bits of a page's byte.
    if (permissions > 7) throw GuestFault("Invalid guest permissions");
}

} // namespace

Memory::Memory(uint64_t host_page_size) : arena_(host_page_size), pages_(guest_page_count, 0) {}

void Memory::reserve(uint32_t base, uint64_t size, const std::string& owner) {
    require_page_range(base, size);
    uint64_t end = uint64_t(base) + size;
    // Existing reservations do not overlap, so testing the nearest one on each side is enough.
    // Ranges that merely touch are accepted.
    auto next = reservations_.lower_bound(base);
    if (next != reservations_.end() && next->first < end)
        throw GuestFault("Guest allocation collision: " + owner);
    if (next != reservations_.begin()) {
        auto previous = std::prev(next);
        if (uint64_t(previous->first) + previous->second.size > base)
            throw GuestFault("Guest allocation collision: " + owner);
    }
    reservations_.emplace_hint(next, base, Allocation{size, owner});
}

Memory::Ownership Memory::ownership(uint32_t base, uint64_t size, const std::string& owner) const noexcept {
    if (!valid_page_range(base, size)) return Ownership::bad_range;
    auto above = reservations_.upper_bound(base);
    if (above == reservations_.begin()) return Ownership::unreserved;
    const auto& [start, allocation] = *std::prev(above);
    // The range must fit in a single reservation: one that spans two adjacent reservations of the
    // same owner counts as foreign, as does one in a gap above an earlier reservation. Unreserved
    // means that no reservation starts at or below base.
    if (allocation.owner != owner || uint64_t(start) + allocation.size < uint64_t(base) + size)
        return Ownership::foreign;
    return Ownership::owned;
}

void Memory::owned(uint32_t base, uint64_t size, const std::string& owner) const {
    switch (ownership(base, size, owner)) {
    case Ownership::owned:
        return;
    case Ownership::bad_range:
        throw GuestFault("Invalid guest page range");
    case Ownership::unreserved:
        throw GuestFault("Unreserved guest range");
    case Ownership::foreign:
        throw GuestFault("Guest allocation ownership mismatch: " + owner);
    }
}

void Memory::set_pages(uint32_t base, uint64_t size, uint8_t value, bool zero_when_committed) noexcept {
    size_t first = base >> guest_page_shift;
    size_t last = size_t((uint64_t(base) + size - 1) >> guest_page_shift);
    for (size_t page = first; page <= last; ++page) {
        bool committed = pages_[page] & page_committed;
        // With false, as in commit, pages not yet committed are cleared and committed ones keep
        // their contents. With true, as in decommit and release, only committed pages are cleared;
        // the others may still be closed to the host, where a write would crash.
        if (committed == zero_when_committed)
            std::memset(arena_.base() + (uint64_t(page) << guest_page_shift), 0, guest_page_size);
        pages_[page] = value;
    }
}

void Memory::commit(uint32_t base, uint64_t size, uint32_t permissions, const std::string& owner) {
    owned(base, size, owner);
    require_permissions(permissions);
    // Must come before set_pages, which writes zeros through the host mapping.
    arena_.commit(base, size);
    // A page that becomes committed reads as zeros the first time: the game module may have
    // written through g_mem into a neighbouring guest page of the same host page.
    set_pages(base, size, uint8_t(page_committed | permissions), false);
}

bool Memory::try_commit(uint32_t base, uint64_t size, uint32_t permissions,
                        const std::string& owner) noexcept {
    // Uses ownership directly, not owned, because a throw would end the program in a noexcept
    // function.
    if (ownership(base, size, owner) != Ownership::owned || permissions > 7) return false;
    if (!arena_.try_commit(base, size)) return false;
    set_pages(base, size, uint8_t(page_committed | permissions), false);
    return true;
}

void Memory::protect(uint32_t base, uint64_t size, uint32_t permissions, const std::string& owner) {
    owned(base, size, owner);
    require_permissions(permissions);
    size_t first = base >> guest_page_shift;
    size_t last = size_t((uint64_t(base) + size - 1) >> guest_page_shift);
    // The whole range is tested before any byte changes, so a fault leaves the permissions as they
    // were.
    for (size_t page = first; page <= last; ++page)
        if (!(pages_[page] & page_committed)) throw GuestFault("Protecting uncommitted guest page");
    std::memset(pages_.data() + first, page_committed | permissions, last - first + 1);
}

void Memory::decommit(uint32_t base, uint64_t size, const std::string& owner) {
    owned(base, size, owner);
    // The reservation stays, so the owner can commit the pages again and finds them zeroed.
    set_pages(base, size, 0, true);
}

void Memory::release(uint32_t base, const std::string& owner) {
    // Takes only the base of a reservation and gives it back whole; there is no partial release.
    auto found = reservations_.find(base);
    if (found == reservations_.end() || found->second.owner != owner)
        throw GuestFault("Releasing foreign guest allocation");
    set_pages(base, found->second.size, 0, true);
    reservations_.erase(found);
}

bool Memory::readable(uint32_t address, uint64_t length) const {
    // Comparing length with the space left avoids a sum that could wrap. An empty range is not
    // readable here, whereas check_slow accepts one.
    if (address < guest_lowest_address || length == 0 || length > guest_space_size - address) return false;
    const size_t last = size_t((uint64_t(address) + length - 1) >> guest_page_shift);
    for (size_t page = address >> guest_page_shift; page <= last; ++page)
        if (!(pages_[page] & page_committed) || !(pages_[page] & page_read)) return false;
    return true;
}

void Memory::check_slow(uint32_t address, uint64_t length, uint32_t access) const {
    if (address < guest_lowest_address || length > guest_space_size - address)
        throw GuestFault("Guest access outside IA-32 address range");
    if (length == 0) return;
    size_t first = address >> guest_page_shift;
    size_t last = size_t((uint64_t(address) + length - 1) >> guest_page_shift);
    for (size_t page = first; page <= last; ++page) {
        uint8_t byte = pages_[page];
        // Every requested bit must be present: a request for 3, read and write, fails on a page
        // that has only read.
        if ((byte & page_committed) && (byte & access) == access) continue;
        std::ostringstream message;
        message << std::hex << "Guest access to uncommitted or protected page address=" << address
                << " length=" << length << " requested=" << access
                << " page=" << (uint64_t(page) << guest_page_shift) << " actual=" << unsigned(byte & 0x7F);
        throw GuestFault(message.str());
    }
}

uint64_t Memory::reserved_below(uint32_t address) const {
    uint64_t total = 0;
    for (const auto& [base, allocation] : reservations_) {
        if (base >= address) break;
        // A reservation that crosses address counts only up to it: 0x4000 bytes at 0x10000 add
        // 0x2000 when address is 0x12000.
        total += std::min<uint64_t>(allocation.size, uint64_t(address) - base);
    }
    return total;
}

} // namespace dravel
