// A kernel machine for the file functions' tests: the fixture installation with a few data files
// of its own and a private profile beside it; the fixture executable imports every file function.
#pragma once

#include "kernel/files/file_functions.h"
#include "kernel/testing/kernel_harness.h"
#include "runtime/testing/guest_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dravel::files_test {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The installation's data files beside the fixture images.
inline void write_data_files(const fs::path& installation) {
    write_text(installation / "Data" / "Readme.txt", "installation readme\r\n");
    write_text(installation / "SAVE" / "Game01.sav", "installation save 1");
    fs::create_directories(installation / "Empty");
}

inline kernel_test::KernelOptions files_options(std::function<void(StartupEnvironment&)> environment = {}) {
    kernel_test::KernelOptions options;
    options.environment = std::move(environment);
    return options;
}

// The kernel machine with the data files written before anything maps them.
class FilesMachine : public kernel_test::KernelMachine {
  public:
    explicit FilesMachine(std::function<void(StartupEnvironment&)> environment = {})
        : KernelMachine(files_options(std::move(environment))) {
        write_data_files(installation);
    }

    // The folder that holds the installation and the profile, with its links resolved, as the file
    // mapping answers.
    fs::path base() const { return fs::canonical(folder.path()); }

    // A guest call with guest strings for the arguments given as text.
    uint32_t name_call(const std::string& function, const std::string& name,
                       std::vector<uint32_t> rest = {}) {
        rest.insert(rest.begin(), put_string(name));
        return kernel32(function, rest);
    }
    uint32_t open(const std::string& name, uint32_t access, uint32_t disposition) {
        return name_call("CreateFileA", name, {access, 1, 0, disposition, 0, 0});
    }
    // The fault of a call, or "no fault".
    std::string fault(const std::function<void()>& action) { return kernel_test::call_fault(action); }
};

} // namespace dravel::files_test
