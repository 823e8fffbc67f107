// Resources of the mapped images, walked in guest memory: the resource lookup behind FindResourceA,
// LoadIconA, LoadImageA and the class menu check, version blocks with their strings handed out as
// ANSI text in the game's own buffer, and icons decoded from their device-independent bitmaps.
#include "user/core/menu.h"

#include "kernel/core/startup.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <string>
#include <vector>

namespace dravel {

namespace {

// Descends the type, name and language levels of a module's resource directory to a data entry,
// whose first two words are the RVA and size of the data. find_resource records what it finds in
// `resources`, and the handle calls answer from that record. The version calls have an order:
// version_info fills a buffer and registers it in `version_buffers`, and query_version needs that
// registration before it can hand out text. Decoded icons stay in `icons`, with `icon_cache`
// mapping module and name to the handle. A missing resource gives zero, while malformed data
// raises GuestFault.
constexpr uint32_t executable_base = 0x00400000;
constexpr uint32_t rt_icon = 3, rt_group_icon = 14, rt_version = 16;
constexpr uint32_t error_resource_type_not_found = 1813;
constexpr uint32_t error_resource_name_not_found = 1814;
constexpr uint32_t error_invalid_handle_value = 6;
constexpr uint32_t error_insufficient = 122;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = lower(c);
    return text;
}

// Matches the exact load base, so an address inside a module finds nothing and gives null.
const Module* module_at(const Loader& loader, uint32_t base) {
    for (const Module& module : loader.modules())
        if (module.base == base) return &module;
    return nullptr;
}

// The directory entries of the directory at `at`: (Name, OffsetToData) pairs.
std::vector<std::pair<uint32_t, uint32_t>> entries_of(const Memory& memory, uint32_t at) {
    // The low half counts the named entries and the high half the numbered ones; they lie in one
    // array after the 16-byte header, so the sum covers both.
    const uint32_t counts = memory.load32(at + 12);
    const uint32_t count = (counts & 0xFFFF) + (counts >> 16);
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        entries.push_back({memory.load32(at + 16 + 8 * i), memory.load32(at + 20 + 8 * i)});
    return entries;
}

uint16_t load16(const Memory& memory, uint32_t address) {
    uint16_t value;
    memory.read(address, &value, 2);
    return value;
}

} // namespace

// Returns the guest address of the data entry, not of the data, or zero when a level has no match.
// It sets no last error, so callers choose their own.
uint32_t Menu::resource(uint32_t module_handle, uint32_t name, uint32_t type) {
    const Module* module = module_at(*loader, module_handle ? module_handle : executable_base);
    if (!module) throw GuestFault("unqualified resource module");
    // Index 2 is the resource directory in the PE data directories.
    const DataDirectory& directory = module->directories[2];
    if (directory.rva == 0) return 0;
    const uint32_t root = module->address(directory.rva, directory.size);
    const Memory& guest = memory();
    const uint32_t keys[2] = {type, name};
    uint32_t at = root;
    // Levels 0 and 1 match the type and the name. Level 2 is the language, where the first entry
    // is taken whatever its language; the check for an empty directory makes front() valid.
    for (int level = 0; level < 3; ++level) {
        const auto entries = entries_of(guest, at);
        if (entries.empty()) return 0;
        const std::pair<uint32_t, uint32_t>* match = nullptr;
        if (level == 2) {
            match = &entries.front();
        } else if (keys[level] < 0x10000) {
            // A named entry has its high bit set and so can't equal a key below 0x10000.
            for (const auto& entry : entries)
                if (!match && entry.first == keys[level]) match = &entry;
        } else {
            // A larger key is the guest address of a string. It is compared as text, so "#201"
            // looks for a resource of that name and not for number 201.
            const std::string wanted = lowered(ansi(keys[level]));
            for (const auto& entry : entries) {
                if (match || !(entry.first & 0x80000000u)) continue;
                // Name offsets count from the root, not from the current directory, and lead to a
                // 16-bit length followed by that many UTF-16 units with no terminator.
                const uint32_t text = root + (entry.first & 0x7FFFFFFF);
                const uint16_t length = load16(guest, text);
                std::string candidate;
                for (uint32_t i = 0; i < length; ++i) {
                    const uint16_t unit = load16(guest, text + 2 + 2 * i);
                    if (unit > 127) throw GuestFault("unqualified resource name encoding");
                    candidate += lower(char(unit));
                }
                if (candidate == wanted) match = &entry;
            }
        }
        if (!match) return 0;
        const bool subdirectory = (match->second & 0x80000000u) != 0;
        // The high bit must be set at levels 0 and 1 and clear at level 2. Without this check a
        // data entry could be walked as a directory, or a directory returned as a data entry.
        if (subdirectory != (level < 2)) throw GuestFault("invalid resource directory level");
        at = root + (match->second & 0x7FFFFFFF);
    }
    return at;
}

