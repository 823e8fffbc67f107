#include "platform/folder_chooser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace dravel::platform {

namespace {

// zenity found in one of PATH's folders.
bool zenity_installed() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t colon = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, colon - start) + "/zenity";
        struct stat status {};
        if (colon > start && ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            (status.st_mode & 0111))
            return true;
        start = colon + 1;
    }
    return false;
}

} // namespace

std::optional<std::string> choose_folder(const std::string& prompt) {
    if (!zenity_installed()) return std::nullopt;
    // The prompt is this program's own constant text, never the user's: it is quoted for the shell all
    // the same.
    std::string quoted = "'";
    for (char c : prompt)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command = "zenity --file-selection --directory --title=" + quoted + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::string();
    std::string output;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    ::pclose(pipe);
    return output;
}

} // namespace dravel::platform
