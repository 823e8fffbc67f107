// The kernel32 functions of guest paths, file handles, file names, file searches and file mappings.
// Startup's dispatch calls them; each runs on the guest thread that holds the run lock.
#pragma once

#include "kernel/core/startup.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dravel::files {

// Win32 error codes of the file functions.
inline constexpr uint32_t error_invalid_function = 1;
inline constexpr uint32_t error_file_not_found = 2;
inline constexpr uint32_t error_path_not_found = 3;
inline constexpr uint32_t error_access_denied = 5;
inline constexpr uint32_t error_no_more_files = 18;
inline constexpr uint32_t error_sharing_violation = 32;
inline constexpr uint32_t error_handle_eof = 38;
inline constexpr uint32_t error_file_exists = 80;
inline constexpr uint32_t error_disk_full = 112;
inline constexpr uint32_t error_negative_seek = 131;
inline constexpr uint32_t error_already_exists = 183;
inline constexpr uint32_t error_filename_exced_range = 206;
inline constexpr uint32_t error_invalid_address = 487;

inline constexpr uint32_t invalid_result = 0xFFFFFFFF; // INVALID_HANDLE_VALUE and its kin

// CreateFileA's access rights and creation dispositions.
inline constexpr uint32_t generic_read = 0x80000000;
inline constexpr uint32_t generic_write = 0x40000000;
inline constexpr uint32_t create_new = 1;
inline constexpr uint32_t create_always = 2;
inline constexpr uint32_t open_existing = 3;
inline constexpr uint32_t open_always = 4;
inline constexpr uint32_t truncate_existing = 5;

// The size of WIN32_FIND_DATAA in guest memory.
inline constexpr uint32_t find_data_size = 320;

// The table rows CreateFileA, ReadFile, GetFileType and GetStdHandle, and the file functions that
// Startup::bind registers directly (file_dispatch.cpp).
uint32_t file_row(Startup& startup, StartupApi api, const GuestArguments& args);
uint32_t file_direct(Startup& startup, StartupDirect id, const GuestArguments& args);

// Guest paths (guest_paths.cpp).
uint32_t get_current_directory(Startup& startup, const GuestArguments& args);
// The components of a guest name below the installation root, lexically normalised; empty for the
// root itself. Stops the run for another drive and for a name outside the installation.
std::vector<std::string> relative_components(const Startup& startup, const std::string& guest);
// The message of a refusal met where one folder holds two names that differ only in letter case: the
// refusal's words, then the folder and both names (in byte order, whatever order the folder lists).
std::string colliding_names(const std::string& refusal, const std::filesystem::path& folder,
                            const std::string& one, const std::string& other);

// File handles (file_handles.cpp).
uint32_t create_file(Startup& startup, const GuestArguments& args);
uint32_t read_file(Startup& startup, const GuestArguments& args);
uint32_t write_file(Startup& startup, const GuestArguments& args);
uint32_t set_file_pointer(Startup& startup, const GuestArguments& args);
uint32_t get_file_size(Startup& startup, const GuestArguments& args);
uint32_t get_file_type(Startup& startup, const GuestArguments& args);
uint32_t get_std_handle(Startup& startup, const GuestArguments& args);
uint32_t flush_file_buffers(Startup& startup, const GuestArguments& args);
uint32_t set_end_of_file(Startup& startup, const GuestArguments& args);

// Operations on names (file_names.cpp).
uint32_t get_file_attributes(Startup& startup, const GuestArguments& args);
uint32_t set_file_attributes(Startup& startup, const GuestArguments& args);
uint32_t delete_file(Startup& startup, const GuestArguments& args);
uint32_t create_directory(Startup& startup, const GuestArguments& args);
uint32_t copy_file(Startup& startup, const GuestArguments& args);

// File searches (file_search.cpp).
uint32_t find_first_file(Startup& startup, const GuestArguments& args);
uint32_t find_next_file(Startup& startup, const GuestArguments& args);
uint32_t find_close(Startup& startup, const GuestArguments& args);
// The wildcard test of a search: '*' matches any run of characters, letter case aside.
bool file_match(std::string pattern, std::string name);

// File mappings (file_mappings.cpp).
uint32_t create_file_mapping(Startup& startup, const GuestArguments& args);
uint32_t map_view_of_file(Startup& startup, const GuestArguments& args);
uint32_t unmap_view_of_file(Startup& startup, const GuestArguments& args);

} // namespace dravel::files
