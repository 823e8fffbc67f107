// The PE loader: maps the game's three images into guest memory, each checked by its digest,
// relocates them and records their imports and exports. Binding the imports and initialising the
// DLLs build on the records kept here.
#pragma once

#include "runtime/module_table.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dravel {

class Memory;

// The reservations the loader makes for the tokens of host-served imports and the return sentinels
// of host-to-guest calls.
inline constexpr uint32_t hle_token_base = 0xF0000000;
inline constexpr uint32_t hle_token_size = 0x01000000;
inline constexpr uint32_t callback_return_base = 0xF1000000;
inline constexpr uint32_t callback_return_size = 0x1000;

// Images are read whole and may not be larger than this.
inline constexpr uint64_t max_image_file_size = 0x20000000;
// Every image must end at or below this guest address.
inline constexpr uint64_t image_space_end = 0x20000000;

// Data directory indexes the loader uses.
inline constexpr size_t export_directory = 0;
inline constexpr size_t import_directory = 1;
inline constexpr size_t relocation_directory = 5;
inline constexpr size_t tls_directory = 9;

struct DataDirectory {
    uint32_t rva = 0;
    uint32_t size = 0;
};

struct Section {
    std::string name;
    uint32_t virtual_address = 0;
    uint32_t virtual_size = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
    uint32_t characteristics = 0;
    uint8_t permissions = 0; // read 1, write 2, execute 4
};

struct Import {
    std::string dll;  // canonical
    std::string name; // exported name, or "#" and the decimal ordinal
    uint32_t slot_rva = 0;
    uint32_t value = 0; // 0 until binding
};

struct Export {
    uint32_t rva = 0;
    std::string forwarder; // "DLL.name" when the function entry points into the export directory
};

struct Module {
    std::string name; // canonical table name
    uint32_t base = 0;
    uint32_t preferred_base = 0;
    uint32_t image_size = 0;
    uint32_t entry_rva = 0;
    uint32_t header_size = 0;
    bool is_dll = false;
    std::array<DataDirectory, 16> directories{};
    std::vector<Section> sections;
    std::vector<Import> imports;
    std::map<std::string, Export> exports; // by name and by "#" and the decimal ordinal
    std::vector<uint32_t> tls_callbacks;
    uint32_t tls_index_address = 0;

    // base + rva when [rva, rva + length) lies inside the image; else "PE RVA outside " and the name.
    uint32_t address(uint32_t rva, uint64_t length) const;
};

std::vector<uint8_t> read_image(const std::string& path);

// Lower-cased (ASCII letters only, whatever the locale), with ".dll" appended when the name has no
// '.'; every DLL and module name the loader compares is made so.
std::string canonical(const std::string& name);

class Loader {
public:
    explicit Loader(Memory& memory);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    void map_file(const std::string& path, const ModuleSpec& spec);
    void map_image(const std::vector<uint8_t>& bytes, const ModuleSpec& spec);

    const Module* find(const std::string& name) const;
    Module* find(const std::string& name);
    const std::vector<Module>& modules() const { return modules_; }

    uint32_t word(const Module& module, uint32_t rva) const;
    std::string string(const Module& module, uint32_t rva) const;

    // Parses the imports and exports of the mapped image into the record.
    void metadata(Module& module);

private:
    void relocate(const Module& module);
    void read_imports(Module& module);
    void read_exports(Module& module);

    Memory* memory_;
    std::vector<Module> modules_;
    bool bound_ = false; // set by import binding; mapping is refused from then on
};

} // namespace dravel
