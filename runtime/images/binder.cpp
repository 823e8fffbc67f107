// Import binding: every import of the mapped images gets its value, either an address in another
// mapped image or the HLE token of a host-served export; then the images' TLS templates are
// collected and their pages get their final protections.
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <tuple>

namespace dravel {

namespace {

// A forwarder "DLL.name" as (canonical DLL, name), split at the last dot so that a DLL name with
// dots of its own stays whole.
std::pair<std::string, std::string> split_forwarder(const std::string& forwarder) {
    // For example, "A.B.Func" splits into the DLL "A.B", made canonical, and the name "Func". The
    // name keeps its spelling.
    const size_t dot = forwarder.rfind('.');
    if (dot == std::string::npos) throw GuestFault("Invalid export forwarder");
    return {canonical(forwarder.substr(0, dot)), forwarder.substr(dot + 1)};
}

} // namespace

// bind() reads this flag once, while it gives out slots, so setting it later would have no effect
// and is refused.
void Loader::enable_native_catalog() {
    if (bound_) throw GuestFault("Native catalog must precede import binding");
    catalog_enabled_ = true;
}

// Gives a host-served export its token, once per DLL and name. A DLL that is itself mapped gets
// none, because resolve() finds its exports in the image.
void Loader::give_slot(const std::string& dll, const std::string& name) {
    if (find(dll) || slot_index_.count({dll, name})) return;
    // Tokens follow slot order: the first slot has hle_token_base itself, the third lies two
    // spacings above it. The 64-bit sum cannot wrap before the range check, which also refuses the
    // first address past the range.
    const uint64_t token = uint64_t(hle_token_base) + uint64_t(hle_slot_spacing) * slots_.size();
    if (token >= uint64_t(hle_token_base) + hle_token_size) throw GuestFault("HLE token range exhausted");
    // The index is taken before the slot is appended, so the current size is the position the new
    // slot will have.
    slot_index_.emplace(std::make_pair(dll, name), slots_.size());
    slots_.push_back({dll, name, uint32_t(token)});
}

// Names are compared as given, so callers must pass the DLL in the spelling under which the slot
// was stored; resolve() makes it canonical first.
const HleSlot* Loader::slot(const std::string& dll, const std::string& name) const {
    auto found = slot_index_.find({dll, name});
    return found == slot_index_.end() ? nullptr : &slots_[found->second];
}

// Also true for forwarder targets and catalog extras that have slots, and false for an import that
// a mapped image serves.
bool Loader::imported(const std::string& dll, const std::string& name) const {
    return slot(dll, name) != nullptr;
}

// Works in two passes: slots are given out for all images first, then each image is resolved,
// patched and protected. A forwarder chain may cross several images and end at a host export that
// only another image's export table names.
void Loader::bind() {
    if (bound_) throw GuestFault("Loader already bound");
    for (const Module& module : modules_) {
        for (const Import& import : module.imports)
            give_slot(import.dll, import.name);
        for (const auto& [key, record] : module.exports) {
            if (record.forwarder.empty()) continue;
            auto [dll, name] = split_forwarder(record.forwarder);
            give_slot(dll, name);
        }
    }
    if (catalog_enabled_) {
        for (const NativeExtra& extra : native_catalog_extras)
            give_slot(extra.dll, extra.name);
        build_native_catalog();
    }
    for (Module& module : modules_) {
        for (Import& import : module.imports) {
            // Each import starts with an empty set, since two imports may share a chain; only a
            // repeat within one chain is a cycle.
            std::set<std::string> visited;
            import.value = resolve(import.dll, import.name, visited);
            // Both this write and the TLS index stored by bind_tls() go into the image, so they
            // come before protect_pages() applies the final permissions.
            memory_->store32(module.address(import.slot_rva, 4), import.value);
        }
        bind_tls(module);
        protect_pages(module);
    }
    // Set only after every image has succeeded; initialize() refuses to run until then.
    bound_ = true;
}

// An image without a TLS directory takes no index. The directory holds absolute addresses, so the
// base is subtracted before each is passed to module.address().
void Loader::bind_tls(Module& module) {
    const DataDirectory& directory = module.directories[tls_directory];
    if (directory.size == 0) return;
    if (directory.size < 24) throw GuestFault("Truncated PE TLS directory");
    const uint32_t start = word(module, directory.rva);
    const uint32_t end = word(module, directory.rva + 4);
    const uint32_t index = word(module, directory.rva + 8);
    const uint32_t callbacks = word(module, directory.rva + 12);
    const uint32_t zero_fill = word(module, directory.rva + 16);
    // Checked before the subtractions below, which are unsigned and would wrap. Equal start and
    // end are accepted and give an empty template.
    if (start < module.base || end < start) throw GuestFault("Invalid TLS template");
    const uint32_t data = module.address(start - module.base, end - start);
    const uint32_t index_address = module.address(index - module.base, 4);

    TlsTemplate tls;
    // The index is the template's position in tls_templates_: the first image with TLS gets 0, the
    // next 1. The append at the end of this method keeps the two equal.
    tls.index = uint32_t(tls_templates_.size());
    tls.zero_fill = zero_fill;
    tls.data.resize(end - start);
    memory_->read(data, tls.data.data(), tls.data.size());
    memory_->store32(index_address, tls.index);
    module.tls_index_address = index_address;

    if (callbacks != 0) {
        // The position is 64 bits wide so that stepping by 4 cannot wrap. With base 0x00400000 and
        // size 0x1000, an entry at 0x00400FFC still fits, while one at 0x00400FFE has only 2 bytes
        // left and is refused.
        for (uint64_t position = callbacks;; position += 4) {
            // The table must lie in the image, a position at a time: it ends at its first zero.
            if (position < module.base || position - module.base >= module.image_size ||
                module.image_size - (position - module.base) < 4)
                throw GuestFault("TLS callback table outside module");
            const uint32_t callback = memory_->load32(uint32_t(position));
            if (callback == 0) break;
            // Table order is kept, and initialize() calls the entries in that order.
            module.tls_callbacks.push_back(module.address(callback - module.base, 1));
        }
    }
    tls_templates_.push_back(std::move(tls));
}

void Loader::protect_pages(const Module& module) {
    // Headers become read-only; each section then gets its own permissions over the larger of its
    // virtual and raw sizes, rounded up to pages.
    memory_->protect(module.base, image_page_round(module.header_size), page_read, module.name);
    for (const Section& section : module.sections)
        memory_->protect(module.base + section.virtual_address,
                         image_page_round(std::max(section.virtual_size, section.raw_size)),
                         section.permissions, module.name);
}

uint32_t Loader::resolve(const std::string& dll, const std::string& name) const {
    std::set<std::string> visited;
    return resolve(dll, name, visited);
}

uint32_t Loader::resolve(const std::string& dll, const std::string& name,
                         std::set<std::string>& visited) const {
    std::string wanted = canonical(dll);
    std::string wanted_name = name;
    std::string key;
    // Forwarders are followed in a loop, not a call per link: a chain's length is the image's to choose.
    for (;;) {
        key = wanted + "!" + wanted_name;
        // A chain A!f, B!g, A!f stops here on its third step, when the first key comes up again.
        if (!visited.insert(key).second) throw GuestFault("Cyclic export forwarder");
        const Module* module = find(wanted);
        // The chain has left the mapped images; wanted and wanted_name now hold its last target,
        // which the catalog and the slots are searched for.
        if (!module) break;
        auto found = module->exports.find(wanted_name);
        // A mapped image is the sole authority for its exports: a missing name is an error and
        // does not fall through to the host.
        if (found == module->exports.end()) throw GuestFault("Missing translated export: " + key);
        if (found->second.forwarder.empty()) return module->base + found->second.rva;
        std::tie(wanted, wanted_name) = split_forwarder(found->second.forwarder);
    }
    // Native addresses win over tokens. A catalog DLL that lacks the name does not end the search,
    // so the export can still be served by its HLE slot.
    for (const NativeModule& native : catalog_) {
        if (native.dll != wanted) continue;
        auto found = native.exports.find(wanted_name);
        if (found != native.exports.end()) return found->second;
    }
    if (const HleSlot* found = slot(wanted, wanted_name)) return found->token;
    throw GuestFault("Unregistered module export: " + key);
}

// An empty name means the process executable. An unknown module yields 0 and does not throw,
// unlike resolve().
uint32_t Loader::module_handle(const std::string& name) const {
    if (name.empty()) {
        for (const Module& module : modules_)
            if (!module.is_dll) return module.base;
        return 0;
    }
    if (const Module* module = find(name)) return module->base;
    const std::string wanted = canonical(name);
    for (const NativeModule& native : catalog_)
        if (native.dll == wanted) return native.handle;
    return 0;
}

std::string Loader::module_name(uint32_t handle) const {
    // Handle 0 selects the executable, mirroring the empty name in module_handle(); any other
    // handle must equal an image's base exactly.
    for (const Module& module : modules_)
        if (handle == 0 ? !module.is_dll : module.base == handle) return module.name;
    if (handle == 0) return {};
    for (const NativeModule& native : catalog_)
        if (native.handle == handle) return native.dll;
    return {};
}

// Never returns: it turns a token back into its DLL and export name for the error. Only a slot's
// exact token matches, not an address between two tokens.
void Loader::unsupported_call(uint32_t token) const {
    for (const HleSlot& slot : slots_)
        if (slot.token == token) throw GuestFault("Unsupported HLE import: " + slot.dll + "!" + slot.name);
    throw GuestFault("Unknown HLE token");
}

} // namespace dravel
