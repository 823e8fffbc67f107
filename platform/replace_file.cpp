#include "platform/replace_file.h"

#include "platform/folder_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace dravel {

std::function<void(ReplaceStep, const std::string&, const std::string&)> replace_step_observer;

namespace {

constexpr std::string_view temporary_prefix = ".dravel-tmp-";
constexpr size_t unique_letters = 6; // the XXXXXX that mkostemp fills

void observe(ReplaceStep step, const std::string& temporary, const std::string& target) {
    if (replace_step_observer) replace_step_observer(step, temporary, target);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process's file-creation mask, read without changing it (which another thread could see).
mode_t creation_mask() {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "Umask:", 6) == 0) {
                std::fclose(status);
                return mode_t(std::strtoul(line + 6, nullptr, 8)) & 0777;
            }
        }
        std::fclose(status);
    }
    return 022;
}

bool all_digits(std::string_view text, bool hex) {
    if (text.empty()) return false;
    for (char c : text)
        if (!(c >= '0' && c <= '9') && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))))
            return false;
    return true;
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

// The process that writes a current temporary file, or 0 for a name of an earlier version's.
pid_t writer_of(std::string_view name) {
    if (name.substr(0, temporary_prefix.size()) != temporary_prefix) return 0;
    std::string_view rest = name.substr(temporary_prefix.size());
    return pid_t(std::strtol(std::string(rest.substr(0, rest.find('-'))).c_str(), nullptr, 10));
}

bool stale(std::string_view name) {
    const pid_t writer = writer_of(name);
    if (writer == 0) return true;
    if (writer == ::getpid()) return false;
    return ::kill(writer, 0) != 0 && errno == ESRCH;
}

size_t sweep(const std::string& folder, int depth) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return 0;
    size_t removed = 0;
    std::vector<std::string> below;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + std::string(name);
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;
        if (S_ISDIR(status.st_mode))
            below.push_back(path);
        else if (S_ISREG(status.st_mode) && is_replacement_temporary(name) && stale(name) &&
                 ::unlink(path.c_str()) == 0)
            ++removed;
    }
    ::closedir(listing);
    if (depth < 64)
        for (const std::string& inner : below)
            removed += sweep(inner, depth + 1);
    return removed;
}

} // namespace

int write_whole(int descriptor, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(descriptor, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return errno;
        if (wrote == 0) return ENOSPC;
        done += size_t(wrote);
    }
    return 0;
}

namespace {

// A temporary file of the project's naming in `folder`; its descriptor, or -1 with errno.
int create_temporary(const std::string& folder, std::string& temporary) {
    char name[64];
    std::snprintf(name, sizeof name, "%.*s%ld-XXXXXX", int(temporary_prefix.size()), temporary_prefix.data(),
                  long(::getpid()));
    temporary = folder + "/" + name;
    int fd;
    do {
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A second name of the project's naming for the file at `path`, so that its image outlives the
// rename over it: a hard link, or where the file system has none a synced copy. Empty on failure.
std::string keep_image(const std::string& path, const std::string& folder) {
    std::string kept;
    const int fd = create_temporary(folder, kept);
    if (fd < 0) return {};
    ::close(fd);
    ::unlink(kept.c_str());
    if (::link(path.c_str(), kept.c_str()) == 0) return kept;
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return {};
    const int copy = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int failure = copy < 0 ? errno : 0;
    char buffer[1 << 16];
    while (failure == 0) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failure = got < 0 ? errno : 0;
            break;
        }
        failure = write_whole(copy, buffer, size_t(got));
    }
    struct stat status {};
    if (failure == 0 && (::fstat(source, &status) != 0 || ::fchmod(copy, status.st_mode & 07777) != 0))
        failure = errno;
    if (failure == 0 && ::fsync(copy) != 0) failure = errno;
    if (copy >= 0 && ::close(copy) != 0 && failure == 0) failure = errno;
    ::close(source);
    if (failure == 0) return kept;
    ::unlink(kept.c_str());
    return {};
}

int replace(const std::string& target, const FileFiller& fill, std::optional<mode_t> mode,
            ReplaceStep* failed_step, const std::string* backup) {
    ReplaceStep ignored;
    ReplaceStep& step = failed_step ? *failed_step : ignored;
    if (!mode) {
        struct stat existing {};
        if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
            mode = existing.st_mode & 07777;
        else
            mode = 0666 & ~creation_mask();
    }
    const std::string folder = folder_of(target);
    std::string temporary;
    const int fd = create_temporary(folder, temporary);
    step = ReplaceStep::created;
    if (fd < 0) return errno;
    observe(step, temporary, target);
    step = ReplaceStep::written;
    int failure = fill(fd);
    if (failure == 0) observe(step, temporary, target);
    // The final permissions are set before the file takes the target's name.
    if (failure == 0 && ::fchmod(fd, *mode) != 0) failure = errno;
    if (failure == 0) step = ReplaceStep::synced;
    while (failure == 0 && ::fsync(fd) != 0)
        if (errno != EINTR) failure = errno;
    if (failure == 0) observe(step, temporary, target);
    // A failed close can report a write the sync did not (some network file systems): it counts.
    if (failure == 0) step = ReplaceStep::closed;
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure == 0) observe(step, temporary, target);
    // The image being replaced, kept under a second name until the new file is in place.
    std::string kept;
    struct stat existing {};
    if (failure == 0 && backup && ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        kept = keep_image(target, folder);
        if (kept.empty()) failure = errno ? errno : EIO;
    }
    if (failure == 0) step = ReplaceStep::renamed;
    if (failure == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        if (!kept.empty()) ::unlink(kept.c_str());
        return failure;
    }
    observe(ReplaceStep::renamed, temporary, target);
    // The old image becomes the backup only now: a failure before leaves the older backup. One that
    // fails here leaves it too, and the kept name is removed.
    if (!kept.empty() && ::rename(kept.c_str(), backup->c_str()) != 0) ::unlink(kept.c_str());
    sync_folder(folder);
    observe(ReplaceStep::folder_synced, temporary, target);
    return 0;
}

} // namespace

