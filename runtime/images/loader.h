// The PE loader: maps the game's three images into guest memory, each checked by its digest,
// relocates them and records their imports and exports. Binding the imports and initialising the
// DLLs build on the records kept here.
#pragma once

#include "runtime/guest_map.h"
#include "runtime/images/module_table.h"
#include "runtime/threads/thread.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dravel {

class Memory;

// Images are read whole and may not be larger than this.
inline constexpr uint64_t max_image_file_size = 0x20000000;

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

// One import that the host serves: the token its callers are bound to.
struct HleSlot {
    std::string dll;  // canonical
    std::string name; // exported name, or "#" and the decimal ordinal
    uint32_t token = 0;
};

// The guest-visible export image of one emulated DLL, built when the native catalog is on.
struct NativeModule {
    std::string dll;     // canonical
    uint32_t handle = 0; // its module handle, where its 32 KiB image lies
    // Every export by name and by "#" and its ordinal, each with its token.
    std::map<std::string, uint32_t> exports;
};

// Slot tokens and the native catalog's layout.
inline constexpr uint32_t hle_slot_spacing = 16;
inline constexpr uint32_t native_module_spacing = 0x10000;
inline constexpr uint32_t native_image_size = 0x8000;        // committed, read-only
inline constexpr uint32_t native_token_offset = 0x8000;      // the uncommitted half the tokens lie in
inline constexpr uint32_t native_data_token_offset = 0x7000; // where msvcrt.dll!_adjust_fdiv reads 0
inline constexpr uint32_t native_last_handle = 0xF0FEFFFF;   // the COM method addresses lie above
inline constexpr uint32_t native_module_exports = 2048;
inline constexpr uint32_t native_highest_ordinal = 1024;

// Names that get a token with the catalog on even when no image imports them: guest code finds
// them with GetProcAddress.
struct NativeExtra {
    const char* dll;
    const char* name;
};
inline constexpr std::array<NativeExtra, 13> native_catalog_extras = {{
    {"kernel32.dll", "InitializeCriticalSectionAndSpinCount"},
    {"kernel32.dll", "FlsAlloc"},
    {"kernel32.dll", "FlsGetValue"},
    {"kernel32.dll", "FlsSetValue"},
    {"kernel32.dll", "FlsFree"},
    {"kernel32.dll", "GetFullPathNameW"},
    {"user32.dll", "DrawTextW"},
    {"user32.dll", "wsprintfW"},
    {"user32.dll", "GetWindowLongA"},
    {"user32.dll", "SetWindowLongA"},
    {"gdi32.dll", "TextOutW"},
    {"gdi32.dll", "GetKerningPairsW"},
    {"gdi32.dll", "GetTextExtentPoint32W"},
}};

enum class InitKind : uint32_t { tls_callback = 0, dll_entry = 1 };

// One initialisation call that Loader::initialize asks its callback to make.
struct InitCall {
    InitKind kind = InitKind::dll_entry;
    std::string module;   // canonical name
    uint32_t address = 0; // the guest code to call
    uint32_t base = 0;    // the module's base, the call's first argument
    uint32_t reason = 1;  // process attach
    uint32_t reserved = 0;
};

// Makes one initialisation call; true when it succeeded.
using InitCallback = std::function<bool(const InitCall&)>;

// The whole file as bytes. Only a regular file is read (a FIFO or a device is refused at once rather
// than waited on); a refusal names the path and the reason.
std::vector<uint8_t> read_image(const std::string& path);

// A size of an image part rounded up to whole guest pages; "PE size overflow" when it cannot be.
uint32_t image_page_round(uint32_t size);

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

    // Binding (runtime/binder.cpp). The catalog must be enabled before bind, which runs once.
    void enable_native_catalog();
    void bind();

    // The guest value of an export: an address in a mapped image or an HLE token. The DLL is made
    // canonical; the name is an exported name or "#" and a decimal ordinal. Fails with
    // "Unregistered module export: " when neither a mapped image, the catalog nor a slot has it.
    uint32_t resolve(const std::string& dll, const std::string& name) const;
    // The same, following forwarders; visited holds the keys "dll!name" seen on the way.
    uint32_t resolve(const std::string& dll, const std::string& name, std::set<std::string>& visited) const;

    // True when an HLE slot has exactly this DLL and name (no case folding): the game imports it,
    // or it is one of the catalog's extra names. Emulation classes test it before optional
    // registrations, since resolving a name without a slot fails.
    bool imported(const std::string& dll, const std::string& name) const;

    // The empty name gives the executable's base; else the base of the mapped module or the handle
    // of the catalog module of that canonical name; 0 when there is none.
    uint32_t module_handle(const std::string& name) const;
    // Handle 0 stands for the executable; the canonical name of the mapped or catalog module at
    // that handle; empty when there is none.
    std::string module_name(uint32_t handle) const;

    // Fails with "Unsupported HLE import: " and the slot's "dll!name", or "Unknown HLE token".
    [[noreturn]] void unsupported_call(uint32_t token) const;

    // Runs the TLS callbacks and DLL entry points in dependency order through the callback
    // (runtime/dll_initialization.cpp); returns the executable's entry point.
    uint32_t initialize(Thread& thread, const InitCallback& callback);

    const std::vector<HleSlot>& slots() const { return slots_; }
    const std::vector<NativeModule>& native_catalog() const { return catalog_; }
    bool native_catalog_enabled() const { return catalog_enabled_; }
    const std::vector<TlsTemplate>& tls_templates() const { return tls_templates_; }
    bool bound() const { return bound_; }
    bool initialised() const { return initialised_; }

  private:
    void relocate(const Module& module);
    void read_imports(Module& module);
    void read_exports(Module& module);

    void give_slot(const std::string& dll, const std::string& name);
    void build_native_catalog();
    void write_native_image(NativeModule& module);
    void bind_tls(Module& module);
    void protect_pages(const Module& module);
    const HleSlot* slot(const std::string& dll, const std::string& name) const;

    Memory* memory_;
    std::vector<Module> modules_;
    std::vector<HleSlot> slots_;
    std::vector<NativeModule> catalog_;
    bool catalog_enabled_ = false;
    std::vector<TlsTemplate> tls_templates_;
    bool bound_ = false; // set by import binding; mapping is refused from then on
    bool initialised_ = false;
    // (DLL, name) -> index into slots_, so that giving and finding a slot need no walk.
    std::map<std::pair<std::string, std::string>, size_t> slot_index_;
};

} // namespace dravel
