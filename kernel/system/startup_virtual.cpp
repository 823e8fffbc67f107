// Virtual memory as blocks of the guest heap, protection changes in the guest page table, the
// regions of the images and emulated DLLs, and HeapDestroy.
#include "kernel/core/startup.h"
#include "kernel/system/startup_system.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <optional>
#include <string>

namespace dravel {

namespace {

constexpr uint32_t error_bad_length = 24;
constexpr uint32_t error_invalid_address = 487;

constexpr uint32_t mem_commit = 0x1000;
constexpr uint32_t mem_reserve = 0x2000;
constexpr uint32_t mem_release = 0x8000;
constexpr uint32_t mem_image = 0x1000000;

constexpr uint32_t page_noaccess = 0x01;
constexpr uint32_t page_readonly = 0x02;
constexpr uint32_t page_readwrite = 0x04;
constexpr uint32_t page_execute_protection = 0x10;
constexpr uint32_t page_execute_read = 0x20;
constexpr uint32_t page_execute_readwrite = 0x40;
constexpr uint32_t page_execute_writecopy = 0x80;
constexpr uint32_t page_nocache = 0x200;

// 1 GiB; a larger request fails as out of memory before the heap is asked.
constexpr uint32_t largest_virtual_block = 0x40000000;
constexpr uint32_t memory_basic_information_bytes = 28;

// Clears the offset within the page, which works because the page size is a power of two: with 4
// KiB pages, 0x12345 becomes 0x12000.
constexpr uint32_t page_of(uint32_t address) {
    return address & ~(guest_page_size - 1);
}

// The Win32 protection a page has when VirtualProtect never set one, by its read, write and
// execute bits.
constexpr uint32_t protection_of_permissions[8] = {
    page_noaccess,           page_readonly,     page_execute_readwrite, page_readwrite,
    page_execute_protection, page_execute_read, page_execute_readwrite, page_execute_readwrite,
};

// The no-cache bit is dropped before the match, so 0x204 gives the same permissions as 0x04. Other
// modifiers, combinations and the write-copy protections yield nothing, and virtual_protect then
// faults.
std::optional<uint32_t> permissions_of_protection(uint32_t protection) {
    switch (protection & ~page_nocache) {
    case page_noaccess:
        return 0;
    case page_readonly:
        return page_read;
    case page_readwrite:
        return page_read | page_write;
    case page_execute_protection:
        return page_execute;
    case page_execute_read:
        return page_read | page_execute;
    case page_execute_readwrite:
        return page_read | page_write | page_execute;
    default:
        return std::nullopt;
    }
}

// What VirtualQuery reports as a page's protection.
uint32_t queried_protection(uint32_t permissions) {
    // A page without permissions is reported as merely reserved, and its protection is 0 in that
    // case. The answer comes from the permission bits alone, not from the protections that
    // virtual_protect records.
    if (permissions == 0) return 0;
    const bool execute = permissions & page_execute, write = permissions & page_write;
    if (execute) return write ? page_execute_readwrite : page_execute_read;
    return write ? page_readwrite : page_readonly;
}

// The range from base up to but not including end. The end has 64 bits so that a region touching
// the top of the address space does not wrap to 0.
struct Region {
    uint32_t base = 0;
    uint64_t end = 0;
};

// The image, or the 64 KiB of an emulated DLL, that holds the address; the last that does wins.
std::optional<Region> region_of(const Loader& loader, uint32_t address) {
    // Both loops test the distance from the base instead of computing a 32-bit end, which could
    // overflow. For an emulated DLL the module handle is its base address.
    std::optional<Region> found;
    for (const Module& module : loader.modules())
        if (address >= module.base && address - module.base < module.image_size)
            found = Region{module.base, uint64_t(module.base) + module.image_size};
    for (const NativeModule& module : loader.native_catalog())
        if (address >= module.handle && address - module.handle < native_module_spacing)
            found = Region{module.handle, uint64_t(module.handle) + native_module_spacing};
    return found;
}

} // namespace

// Accepts one kind of request: any address, reserve and commit together, read-write, size not 0.
// Anything else faults instead of being answered approximately. A size over the limit is an
// ordinary failure that the game can handle.
uint32_t virtual_alloc(Startup& startup, const GuestArguments& args) {
    const uint32_t address = args.pointer(0), size = args.u32(1), type = args.u32(2),
                   protection = args.u32(3);
    if (address != 0 || type != (mem_commit | mem_reserve) || protection != page_readwrite || size == 0)
        throw GuestFault("unqualified VirtualAlloc request");
    if (size > largest_virtual_block) return startup.error(error_not_enough_memory, 0);
    // A page block of the heap comes zeroed, readable and writable.
    const uint32_t block = startup.control->heap->allocate(size);
    // The size as requested, keyed by the block's start. virtual_free finds the block by this
    // entry and works out its end from it.
    startup.regions[block] = size;
    return block;
}

uint32_t virtual_free(Startup& startup, const GuestArguments& args) {
    const uint32_t address = args.pointer(0);
    // Only a full release is supported, and for that Win32 demands a size of 0.
    if (args.u32(2) != mem_release || args.u32(1) != 0) throw GuestFault("unqualified VirtualFree request");
    auto region = startup.regions.find(address);
    // The address must be the exact start of a block; one inside a block is not found and fails.
    if (region == startup.regions.end()) return startup.error(error_invalid_address, 0);
    // Blocks lie in the heap's ranges, far below the top of the address space.
    const uint32_t end = address + region->second;
    startup.control->heap->free(address);
    // The end was worked out before this, since erasing the entry destroys the size it came from.
    // The protection records are keyed by page address: for 0x1800 bytes at 0x10000 the end is
    // 0x11800, so with 4 KiB pages the records for 0x10000 and 0x11000 both go.
    startup.regions.erase(region);
    // The pages go back to the heap with their protections; a later block at the same address
    // starts readable and writable, and must not report a protection it never had.
    startup.protections.erase(startup.protections.lower_bound(address), startup.protections.lower_bound(end));
    return 1;
}

// Changes whole pages, each one the range touches, and hands back the earlier protection of the
// first page only.
uint32_t virtual_protect(Startup& startup, const GuestArguments& args) {
    const uint32_t address = args.pointer(0), size = args.u32(1), protection = args.u32(2),
                   old_pointer = args.pointer(3);
    // The sum is taken in 64 bits and must stay below 4 GiB, so the 32-bit address of the last
    // byte further down cannot wrap.
    if (address == 0 || size == 0 || old_pointer == 0 || uint64_t(address) + size >= (uint64_t(1) << 32))
        return startup.error(error_invalid_parameter, 0);
    const std::optional<uint32_t> permissions = permissions_of_protection(protection);
    if (!permissions) throw GuestFault("unqualified VirtualProtect protection " + std::to_string(protection));
    Memory& memory = *startup.control->memory;
    // Two bytes at 0x10FFF touch two pages of 4 KiB, 0x10000 and 0x11000.
    const uint32_t first = page_of(address), last = page_of(address + size - 1);
    // A recorded protection comes first because the permission bits cannot give back everything,
    // such as the no-cache bit. The old value has to be read before the loop below overwrites the
    // record.
    auto recorded = startup.protections.find(first);
    const uint32_t old = recorded != startup.protections.end()
                             ? recorded->second
                             : protection_of_permissions[memory.permissions(first) & 7];
    // The pages change before anything is recorded, so a fault here leaves the records as they
    // were. The length is computed in 64 bits from the first page through the end of the last.
    memory.protect(first, uint64_t(last) - first + guest_page_size, *permissions, heap_owner);
    // A 64-bit counter, since a 32-bit one would wrap to 0 after the topmost page and the loop
    // would not end.
    for (uint64_t page = first; page <= last; page += guest_page_size)
        startup.protections[uint32_t(page)] = protection;
    memory.store32(old_pointer, old);
    return 1;
}

// Answers for addresses in an image or an emulated DLL; any other address, a virtual_alloc block
// included, faults. The answer describes the run of pages around the address that share its
// permissions, within the one region.
uint32_t virtual_query(Startup& startup, const GuestArguments& args) {
    const uint32_t address = args.pointer(0), buffer = args.pointer(1), length = args.u32(2);
    if (length < memory_basic_information_bytes) return startup.error(error_bad_length, 0);
    const std::optional<Region> region = region_of(*startup.loader, address);
    if (!region) throw GuestFault("unobserved VirtualQuery region");
    const Memory& memory = *startup.control->memory;
    const uint32_t page = page_of(address), permissions = memory.permissions(page);
    // Both walks stop at a change of permissions or at the region's edge. In a region from
    // 0x400000 to 0x404000 whose first page alone differs, asking for 0x402010 starts at page
    // 0x402000, moves low down to 0x401000 and high up to 0x404000, and reports 0x3000 bytes.
    uint32_t low = page;
    while (low >= region->base + uint64_t(guest_page_size) &&
           memory.permissions(low - guest_page_size) == permissions)
        low -= guest_page_size;
    uint64_t high = uint64_t(page) + guest_page_size;
    // The bound is tested before the cast, so high is still a valid 32-bit address whenever its
    // permissions are read.
    while (high < region->end && memory.permissions(uint32_t(high)) == permissions)
        high += guest_page_size;
    // The seven words follow the order of MEMORY_BASIC_INFORMATION and make up the 28 bytes
    // required above. The allocation protection and the image type are fixed, as only image-like
    // regions get this far.
    const uint32_t information[7] = {
        low,
        region->base,
        page_execute_writecopy,
        uint32_t(high - low),
        permissions != 0 ? mem_commit : mem_reserve,
        queried_protection(permissions),
        mem_image,
    };
    startup.control->memory->write(buffer, information, sizeof information);
    return memory_basic_information_bytes;
}

// Frees the blocks the game left in this heap before the heap itself goes. All heaps share one
// table of blocks, so each block is matched by the heap handle stored with it.
uint32_t heap_destroy(Startup& startup, const GuestArguments& args) {
    const uint32_t heap = args.u32(0);
    auto found = startup.heaps.find(heap);
    // A handle that is unknown or already destroyed fails without touching a block.
    if (found == startup.heaps.end()) return startup.error(error_invalid_handle, 0);
    for (auto block = startup.heap_blocks.begin(); block != startup.heap_blocks.end();) {
        if (block->second.heap != heap) {
            ++block;
            continue;
        }
        startup.control->heap->free(block->first);
        // The erase returns the next block, which keeps the walk valid. The address is freed first
        // because it is the key of the entry being removed.
        block = startup.heap_blocks.erase(block);
    }
    startup.heaps.erase(found);
    return 1;
}

} // namespace dravel
