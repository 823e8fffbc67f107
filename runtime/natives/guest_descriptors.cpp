/*
 * Keeps a mutex-guarded set of descriptors and takes and reapplies their file offsets, working
 * from a copy of the set so that no lseek runs under the lock.
 */
#include "runtime/natives/guest_descriptors.h"

#include <unistd.h>

#include <mutex>
#include <set>

namespace dravel {

namespace {

std::mutex registry_mutex;

std::set<int>& registry() {
    static std::set<int> descriptors;
    return descriptors;
}

} // namespace

void add_guest_descriptor(int descriptor) {
    // A negative number is what a failed open returns, so there is nothing to register.
    if (descriptor < 0) return;
    std::lock_guard lock(registry_mutex);
    registry().insert(descriptor);
}

void remove_guest_descriptor(int descriptor) {
    std::lock_guard lock(registry_mutex);
    registry().erase(descriptor);
}

std::vector<int> guest_descriptors() {
    std::lock_guard lock(registry_mutex);
    return {registry().begin(), registry().end()};
}

DescriptorOffsets guest_descriptor_offsets() {
    DescriptorOffsets offsets;
    for (int descriptor : guest_descriptors()) {
        // Seeking by 0 from the current position returns the offset without moving it; a pipe
        // gives -1 and is left out.
        const off_t offset = ::lseek(descriptor, 0, SEEK_CUR);
        if (offset >= 0) offsets.emplace_back(descriptor, offset);
    }
    return offsets;
}

void restore_descriptor_offsets(const DescriptorOffsets& offsets) {
    for (const auto& [descriptor, offset] : offsets)
        ::lseek(descriptor, offset, SEEK_SET);
}

} // namespace dravel