// The handle given out is the data entry's address. The extent is checked for reading before it is
// recorded, so a handle in `resources` had readable data when it was found.
uint32_t Menu::find_resource(const GuestArguments& args) {
    const uint32_t module = args.u32(0) ? args.u32(0) : executable_base;
    const uint32_t entry = resource(args.u32(0), args.u32(1), args.u32(2));
    if (entry == 0) return error(error_resource_name_not_found, 0);
    const uint32_t address = module + memory().load32(entry);
    const uint32_t size = memory().load32(entry + 4);
    memory().check(address, size, page_read);
    resources[entry] = {address, size};
    return entry;
}

// Looks the handle up in what find_resource recorded, and `size` picks which half of the record is
// returned. An unknown handle gives zero with error 6.
uint32_t Menu::resource_of(uint32_t handle, bool size) {
    auto it = resources.find(handle);
    if (it == resources.end()) return error(error_invalid_handle_value, 0);
    return size ? it->second.size : it->second.address;
}

// Hands back the address it was given once a record starts there; an address further inside the
// data is refused.
uint32_t Menu::lock_resource(uint32_t data) {
    for (const auto& [handle, record] : resources)
        if (record.address == data) return data;
    return error(error_invalid_handle_value, 0);
}

// Packs the block's size in the high half and its guest address in the low half, so zero means no
// version resource. The folder part is dropped and the rest lowered: "C:/x/Pellix2.dll" is
// compared as "pellix2.dll", so module names must be held in lower case.
uint64_t Menu::version(const std::string& file) {
    const size_t slash = file.find_last_of("\\/");
    const std::string name = lowered(slash == std::string::npos ? file : file.substr(slash + 1));
    const Module* module = nullptr;
    for (const Module& candidate : loader->modules())
        if (candidate.name == name) module = &candidate;
    if (!module) throw GuestFault("version query for unqualified file: " + file);
    const DataDirectory& directory = module->directories[2];
    if (directory.rva == 0) return 0;
    const uint32_t root = module->address(directory.rva, directory.size);
    const Memory& guest = memory();
    uint32_t at = root;
    for (int level = 0; level < 3; ++level) {
        const std::pair<uint32_t, uint32_t>* match = nullptr;
        const auto entries = entries_of(guest, at);
        for (const auto& entry : entries) {
            if (match || (entry.first & 0x80000000u)) continue;
            // Takes type 16, then number 1, then the first numbered language; named entries are
            // passed over at each level.
            if (level == 2 || entry.first == (level == 0 ? rt_version : 1)) match = &entry;
        }
        if (!match) return 0;
        const bool subdirectory = (match->second & 0x80000000u) != 0;
        if (subdirectory != (level < 2)) throw GuestFault("invalid version resource directory level");
        at = root + (match->second & 0x7FFFFFFF);
    }
    const uint32_t size = guest.load32(at + 4);
    return (uint64_t(size) << 32) | module->address(guest.load32(at), size);
}

