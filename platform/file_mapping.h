// Read-only mappings of whole files. A mapping is made and released in whole pages: the system maps and
// unmaps whole pages anyway, and a thread-checking build forgets a released mapping only for the whole
// pages it is named with. A partial last page would keep its "written by mmap" record for whatever is
// mapped there next, and the dynamic loader's mappings (a shared library loaded later) are not seen by
// the checker, so it would report a race in code that has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dravel::platform {

// The length rounded up to whole pages of the host.
size_t whole_pages(size_t bytes);

// A private read-only mapping of a whole regular file, released with the object.
class MappedFile {
  public:
    MappedFile() = default;
    // Maps the file at path. Anything but a non-empty regular file that can be opened and mapped gives an
    // empty mapping; a FIFO or a device in the file's place is never waited on.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool empty() const { return data_ == nullptr; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

} // namespace dravel::platform
