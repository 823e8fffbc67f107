/*
 * Places a PE32 i386 file in guest memory as a module with relocations applied and its imports and
 * exports recorded. ImageFile supplies the bytes; their digest is compared with the spec, and the
 * headers are parsed into a local Module before guest memory is touched. Headers and sections are
 * then copied in, and the relocation, import and export passes work on that guest copy, not on the
 * file. The module joins modules_ only after all of them succeed; a failure after the reservation
 * releases the range again. Import slots are only recorded here, not filled.
 */
#include "runtime/images/loader.h"
#include "runtime/images/ordinal_name.h"

#include "platform/ascii.h"
#include "platform/file_mapping.h"
#include "runtime/errors.h"
#include "runtime/memory/memory.h"
#include "runtime/sha256/sha256.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dravel {

namespace {

// The bytes 'P', 'E', 0, 0 as a little-endian word.
constexpr uint32_t pe_signature = 0x00004550;
constexpr uint16_t machine_i386 = 0x014C;
constexpr uint16_t pe32_magic = 0x010B;
constexpr uint16_t characteristic_relocations_stripped = 0x0001;
constexpr uint16_t characteristic_dll = 0x2000;
constexpr uint32_t section_execute = 0x20000000;
constexpr uint32_t section_read = 0x40000000;
constexpr uint32_t section_write = 0x80000000;

// Fixed-size fields of the file, read little-endian; every extent in 64 bits.
class FileFields {
  public:
    // Borrows the bytes without copying them, so they must outlive the reader.
    FileFields(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    uint16_t u16(uint64_t offset) const { return uint16_t(read(offset, 2)); }
    uint32_t u32(uint64_t offset) const { return uint32_t(read(offset, 4)); }
    uint64_t size() const { return size_; }

  private:
    uint64_t read(uint64_t offset, unsigned width) const {
        // Testing the offset first keeps the subtraction from wrapping, which a test of offset +
        // width could not promise. With 64 bytes, a four-byte field at 62 is refused because only
        // 2 bytes remain.
        if (offset > size_ || width > size_ - offset) throw GuestFault("Truncated PE field");
        uint64_t value = 0;
        // Assembled byte by byte, so neither the host's byte order nor the alignment of the field
        // matters: the bytes 4D 5A give 0x5A4D.
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t(bytes_[size_t(offset + i)]) << (8 * i);
        return value;
    }
    const uint8_t* bytes_;
    size_t size_;
};

// Keeps only the three access bits and ignores the rest: 0x60000020 gives read and execute.
uint8_t section_permissions(uint32_t characteristics) {
    uint8_t permissions = 0;
    if (characteristics & section_read) permissions |= page_read;
    if (characteristics & section_write) permissions |= page_write;
    if (characteristics & section_execute) permissions |= page_execute;
    return permissions;
}

} // namespace

uint32_t image_page_round(uint32_t size) {
    // From this value on, adding the page size less one would wrap to a tiny result. 0xFFFFF000 is
    // the largest size accepted and stays as it is; 0x1001 rounds up to 0x2000.
    if (size >= 0xFFFFF001u) throw GuestFault("PE size overflow");
    return (size + guest_page_size - 1) & ~(guest_page_size - 1);
}

// Turns an RVA into a guest address once the whole extent is known to lie in the image; callers
// also use it purely as a check and drop the result. The length is 64 bits wide so that a table
// size such as 4 * count arrives unwrapped. In an image of 0x5000 bytes, four bytes at 0x4FFE are
// refused, and an RVA of 0x5000 is refused even for length zero.
uint32_t Module::address(uint32_t rva, uint64_t length) const {
    if (rva < image_size && length <= uint64_t(image_size) - rva) return base + rva;
    throw GuestFault("PE RVA outside " + name);
}

ImageFile::ImageFile(const std::string& path) {
    // Opened without blocking: a FIFO or a device named as a game file would otherwise wait for a
    // writer for ever. Only a regular file is read.
    do {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw GuestFault("Cannot read PE image: " + path + " (" + std::strerror(errno) + ")");
    struct stat status {};
    if (fstat(fd_, &status) != 0) {
        // Saved first, since close may overwrite errno. The destructor does not run when the
        // constructor throws, so each refusal from here on closes the descriptor itself.
        const int error = errno;
        close(fd_);
        throw GuestFault("Cannot read PE image: " + path + " (" + std::strerror(error) + ")");
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd_);
        throw GuestFault("Cannot read PE image: " + path + " (not a regular file)");
    }
    // The sign is tested before the cast, which would turn a negative size into a huge one.
    if (status.st_size < 0 || uint64_t(status.st_size) > max_image_file_size) {
        close(fd_);
        throw GuestFault("Invalid PE file size: " + path);
    }
    size_ = size_t(status.st_size);
}

ImageFile::~ImageFile() {
    // The length must be computed as in map, or part of the mapping would stay behind. Pointers
    // handed out by map end here.
    if (mapping_) munmap(mapping_, platform::whole_pages(size_));
    close(fd_);
}

const uint8_t* ImageFile::map(const std::string& path) {
    // A later call gets the same mapping. An empty file yields null, because mmap refuses a length
    // of zero.
    if (mapping_ || size_ == 0) return static_cast<const uint8_t*>(mapping_);
    int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
    // The whole file is hashed at once: its pages are mapped in one go rather than fault by fault.
    flags |= MAP_POPULATE;
#endif
    // Whole pages, as the file mappings of platform/file_mapping.h.
    void* mapping = mmap(nullptr, platform::whole_pages(size_), PROT_READ, flags, fd_, 0);
    if (mapping == MAP_FAILED)
        throw GuestFault("Cannot read PE image: " + path + " (" + std::strerror(errno) + ")");
    // Stored only on success, so the destructor never sees MAP_FAILED.
    mapping_ = mapping;
    return static_cast<const uint8_t*>(mapping_);
}

// Returns a copy of the file that does not depend on the descriptor or a mapping. The length is
// the one taken at opening: bytes appended later are not read.
std::vector<uint8_t> read_image(const std::string& path) {
    ImageFile file(path);
    std::vector<uint8_t> bytes(file.size(), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(file.descriptor(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // End of file before the expected size means the file shrank after it was opened; the
        // check below the loop turns that, like a read error, into a fault.
        if (got <= 0) break;
        done += size_t(got);
    }
    if (done != bytes.size()) throw GuestFault("Incomplete PE image: " + path);
    return bytes;
}

std::string canonical(const std::string& name) {
    std::string result = ascii_lowercase(name);
    // Any dot counts as an extension: "KERNEL32" becomes "kernel32.dll", while "Game.exe" only
    // becomes "game.exe".
    if (result.find('.') == std::string::npos) result += ".dll";
    return result;
}

// Keeps a pointer to the memory without owning it, so the memory must outlive the loader.
Loader::Loader(Memory& memory) : memory_(&memory) {
    memory.reserve(hle_token_base, hle_token_size, "HLE tokens");
    try {
        memory.reserve(callback_sentinel_base, callback_sentinel_size, "Callback returns");
    } catch (...) {
        // No destructor runs for a loader that was never made: the first range must go back here.
        memory.release(hle_token_base, "HLE tokens");
        throw;
    }
}

void Loader::map_file(const std::string& path, const ModuleSpec& spec) {
    // Hashed and parsed where the system keeps the file's pages anyway: no copy of the file is made
    // besides the image in guest memory.
    ImageFile file(path);
    // The mapping lasts until this function returns; the Module keeps copies and no pointer into
    // the file.
    map_image(file.map(path), file.size(), spec);
}

void Loader::map_image(const std::vector<uint8_t>& bytes, const ModuleSpec& spec) {
    map_image(bytes.data(), bytes.size(), spec);
}

void Loader::map_image(const uint8_t* bytes, size_t size, const ModuleSpec& spec) {
    Module module;
    module.name = canonical(spec.name);
    // Names are compared in canonical form, so "Foo" and "foo.dll" count as the same module.
    if (bound_ || find(module.name)) throw GuestFault("Duplicate module or already bound loader");
    // The digest decides before anything else: a file of another release is refused whatever it holds.
    if (!has_release_digest(spec)) throw GuestFault(no_release_data_message(installation_file_name(spec)));
    if (sha256_text(host_sha256(bytes, size)) != spec.sha256)
        throw GuestFault("Unmanifested module SHA-256: " + spec.name);

    FileFields file(bytes, size);
    if (file.u16(0) != 0x5A4D) throw GuestFault("Missing DOS signature");
    const uint64_t pe = file.u32(0x3C);
    // 0xE0 is the size of an optional header with all 16 directories: 0x60 fixed bytes plus 16 *
    // 8. The directory reads below therefore stay inside it.
    if (file.u32(pe) != pe_signature || file.u16(pe + 4) != machine_i386 || file.u16(pe + 0x14) < 0xE0)
        throw GuestFault("Expected PE32 i386 image");
    const uint16_t optional_size = file.u16(pe + 0x14);
    if (file.u16(pe + 0x18) != pe32_magic || file.u32(pe + 0x38) != guest_page_size)
        throw GuestFault("Unsupported PE format or section alignment");

    module.base = spec.base;
    module.preferred_base = file.u32(pe + 0x34);
    module.entry_rva = file.u32(pe + 0x28);
    module.image_size = file.u32(pe + 0x50);
    module.header_size = file.u32(pe + 0x54);
    const uint16_t characteristics = file.u16(pe + 0x16);
    module.is_dll = characteristics & characteristic_dll;

    // The end of the image is summed in 64 bits so that a high base cannot wrap past the limit.
    // Keeping header_size within both image and file is what makes the later header copy and the
    // section name reads stay in bounds.
    if (module.image_size == 0 || module.image_size % guest_page_size != 0 ||
        module.base < guest_lowest_address || uint64_t(module.base) + module.image_size > image_space_end ||
        module.header_size == 0 || module.header_size > module.image_size || file.size() < module.header_size)
        throw GuestFault("Invalid PE image extent");
    if (!module.is_dll &&
        (module.base != game::executable_base || module.preferred_base != game::executable_base))
        throw GuestFault("EXE must stay at its fixed 0x00400000 base");
    if (module.base != module.preferred_base && (characteristics & characteristic_relocations_stripped))
        throw GuestFault("Relocations stripped from rebased image");
    // An entry RVA of zero stands for no entry point and is not checked.
    if (module.entry_rva != 0) module.address(module.entry_rva, 1);

    // The file may claim more directories than the format defines; those beyond 16 are ignored.
    const uint32_t directory_count = std::min<uint32_t>(file.u32(pe + 0x74), 16);
    for (uint32_t k = 0; k < directory_count; ++k) {
        DataDirectory& directory = module.directories[k];
        directory.rva = file.u32(pe + 0x78 + 8 * uint64_t(k));
        directory.size = file.u32(pe + 0x7C + 8 * uint64_t(k));
        if (directory.size != 0) module.address(directory.rva, directory.size);
    }

    const uint16_t section_count = file.u16(pe + 6);
    const uint64_t table = pe + 0x18 + optional_size;
    if (section_count == 0 || table + 40 * uint64_t(section_count) > module.header_size)
        throw GuestFault("Invalid PE section table");
    // The lowest RVA the next section may use. Sections must come in ascending order without
    // overlap, though gaps are allowed. Headers of 0x400 bytes put it at 0x1000; a section there
    // with an extent of 0x1234 takes 0x2000 bytes and moves it to 0x3000.
    uint64_t cursor = image_page_round(module.header_size);
    for (uint16_t i = 0; i < section_count; ++i) {
        const uint64_t entry = table + 40 * uint64_t(i);
        Section section;
        // A name of eight characters has no terminator, hence the fixed bound. The direct indexing
        // relies on the table lying within header_size, checked above.
        for (uint64_t k = 0; k < 8; ++k) {
            char c = char(bytes[size_t(entry + k)]);
            if (c == 0) break;
            section.name += c;
        }
        section.virtual_size = file.u32(entry + 8);
        section.virtual_address = file.u32(entry + 0x0C);
        section.raw_size = file.u32(entry + 0x10);
        section.raw_offset = file.u32(entry + 0x14);
        section.characteristics = file.u32(entry + 0x24);
        section.permissions = section_permissions(section.characteristics);
        // Either size may be the larger one; taking the maximum ensures that the raw bytes copied
        // later fit in the committed pages.
        const uint32_t extent = std::max(section.virtual_size, section.raw_size);
        if (extent == 0 || section.virtual_address % guest_page_size != 0 ||
            section.virtual_address < cursor || uint64_t(section.raw_offset) + section.raw_size > file.size())
            throw GuestFault("Invalid or overlapping PE section");
        const uint32_t pages = image_page_round(extent);
        module.address(section.virtual_address, pages);
        cursor = uint64_t(section.virtual_address) + pages;
        module.sections.push_back(std::move(section));
    }

    // The whole image is reserved at once, gaps between sections included, so nothing else can
    // settle inside it.
    memory_->reserve(module.base, module.image_size, module.name);
    try {
        memory_->commit(module.base, image_page_round(module.header_size), page_read | page_write,
                        module.name);
        std::memcpy(memory_->host(module.base), bytes, module.header_size);
        for (const Section& section : module.sections) {
            const uint32_t start = module.base + section.virtual_address;
            // Committed writable whatever the section asks for, because the copy and the
            // relocations write here. The section's own permissions are only recorded in this
            // function.
            memory_->commit(start, image_page_round(std::max(section.virtual_size, section.raw_size)),
                            page_read | page_write, module.name);
            if (section.raw_size)
                std::memcpy(memory_->host(start), bytes + section.raw_offset, section.raw_size);
        }
        relocate(module);
        metadata(module);
    } catch (...) {
        memory_->release(module.base, module.name);
        throw;
    }
    modules_.push_back(std::move(module));
}

void Loader::relocate(const Module& module) {
    const DataDirectory& directory = module.directories[relocation_directory];
    if (module.base != module.preferred_base && directory.size == 0)
        throw GuestFault("Rebased DLL has no PE relocation directory");
    // The difference is taken modulo 2^32, so moving down works too: from 0x20000000 to 0x10000000
    // it is 0xF0000000, and adding that wraps to the right address. At the preferred base it is
    // zero, and the loop still validates the table.
    const uint32_t delta = module.base - module.preferred_base;
    uint64_t position = 0;
    while (position < directory.size) {
        if (directory.size - position < 8) throw GuestFault("Truncated relocation block");
        const uint32_t block_rva = directory.rva + uint32_t(position);
        const uint32_t page = word(module, block_rva);
        const uint32_t block_size = word(module, block_rva + 4);
        // The minimum of 8, the block's own header, also guarantees that the loop advances.
        if (block_size < 8 || block_size % 2 != 0 || block_size > directory.size - position)
            throw GuestFault("Invalid relocation block size");
        for (uint32_t offset = 8; offset < block_size; offset += 2) {
            uint16_t entry;
            memory_->read(module.address(block_rva + offset, 2), &entry, 2);
            // The upper four bits are the type, the lower twelve the offset in the page: 0x3010 in
            // the block for page 0x2000 patches the word at RVA 0x2010. Type 0 is padding, and
            // type 3 adds the full 32-bit difference.
            const unsigned type = entry >> 12;
            if (type == 0) continue;
            if (type != 3) throw GuestFault("Unsupported PE32 relocation type");
            const uint64_t target = uint64_t(page) + (entry & 0xFFF);
            if (target > 0xFFFFFFFFu) throw GuestFault("Relocation RVA overflow");
            const uint32_t address = module.address(uint32_t(target), 4);
            memory_->store32(address, memory_->load32(address) + delta);
        }
        position += block_size;
    }
}

void Loader::metadata(Module& module) {
    read_imports(module);
    read_exports(module);
}

void Loader::read_imports(Module& module) {
    const DataDirectory& directory = module.directories[import_directory];
    if (directory.size == 0) return;
    if (directory.size < 20) throw GuestFault("Unterminated import directory");
    for (uint64_t descriptor = 0;; descriptor += 20) {
        // The list has no count: it ends at a descriptor whose three fields read here are zero,
        // and that one must still fit in the directory.
        if (descriptor + 20 > directory.size) throw GuestFault("Unterminated import directory");
        const uint32_t at = directory.rva + uint32_t(descriptor);
        const uint32_t lookup_rva = word(module, at);
        const uint32_t name_rva = word(module, at + 12);
        const uint32_t address_rva = word(module, at + 16);
        if (lookup_rva == 0 && name_rva == 0 && address_rva == 0) return;
        const std::string dll = canonical(string(module, name_rva));
        // Without a lookup table the address table serves as both, which works because its slots
        // still hold the file's contents at this point.
        uint64_t lookup = lookup_rva != 0 ? lookup_rva : address_rva;
        uint64_t slot = address_rva;
        // Both tables are walked in step: the lookup entry says what is imported, the slot at the
        // same index is where its address belongs.
        for (;; lookup += 4, slot += 4) {
            if (lookup >= module.image_size || slot >= module.image_size)
                throw GuestFault("Import thunk outside PE image");
            const uint32_t entry = word(module, uint32_t(lookup));
            if (entry == 0) break;
            // With the top bit set the entry is an ordinal, so 0x80000011 means ordinal 17.
            // Otherwise it is the RVA of a record whose first two bytes are a hint, skipped to
            // reach the name.
            Import import;
            import.dll = dll;
            import.name = (entry & 0x80000000u) ? ordinal_name(entry & 0xFFFF) : string(module, entry + 2);
            import.slot_rva = uint32_t(slot);
            module.imports.push_back(std::move(import));
        }
    }
}

void Loader::read_exports(Module& module) {
    const DataDirectory& directory = module.directories[export_directory];
    if (directory.size == 0) return;
    module.address(directory.rva, 40);
    const uint32_t ordinal_base = word(module, directory.rva + 16);
    const uint32_t function_count = word(module, directory.rva + 20);
    const uint32_t name_count = word(module, directory.rva + 24);
    const uint32_t functions = word(module, directory.rva + 28);
    const uint32_t names = word(module, directory.rva + 32);
    const uint32_t name_ordinals = word(module, directory.rva + 36);
    // The three tables are checked whole, with sizes in 64 bits, so the 32-bit index arithmetic
    // below cannot wrap.
    module.address(functions, 4 * uint64_t(function_count));
    module.address(names, 4 * uint64_t(name_count));
    module.address(name_ordinals, 2 * uint64_t(name_count));

    auto function_export = [&](uint32_t index) {
        Export record;
        record.rva = word(module, functions + 4 * index);
        // An RVA that points back into the export directory is not code but the text of a
        // forwarder, naming an export of another module.
        if (record.rva >= directory.rva && record.rva - directory.rva < directory.size)
            record.forwarder = string(module, record.rva);
        else if (record.rva != 0)
            module.address(record.rva, 1);
        return record;
    };
    for (uint32_t k = 0; k < function_count; ++k) {
        Export record = function_export(k);
        // A zero RVA is an unused ordinal and is skipped. The others are recorded under base plus
        // index: with base 5, index 2 is ordinal 7.
        if (record.rva != 0)
            module.exports.emplace(ordinal_name(uint64_t(ordinal_base) + k), std::move(record));
    }
    for (uint32_t i = 0; i < name_count; ++i) {
        uint16_t index;
        // This table holds indices into the function table, not ordinals, so the ordinal base is
        // not subtracted.
        memory_->read(module.address(name_ordinals + 2 * i, 2), &index, 2);
        if (index >= function_count) throw GuestFault("Invalid export ordinal");
        Export record = function_export(index);
        // Unlike a gap in the ordinals, a name that leads to an unused slot is an error.
        if (record.rva == 0) throw GuestFault("Invalid export ordinal");
        module.exports.emplace(string(module, word(module, names + 4 * i)), std::move(record));
    }
}

const Module* Loader::find(const std::string& name) const {
    const std::string wanted = canonical(name);
    for (const Module& module : modules_)
        if (module.name == wanted) return &module;
    return nullptr;
}

Module* Loader::find(const std::string& name) {
    return const_cast<Module*>(static_cast<const Loader&>(*this).find(name));
}

uint32_t Loader::word(const Module& module, uint32_t rva) const {
    return memory_->load32(module.address(rva, 4));
}

// Goes page by page, because permissions are looked up for one address at a time and the host
// pointer is used only within its page.
std::string Loader::string(const Module& module, uint32_t rva) const {
    std::string text;
    for (uint64_t at = rva; at < module.image_size;) {
        const uint32_t address = module.base + uint32_t(at);
        // A page that cannot be read, such as a gap between sections, ends the search and leads to
        // the fault below, as does an RVA outside the image.
        if (!(memory_->permissions(address) & page_read)) break;
        // The rest of this guest page, but never past the image.
        const uint64_t page_left = guest_page_size - (address & (guest_page_size - 1));
        // Starting 16 bytes before a page boundary, the first pass looks at 16 bytes and the next
        // begins on the new page.
        const uint64_t span = std::min<uint64_t>(page_left, module.image_size - at);
        const char* start = reinterpret_cast<const char*>(memory_->host(address));
        const void* terminator = std::memchr(start, 0, size_t(span));
        if (terminator) return text.append(start, static_cast<const char*>(terminator));
        text.append(start, size_t(span));
        at += span;
    }
    throw GuestFault("Unterminated PE string");
}

} // namespace dravel
