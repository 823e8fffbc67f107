// The guest memory of one guest thread: its stack in a slot fixed by the thread's slot number,
// its thread environment block (TEB, the FS base) and its static thread-local storage block.
#pragma once

#include "runtime/guest_map.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dravel {

class Memory;

// The static thread-local storage of one guest image, collected by the loader and copied into
// every new guest thread.
struct TlsTemplate {
    uint32_t index = 0;        // the value the loader stored in the image's TLS index variable
    std::vector<uint8_t> data; // the image's raw TLS data
    uint32_t zero_fill = 0;    // bytes of zeros after the data
};

// TEB fields the game and its C runtime read.
inline constexpr uint32_t teb_exception_list = 0x00;
inline constexpr uint32_t teb_stack_base = 0x04;
inline constexpr uint32_t teb_stack_limit = 0x08;
inline constexpr uint32_t teb_self = 0x18;
inline constexpr uint32_t teb_process_id = 0x20;
inline constexpr uint32_t teb_thread_id = 0x24;
inline constexpr uint32_t teb_tls_pointer = 0x2C;
inline constexpr uint32_t teb_last_error = 0x34;

inline constexpr uint32_t thread_tls_size = 0x10000;
inline constexpr uint32_t thread_initial_commit = 0x10000;
inline constexpr uint32_t thread_largest_stack_request = 0x7F0000;
inline constexpr uint32_t thread_highest_slot = 255;

// The animation worker pool gives its i-th helper slot 31 - i, for at most seven helpers; the
// threads the game creates take slots below this range, so that the two never share a stack.
inline constexpr uint32_t helper_thread_top_slot = 31;
inline constexpr uint32_t helper_thread_most = 7;
inline constexpr uint32_t helper_thread_lowest_slot = helper_thread_top_slot + 1 - helper_thread_most;

class Thread {
  public:
    Thread(Memory& memory, uint32_t slot, const std::vector<TlsTemplate>& templates, uint32_t stack_request);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Commits one more 4 KiB page below the stack limit.
    void grow_stack();
    // Commits the stack down to the host page holding address; false when the address is already
    // committed, in the guard page or outside the slot, or the commit fails. Safe inside the
    // fault handler: no allocation, no lock, no exception.
    bool grow_to(uint32_t address) noexcept;

    // For FaultThreadState::grow_stack, with the Thread as its owner.
    static bool grow_from_fault(void* thread, uint32_t guest_address) noexcept;

    uint32_t teb() const { return teb_; }
    uint32_t stack_top() const { return stack_top_; }
    uint32_t stack_limit() const { return stack_limit_; }
    uint32_t tls_block() const { return tls_; }
    uint32_t slot_base() const { return slot_base_; }
    const std::string& owner() const { return owner_; }

  private:
    void release_all() noexcept;
    void set_limit(uint32_t limit) noexcept;

    uint32_t teb_ = 0;
    uint32_t stack_top_ = 0;
    uint32_t stack_limit_ = 0;
    uint32_t tls_ = 0;
    Memory* memory_;
    std::string owner_;
    std::vector<uint32_t> reservations_;
    uint32_t slot_base_ = 0;
};

} // namespace dravel
