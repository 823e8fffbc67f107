// Copies of the fixture installation that tests may damage, and an environment variable set for one
// scope.
#pragma once

#include "fixtures/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace dravel::launcher {

inline std::filesystem::path copy_installation(const std::filesystem::path& into) {
    std::filesystem::create_directories(into);
    for (const char* name : {"Dravel.exe", "skelda.dll", "pellix2.dll", "Settings.cfg"})
        std::filesystem::copy_file(std::filesystem::path(FIXTURE_INSTALLATION) / name, into / name);
    return into;
}

using fixtures::ScopedVariable;

} // namespace dravel::launcher
