// The emulation of the game's XML library: documents, nodes, attributes and strings live in guest
// memory as the library's own 32-bit records (kernel/xml/xml_layout.h), cut from a pool of guest heap
// chunks, and host tables of every live block, document and node check each pointer the game hands
// back. Files go through the guest file system and the reader and writer of xml_tree.h.
#pragma once

#include "kernel/xml/xml_exports.h"
#include "kernel/xml/xml_tree.h"
#include "runtime/cpu/signature.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dravel {

class Control;
class GuestArguments;
class Heap;
class Loader;
class Memory;
class Startup;

// The pool's chunks, and the largest block cut from them; larger blocks come from the guest heap.
inline constexpr uint32_t xml_chunk_size = 65536;
inline constexpr uint32_t xml_small_block_limit = 16384;
// The longest guest string the library reads, terminator excluded (16 MiB).
inline constexpr uint32_t xml_string_limit = 16u << 20;

class Xml {
  public:
    Xml(Control& control, const Loader& loader, Startup& startup);
    // Gives every chunk and large block back to the guest heap.
    ~Xml();
    Xml(const Xml&) = delete;
    Xml& operator=(const Xml&) = delete;

    // Makes the shared names and the indent cell and registers the twelve functions.
    void bind();
    Result call(XmlApi api, const GuestArguments& args);

    // The pool.
    uint32_t allocate(uint64_t size);
    void release(uint32_t address);
    uint32_t make_string(std::string_view text);
    std::string read_string(uint32_t address) const;

    // Records and their links.
    uint32_t checked_document(uint32_t address) const;
    uint32_t checked_node(uint32_t address, const char* what) const;
    uint32_t make_document(const std::string& version, uint32_t properties);
    uint32_t make_node(uint32_t type, uint32_t name, uint32_t content);
    void append(uint32_t parent, uint32_t child);
    void unlink(uint32_t node);
    void adopt(uint32_t node, uint32_t document);
    uint32_t make_attribute(uint32_t element, const std::string& name, const std::string& value);
    uint32_t find_attribute(uint32_t element, const std::string& name) const;
    std::string attribute_value(uint32_t attribute) const;

    // Between guest records and host trees.
    void build(uint32_t document, uint32_t parent, const XmlTreeNode& node);
    // The document's top-level nodes as a host tree; false when it is nested deeper than the writer
    // writes.
    bool export_document(uint32_t document, XmlTreeDocument& tree) const;
    void free_document(uint32_t document);
    static std::string decode_entities(std::string_view text);

    std::set<uint32_t> pool_blocks; // every chunk and every large block
    uint32_t chunk_next = 0;
    uint32_t chunk_end = 0;
    uint32_t indent_cell = 0;
    uint32_t text_name = 0;
    uint32_t comment_name = 0;
    std::map<uint32_t, uint32_t> allocations;             // live block -> rounded size
    std::map<uint32_t, std::vector<uint32_t>> free_lists; // rounded size -> freed blocks, last freed on top
    std::set<uint32_t> documents;
    std::set<uint32_t> nodes; // nodes and attributes

  private:
    Memory& memory() const;
    uint32_t load(uint32_t address) const;
    void store(uint32_t address, uint32_t value);
    // The guest walks the links as it likes; a walk that visits more records than are alive has
    // gone round a cycle.
    size_t walk_budget() const { return nodes.size() + documents.size() + 1; }
    uint32_t first_element(uint32_t document) const;
    void free_node(uint32_t node, std::unordered_set<uint32_t>& freed);
    std::filesystem::path host_path(const std::string& guest, bool write);

    uint32_t new_doc(const GuestArguments& args);
    void free_doc(const GuestArguments& args);
    uint32_t new_node(const GuestArguments& args);
    uint32_t get_root_element(const GuestArguments& args);
    uint32_t set_root_element(const GuestArguments& args);
    uint32_t new_child(const GuestArguments& args);
    uint32_t set_prop(const GuestArguments& args);
    uint32_t get_prop(const GuestArguments& args);
    uint32_t compare(const GuestArguments& args);
    uint32_t parse_file(const GuestArguments& args);
    uint32_t save_file(const GuestArguments& args);

    Control* control_;
    const Loader* loader_;
    Startup* startup_;
};

} // namespace dravel
