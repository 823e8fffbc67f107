// The XML library's twelve functions as the game calls them.
#include "kernel/xml/xml_api.h"
#include "kernel/xml/xml_layout.h"

#include "kernel/core/startup.h"
#include "kernel/files/file_functions.h"
#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/images/loader.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <sys/stat.h>

namespace dravel {

namespace L = xml_layout;
namespace fs = std::filesystem;

// Serves the game's XML calls by working on 32-bit records in guest memory. bind registers one
// host handler per export row, each handler hands its arguments to call, and call picks the method
// for that row's id. Document and node pointers from the game go through the checks against the
// host tables before their records are read or linked. Parsing and saving pass through a host
// tree: a file is read into one before guest records are built, and records are exported to one
// before a file is written. bind has to run first, because new_child, set_prop and save_file use
// the shared name and the indent cell it allocates.
Xml::Xml(Control& control, const Loader& loader, Startup& startup)
    : control_(&control), loader_(&loader), startup_(&startup) {}

// Only whole chunks and large blocks are freed here. Strings and records cut from a chunk go with
// it, so they need no walk of their own.
Xml::~Xml() {
    for (uint32_t block : pool_blocks) {
        try {
            control_->heap->free(block);
        } catch (const GuestFault&) {
            // The heap lost the block already; nothing is left to give back.
        }
    }
}

void Xml::bind() {
    text_name = make_string("text");
    comment_name = make_string("comment");
    indent_cell = allocate(4);
    // The cell starts at 1, so a save with format 1 is indented until the game writes zero here.
    store(indent_cell, 1);
    for (const XmlExport& row : xml_exports) {
        const uint32_t token = loader_->resolve(row.dll, row.name);
        const auto api = XmlApi(row.id);
        // The handler keeps this object's address, so the object must outlive any call through the
        // registered token.
        control_->host(
            token, Signature::of(Convention::cdecl, ReturnChannel(row.result_kind), row.argument_count),
            [this, api](Control&, const std::vector<uint64_t>& args) {
                return call(api, GuestArguments(args));
            },
            std::string(row.dll) + "!" + row.name);
    }
}

Result Xml::call(XmlApi api, const GuestArguments& args) {
    // Stays 0 for FreeDoc, whose export row declares no result.
    uint32_t value = 0;
    switch (api) {
    case XmlApi::IndentTreeOutput:
        // Returns the cell's address, not its value: the game reads and changes the setting
        // through this pointer.
        value = indent_cell;
        break;
    case XmlApi::NewDoc:
        value = new_doc(args);
        break;
    case XmlApi::FreeDoc:
        free_doc(args);
        break;
    case XmlApi::NewNode:
        value = new_node(args);
        break;
    case XmlApi::DocGetRootElement:
        value = get_root_element(args);
        break;
    case XmlApi::DocSetRootElement:
        value = set_root_element(args);
        break;
    case XmlApi::NewChild:
        value = new_child(args);
        break;
    case XmlApi::SetProp:
        value = set_prop(args);
        break;
    case XmlApi::GetProp:
        value = get_prop(args);
        break;
    case XmlApi::Strcmp:
        value = compare(args);
        break;
    case XmlApi::ParseFile:
        value = parse_file(args);
        break;
    case XmlApi::SaveFormatFileEnc:
        value = save_file(args);
        break;
    }
    return Result{value, 0, 0};
}

uint32_t Xml::new_doc(const GuestArguments& args) {
    const uint32_t version = args.pointer(0);
    return make_document(version ? read_string(version) : "1.0", L::properties_new);
}

void Xml::free_doc(const GuestArguments& args) {
    if (const uint32_t document = args.pointer(0)) free_document(checked_document(document));
}

uint32_t Xml::new_node(const GuestArguments& args) {
    // The first argument is the namespace and must be null; the second is the name and must not
    // be.
    if (args.pointer(0) || !args.pointer(1)) throw GuestFault("unqualified xmlNewNode namespace or name");
    return make_node(L::type_element, make_string(read_string(args.pointer(1))), 0);
}

uint32_t Xml::get_root_element(const GuestArguments& args) {
    const uint32_t document = args.pointer(0);
    return document ? first_element(checked_document(document)) : 0;
}

uint32_t Xml::set_root_element(const GuestArguments& args) {
    const uint32_t document = args.pointer(0), element = args.pointer(1);
    if (!document || !element) return 0;
    checked_document(document);
    checked_node(element, "node");
    if (load(element + L::type) != L::type_element)
        throw GuestFault("xmlDocSetRootElement with a non-element node");
    // Unlinking comes before the old root is looked up. If the element already is the root, it
    // would otherwise be found as its own predecessor, and the final stores would clear the links
    // just set.
    unlink(element);
    const uint32_t old = first_element(document);
    adopt(element, document);
    if (!old) {
        append(document, element);
        return 0;
    }
    // The new root takes the old one's exact place among its siblings. With comment C, root R and
    // comment T, prev is C and next is T, so C's next and T's prev come to point at the element.
    // Where a neighbour is missing, the document's children or last field is updated instead.
    const uint32_t prev = load(old + L::prev), next = load(old + L::next);
    store(element + L::parent, document);
    store(element + L::prev, prev);
    store(element + L::next, next);
    store(prev ? prev + L::next : document + L::children, element);
    store(next ? next + L::prev : document + L::last, element);
    // The old root keeps its document; it is the caller's to free.
    store(old + L::parent, 0);
    store(old + L::prev, 0);
    store(old + L::next, 0);
    return old;
}

uint32_t Xml::new_child(const GuestArguments& args) {
    const uint32_t parent = args.pointer(0), name = args.pointer(2), content = args.pointer(3);
    if (!parent) return 0;
    // The parent may be a document as well as a node, so the node check runs only when the
    // document table does not hold it.
    if (!documents.count(parent)) checked_node(parent, "parent");
    if (args.pointer(1) || !name) throw GuestFault("unqualified xmlNewChild namespace or name");
    const uint32_t element = make_node(L::type_element, make_string(read_string(name)), 0);
    append(parent, element);
    // Null content leaves the element childless, while an empty string still gives it a text
    // child. Entities are decoded here, unlike in set_prop, which stores its value as given.
    if (content) {
        const uint32_t text =
            make_node(L::type_text, text_name, make_string(decode_entities(read_string(content))));
        append(element, text);
    }
    return element;
}

uint32_t Xml::set_prop(const GuestArguments& args) {
    const uint32_t element = args.pointer(0), name = args.pointer(1), value = args.pointer(2);
    if (!element) return 0;
    checked_node(element, "node");
    if (load(element + L::type) != L::type_element || !name) return 0;
    const std::string key = read_string(name);
    // Both strings are copied to the host before anything is freed, since the value may point into
    // the very text that is about to be replaced. A null value is stored as an empty one.
    const std::string text = value ? read_string(value) : std::string();
    const uint32_t attribute = find_attribute(element, key);
    if (!attribute) return make_attribute(element, key, text);
    std::unordered_set<uint32_t> freed;
    for (uint32_t child = load(attribute + L::children); child;) {
        // The link is read first because free_node gives the child's record up.
        const uint32_t next = load(child + L::next);
        free_node(child, freed);
        child = next;
    }
    const uint32_t node = make_node(L::type_text, text_name, make_string(text));
    // The attribute record is kept and only its content replaced, so a pointer the game already
    // holds to it stays good. The single new text node is both first and last child.
    store(node + L::doc, load(attribute + L::doc));
    store(node + L::parent, attribute);
    store(attribute + L::children, node);
    store(attribute + L::last, node);
    return attribute;
}

uint32_t Xml::get_prop(const GuestArguments& args) {
    const uint32_t element = args.pointer(0), name = args.pointer(1);
    if (!element) return 0;
    checked_node(element, "node");
    if (load(element + L::type) != L::type_element || !name) return 0;
    const uint32_t attribute = find_attribute(element, read_string(name));
    // Each successful call makes a new guest string rather than pointing into the attribute. A
    // missing attribute gives 0, which sets it apart from one with an empty value.
    return attribute ? make_string(attribute_value(attribute)) : 0;
}

uint32_t Xml::compare(const GuestArguments& args) {
    const uint32_t a = args.pointer(0), b = args.pointer(1);
    if (a == b) return 0;
    // Null sorts before any string, and two nulls were already found equal above.
    if (!a) return uint32_t(-1);
    if (!b) return 1;
    const std::string first = read_string(a), second = read_string(b);
    // The terminating zero takes part, so a prefix is the smaller string.
    for (size_t i = 0;; ++i) {
        // Bytes compare as unsigned, so 0x80 and above sort after ASCII. For "ab" against "abc",
        // index 2 gives 0 - 99, returned as 4294967197, which the game reads as -99.
        const int x = i < first.size() ? static_cast<unsigned char>(first[i]) : 0;
        const int y = i < second.size() ? static_cast<unsigned char>(second[i]) : 0;
        if (x != y) return uint32_t(x - y);
        if (x == 0) return 0;
    }
}

uint32_t Xml::parse_file(const GuestArguments& args) {
    const std::string name = read_string(args.pointer(0));
    const std::string path = host_path(name, false).string();
    XmlTreeDocument tree;
    std::string error;
    // A missing file, and one that is not a regular file, reads as nothing.
    if (!xml_parse_file(path, tree, error)) return 0;
    // Guest records are made only after the whole file has parsed, so a failed parse leaves no
    // partial document behind.
    const uint32_t document = make_document(tree.version, L::properties_parsed);
    store(document + L::document_compression, 0);
    store(document + L::document_standalone, uint32_t(tree.standalone));
    // Records the name the game passed, not the host path it resolved to.
    store(document + L::document_url, make_string(name));
    if (!tree.encoding.empty()) store(document + L::document_encoding, make_string(tree.encoding));
    for (const XmlTreeNode& node : tree.children)
        build(document, document, node);
    return document;
}

uint32_t Xml::save_file(const GuestArguments& args) {
    const uint32_t name = args.pointer(0), document = args.pointer(1), encoding = args.pointer(2);
    if (!name || !document) return uint32_t(-1);
    checked_document(document);
    // Resolving the path makes the profile folder the file lands in.
    const fs::path path = host_path(read_string(name), true);
    XmlTreeDocument tree;
    const uint32_t version = load(document + L::document_version);
    tree.version = version ? read_string(version) : "1.0";
    // A tree nested too deep is refused here, before the writer is called.
    if (!export_document(document, tree)) return uint32_t(-1);
    const std::string output_encoding = encoding ? read_string(encoding) : std::string();
    // Only a format of exactly 1 indents; 2 does not. The cell is read again at each save, so the
    // game's latest setting counts.
    const bool format = args.u32(3) == 1 && load(indent_cell) != 0;
    std::string error;
    if (!xml_write_file(path.string(), tree, format, output_encoding, error)) return uint32_t(-1);
    struct stat info {};
    // The result is the size of the file on disk, taken after writing so that it reflects the
    // output encoding and any indentation.
    if (::stat(path.c_str(), &info) != 0) return uint32_t(-1);
    return uint32_t(uint64_t(info.st_size));
}

// Reads take the profile's copy when there is one; writes always land in the profile, and the
// installation's file is not copied there first, since the whole file is written anew.
fs::path Xml::host_path(const std::string& guest, bool write) {
    return startup_->file_path(guest, write, write ? files::create_always : files::open_existing, true,
                               false);
}

} // namespace dravel