int replace_whole_file(const std::string& target, const FileFiller& fill, std::optional<mode_t> mode,
                       ReplaceStep* failed_step) {
    return replace(target, fill, mode, failed_step, nullptr);
}

int replace_keeping_backup(const std::string& target, const FileFiller& fill, const std::string& backup,
                           ReplaceStep* failed_step) {
    return replace(target, fill, {}, failed_step, &backup);
}

int replace_whole_file(const std::string& target, std::string_view bytes, std::optional<mode_t> mode,
                       ReplaceStep* failed_step) {
    return replace_whole_file(
        target, [bytes](int fd) { return write_whole(fd, bytes.data(), bytes.size()); }, mode, failed_step);
}

int probe_folder_write(const std::string& folder) {
    std::string probe;
    const int fd = create_temporary(folder, probe);
    if (fd < 0) return errno;
    // One byte takes a block of the disk, as any file the run writes does: an empty file would be
    // made on a full disk too.
    int failure = write_whole(fd, "x", 1);
    while (failure == 0 && ::fsync(fd) != 0)
        if (errno != EINTR) failure = errno;
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    ::unlink(probe.c_str());
    return failure;
}

bool is_replacement_temporary(std::string_view name) {
    // The current form: the prefix, the writer's process id, '-' and the unique letters.
    if (name.substr(0, temporary_prefix.size()) == temporary_prefix) {
        std::string_view rest = name.substr(temporary_prefix.size());
        const size_t dash = rest.find('-');
        return dash != std::string_view::npos && all_digits(rest.substr(0, dash), false) &&
               rest.size() - dash - 1 == unique_letters;
    }
    // Earlier versions: copies into the profile, XML saves and the settings writers' suffixes.
    constexpr std::string_view copy = ".dravel-copy-";
    if (name.substr(0, copy.size()) == copy) return name.size() == copy.size() + unique_letters;
    constexpr std::string_view xml = ".xml-";
    if (name.substr(0, xml.size()) == xml && ends_with(name, ".tmp")) {
        std::string_view middle = name.substr(xml.size(), name.size() - xml.size() - 4);
        const size_t dash = middle.find('-');
        return dash != std::string_view::npos && all_digits(middle.substr(0, dash), true) &&
               all_digits(middle.substr(dash + 1), true);
    }
    return ends_with(name, ".forced-tmp") || ends_with(name, ".launcher-tmp");
}

size_t remove_stale_temporaries(const std::string& folder) {
    return sweep(folder, 0);
}

} // namespace dravel
