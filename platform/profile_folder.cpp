#include "platform/profile_folder.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace dravel {

std::string default_profile_location(const char* xdg_data_home, const char* home) {
    namespace fs = std::filesystem;
    fs::path data;
    // A relative or empty data folder is not one: the rule then falls back to the home folder.
    if (xdg_data_home && fs::path(xdg_data_home).is_absolute())
        data = xdg_data_home;
    else if (home && *home)
        data = fs::path(home) / ".local/share";
    else
        throw std::runtime_error(
            "cannot select private profile: neither XDG_DATA_HOME nor HOME names a folder");
    return (data / "Dravel Native" / "Dravel Amber").lexically_normal().string();
}

std::string default_profile_location() {
    return default_profile_location(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

bool folder_within(const std::filesystem::path& outer, const std::filesystem::path& inner) {
    const std::filesystem::path relative = inner.lexically_relative(outer);
    return relative.empty() || *relative.begin() != "..";
}

std::string profile_placement_refusal(const std::filesystem::path& installation,
                                      const std::filesystem::path& profile) {
    if (folder_within(installation, profile)) return "Private profile must be outside the installation";
    // Writes into the profile must not reach the installation either.
    if (folder_within(profile, installation)) return "Private profile must not contain the installation";
    return {};
}

} // namespace dravel
