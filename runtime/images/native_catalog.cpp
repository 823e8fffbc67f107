// The native export catalog: every DLL the host emulates gets a small PE image of its own in guest
// memory, with a real export directory whose functions are the HLE tokens. Module handles of
// emulated DLLs are then real addresses, and guest code that walks an export directory (the C
// runtime looking for the fiber-local storage functions, for one) finds what GetProcAddress finds.
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

namespace dravel {

namespace {

// Layout of the export image, as RVAs from the module handle.
constexpr uint32_t pe_header = 0x80;
constexpr uint32_t export_directory_rva = 0x1000;
constexpr uint32_t export_directory_size = 0x6000;
constexpr uint32_t function_table_rva = 0x2000;
constexpr uint32_t name_table_rva = 0x3000;
constexpr uint32_t name_ordinal_table_rva = 0x4000;
constexpr uint32_t strings_rva = 0x5000;
constexpr uint32_t strings_end = native_data_token_offset;

// The one data export among the emulated functions: the C runtime reads a flag through it.
bool data_export(const std::string& dll, const std::string& name) {
    return dll == "msvcrt.dll" && name == "_adjust_fdiv";
}

// The ordinal of a key "#n" (n in decimal as the loader writes it), or none for a named export.
std::optional<uint32_t> key_ordinal(const std::string& key) {
    if (key.size() < 2 || key.size() > 6 || key[0] != '#' || (key[1] == '0' && key.size() > 2)) return {};
    uint32_t value = 0;
    for (size_t i = 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return {};
        value = value * 10 + uint32_t(key[i] - '0');
    }
    return value;
}

struct ImageBuffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(native_image_size, 0);
    void u16(uint32_t at, uint16_t value) {
        bytes[at] = uint8_t(value);
        bytes[at + 1] = uint8_t(value >> 8);
    }
    void u32(uint32_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = uint8_t(value >> (8 * i));
    }
    // Writes the zero-terminated text at the cursor and returns its RVA.
    uint32_t text(uint32_t& cursor, const std::string& value) {
        if (value.size() + 1 > strings_end - cursor) throw GuestFault("Native export strings exhausted");
        const uint32_t at = cursor;
        std::memcpy(bytes.data() + at, value.data(), value.size());
        cursor += uint32_t(value.size()) + 1;
        return at;
    }
    void section(uint32_t at, const char* name, uint32_t virtual_size, uint32_t rva, uint32_t raw_size,
                 uint32_t raw_offset, uint32_t characteristics) {
        std::memcpy(bytes.data() + at, name, std::strlen(name));
        u32(at + 8, virtual_size);
        u32(at + 12, rva);
        u32(at + 16, raw_size);
        u32(at + 20, raw_offset);
        u32(at + 36, characteristics);
    }
};

// The fixed fields of the DOS header, the PE header and the two section headers. The image base
// (at 0xB4) is the module handle and written apart.
struct HeaderField {
    uint16_t offset;
    uint8_t size;
    uint32_t value;
};
constexpr HeaderField header_fields[] = {
    {0x00, 4, 0x00905A4D},
    {0x04, 2, 3},
    {0x08, 2, 4},
    {0x0C, 2, 0xFFFF},
    {0x10, 2, 0x00B8},
    {0x18, 2, 0x0040},
    {0x3C, 4, pe_header},
    {0x80, 4, 0x00004550},
    {0x84, 2, 0x014C},
    {0x86, 2, 2},
    {0x94, 2, 0x00E0},
    {0x96, 2, 0x2102},
    {0x98, 2, 0x010B},
    {0x9C, 4, 0x8000},
    {0xA0, 4, 0x7000},
    {0xAC, 4, 0x8000},
    {0xB0, 4, 0x1000},
    {0xB8, 4, 0x1000},
    {0xBC, 4, 0x200},
    {0xC0, 2, 4},
    {0xC8, 2, 4},
    {0xD0, 4, 0x10000},
    {0xD4, 4, 0x1000},
    {0xDC, 2, 2},
    {0xE0, 4, 0x100000},
    {0xE4, 4, 0x1000},
    {0xE8, 4, 0x100000},
    {0xEC, 4, 0x1000},
    {0xF4, 4, 16},
    {0xF8, 4, export_directory_rva},
    {0xFC, 4, export_directory_size},
};

void write_headers(ImageBuffer& image, uint32_t handle) {
    for (const HeaderField& field : header_fields) {
        if (field.size == 2)
            image.u16(field.offset, uint16_t(field.value));
        else
            image.u32(field.offset, field.value);
    }
    image.u32(0xB4, handle);
    image.section(0x178, ".edata", 0x7000, 0x1000, 0x7000, 0x1000, 0x40000040);
    image.section(0x1A0, ".tokens", 0x8000, 0x8000, 0, 0, 0x60000020);
}

} // namespace

