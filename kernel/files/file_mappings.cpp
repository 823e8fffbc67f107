// Read-only file mappings: a view is a copy of the file's bytes in a block of the guest heap, and
// nothing is ever written back.
#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dravel::files {

namespace {

// Serves read-only mappings by reading instead of by the host's own mapping. create_file_mapping
// checks the request and records a new handle twice: its descriptor in startup.handles and its
// size in startup.file_mappings. map_view_of_file needs both records, fills a heap block from the
// file and enters the block in startup.views, which unmap_view_of_file uses to free it. A filled
// view no longer depends on its mapping, so unmapping needs nothing but the address.
constexpr uint32_t page_readonly = 2;
constexpr uint32_t file_map_read = 4;
constexpr uint64_t view_alignment = 65536; // the allocation granularity

} // namespace

uint32_t create_file_mapping(Startup& startup, const GuestArguments& args) {
    uint32_t security = args.pointer(1), protection = args.u32(2), name = args.pointer(5);
    if (security != 0 || name != 0 || protection != page_readonly)
        throw GuestFault("unqualified file-mapping request");
    auto file = startup.handles.find(args.u32(0));
    if (file == startup.handles.end() || file->second.descriptor < 0)
        return startup.error(error_invalid_handle, 0);
    struct stat status;
    if (::fstat(file->second.descriptor, &status) != 0) return startup.error(host_error(errno), 0);
    uint64_t file_size = uint64_t(status.st_size);
    // The size comes as a high and a low half; zero in both asks for the whole file.
    uint64_t size = uint64_t(args.u32(3)) << 32 | args.u32(4);
    if (size == 0) size = file_size;
    // An empty file ends here, and so does a size past the file's end, since a read-only mapping
    // cannot grow the file.
    if (size == 0 || size > file_size) return startup.error(error_not_enough_memory, 0);
    // The mapping gets a descriptor of its own, so closing the one it was made from does not end
    // it.
    int duplicate = ::fcntl(file->second.descriptor, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return startup.error(host_error(errno), 0);
    uint32_t handle = startup.new_handle();
    // Type 0 makes get_file_type refuse this handle, though it has a descriptor.
    startup.handles[handle] = Startup::Handle{duplicate, 0, {}};
    startup.file_mappings[handle] = size;
    return handle;
}

uint32_t map_view_of_file(Startup& startup, const GuestArguments& args) {
    if (args.u32(1) != file_map_read) throw GuestFault("unqualified file-view access");
    uint32_t handle = args.u32(0);
    auto mapping = startup.file_mappings.find(handle);
    if (mapping == startup.file_mappings.end()) return startup.error(error_invalid_handle, 0);
    uint64_t size = mapping->second;
    uint64_t offset = uint64_t(args.u32(2)) << 32 | args.u32(3);
    uint64_t count = args.u32(4);
    // The offset is tested before the subtraction, which therefore cannot wrap. With size 100000
    // and offset 65536, a count of 34464 passes and 34465 is refused.
    if (offset % view_alignment != 0 || offset >= size || count > size - offset)
        return startup.error(error_invalid_parameter, 0);
    // A count of zero takes the rest, 34464 bytes in that example; length is at least 1 because
    // offset is below size.
    uint64_t length = count == 0 ? size - offset : count;
    // The rest of a mapping larger than the guest's address space cannot be one view.
    if (length > 0xFFFFFFFF) return startup.error(error_not_enough_memory, 0);
    Heap& heap = *startup.control->heap;
    Memory& memory = *startup.control->memory;
    auto file = startup.handles.find(handle);
    if (file == startup.handles.end() || file->second.descriptor < 0)
        return startup.error(error_invalid_handle, 0);
    int descriptor = file->second.descriptor;
    uint32_t view = heap.allocate(uint32_t(length));
    // Straight into the view's block, which is the handler's own until the guest gets its address.
    for (uint64_t done = 0; done < length;) {
        // A duplicated descriptor shares its file position with the first one, so a plain read
        // would move the guest's own position; pread leaves it alone.
        ssize_t got = retry_interrupted([&] {
            return ::pread(descriptor, memory.host(uint32_t(view + done)), size_t(length - done),
                           off_t(offset + done));
        });
        // Zero bytes before length is reached means that the file has become shorter since it was
        // mapped. errno is saved before the block is freed, as freeing may change it.
        if (got <= 0) {
            int failure = got == 0 ? 0 : errno;
            heap.free(view);
            return startup.error(failure == 0 ? error_handle_eof : host_error(failure), 0);
        }
        done += uint64_t(got);
    }
    // Entered only once the block is full, so a failed read leaves no view behind; the sum below
    // already counts this one.
    startup.views[view] = length;
    if (startup.environment.trace_sink) {
        uint64_t live = 0;
        for (const auto& [address, bytes] : startup.views)
            live += bytes;
        startup.environment.trace_sink(
            "QA_MAP view=" + std::to_string(view) + " offset=" + std::to_string(offset) +
            " length=" + std::to_string(length) + " mapping=" + std::to_string(size) +
            " live_view_bytes=" + std::to_string(live));
    }
    return view;
}

uint32_t unmap_view_of_file(Startup& startup, const GuestArguments& args) {
    uint32_t address = args.pointer(0);
    auto view = startup.views.find(address);
    // Only the exact start of a live view is found; an address inside one is refused.
    if (view == startup.views.end()) return startup.error(error_invalid_address, 0);
    startup.views.erase(view);
    if (startup.environment.trace_sink)
        startup.environment.trace_sink("QA_UNMAP view=" + std::to_string(address));
    startup.control->heap->free(address);
    return 1;
}

} // namespace dravel::files
