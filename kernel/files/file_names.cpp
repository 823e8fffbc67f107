// The file functions that work on names: attributes, deletion, directories and copies.
#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "kernel/files/host_files.h"
#include "runtime/errors.h"

#include <sys/stat.h>
#include <unistd.h>

namespace dravel::files {

namespace fs = std::filesystem;

namespace {

// Carries out the calls that take a file by name instead of by handle. Each reads its names from
// guest memory and looks them up through read_path to make its checks. The calls that set
// attributes, create a folder or copy then resolve the name again for writing, and only after the
// checks, so a refused call gets no writable path. Host failures become the guest's last error,
// while requests outside the handled range stop with a GuestFault.
constexpr mode_t any_write = S_IWUSR | S_IWGRP | S_IWOTH;

fs::path read_path(Startup& startup, const std::string& name) {
    return startup.file_path(name, false, open_existing, true, false);
}

// Whatever makes the status query fail counts as absence, not just a missing file.
bool host_exists(const fs::path& path) {
    struct stat status;
    return host_status(path, status) == 0;
}

// The parent of a name for CreateDirectoryA and CopyFileA: a name without one, and a bare drive,
// count as having one. Separators that end the name belong to its last component ("SAVE\NEW\" is
// the folder NEW in SAVE).
bool parent_exists(Startup& startup, const std::string& name) {
    // For "SAVE\NEW\" last is 7, the W; the search back from there finds the separator at 4 and
    // leaves "SAVE" as the parent.
    size_t last = name.find_last_not_of("\\/");
    if (last == std::string::npos) return true;
    size_t separator = name.find_last_of("\\/", last);
    if (separator == std::string::npos) return true;
    std::string parent = name.substr(0, separator);
    // "\NEW" leaves an empty parent and "C:\NEW" leaves "C:"; neither is looked up.
    if (parent.empty() || parent.back() == ':') return true;
    return host_exists(read_path(startup, parent));
}

} // namespace

uint32_t get_file_attributes(Startup& startup, const GuestArguments& args) {
    fs::path path = read_path(startup, startup.ansi(args.pointer(0), -1));
    struct stat status;
    if (int failure = host_status(path, status)) return startup.error(host_error(failure), invalid_result);
    uint32_t attributes;
    if (S_ISDIR(status.st_mode))
        attributes = file_attribute_directory;
    else if (S_ISREG(status.st_mode))
        attributes = file_attribute_archive;
    else
        throw GuestFault("unqualified asset file type");
    // Read-only means that owner, group and others all lack the write bit: 0444 gets the
    // attribute, 0644 does not.
    if (!(status.st_mode & any_write)) attributes |= file_attribute_readonly;
    return attributes;
}

uint32_t set_file_attributes(Startup& startup, const GuestArguments& args) {
    uint32_t attributes = args.u32(1);
    if (attributes & ~(file_attribute_readonly | file_attribute_archive | file_attribute_normal))
        throw GuestFault("unqualified file attributes " + std::to_string(attributes));
    std::string name = startup.ansi(args.pointer(0), -1);
    struct stat status;
    if (int failure = host_status(read_path(startup, name), status))
        return startup.error(errno_to_win32(failure), 0);
    if (!S_ISREG(status.st_mode)) throw GuestFault("unqualified attribute change on a non-file");
    bool read_only = attributes & file_attribute_readonly;
    // Returning before the path is resolved for writing spares a file that is already writable a
    // needless copy.
    if (!read_only && (status.st_mode & S_IWUSR)) return 1; // ARCHIVE and NORMAL change nothing
    // The change lands on the profile's copy, made first for a file of the installation.
    fs::path path = startup.file_path(name, true, open_existing, true, false);
    // Asked again because the path may now be another file, whose own mode is the one to change.
    if (int failure = host_status(path, status)) return startup.error(errno_to_win32(failure), 0);
    mode_t mode = status.st_mode & 07777;
    // Setting read-only turns 0666 into 0444; clearing it gives back the owner's bit alone, so
    // 0444 becomes 0644.
    mode = read_only ? mode & ~any_write : mode | S_IWUSR;
    if (::chmod(path.c_str(), mode) != 0) return startup.error(errno_to_win32(errno), 0);
    return 1;
}

uint32_t delete_file(Startup& startup, const GuestArguments& args) {
    std::string name = startup.ansi(args.pointer(0), -1);
    fs::path path = read_path(startup, name);
    struct stat status;
    if (int failure = host_status(path, status)) return startup.error(host_error(failure), 0);
    if (S_ISDIR(status.st_mode)) return startup.error(error_access_denied, 0);
    if (!S_ISREG(status.st_mode)) throw GuestFault("unqualified deletion file type");
    // The host's unlink goes by the folder's permissions and would remove a read-only file, so the
    // refusal has to be made here.
    if (!(status.st_mode & any_write)) return startup.error(error_access_denied, 0);
    // The host would also unlink an open file. The handles include those of file mappings, so a
    // mapping keeps its file from deletion even after the file's own handle is closed.
    for (const auto& [handle, entry] : startup.handles) {
        if (entry.descriptor < 0) continue;
        struct stat open;
        if (::fstat(entry.descriptor, &open) != 0) throw GuestFault("invalid live file descriptor");
        if (same_file(open, status)) return startup.error(error_sharing_violation, 0);
    }
    // Removing the profile's copy would not make the name disappear while the installation still
    // holds a file under it.
    if (host_exists(startup.file_path(name, false, open_existing, false, false)))
        throw GuestFault("deleting an immutable lower asset requires unqualified overlay tombstones");
    refuse_installation_change(startup, path);
    if (::unlink(path.c_str()) != 0) return startup.error(host_error(errno), 0);
    return 1;
}

uint32_t create_directory(Startup& startup, const GuestArguments& args) {
    if (args.pointer(1) != 0) throw GuestFault("unobserved directory security attributes");
    std::string name = startup.ansi(args.pointer(0), -1);
    // A file of that name counts as well as a folder, and this answer comes before the parent is
    // looked at.
    if (host_exists(read_path(startup, name))) return startup.error(error_already_exists, 0);
    if (!parent_exists(startup, name)) return startup.error(error_path_not_found, 0);
    fs::path path = startup.file_path(name, true, create_always, true, false);
    // Makes one level only; the process's umask narrows the mode.
    if (::mkdir(path.c_str(), 0777) != 0) return startup.error(errno_to_win32(errno), 0);
    return 1;
}

uint32_t copy_file(Startup& startup, const GuestArguments& args) {
    std::string existing = startup.ansi(args.pointer(0), -1);
    std::string target = startup.ansi(args.pointer(1), -1);
    bool fail_if_exists = args.u32(2) != 0;
    fs::path source = read_path(startup, existing);
    struct stat from;
    if (int failure = host_status(source, from)) return startup.error(errno_to_win32(failure), 0);
    if (!S_ISREG(from.st_mode)) return startup.error(error_access_denied, 0);
    struct stat to;
    // Holds 0 when the target exists and the host's error number otherwise; to is filled only in
    // the first case.
    int missing = host_status(read_path(startup, target), to);
    if (missing == 0) {
        // Tested first, so a folder or read-only target also reports error_file_exists when the
        // guest asked not to overwrite.
        if (fail_if_exists) return startup.error(error_file_exists, 0);
        if (S_ISDIR(to.st_mode) || !(to.st_mode & any_write)) return startup.error(error_access_denied, 0);
        // Two different names can lead to one file, so the status records are compared, not the
        // names.
        if (same_file(from, to)) return startup.error(error_sharing_violation, 0);
    } else if (missing != ENOENT && missing != ENOTDIR) {
        return startup.error(errno_to_win32(missing), 0);
    }
    if (!parent_exists(startup, target)) return startup.error(error_path_not_found, 0);
    fs::path destination = startup.file_path(target, true, create_always, true, false);
    if (int failure = copy_over(source, destination)) return startup.error(errno_to_win32(failure), 0);
    return 1;
}

} // namespace dravel::files
