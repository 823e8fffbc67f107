/*
 * Serves the guest's registry calls from two maps in host memory: one from handle numbers to
 * lowercase key paths, the other from those paths to their named values. The host callbacks set up
 * by bind all pass through call, which picks the handler and returns its code in eax, while other
 * results go to guest memory through pointer arguments. Opening or creating a key yields the
 * handle that the value calls look up, so it has to come first. Closing a handle drops only the
 * number; the key and its values remain for a later open.
 */
#include "kernel/registry/registry.h"

#include "kernel/core/startup.h"
#include "platform/ascii.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"

#include <algorithm>

namespace dravel {

namespace {

// The path name of a root key, or null for any other handle.
const char* root_name(uint32_t handle) {
    switch (handle) {
    case hkey_classes_root:
        return "hkcr";
    case hkey_current_user:
        return "hkcu";
    case hkey_local_machine:
        return "hklm";
    case hkey_users:
        return "hku";
    default:
        return nullptr;
    }
}

Signature signature_of(const RegistryExport& row) {
    return Signature::of_masks(Convention::stdcall, ReturnChannel::eax, row.argument_count, row.in_mask,
                               row.out_mask);
}

} // namespace

Registry::Registry(Control& control, const Loader& loader) : control_(&control), loader_(&loader) {}

void Registry::bind() {
    for (const RegistryExport& row : registry_exports) {
        const uint32_t token = loader_->resolve(row.dll, row.name);
        const auto api = RegistryApi(row.id);
        control_->host(
            token, signature_of(row),
            [this, api](Control&, const std::vector<uint64_t>& args) {
                return call(api, GuestArguments(args));
            },
            std::string(row.dll) + "!" + row.name);
    }
}

Result Registry::call(RegistryApi api, const GuestArguments& args) {
    uint32_t code = 0;
    switch (api) {
    case RegistryApi::RegOpenKeyA:
        code = open_key(args, args.pointer(2));
        break;
    case RegistryApi::RegOpenKeyExA:
        code = open_key(args, args.pointer(4));
        break;
    case RegistryApi::RegCreateKeyExA:
        code = create_key(args);
        break;
    case RegistryApi::RegCloseKey:
        code = close_key(args);
        break;
    case RegistryApi::RegQueryValueExA:
        code = query_value(args);
        break;
    case RegistryApi::RegSetValueExA:
        code = set_value(args);
        break;
    }
    return Result{code, 0, 0};
}

// The terminator is tested before the limit, so a string of exactly registry_string_limit
// characters is still accepted and one more faults.
std::string Registry::text(uint32_t address) const {
    const Memory& memory = *control_->memory;
    std::string bytes;
    for (uint32_t at = address;; ++at) {
        char c;
        memory.read(at, &c, 1);
        if (c == 0) return bytes;
        if (bytes.size() == registry_string_limit) throw GuestFault("unterminated registry string");
        bytes += c;
    }
}

// The handle must be a root or an entry of handles, since at() throws for any other; open checks
// this first. Case and slash direction are folded so that different spellings reach one key:
// hkey_local_machine with "Software/Abc" gives "hklm\software\abc".
std::string Registry::path(uint32_t handle, const std::string& subkey) const {
    const char* root = root_name(handle);
    std::string base = root ? std::string(root) : handles.at(handle);
    if (subkey.empty()) return base;
    std::string lower = ascii_lowercase(subkey);
    std::replace(lower.begin(), lower.end(), '/', '\\');
    return base + "\\" + lower;
}

uint32_t Registry::open(uint32_t handle, const std::string& subkey, uint32_t result, bool create,
                        uint32_t& disposition) {
    if (!root_name(handle) && !handles.count(handle)) return registry_invalid_handle;
    const std::string key = path(handle, subkey);
    // A root always exists; every other key stands alone, without its parents.
    if (key.find('\\') == std::string::npos || keys.count(key)) {
        disposition = registry_opened_existing_key;
    } else if (create) {
        // Indexing inserts an empty set of values, which is what makes the key exist for later
        // opens.
        keys[key];
        disposition = registry_created_new_key;
    } else {
        return registry_file_not_found;
    }
    // Each successful open takes a fresh number, even for a key already open, so closing one
    // handle leaves the others valid.
    const uint32_t opened = next_handle++;
    handles[opened] = key;
    control_->memory->store32(result, opened);
    return registry_success;
}

uint32_t Registry::open_key(const GuestArguments& args, uint32_t result) {
    const uint32_t subkey = args.pointer(1);
    uint32_t disposition = 0;
    // A null subkey counts as empty, which opens the handle's own key again under a new number.
    return open(args.u32(0), subkey ? text(subkey) : std::string(), result, false, disposition);
}

uint32_t Registry::create_key(const GuestArguments& args) {
    if (args.pointer(6)) throw GuestFault("unqualified registry security attributes");
    const std::string subkey = text(args.pointer(1));
    uint32_t disposition = 0;
    const uint32_t code = open(args.u32(0), subkey, args.pointer(7), true, disposition);
    // The disposition is optional for the guest and is written only on success, because a failed
    // open leaves it unset.
    if (code == registry_success && args.pointer(8)) control_->memory->store32(args.pointer(8), disposition);
    return code;
}

uint32_t Registry::close_key(const GuestArguments& args) {
    const uint32_t handle = args.u32(0);
    // Closing a root succeeds and changes nothing; for other handles erase returns 0 when the
    // number is unknown, so a second close is refused.
    if (root_name(handle) || handles.erase(handle)) return registry_success;
    return registry_invalid_handle;
}

uint32_t Registry::query_value(const GuestArguments& args) {
    auto handle = handles.find(args.u32(0));
    if (handle == handles.end()) return registry_invalid_handle;
    auto key = keys.find(handle->second);
    // A handle to a bare root can be open with no entry in keys until a value is set on it.
    if (key == keys.end()) return registry_file_not_found;
    const uint32_t name = args.pointer(1);
    auto value = key->second.find(name ? ascii_lowercase(text(name)) : std::string());
    if (value == key->second.end()) return registry_file_not_found;
    const uint32_t type = args.pointer(3), data = args.pointer(4), size = args.pointer(5);
    // A buffer without its size is refused before anything is written.
    if (!size && data) return registry_invalid_parameter;
    Memory& memory = *control_->memory;
    if (type) memory.store32(type, value->second.type);
    if (!size) return registry_success;
    const std::vector<uint8_t>& bytes = value->second.data;
    // The size cell is both input and output, so the capacity is read before the real length
    // replaces it. For a 10-byte value and a 4-byte buffer, the cell becomes 10,
    // registry_more_data is returned and the buffer stays untouched.
    const uint32_t capacity = memory.load32(size);
    memory.store32(size, uint32_t(bytes.size()));
    // A null buffer with a size cell asks only for the length, and succeeds.
    if (!data) return registry_success;
    if (capacity < bytes.size()) return registry_more_data;
    if (!bytes.empty()) memory.write(data, bytes.data(), bytes.size());
    return registry_success;
}

uint32_t Registry::set_value(const GuestArguments& args) {
    auto handle = handles.find(args.u32(0));
    if (handle == handles.end()) return registry_invalid_handle;
    const uint32_t data = args.pointer(4), size = args.u32(5);
    Memory& memory = *control_->memory;
    std::vector<uint8_t> bytes;
    // With a size of zero the data pointer is never read, and an empty value is stored.
    if (size) {
        // The whole range is checked before the host holds a copy of it.
        memory.check(data, size, page_read);
        bytes.resize(size);
        memory.read(data, bytes.data(), size);
    }
    const uint32_t name = args.pointer(1);
    // Names are folded as in query_value, with null standing for the empty name, so both calls
    // agree on the entry.
    const std::string value_name = name ? ascii_lowercase(text(name)) : std::string();
    // An existing value is replaced whole, type and data together; the key's entry is made if it
    // has none yet.
    keys[handle->second][value_name] = Value{args.u32(3), std::move(bytes)};
    return registry_success;
}

} // namespace dravel
