// The files of the build that a test or a benchmark names (the fixture game module, the fixture
// installation, the programs it starts). The build gives each name as a path relative to the
// program's own folder (cmake/Dravel.cmake): the compiled objects then hold no folder of the clone,
// and a clone in another folder takes them from the compiler cache. The path is made absolute at
// run time from where the program lies.
#pragma once

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace dravel {

// `relative` joined to the folder of the running program; the text lives as long as the process.
inline const char* build_path(const char* relative) {
    static const std::filesystem::path folder = [] {
        char self[PATH_MAX];
        const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
        return std::filesystem::path(std::string(self, size_t(length))).parent_path();
    }();
    static std::mutex mutex;
    static std::map<std::string, std::string> made;
    std::lock_guard lock(mutex);
    auto [entry, added] = made.try_emplace(relative);
    if (added) {
        std::string joined = (folder / relative).lexically_normal().string();
        if (joined.size() > 1 && joined.back() == '/') joined.pop_back(); // the folder itself
        entry->second = std::move(joined);
    }
    return entry->second.c_str();
}

} // namespace dravel
