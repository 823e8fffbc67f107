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

class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace dravel::launcher
