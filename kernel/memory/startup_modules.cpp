// Module handles, procedure addresses and module file names over the mapped guest images and the
// emulated DLLs of the native catalog; nothing is ever loaded at run time.
#include "kernel/core/startup.h"

#include "runtime/cpu/control.h"
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <filesystem>

namespace dravel {

namespace {

constexpr uint32_t emulated_module_base = 0xF0000000;

} // namespace

uint32_t Startup::module_handle_of(uint32_t name) {
    uint32_t handle = name == 0 ? loader->module_handle("") : loader->module_handle(basename(ansi(name, -1)));
    return handle ? handle : error(error_mod_not_found, 0);
}

uint32_t Startup::get_module_handle(const GuestArguments& args) {
    return module_handle_of(args.pointer(0));
}

// There are no reference counts, and a module that is neither mapped nor emulated is refused
// rather than loaded.
uint32_t Startup::load_library(const GuestArguments& args) {
    if (args.pointer(0) == 0) return error(error_invalid_parameter, 0);
    return module_handle_of(args.pointer(0));
}

uint32_t Startup::get_proc_address(const GuestArguments& args) {
    std::string module = loader->module_name(args.u32(0));
    if (module.empty()) return error(error_mod_not_found, 0);
    uint32_t procedure = args.u32(1);
    std::string name = procedure > 0xFFFF ? ansi(procedure, -1) : ordinal_name(procedure);
    for (const NativeModule& native : loader->native_catalog()) {
        if (native.dll != module) continue;
        auto found = native.exports.find(name);
        return found == native.exports.end() ? error(error_proc_not_found, 0) : found->second;
    }
    return loader->resolve(module, name);
}

std::string guest_module_path(const std::string& installation_root, const std::string& name) {
    // Joined as paths, so that a root given with a trailing slash gives no doubled separator.
    std::string path = "Z:" + (std::filesystem::absolute(installation_root) / name).string();
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

uint32_t Startup::get_module_file_name(const GuestArguments& args) {
    uint32_t module = args.u32(0), buffer = args.pointer(1), size = args.u32(2);
    std::string name = loader->module_name(module);
    if (name.empty()) return error(error_mod_not_found, 0);
    if (name == "dravel.exe") name = "Dravel.exe";
    std::string path;
    if (module >= emulated_module_base) {
        path = "C:\\windows\\system32\\" + name;
    } else {
        path = guest_module_path(environment.installation_root, name);
    }
    if (path.size() < size) {
        put_ansi(buffer, path);
        return uint32_t(path.size());
    }
    if (size != 0) put_ansi(buffer, path.substr(0, size - 1));
    return error(error_insufficient_buffer, size);
}

uint32_t Startup::flush_instruction_cache(const GuestArguments& args) {
    memory().check(args.pointer(1), args.u32(2), page_read);
    return 1;
}

} // namespace dravel
