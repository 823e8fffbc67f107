// What the guest is told about a host file: its Win32 attributes, size and FILETIME stamps.
#pragma once

#include "kernel/time/calendar.h"

#include <cstdint>
#include <filesystem>

namespace dravel {

// Win32 file attributes.
inline constexpr uint32_t file_attribute_readonly = 0x01;
inline constexpr uint32_t file_attribute_directory = 0x10;
inline constexpr uint32_t file_attribute_archive = 0x20;
inline constexpr uint32_t file_attribute_normal = 0x80;

struct FileMetadata {
    uint32_t attributes = 0;
    uint64_t size = 0;
    uint64_t creation = 0; // FILETIME values
    uint64_t last_access = 0;
    uint64_t last_write = 0;
};

// A host time stamp as a FILETIME; a stamp before 1601 gives 0, one past the last FILETIME that one.
uint64_t filetime_from_host(int64_t seconds, int64_t nanoseconds);

// 0, or the host error number when the host's status query of path fails; on success the record is
// filled (symbolic links followed).
int file_metadata(const std::filesystem::path& path, FileMetadata& metadata);

} // namespace dravel
