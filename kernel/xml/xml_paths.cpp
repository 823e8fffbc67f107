// Where the XML library's files lie on the host: the guest file system maps the game's names.
#include "kernel/xml/xml_api.h"

#include "kernel/core/startup.h"
#include "runtime/errors.h"

#include <algorithm>

namespace dravel {

namespace fs = std::filesystem;

// Reads take the profile's copy when there is one, else the installation's file; writes always go
// into the profile, so the installation is never touched.
fs::path Xml::host_path(const std::string& guest, bool write) {
    std::string relative = guest;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const fs::path name = fs::path(relative).lexically_normal();
    if (name.empty() || name.is_absolute() || name.has_root_name() || *name.begin() == ".." ||
        relative.find(':') != std::string::npos)
        throw GuestFault("guest path escapes the installation and profile: " + guest);
    const std::string& profile = startup_->environment.profile_directory;
    if (write) {
        if (profile.empty()) throw GuestFault("file writes require private profile");
        return fs::path(profile) / name;
    }
    if (!profile.empty() && fs::exists(fs::path(profile) / name)) return fs::path(profile) / name;
    return fs::path(startup_->environment.installation_root) / name;
}

} // namespace dravel
