/*
 * Lays out and fills the guest memory behind one guest thread and hands it back at the end. The
 * constructor turns the slot number and the stack request into fixed addresses, then reserves and
 * commits the stack, TEB and TLS block before writing into them. Afterwards the stack grows
 * downward, a page at a time or straight to a faulting address, and both ways keep stack_limit_
 * and its copy in the TEB equal. The reservations_ list drives the release, on destruction and on
 * a failed construction alike.
 */
#include "runtime/threads/thread.h"

#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>

namespace dravel {

namespace {

// Stack slots by the size a thread asks for; larger requests are refused.
struct SlotClass {
    uint32_t largest_request;
    uint32_t slot_size;
    uint32_t first_base;
    uint32_t slots;
};

// Ordered by size, because the first class that fits is taken: a request of 0xF0000 gets a 1 MiB
// slot, 0xF0001 a 4 MiB one.
constexpr SlotClass slot_classes[] = {
    {0xF0000, 0x100000, stack_small_base, 32},
    {0x3F0000, 0x400000, stack_medium_base, 16},
    {thread_largest_stack_request, 0x800000, stack_large_base, 16},
};

constexpr uint32_t read_write = page_read | page_write;

} // namespace

Thread::Thread(Memory& memory, uint32_t slot, const std::vector<TlsTemplate>& templates,
               uint32_t stack_request)
    : memory_(&memory), owner_("thread:" + std::to_string(slot)) {
    if (slot > thread_highest_slot) throw GuestFault("Guest thread range exhausted");
    const SlotClass* slot_class =
        std::find_if(std::begin(slot_classes), std::end(slot_classes),
                     [&](const SlotClass& c) { return stack_request <= c.largest_request; });
    if (slot_class == std::end(slot_classes))
        throw GuestFault("Guest thread stack request exceeds reservation slot");
    // The number of slots depends on the class: slot 20 is valid for a small stack but refused for
    // a medium one.
    if (slot >= slot_class->slots) throw GuestFault("Guest thread range exhausted");
    slot_base_ = slot_class->first_base + slot * slot_class->slot_size;
    stack_top_ = slot_base_ + slot_class->slot_size;
    stack_limit_ = stack_top_ - thread_initial_commit;
    teb_ = thread_teb_base + slot * guest_page_size;
    tls_ = thread_tls_base + slot * thread_tls_size;
    // Room is set aside first so that push_back cannot fail after a reservation succeeds and leave
    // it unrecorded.
    reservations_.reserve(3);
    try {
        auto reserve_and_commit = [&](uint32_t base, uint32_t size, uint32_t committed) {
            memory.reserve(base, size, owner_);
            // Recorded before the commit, so a failing commit still gets its range released.
            reservations_.push_back(base);
            memory.commit(base + size - committed, committed, read_write, owner_);
        };
        reserve_and_commit(slot_base_, slot_class->slot_size, thread_initial_commit);
        reserve_and_commit(teb_, guest_page_size, guest_page_size);
        reserve_and_commit(tls_, thread_tls_size, thread_tls_size);

        memory.store32(teb_ + teb_exception_list, 0xFFFFFFFF);
        memory.store32(teb_ + teb_stack_base, stack_top_);
        memory.store32(teb_ + teb_stack_limit, stack_limit_);
        memory.store32(teb_ + teb_self, teb_);
        memory.store32(teb_ + teb_tls_pointer, tls_);
        memory.store32(teb_ + teb_process_id, 1);
        memory.store32(teb_ + teb_thread_id, slot + 1);

        uint64_t count = templates.size();
        // The block opens with one 4-byte pointer per template, and the copies follow on 16-byte
        // boundaries. With two templates the first copy starts at 16; if it takes 40 bytes it ends
        // at 56 and the next starts at 64.
        uint64_t offset = 4 * count;
        for (const TlsTemplate& tls : templates) {
            offset = (offset + 15) & ~uint64_t(15);
            uint64_t end = offset + tls.data.size() + tls.zero_fill;
            if (tls.index >= count || end > thread_tls_size)
                throw GuestFault("Guest static TLS exceeds thread allocation");
            uint32_t copy = tls_ + uint32_t(offset);
            memory.store32(tls_ + 4 * tls.index, copy);
            memory.write(copy, tls.data.data(), tls.data.size());
            offset = end;
        }
    } catch (...) {
        // The destructor does not run when a constructor throws.
        release_all();
        throw;
    }
}

Thread::~Thread() {
    release_all();
}

void Thread::release_all() noexcept {
    for (uint32_t base : reservations_) {
        try {
            memory_->release(base, owner_);
        } catch (const GuestFault&) {
            // Already gone: nothing of this thread is left there to give back.
        }
    }
    reservations_.clear();
}

void Thread::set_limit(uint32_t limit) noexcept {
    stack_limit_ = limit;
    // The TEB page is committed for the thread's whole life, so the store needs no check.
    std::memcpy(memory_->host(teb_ + teb_stack_limit), &limit, 4);
}

void Thread::grow_stack() {
    uint32_t next = stack_limit_ - guest_page_size;
    // The lowest page of the slot is refused, so an overrun meets uncommitted memory before the
    // neighbouring slot.
    if (next == slot_base_) throw GuestFault("guest stack reservation exhausted");
    memory_->commit(next, guest_page_size, read_write, owner_);
    set_limit(next);
}

bool Thread::grow_to(uint32_t address) noexcept {
    uint32_t lowest = slot_base_ + guest_page_size; // the guard page below stays uncommitted
    if (address >= stack_limit_ || address < lowest) return false;
    uint64_t host_mask = memory_->host_page_size() - 1;
    // Rounding down to a large host page could reach the guard page, hence the clamp.
    uint32_t next = std::max(uint32_t(address & ~host_mask), lowest);
    if (!memory_->try_commit(next, stack_limit_ - next, read_write, owner_)) return false;
    set_limit(next);
    return true;
}

bool Thread::grow_from_fault(void* thread, uint32_t guest_address) noexcept {
    return static_cast<Thread*>(thread)->grow_to(guest_address);
}

} // namespace dravel
