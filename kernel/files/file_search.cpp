// File searches: one directory of the installation and of the profile over it, merged by name
// without regard to letter case and taken whole when the search starts.
#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "platform/ascii.h"
#include "platform/replace_file.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace dravel {

namespace fs = std::filesystem;

namespace files {

namespace {

constexpr size_t longest_name = 259; // MAX_PATH less the terminating zero

// Lists one directory into the merged map, a name of this listing taking the place of the same
// name in another letter case from an earlier one. The profile's listing leaves out the temporary
// files of the runtime's own writers: they are never the game's.
void list_into(const fs::path& directory, bool profile, std::map<std::string, std::string>& merged) {
    std::map<std::string, std::string> listing;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (profile && is_replacement_temporary(name)) continue;
        const auto [entry_of_key, added] = listing.emplace(ascii_lowercase(name), name);
        if (!added)
            throw GuestFault(
                colliding_names("case-colliding file enumeration", directory, entry_of_key->second, name));
    }
    for (auto& [key, name] : listing)
        merged[key] = std::move(name);
}

// A name inside the searched directory, written so that it maps where the directory did: a bare drive
// and the empty directory of "\*" take the name without a separator.
std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || directory.back() == ':') return directory + name;
    return directory + "/" + name;
}

} // namespace

bool file_match(std::string pattern, std::string name) {
    pattern = ascii_lowercase(pattern);
    name = ascii_lowercase(name);
    if (pattern == "*.*") pattern = "*";
    // save.* also names the file save, which has no extension.
    if (pattern.size() >= 2 && pattern.ends_with(".*") && name.find('.') == std::string::npos)
        pattern.resize(pattern.size() - 2);
    size_t p = 0, n = 0;
    size_t star = std::string::npos, retry = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            retry = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++retry;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

uint32_t find_first_file(Startup& startup, const GuestArguments& args) {
    std::string pattern = startup.ansi(args.pointer(0), -1);
    uint32_t data = args.pointer(1);
    std::replace(pattern.begin(), pattern.end(), '\\', '/');
    size_t slash = pattern.rfind('/');
    std::string directory = slash == std::string::npos ? "." : pattern.substr(0, slash);
    std::string wanted = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (wanted.find('?') != std::string::npos) throw GuestFault("unqualified DOS question-mark wildcard");
    startup.control->memory->check(data, find_data_size, page_write);

    fs::path lower = startup.file_path(directory, false, open_existing, false, false);
    fs::path upper = startup.file_path(directory, false, open_existing, true, false);
    std::map<std::string, std::string> names; // lower-cased key -> the name as listed
    bool found = false;
    if (fs::is_directory(lower)) {
        list_into(lower, false, names);
        found = true;
    }
    if (upper != lower && fs::is_directory(upper)) {
        list_into(upper, true, names);
        found = true;
    }
    if (!found) return startup.error(error_path_not_found, invalid_result);
    for (const char* own : {".", ".."})
        if (file_match(wanted, own)) names.emplace(own, own);

    // The root is its own parent, as on a drive: its ".." is the root again, never what lies above.
    bool at_root = relative_components(startup, directory).empty();
    std::vector<Startup::FindEntry> entries;
    for (const auto& [key, name] : names) {
        if (!file_match(wanted, name)) continue;
        std::string guest = at_root && name == ".." ? directory : joined(directory, name);
        Startup::FindEntry entry{name, {}};
        if (int failure =
                file_metadata(startup.file_path(guest, false, open_existing, true, false), entry.metadata))
            return startup.error(host_error(failure), invalid_result);
        if (name.size() > longest_name) return startup.error(error_filename_exced_range, invalid_result);
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return startup.error(error_file_not_found, invalid_result);
    startup.find_data(entries.front(), data);
    uint32_t handle = startup.new_handle();
    startup.finds[handle] = Startup::Find{std::move(entries), 1};
    return handle;
}

uint32_t find_next_file(Startup& startup, const GuestArguments& args) {
    auto found = startup.finds.find(args.u32(0));
    if (found == startup.finds.end()) return startup.error(error_invalid_handle, 0);
    Startup::Find& search = found->second;
    if (search.next >= search.entries.size()) return startup.error(error_no_more_files, 0);
    startup.find_data(search.entries[search.next], args.pointer(1));
    ++search.next;
    return 1;
}

uint32_t find_close(Startup& startup, const GuestArguments& args) {
    if (startup.finds.erase(args.u32(0)) == 0) return startup.error(error_invalid_handle, 0);
    return 1;
}

} // namespace files

void Startup::find_data(const FindEntry& entry, uint32_t address) {
    uint8_t record[files::find_data_size] = {};
    auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(record + offset, &value, 4); };
    auto put64 = [&](size_t offset, uint64_t value) {
        put32(offset, uint32_t(value));
        put32(offset + 4, uint32_t(value >> 32));
    };
    const FileMetadata& metadata = entry.metadata;
    put32(0, metadata.attributes);
    put64(4, metadata.creation);
    put64(12, metadata.last_access);
    put64(20, metadata.last_write);
    put32(28, uint32_t(metadata.size >> 32));
    put32(32, uint32_t(metadata.size));
    std::memcpy(record + 44, entry.name.data(), std::min(entry.name.size(), size_t(259)));
    control->memory->write(address, record, sizeof record);
}

} // namespace dravel
