/*
 * Maps a file and closes its descriptor at once, as a mapping outlives it; data_ and size_ are set
 * together only on success, and a null data_ tells the destructor there is nothing to release.
 */
#include "platform/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace dravel::platform {

size_t whole_pages(size_t bytes) {
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    // With pages of 4096, 1 gives 4096, 4096 stays and 4097 gives 8192.
    return (bytes + page - 1) / page * page;
}

MappedFile::MappedFile(const std::string& path) {
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    struct stat status {};
    // mmap refuses a length of zero, so an empty file stays unmapped.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const size_t size = size_t(status.st_size);
        void* mapping = ::mmap(nullptr, whole_pages(size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping != MAP_FAILED) {
            data_ = static_cast<const uint8_t*>(mapping);
            size_ = size;
        }
    }
    ::close(fd);
}

MappedFile::~MappedFile() {
    // Rounded exactly as when mapping, from the file's size kept in size_.
    if (data_) ::munmap(const_cast<uint8_t*>(data_), whole_pages(size_));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Takes over the old mapping and releases it at the end of this block.
        MappedFile gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

} // namespace dravel::platform
