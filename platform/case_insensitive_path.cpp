/*
 * Walks the relative path element by element, looking each one up in the folder resolved so far,
 * so a corrected spelling is used for the lookups below it.
 */
#include "platform/case_insensitive_path.h"

#include "platform/ascii.h"

#include <optional>
#include <system_error>

namespace dravel {

namespace {

namespace fs = std::filesystem;

// The entry of `folder` that is `name` ignoring case, or none.
std::optional<std::string> find_entry(const fs::path& folder, const std::string& name) {
    std::error_code error;
    // The exact spelling needs no listing of the folder.
    if (fs::exists(folder / name, error)) return name;
    std::optional<std::string> found;
    fs::directory_iterator entries(folder, error);
    if (error) return std::nullopt;
    for (const fs::directory_entry& entry : entries) {
        std::string candidate = entry.path().filename().string();
        // Listing order is unspecified, so the smallest spelling is kept: "SKELDA.DLL" wins over
        // "Skelda.dll".
        if (ascii_equal_ignoring_case(candidate, name) && (!found || candidate < *found)) found = candidate;
    }
    return found;
}

} // namespace

fs::path find_case_insensitive(const fs::path& folder, const std::string& relative) {
    fs::path given(relative);
    if (given.has_root_path()) return folder / given;
    // Checked over the whole path before any lookup, so such a path is never partly resolved.
    for (const fs::path& element : given)
        if (element == "..") return folder / given;
    fs::path resolved = folder;
    for (const fs::path& element : given) {
        std::string name = element.string();
        // A trailing slash yields an empty last element.
        if (name.empty() || name == ".") continue;
        std::optional<std::string> entry = find_entry(resolved, name);
        resolved /= entry ? *entry : name;
    }
    return resolved;
}

} // namespace dravel
