// Guest file names as host paths: drive Z: is the installation, which is only ever read, and the
// private profile overlays it for everything the game writes.
#include "kernel/core/errno_table.h"
#include "kernel/files/file_functions.h"
#include "kernel/files/host_files.h"
#include "platform/ascii.h"
#include "platform/replace_file.h"
#include "runtime/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace dravel {

namespace fs = std::filesystem;

namespace {

constexpr const char* escapes = "file path escapes installation/profile";

// The components of a host path below its root directory.
std::vector<std::string> host_components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const fs::path& element : path.relative_path())
        if (!element.empty() && element != ".") parts.push_back(element.string());
    return parts;
}

// The installation root as the guest is shown it: absolute, lexically normal, not canonical.
fs::path shown_installation(const Startup& startup) {
    fs::path root = fs::absolute(startup.environment.installation_root).lexically_normal();
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    return root;
}

// True when the leading components of parts name the root, letter case aside.
bool begins_with(const std::vector<std::string>& parts, const std::vector<std::string>& root) {
    if (parts.size() < root.size()) return false;
    for (size_t i = 0; i < root.size(); ++i)
        if (!ascii_equal_ignoring_case(parts[i], root[i])) return false;
    return true;
}

std::string lowered_key(const std::vector<std::string>& parts) {
    std::string key;
    for (const std::string& part : parts) {
        if (!key.empty()) key += '/';
        key += ascii_lowercase(part);
    }
    return key;
}

// The entry of the existing directory that is `name` letter case aside; none when there is none.
std::optional<std::string> matching_entry(const fs::path& directory, const std::string& name) {
    std::optional<std::string> match;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        std::string candidate = entry.path().filename().string();
        if (!ascii_equal_ignoring_case(candidate, name)) continue;
        // Only a file system that tells letter case apart can hold both; neither is the game's.
        if (match)
            throw GuestFault(
                files::colliding_names("case-colliding file path", directory, *match, candidate));
        match = std::move(candidate);
    }
    return match;
}

// True when the canonical path lies below the canonical root.
bool lies_below(const fs::path& root, const fs::path& path) {
    const fs::path inside = path.lexically_relative(root);
    return !inside.empty() && *inside.begin() != ".." && inside != ".";
}

// What the user is told of a path that a symbolic link takes out of its folder (a copy of the
// installation made of links, as cp -rs makes one, meets it at its first file): the first link on
// the way that leads out, where it points, and what the folder's files must be. `folder` names the
// folder ("installation").
std::string link_advice(const fs::path& root, const fs::path& path, const std::string& folder) {
    fs::path current = root;
    for (const fs::path& part : path.lexically_relative(root)) {
        current /= part;
        std::error_code error;
        if (!fs::is_symlink(current, error)) continue;
        const fs::path target = fs::weakly_canonical(current, error);
        if (!error && lies_below(root, target)) continue;
        return current.string() + " is a symbolic link to " +
               (error ? fs::read_symlink(current, error) : target).string() +
               ", which does not lie inside the " + folder + " folder " + root.string() + ": the " + folder +
               "'s files must lie inside its folder (copy the files themselves, for example with cp -rL, not "
               "links to them)";
    }
    return {};
}

// The host path of the relative components under a canonical root, each component spelt as the
// directory holding it spells it. `folder` names the root in what the user is told.
fs::path resolve_under(const fs::path& root, const std::vector<std::string>& parts,
                       const std::string& folder) {
    fs::path current = root;
    for (const std::string& part : parts) {
        std::optional<std::string> match;
        if (fs::is_directory(current)) match = matching_entry(current, part);
        current /= match ? *match : part;
    }
    const fs::path resolved = fs::weakly_canonical(current);
    if (!parts.empty() && !lies_below(root, resolved))
        throw GuestFault("file symlink escapes root", link_advice(root, current, folder));
    return current;
}

// Gives a profile file that shares its contents with another name on the installation's file
// system (a hard link, as a profile made by copying with links would hold) contents of its own
// before it is changed, so that the change cannot reach the installation's file.
void detach_shared_contents(const fs::path& path, const fs::path& installation) {
    struct stat file, root;
    if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink < 2) return;
    if (files::host_status(installation, root) != 0 || root.st_dev != file.st_dev) return;
    files::copy_whole(path, path);
}

} // namespace

namespace files {

std::vector<std::string> relative_components(const Startup& startup, const std::string& guest) {
    std::string path = guest;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 2 && path[1] == ':') {
        if (path[0] != 'Z' && path[0] != 'z') throw GuestFault("unqualified file drive: " + path);
        path.erase(0, 2);
    }
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part); // above the root of an absolute name is the root itself
            continue;
        }
        parts.push_back(std::move(part));
    }
    if (absolute) {
        // The root's canonical form, or the form GetCurrentDirectoryA shows, where the two differ.
        std::vector<std::string> root = host_components(canonical_installation(startup));
        if (!begins_with(parts, root)) root = host_components(shown_installation(startup));
        if (!begins_with(parts, root)) throw GuestFault(escapes);
        parts.erase(parts.begin(), parts.begin() + ptrdiff_t(root.size()));
    }
    if (!parts.empty() && parts.front() == "..") throw GuestFault(escapes);
    return parts;
}

std::string colliding_names(const std::string& refusal, const fs::path& folder, const std::string& one,
                            const std::string& other) {
    const auto [first, second] = std::minmax(one, other);
    return refusal + ": " + folder.string() + " holds both " + first + " and " + second;
}

uint32_t get_current_directory(Startup& startup, const GuestArguments& args) {
    uint32_t length = args.u32(0);
    std::string text = "Z:" + shown_installation(startup).string();
    std::replace(text.begin(), text.end(), '/', '\\');
    if (length <= text.size()) return uint32_t(text.size() + 1);
    startup.put_ansi(args.pointer(1), text);
    return uint32_t(text.size());
}

} // namespace files

fs::path Startup::file_path(const std::string& guest, bool write, uint32_t disposition, bool overlay,
                            bool prefer_file) {
    std::vector<std::string> parts = files::relative_components(*this, guest);
    // The root itself can be read and searched, but no write may name it.
    if (parts.empty() && write) throw GuestFault(escapes);
    if (!write && overlay && !replacements.empty()) {
        auto found = replacements.find(lowered_key(parts));
        if (found != replacements.end()) return found->second;
    }
    fs::path root = files::canonical_installation(*this);
    fs::path installation = resolve_under(root, parts, "installation");
    if (!overlay || environment.profile_directory.empty()) {
        if (write) throw GuestFault("file writes require private profile");
        return installation;
    }
    // The runtime's own temporary files in the profile are never the game's to open.
    const bool temporary = !parts.empty() && is_replacement_temporary(parts.back());
    if (temporary && write) throw GuestFault("file name reserved for the runtime's temporary files");
    fs::path profile = resolve_under(fs::canonical(environment.profile_directory), parts, "private profile");
    if (!write) {
        if (temporary || !fs::exists(profile)) return installation;
        if (prefer_file && fs::is_directory(profile) && fs::is_regular_file(installation))
            return installation;
        return profile;
    }
    files::refuse_installation_change(*this, profile);
    fs::create_directories(profile.parent_path());
    if (fs::exists(profile))
        detach_shared_contents(profile, root);
    else if (fs::is_regular_file(installation) && disposition != files::create_new &&
             disposition != files::create_always)
        files::copy_whole(installation, profile);
    return profile;
}

void Startup::replace_file(const std::string& guest, const fs::path& host) {
    replacements[lowered_key(files::relative_components(*this, guest))] = host;
}

} // namespace dravel