uint32_t Menu::version_info_size(const GuestArguments& args) {
    const uint64_t v = version(ansi(args.pointer(0)));
    // The handle is cleared even when the file turns out to have no version resource.
    if (args.pointer(1) != 0) memory().store32(args.pointer(1), 0);
    const uint32_t size = uint32_t(v >> 32);
    if (size == 0) return error(error_resource_type_not_found, 0);
    // Leaves room after the raw block for the ANSI copies query_version appends. A raw size of 701
    // gives 1406: the copies start at 704, leaving 702 bytes.
    return 2 * size + 4;
}

uint32_t Menu::version_info(const GuestArguments& args) {
    const uint64_t v = version(ansi(args.pointer(0)));
    const uint32_t size = uint32_t(v >> 32), length = args.u32(2), data = args.pointer(3);
    if (size == 0) return error(error_resource_type_not_found, 0);
    if (length == 0) return error(error_insufficient, 0);
    std::vector<uint8_t> bytes(std::min(size, length));
    memory().read(uint32_t(v), bytes.data(), bytes.size());
    memory().write(data, bytes.data(), bytes.size());
    // Strings go after the full raw size rounded up to four, even if fewer bytes were copied. With
    // length equal to the raw size no room is left, and the first non-empty string faults. Filling
    // the same buffer again replaces the record and forgets the earlier strings.
    version_buffers[data] = VersionBuffer{length, (size + 3) & ~3u, {}};
    return 1;
}

// A block holds its length, value length and type as 16-bit words, then a UTF-16 key, the value
// and the child blocks, the last two aligned to four. Each path component descends to the child
// with that key; a path of just "\\" stays at the outer block.
uint32_t Menu::query_version(const GuestArguments& args) {
    const uint32_t block = args.pointer(0);
    const std::string path = ansi(args.pointer(1));
    if (path.empty() || path[0] != '\\') throw GuestFault("invalid version query path");
    const Memory& guest = memory();
    // Where a block's value begins, after its key's terminating zero unit.
    auto value_start = [&](uint32_t at) {
        const uint32_t length = load16(guest, at);
        // The alignment is done on guest addresses. For a block at 0x1000 with a 15-unit key, the
        // zero unit is at 0x1024 and the value starts at 0x1028.
        for (uint32_t k = at + 6; k + 2 <= at + length; k += 2)
            if (load16(guest, k) == 0) return (k + 2 + 3) & ~3u;
        throw GuestFault("invalid version resource key");
    };
    uint32_t current = block;
    size_t from = 1;
    while (from < path.size()) {
        const size_t end = path.find('\\', from);
        const std::string component =
            path.substr(from, end == std::string::npos ? std::string::npos : end - from);
        from = end == std::string::npos ? path.size() : end + 1;
        // An empty component between two backslashes ends the walk at the block reached so far.
        if (component.empty()) break;
        const uint32_t length = load16(guest, current), value_length = load16(guest, current + 2);
        const uint32_t type = load16(guest, current + 4);
        // Kept in 64 bits so that a block near the top of the address space can't wrap the sums
        // below.
        const uint64_t block_end = uint64_t(current) + length;
        // A nonzero type means text, whose value length counts 16-bit units: 5 units take 10
        // bytes. Otherwise the length is in bytes.
        uint64_t child =
            (uint64_t(value_start(current)) + uint64_t(value_length) * (type ? 2 : 1) + 3) & ~uint64_t(3);
        uint32_t found = 0;
        while (child + 6 < block_end) {
            const uint32_t child_length = load16(guest, uint32_t(child));
            // A zero length would keep the loop on the same child for ever, and a longer one would
            // lead out of the parent.
            if (child_length == 0 || child + child_length > block_end)
                throw GuestFault("invalid version child extent");
            std::string key;
            for (uint64_t k = child + 6; k + 2 <= child + child_length; k += 2) {
                const uint16_t unit = load16(guest, uint32_t(k));
                if (unit == 0) break;
                if (unit > 127) throw GuestFault("unqualified version key encoding");
                key += char(unit);
            }
            if (key == component) {
                found = uint32_t(child);
                break;
            }
            child = (child + child_length + 3) & ~uint64_t(3);
        }
        if (!found) {
            // A failed query clears the length but leaves the value pointer as it was.
            memory().store32(args.pointer(3), 0);
            return 0;
        }
        current = found;
    }
    const uint32_t v = value_start(current), n = load16(guest, current + 2);
    uint32_t result = v;
    if (load16(guest, current + 4) != 0 && path != "\\") {
        auto buffer = version_buffers.find(block);
        if (buffer == version_buffers.end()) throw GuestFault("unknown version string buffer");
        VersionBuffer& record = buffer->second;
        // Keyed by the path as spelled, so a repeated query returns the same address and uses no
        // more of the buffer.
        auto known = record.strings.find(path);
        if (known != record.strings.end()) {
            result = known->second;
        } else {
            if (uint64_t(record.next) + n > record.length)
                throw GuestFault("version ANSI expansion buffer exhausted");
            std::string text;
            // Copies exactly n units and adds no terminator; the text ends in zero when the
            // counted value includes one.
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t unit = load16(guest, v + 2 * i);
                if (unit > 127) throw GuestFault("unqualified version string codepage");
                text += char(unit);
            }
            result = block + record.next;
            memory().write(result, text.data(), n);
            record.strings[path] = result;
            record.next += n;
        }
    } else {
        memory().check(v, n, page_read);
    }
    memory().store32(args.pointer(2), result);
    memory().store32(args.pointer(3), n);
    return 1;
}

