// The guest's flat 4 GiB address space: a sparse host reservation, a permission byte per 4 KiB
// guest page and the registry of owner-tagged reservations.
#pragma once

#include "runtime/guest_map.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
// Read by the game module: guest byte A lives at g_mem + A; g_page_access[A >> 12] is its page byte.
extern uint8_t* g_mem;
extern const uint8_t* g_page_access;
// All-zero page table that g_page_access points at while no guest CPU exists.
extern const uint8_t no_guest_pages[];
}

namespace dravel {

inline constexpr uint64_t guest_space_size = uint64_t(1) << 32;
inline constexpr uint32_t guest_page_size = 4096;
inline constexpr uint32_t guest_page_shift = 12;
inline constexpr size_t guest_page_count = size_t(guest_space_size >> guest_page_shift);

// Page permission byte.
inline constexpr uint8_t page_committed = 0x80;
inline constexpr uint8_t page_read = 0x01;
inline constexpr uint8_t page_write = 0x02;
inline constexpr uint8_t page_execute = 0x04;

// The host backing: one no-access mapping of 4 GiB plus a host page; guest address 0 sits at the
// first host page boundary inside it.
class GuestArena {
  public:
    explicit GuestArena(uint64_t host_page_size);
    ~GuestArena();
    GuestArena(const GuestArena&) = delete;
    GuestArena& operator=(const GuestArena&) = delete;

    // Makes the host pages covering guest bytes [address, address + length) readable and writable.
    void commit(uint32_t address, uint64_t length);
    // The same, reporting failure by its result; usable inside a signal handler.
    bool try_commit(uint32_t address, uint64_t length) noexcept;

    uint8_t* base() const { return guest_base_; }
    uint64_t host_page_size() const { return host_page_size_; }

  private:
    void* host_mapping_ = nullptr;
    uint8_t* guest_base_ = nullptr;
    uint64_t host_page_size_ = 0;
    uint64_t mapping_size_ = 0;
};

class Memory {
  public:
    struct Allocation {
        uint64_t size;
        std::string owner;
    };

    // 0 asks the system for its page size.
    explicit Memory(uint64_t host_page_size = 0);
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    void reserve(uint32_t base, uint64_t size, const std::string& owner);
    void owned(uint32_t base, uint64_t size, const std::string& owner) const;
    void commit(uint32_t base, uint64_t size, uint32_t permissions, const std::string& owner);
    // commit for the fault handler: false instead of a fault, nothing allocated, nothing changed
    // on failure.
    bool try_commit(uint32_t base, uint64_t size, uint32_t permissions, const std::string& owner) noexcept;
    void protect(uint32_t base, uint64_t size, uint32_t permissions, const std::string& owner);
    void decommit(uint32_t base, uint64_t size, const std::string& owner);
    void release(uint32_t base, const std::string& owner);

    void check(uint32_t address, uint64_t length, uint32_t access) const {
        if (address >= guest_lowest_address && length > 0 && length <= guest_page_size &&
            ((address & (guest_page_size - 1)) + length) <= guest_page_size) {
            uint8_t page = pages_[address >> guest_page_shift];
            if ((page & page_committed) && (page & access) == access) return;
        }
        check_slow(address, length, access);
    }
    // Whether every page of the range is committed and readable; false for addresses below the
    // lowest guest address, an empty range or one past 4 GiB. Never throws.
    bool readable(uint32_t address, uint64_t length) const;
    // The full check; throws the fault message for the first page that fails.
    void check_slow(uint32_t address, uint64_t length, uint32_t access) const;

    void read(uint32_t address, void* destination, uint64_t length) const {
        check(address, length, page_read);
        if (length) std::memcpy(destination, arena_.base() + address, length);
    }
    void write(uint32_t address, const void* source, uint64_t length) {
        check(address, length, page_write);
        if (length) std::memcpy(arena_.base() + address, source, length);
    }
    uint32_t load32(uint32_t address) const {
        if (!fast4(address, page_read)) check_slow(address, 4, page_read);
        uint32_t value;
        std::memcpy(&value, arena_.base() + address, 4);
        return value;
    }
    void store32(uint32_t address, uint32_t value) {
        if (!fast4(address, page_write)) check_slow(address, 4, page_write);
        std::memcpy(arena_.base() + address, &value, 4);
    }

    // The page's permission bits without the committed bit; 0 for an uncommitted page.
    uint32_t permissions(uint32_t address) const {
        return pages_[address >> guest_page_shift] & ~page_committed & 0xFF;
    }
    uint64_t reserved_below(uint32_t address) const;

    uint8_t* base() const { return arena_.base(); }
    const uint8_t* page_table() const { return pages_.data(); }
    uint64_t host_page_size() const { return arena_.host_page_size(); }
    const std::map<uint32_t, Allocation>& reservations() const { return reservations_; }

    // Host pointer of a guest address, unchecked; for callers that checked the range already.
    uint8_t* host(uint32_t address) const { return arena_.base() + address; }

  private:
    enum class Ownership { owned, bad_range, unreserved, foreign };
    Ownership ownership(uint32_t base, uint64_t size, const std::string& owner) const noexcept;
    bool fast4(uint32_t address, uint32_t access) const {
        if (address < guest_lowest_address || address > 0xFFFFFFFCu ||
            (address & (guest_page_size - 1)) > guest_page_size - 4)
            return false;
        uint8_t page = pages_[address >> guest_page_shift];
        return (page & page_committed) && (page & access) == access;
    }
    void set_pages(uint32_t base, uint64_t size, uint8_t value, bool zero_when_committed) noexcept;

    GuestArena arena_;
    std::vector<uint8_t> pages_;
    std::map<uint32_t, Allocation> reservations_;
};

} // namespace dravel