void Loader::build_native_catalog() {
    std::vector<size_t> order(slots_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Byte order of the DLL names, then of the names: std::string compares as unsigned bytes.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (slots_[a].dll != slots_[b].dll) return slots_[a].dll < slots_[b].dll;
        return slots_[a].name < slots_[b].name;
    });
    for (size_t index : order) {
        HleSlot& slot = slots_[index];
        if (catalog_.empty() || catalog_.back().dll != slot.dll) {
            const uint64_t handle =
                uint64_t(hle_token_base) + uint64_t(native_module_spacing) * catalog_.size();
            if (handle > native_last_handle) throw GuestFault("Native module catalog exhausted");
            catalog_.push_back({slot.dll, uint32_t(handle), {}});
        }
        NativeModule& module = catalog_.back();
        if (module.exports.size() >= native_module_exports)
            throw GuestFault("Native module catalog exhausted");
        slot.token =
            data_export(slot.dll, slot.name)
                ? module.handle + native_data_token_offset
                : module.handle + native_token_offset + hle_slot_spacing * uint32_t(module.exports.size());
        module.exports.emplace(slot.name, slot.token);
    }
    for (NativeModule& module : catalog_)
        write_native_image(module);
}

void Loader::write_native_image(NativeModule& module) {
    // Ordinal keys keep their ordinals; named exports take the smallest free ones, in name order.
    std::map<uint32_t, uint32_t> ordinals; // ordinal -> token
    std::vector<std::pair<const std::string*, uint32_t>> named;
    for (const auto& [key, token] : module.exports) {
        std::optional<uint32_t> ordinal = key_ordinal(key);
        if (!ordinal) continue;
        if (*ordinal == 0 || *ordinal > native_highest_ordinal)
            throw GuestFault("Native export ordinal range exhausted");
        ordinals.emplace(*ordinal, token);
    }
    ImageBuffer image;
    uint32_t cursor = strings_rva;
    uint32_t next = 1;
    for (const auto& [key, token] : module.exports) {
        if (key_ordinal(key)) continue;
        while (ordinals.count(next))
            ++next;
        if (next > native_highest_ordinal) throw GuestFault("Native export ordinal range exhausted");
        ordinals.emplace(next, token);
        const uint32_t v = uint32_t(named.size());
        image.u32(name_table_rva + 4 * v, image.text(cursor, key));
        image.u16(name_ordinal_table_rva + 2 * v, uint16_t(next - 1));
        named.emplace_back(&key, next);
    }
    const uint32_t highest = ordinals.empty() ? 0 : ordinals.rbegin()->first;
    if (highest < 1 || highest > native_highest_ordinal)
        throw GuestFault("Native export ordinal range exhausted");
    for (const auto& [name, ordinal] : named)
        module.exports.emplace(ordinal_name(ordinal), module.exports.at(*name));
    for (const auto& [ordinal, token] : ordinals)
        image.u32(function_table_rva + 4 * (ordinal - 1), token - module.handle);

    write_headers(image, module.handle);
    const uint32_t dll_name = image.text(cursor, module.dll);
    image.u32(export_directory_rva + 0x0C, dll_name);
    image.u32(export_directory_rva + 0x10, 1);
    image.u32(export_directory_rva + 0x14, highest);
    image.u32(export_directory_rva + 0x18, uint32_t(named.size()));
    image.u32(export_directory_rva + 0x1C, function_table_rva);
    image.u32(export_directory_rva + 0x20, name_table_rva);
    image.u32(export_directory_rva + 0x24, name_ordinal_table_rva);

    memory_->commit(module.handle, native_image_size, page_read | page_write, "HLE tokens");
    std::memcpy(memory_->host(module.handle), image.bytes.data(), image.bytes.size());
    memory_->protect(module.handle, native_image_size, page_read, "HLE tokens");
}

} // namespace dravel