uint32_t Menu::load_icon(uint32_t module, uint32_t name) {
    // A number and its "#n" spelling share one key, so 101 and "#101" can reach the same cached
    // handle.
    const std::pair<uint32_t, std::string> key{module, name > 0xFFFF ? ansi(name) : ordinal_name(name)};
    if (auto cached = icon_cache.find(key); cached != icon_cache.end()) return cached->second;
    // Module zero is not replaced by the executable here, as it is in find_resource.
    if (module == 0) throw GuestFault("unqualified system icon");
    const uint32_t group = resource(module, name, rt_group_icon);
    if (group == 0) return error(error_resource_name_not_found, 0);
    const Memory& guest = memory();
    const uint32_t directory = module + guest.load32(group);
    if (load16(guest, directory) != 0 || load16(guest, directory + 2) != 1 ||
        load16(guest, directory + 4) == 0)
        throw GuestFault("invalid icon group");
    const uint32_t count = load16(guest, directory + 4);
    // Falls back to the first image of the group unless an entry is exactly 32 by 32; of several
    // such entries the first wins, whatever its colour depth.
    uint32_t chosen = directory + 6;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entry = directory + 6 + 14 * i;
        uint8_t size[2];
        guest.read(entry, size, 2);
        if (size[0] == 32 && size[1] == 32) {
            chosen = entry;
            break;
        }
    }
    const uint32_t image = resource(module, load16(guest, chosen + 12), rt_icon);
    if (image == 0) throw GuestFault("missing icon image");
    const uint32_t address = module + guest.load32(image), size = guest.load32(image + 4);
    // Can't be null: the lookup above has already found a module at this same nonzero base.
    const Module* image_module = module_at(*loader, module);
    uint8_t header[40];
    guest.read(address, header, size < 40 ? 0 : 40);
    auto u32 = [&](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    auto u16 = [&](const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); };
    const uint32_t bits = size < 40 ? 0 : u16(header + 14);
    const int32_t width = int32_t(u32(header + 4)), stored_height = int32_t(u32(header + 8));
    // The stored height counts the colour rows and the mask rows together, so it must be even. The
    // bounds of 256 each way keep the output within 262144 bytes.
    const bool format_ok = size >= 40 && u32(header) == 40 && width >= 1 && width <= 256 &&
                           stored_height >= 2 && stored_height <= 512 && stored_height % 2 == 0 &&
                           u16(header + 12) == 1 && u32(header + 16) == 0 &&
                           (bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32);
    if (!format_ok) throw GuestFault("unqualified icon bitmap format bpp=" + std::to_string(bits));
    const int32_t height = stored_height / 2;
    // In 64 bits: the palette size comes from the image, and 4 * biClrUsed alone wraps 32 bits.
    const uint64_t used = u32(header + 32);
    const uint64_t palette = bits <= 8 ? (used ? used : uint64_t(1) << bits) : 0;
    // Rows are padded to four bytes. A 16 by 16 image of 4 bits with biClrUsed 0 has colour rows
    // of 8 bytes and mask rows of 4, so colours start at 40 + 64 = 104, the mask at 232, and the
    // end is 296.
    const uint64_t colour_row = (uint64_t(width) * bits + 31) / 32 * 4,
                   mask_row = (uint64_t(width) + 31) / 32 * 4;
    const uint64_t colours = 40 + 4 * palette, mask = colours + colour_row * uint64_t(height);
    const uint64_t end = mask + mask_row * uint64_t(height);
    if (size < end) throw GuestFault("truncated icon bitmap");
    // Inside the image, or Module::address faults; read once into host memory.
    std::vector<uint8_t> bytes(static_cast<size_t>(end));
    guest.read(image_module->address(address - module, end), bytes.data(), bytes.size());
    // One nonzero alpha byte makes the whole image use its alpha bytes; if all are zero the mask
    // decides, or the icon would be wholly transparent.
    bool any_alpha = false;
    if (bits == 32)
        for (int32_t y = 0; y < height && !any_alpha; ++y)
            for (int32_t x = 0; x < width && !any_alpha; ++x)
                any_alpha = bytes[size_t(colours + colour_row * uint64_t(y)) + size_t(x) * 4 + 3] != 0;
    Icon icon{uint32_t(width), uint32_t(height), std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (int32_t y = 0; y < height; ++y) {
        // The bitmap is stored bottom row first, while the output starts at the top.
        const size_t row = size_t(colours + colour_row * uint64_t(height - 1 - y));
        const size_t mask_at = size_t(mask + mask_row * uint64_t(height - 1 - y));
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* out = &icon.pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            uint8_t alpha_byte = 0;
            if (bits <= 8) {
                const size_t bit = size_t(x) * bits;
                // The leftmost pixel is in the highest bits. At 4 bits, pixel 0 is shifted down by
                // 4 and pixel 1 by 0.
                const uint32_t index = (bytes[row + bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                if (index >= palette) throw GuestFault("invalid icon palette index");
                const uint8_t* entry = &bytes[40 + 4 * size_t(index)];
                // The bitmap stores blue, green, red; the output holds red, green, blue, alpha.
                out[0] = entry[2];
                out[1] = entry[1];
                out[2] = entry[0];
            } else {
                const uint8_t* px = &bytes[row + size_t(x) * (bits / 8)];
                out[0] = px[2];
                out[1] = px[1];
                out[2] = px[0];
                if (bits == 32) alpha_byte = px[3];
            }
            const bool masked = (bytes[mask_at + size_t(x) / 8] >> (7 - x % 8)) & 1;
            out[3] = any_alpha ? alpha_byte : masked ? 0 : 255;
        }
    }
    // Numbers come from the map's size, so handles stay unique as long as icons are not removed
    // from it.
    const uint32_t handle = first_icon_handle + uint32_t(icons.size());
    icons.emplace(handle, std::move(icon));
    icon_cache[key] = handle;
    return handle;
}

} // namespace dravel
