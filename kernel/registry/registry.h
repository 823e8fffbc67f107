// The game's registry: the six advapi32 functions over keys that live in memory only. The run starts
// with nothing in it, and nothing is read from or written to any file; keys exist once the game has
// created them. Key and value names compare without letter case, and "/" separates key names as the
// backslash does.
#pragma once

#include "kernel/registry/registry_exports.h"
#include "runtime/cpu/signature.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dravel {

class Control;
class GuestArguments;
class Loader;

// The predefined root keys the game opens.
inline constexpr uint32_t hkey_classes_root = 0x80000000;
inline constexpr uint32_t hkey_current_user = 0x80000001;
inline constexpr uint32_t hkey_local_machine = 0x80000002;
inline constexpr uint32_t hkey_users = 0x80000003;
// The first handle the registry gives out; its numbers are its own, apart from the kernel's.
inline constexpr uint32_t first_registry_handle = 0xE8000001;

// The codes the functions return.
inline constexpr uint32_t registry_success = 0;
inline constexpr uint32_t registry_file_not_found = 2;
inline constexpr uint32_t registry_invalid_handle = 6;
inline constexpr uint32_t registry_invalid_parameter = 87;
inline constexpr uint32_t registry_more_data = 234;
// Dispositions of RegCreateKeyExA.
inline constexpr uint32_t registry_created_new_key = 1;
inline constexpr uint32_t registry_opened_existing_key = 2;
// The longest registry string, terminator excluded.
inline constexpr uint32_t registry_string_limit = 4097;

class Registry {
  public:
    struct Value {
        uint32_t type = 0; // as the game passed it; no type is interpreted
        std::vector<uint8_t> data;
    };

    Registry(Control& control, const Loader& loader);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void bind();
    Result call(RegistryApi api, const GuestArguments& args);

    // A guest string of at most registry_string_limit bytes.
    std::string text(uint32_t address) const;
    // The key path of a subkey of an open handle or a root.
    std::string path(uint32_t handle, const std::string& subkey) const;
    // Opens (or with create makes) the key and writes a new handle to result; the code.
    uint32_t open(uint32_t handle, const std::string& subkey, uint32_t result, bool create,
                  uint32_t& disposition);

    std::map<std::string, std::map<std::string, Value>> keys; // key path -> value name -> value, lower case
    std::map<uint32_t, std::string> handles;                  // open handle -> key path
    uint32_t next_handle = first_registry_handle;

  private:
    uint32_t open_key(const GuestArguments& args, uint32_t result);
    uint32_t create_key(const GuestArguments& args);
    uint32_t close_key(const GuestArguments& args);
    uint32_t query_value(const GuestArguments& args);
    uint32_t set_value(const GuestArguments& args);

    Control* control_;
    const Loader* loader_;
};

} // namespace dravel
