// The XML library's pool, strings and records: blocks cut from guest heap chunks, the records'
// links, and the way between guest records and host trees.
#include "kernel/xml/xml_api.h"
#include "kernel/xml/xml_layout.h"

#include "runtime/cpu/control.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"
#include "runtime/memory/memory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace dravel {

namespace L = xml_layout;

namespace {

// Keeps the game's XML documents as linked records in guest memory and converts them to and from
// host trees. allocate and release hand out the blocks, and make_document, make_node and
// make_attribute fill them and enter documents and nodes in the sets that checked_document and
// checked_node consult. build copies a parsed tree into guest records, and export_document copies
// the records back. Since the game can rewrite any link, walks over records are bounded by a step
// budget or by a set of records already met, and a broken link stops the run with a GuestFault.
constexpr uint32_t largest_code_point = 0x10FFFF;
constexpr const char* cycle_fault = "XML tree links form a cycle";

// Long enough to clear the largest small block with a single write.
const std::array<uint8_t, xml_small_block_limit> zeros{};

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// True when every byte of [address, address + size) is readable guest memory.
bool readable(const Memory& memory, uint32_t address, uint32_t size) {
    // The sum is made in 64 bits: 0xFFFFFFF0 + 60 would wrap to 0x2C in 32 bits and look like a
    // low address.
    if (address < guest_lowest_address || uint64_t(address) + size > guest_space_size) return false;
    // Permissions belong to pages, so a record that straddles a page boundary needs both pages
    // readable. size must be at least 1, or the last page would be worked out from the byte before
    // address.
    for (uint64_t page = address >> guest_page_shift;
         page <= (uint64_t(address) + size - 1) >> guest_page_shift; ++page)
        if (!(memory.permissions(uint32_t(page << guest_page_shift)) & page_read)) return false;
    return true;
}

// Counts the records a walk visits; past the budget the links must go round.
class Walk {
  public:
    explicit Walk(size_t budget) : left_(budget) {}
    void step() {
        // A budget of n lets n steps pass and throws on the next one.
        if (left_ == 0) throw GuestFault(cycle_fault);
        --left_;
    }

  private:
    size_t left_;
};

} // namespace

Memory& Xml::memory() const {
    return *control_->memory;
}

// Record fields are read and written as 32-bit words through load and store. The 16-bit node_line
// is the exception: a 32-bit store at 56 would also overwrite node_extra at 58.
uint32_t Xml::load(uint32_t address) const {
    return memory().load32(address);
}

void Xml::store(uint32_t address, uint32_t value) {
    memory().store32(address, value);
}

// Hands out zeroed small blocks from a free list or the current chunk, and larger ones straight
// from the guest heap. Every block is entered in allocations with its rounded size, which release
// needs to find the way back.
uint32_t Xml::allocate(uint64_t size) {
    // Sizes go up to the next multiple of 16, so 17 becomes 32 and a 60-byte node takes 64. Zero
    // is raised to 16 as well, so that every block has an address of its own.
    const uint64_t rounded = size <= 1 ? 16 : (size + 15) & ~uint64_t(15);
    uint32_t address;
    if (rounded <= xml_small_block_limit) {
        // Lists are kept by rounded size, so a freed block serves only requests that round to the
        // same size.
        std::vector<uint32_t>& freed = free_lists[uint32_t(rounded)];
        if (!freed.empty()) {
            address = freed.back();
            freed.pop_back();
        } else {
            // When the chunk has too little room left, a new one is started and the remainder of
            // the old one is not used again.
            if (chunk_end - chunk_next < rounded) {
                const uint32_t chunk = control_->heap->allocate(xml_chunk_size);
                pool_blocks.insert(chunk);
                chunk_next = chunk;
                chunk_end = chunk + xml_chunk_size;
            }
            address = chunk_next;
            chunk_next += uint32_t(rounded);
        }
        // Reused blocks hold old data. make_node and make_document store only some fields and
        // count on the others, above all the links, being 0.
        memory().write(address, zeros.data(), rounded);
    } else {
        // A size computed from host text may exceed what the guest could ever hold.
        if (rounded > UINT32_MAX) throw GuestFault("XML allocation larger than the guest address space");
        address = control_->heap->allocate(uint32_t(rounded));
        pool_blocks.insert(address);
    }
    // The rounded size is kept, not the requested one, because it is the key to the free list.
    allocations[address] = uint32_t(rounded);
    return address;
}

void Xml::release(uint32_t address) {
    auto found = allocations.find(address);
    // An address is erased from allocations when it is released, so a second release of it ends
    // here too, as does a pointer into the middle of a block.
    if (found == allocations.end()) throw GuestFault("release of an unknown XML allocation");
    const uint32_t size = found->second;
    allocations.erase(found);
    if (size <= xml_small_block_limit) {
        // Small blocks go back to their list and never to the heap, since the heap knows only the
        // whole chunk they were cut from.
        free_lists[size].push_back(address);
    } else {
        control_->heap->free(address);
        pool_blocks.erase(address);
    }
}

// Copies host text into a new guest block that the caller owns. The zero is written separately
// because a string_view need not end in one. It counts towards the size: 15 characters take 16
// bytes, 16 characters take 32.
uint32_t Xml::make_string(std::string_view text) {
    const uint32_t address = allocate(uint64_t(text.size()) + 1);
    if (!text.empty()) memory().write(address, text.data(), text.size());
    const char terminator = 0;
    memory().write(address + uint32_t(text.size()), &terminator, 1);
    return address;
}

std::string Xml::read_string(uint32_t address) const {
    std::string text;
    uint32_t at = address;
    while (true) {
        // The string is read one page at a time, since the next page may not be readable and need
        // not be if the zero comes first. Only the first piece can be shorter than a page.
        const uint32_t in_page = guest_page_size - (at & (guest_page_size - 1));
        memory().check(at, in_page, page_read);
        const char* bytes = reinterpret_cast<const char*>(memory().host(at));
        const char* zero = static_cast<const char*>(std::memchr(bytes, 0, in_page));
        const size_t length = zero ? size_t(zero - bytes) : in_page;
        // Tested before the append, so the host copy never grows past the limit, however long the
        // guest memory runs on without a zero.
        if (text.size() + length > xml_string_limit) throw GuestFault("unterminated XML string");
        text.append(bytes, length);
        if (zero) return text;
        at += in_page;
    }
}

// Lets through only addresses that make_document returned and free_document has not yet freed, and
// returns the address so that the check can be used inside an expression.
uint32_t Xml::checked_document(uint32_t address) const {
    if (!documents.count(address)) throw GuestFault("unknown XML document pointer");
    return address;
}

// The same check for nodes and attributes, which share one set; the second argument only words the
// message.
uint32_t Xml::checked_node(uint32_t address, const char* what) const {
    if (!nodes.count(address)) throw GuestFault(std::string("unknown XML ") + what + " pointer");
    return address;
}

uint32_t Xml::make_document(const std::string& version, uint32_t properties) {
    const uint32_t document = allocate(L::document_size);
    store(document + L::type, L::type_document);
    // A document names itself as its own document, so the doc field can be read from any record
    // alike.
    store(document + L::doc, document);
    store(document + L::document_compression, uint32_t(-1));
    store(document + L::document_standalone, uint32_t(-1));
    // The document owns this string. Encoding and URL stay 0 until set, and free_document skips
    // them while they are.
    store(document + L::document_version, make_string(version));
    store(document + L::document_charset, 1);
    store(document + L::document_properties, properties);
    documents.insert(document);
    return document;
}

// The record takes over the name and content strings: free_node releases them later, apart from
// the shared text_name and comment_name. The new record has no parent, siblings or document yet.
uint32_t Xml::make_node(uint32_t type, uint32_t name, uint32_t content) {
    const bool attribute = type == L::type_attribute;
    const uint32_t node = allocate(attribute ? L::attribute_size : L::node_size);
    store(node + L::type, type);
    store(node + L::name, name);
    // In an attribute, offset 40 is attribute_atype and not content, so nothing may be stored
    // there.
    if (!attribute) store(node + L::node_content, content);
    nodes.insert(node);
    return node;
}

// Adds child at the end of the parent's list, using the last field to avoid a walk. The child must
// not be in another list, because its old next link is not cleared. Only the child's own doc field
// is set; adopt does this for a whole subtree.
void Xml::append(uint32_t parent, uint32_t child) {
    store(child + L::parent, parent);
    store(child + L::doc, load(parent + L::type) == L::type_document ? parent : load(parent + L::doc));
    const uint32_t last = load(parent + L::last);
    if (last) {
        store(last + L::next, child);
        store(child + L::prev, last);
    } else {
        store(parent + L::children, child);
    }
    store(parent + L::last, child);
}

void Xml::unlink(uint32_t node) {
    const uint32_t parent = load(node + L::parent);
    if (!parent) return;
    const uint32_t prev = load(node + L::prev), next = load(node + L::next);
    // With A, B, C in a list, unlinking B joins A and C; unlinking A makes the parent's children
    // field point to B. If C goes, the parent's last field moves back to B.
    store(prev ? prev + L::next : parent + L::children, next);
    if (next) store(next + L::prev, prev);
    if (load(parent + L::last) == node) store(parent + L::last, prev);
    // Clearing the links makes the node ready for append. Its doc field stays as it was, and a
    // second unlink finds no parent and does nothing.
    store(node + L::parent, 0);
    store(node + L::next, 0);
    store(node + L::prev, 0);
}

// With a stack of its own: the game may nest elements deeper than the host stack goes.
void Xml::adopt(uint32_t node, uint32_t document) {
    Walk walk(walk_budget());
    std::vector<uint32_t> pending{node};
    while (!pending.empty()) {
        const uint32_t current = pending.back();
        pending.pop_back();
        walk.step();
        store(current + L::doc, document);
        // Only elements have a properties list and children to follow here; in the other node
        // kinds nothing but the doc field is changed.
        if (load(current + L::type) != L::type_element) continue;
        for (uint32_t attribute = load(current + L::node_properties); attribute;
             attribute = load(attribute + L::next)) {
            // Attributes and their text nodes are updated on the spot, since they go no deeper
            // than this.
            walk.step();
            store(attribute + L::doc, document);
            for (uint32_t child = load(attribute + L::children); child; child = load(child + L::next)) {
                walk.step();
                store(child + L::doc, document);
            }
        }
        for (uint32_t child = load(current + L::children); child; child = load(child + L::next)) {
            // Counting here as well stops a sibling list that loops back on itself, which would
            // otherwise fill pending without end. The order in which nodes are popped does not
            // matter.
            walk.step();
            pending.push_back(child);
        }
    }
}

uint32_t Xml::make_attribute(uint32_t element, const std::string& name, const std::string& value) {
    // The element's doc field must already be set, because the attribute and its text node copy it
    // from there.
    const uint32_t document = load(element + L::doc);
    const uint32_t attribute = make_node(L::type_attribute, make_string(name), 0);
    store(attribute + L::doc, document);
    store(attribute + L::parent, element);
    // The value is held in a text node below the attribute, and attribute_value reads it back from
    // there.
    const uint32_t text = make_node(L::type_text, text_name, make_string(value));
    store(text + L::doc, document);
    store(text + L::parent, attribute);
    store(attribute + L::children, text);
    store(attribute + L::last, text);
    // append cannot be used, because it would put the attribute among the element's child nodes.
    // Elements have no field for their last attribute, so the end of the list has to be found by
    // walking.
    uint32_t last = load(element + L::node_properties);
    if (!last) {
        store(element + L::node_properties, attribute);
        return attribute;
    }
    Walk walk(walk_budget());
    for (uint32_t next; (next = load(last + L::next)) != 0; last = next)
        walk.step();
    store(last + L::next, attribute);
    store(attribute + L::prev, last);
    return attribute;
}

// Compares whole names, case included, and returns the first match in list order, or 0 when there
// is none.
uint32_t Xml::find_attribute(uint32_t element, const std::string& name) const {
    Walk walk(walk_budget());
    for (uint32_t attribute = load(element + L::node_properties); attribute;
         attribute = load(attribute + L::next)) {
        walk.step();
        if (read_string(load(attribute + L::name)) == name) return attribute;
    }
    return 0;
}

// Joins the contents of all text children, as the game may have split the value over several. No
// children at all gives an empty value.
std::string Xml::attribute_value(uint32_t attribute) const {
    std::string value;
    Walk walk(walk_budget());
    for (uint32_t child = load(attribute + L::children); child; child = load(child + L::next)) {
        walk.step();
        if (load(child + L::type) != L::type_text) throw GuestFault("unqualified XML attribute child node");
        // A text node whose content the game cleared holds the empty text.
        if (const uint32_t content = load(child + L::node_content)) value += read_string(content);
        // read_string limits each piece; this limits their sum.
        if (value.size() > xml_string_limit) throw GuestFault("unterminated XML string");
    }
    return value;
}

// Comments may stand before the root, so the first child of a document need not be an element. The
// result is 0 when no element is found.
uint32_t Xml::first_element(uint32_t document) const {
    Walk walk(walk_budget());
    for (uint32_t node = load(document + L::children); node; node = load(node + L::next)) {
        walk.step();
        if (load(node + L::type) == L::type_element) return node;
    }
    return 0;
}

// The reader nests elements no deeper than xml_max_depth, so the recursion is bounded.
void Xml::build(uint32_t document, uint32_t parent, const XmlTreeNode& tree) {
    switch (tree.kind) {
    case XmlTreeNode::element_node: {
        const uint32_t element = make_node(L::type_element, make_string(tree.name), 0);
        // Set before the attributes are made, since make_attribute reads it from the element.
        store(element + L::doc, document);
        append(parent, element);
        const uint16_t line = uint16_t(std::min(tree.line, L::line_limit));
        memory().write(element + L::node_line, &line, sizeof line);
        for (const auto& [name, value] : tree.attributes)
            make_attribute(element, name, value);
        for (const XmlTreeNode& child : tree.children)
            build(document, element, child);
        return;
    }
    case XmlTreeNode::text_node:
    case XmlTreeNode::cdata_node:
    case XmlTreeNode::comment_node: {
        const uint32_t type = tree.kind == XmlTreeNode::text_node    ? L::type_text
                              : tree.kind == XmlTreeNode::cdata_node ? L::type_cdata
                                                                     : L::type_comment;
        const uint32_t node =
            make_node(type, type == L::type_comment ? comment_name : text_name, make_string(tree.text));
        store(node + L::doc, document);
        append(parent, node);
        return;
    }
    default:
        throw GuestFault("unqualified XML tree node kind");
    }
}

// The export follows the links as the game left them, so each record is first checked to lie in
// readable guest memory, and a record met a second time means the links go round (or join), which
// would never end; either stops the run with its own message.
bool Xml::export_document(uint32_t document, XmlTreeDocument& tree) const {
    // One set serves nodes, attributes and attribute values together, so a record reached by two
    // different routes is caught even if no single list loops.
    std::unordered_set<uint32_t> seen;
    auto visit = [&](uint32_t record, uint32_t size) {
        if (!readable(memory(), record, size))
            throw GuestFault("XML tree pointer outside guest memory: " + hex(record));
        if (!seen.insert(record).second) throw GuestFault(std::string(cycle_fault) + " at " + hex(record));
    };
    auto text_of = [&](uint32_t node) {
        const uint32_t content = load(node + L::node_content);
        return content ? read_string(content) : std::string();
    };
    struct Frame {
        uint32_t next; // the next node of this list to export
        std::vector<XmlTreeNode>* into;
    };
    // Each frame is a position in one sibling list and the host vector it fills. Only the tree's
    // children are filled in here, not its version or encoding.
    std::vector<Frame> open{{load(document + L::children), &tree.children}};
    while (!open.empty()) {
        const uint32_t node = open.back().next;
        if (!node) {
            open.pop_back();
            continue;
        }
        visit(node, L::node_size);
        // The position moves on before the children are pushed, so the walk resumes at the next
        // sibling once their frame is popped.
        open.back().next = load(node + L::next);
        std::vector<XmlTreeNode>& into = *open.back().into;
        switch (load(node + L::type)) {
        case L::type_element: {
            // Line numbers are not carried over; exported nodes get 0.
            XmlTreeNode& element = into.emplace_back(XmlTreeNode::element_node, 0);
            element.name = read_string(load(node + L::name));
            for (uint32_t attribute = load(node + L::node_properties); attribute;
                 attribute = load(attribute + L::next)) {
                visit(attribute, L::attribute_size);
                // The value's text nodes are checked before attribute_value follows the same
                // links, so it walks only records known to be readable and free of loops.
                for (uint32_t child = load(attribute + L::children); child; child = load(child + L::next))
                    visit(child, L::node_size);
                element.attributes.emplace_back(read_string(load(attribute + L::name)),
                                                attribute_value(attribute));
            }
            if (const uint32_t first = load(node + L::children)) {
                // The writer would refuse the tree; nothing deeper is worth copying.
                if (open.size() >= xml_max_depth) return false;
                // Its children are done before another sibling joins `into`, so `element` stays put.
                open.push_back({first, &element.children});
            }
            break;
        }
        case L::type_text:
            into.emplace_back(XmlTreeNode::text_node, 0).text = text_of(node);
            break;
        case L::type_cdata:
            into.emplace_back(XmlTreeNode::cdata_node, 0).text = text_of(node);
            break;
        case L::type_comment:
            into.emplace_back(XmlTreeNode::comment_node, 0).text = text_of(node);
            break;
        default:
            throw GuestFault("unqualified XML node type for serialization");
        }
    }
    return true;
}

// Children first, then attributes, then the record itself, with a stack of its own. Each record
// must be a live node met once: the game's links may be anything by now.
void Xml::free_node(uint32_t node, std::unordered_set<uint32_t>& freed) {
    struct Frame {
        uint32_t record;
        uint32_t type;
        uint32_t cursor; // the next child (or attribute) to free
        bool attributes; // the children are done
    };
    std::vector<Frame> open;
    // Entering the set comes before the check for a live node: a record already released in this
    // run is then reported as a cycle and not as an unknown pointer.
    auto enter = [&](uint32_t record) {
        if (!freed.insert(record).second) throw GuestFault(std::string(cycle_fault) + " at " + hex(record));
        checked_node(record, "node");
        const uint32_t type = load(record + L::type);
        const bool has_children = type == L::type_element || type == L::type_attribute;
        open.push_back({record, type, has_children ? load(record + L::children) : 0, false});
    };
    enter(node);
    while (!open.empty()) {
        Frame& frame = open.back();
        if (frame.cursor) {
            const uint32_t child = frame.cursor;
            // The frame must be finished with before enter is called, because the push may move
            // the vector and leave the reference dangling.
            frame.cursor = load(child + L::next); // read before the child goes
            enter(child);
            continue;
        }
        // The cursor is used twice for an element: when its children run out, it is set to the
        // attributes and the loop goes round again. Other records have nothing more and are
        // released on the next pass.
        if (!frame.attributes) {
            frame.attributes = true;
            if (frame.type == L::type_element) frame.cursor = load(frame.record + L::node_properties);
            continue;
        }
        // Copied out first, since pop_back ends the life of the frame.
        const uint32_t record = frame.record, type = frame.type;
        open.pop_back();
        if (type == L::type_element || type == L::type_attribute) {
            const uint32_t name = load(record + L::name);
            // The two shared names belong to no single record; releasing one would pull it from
            // under all the others.
            if (name && name != text_name && name != comment_name) release(name);
        } else if (const uint32_t content = load(record + L::node_content)) {
            release(content);
        }
        // Removed from the live set before its block can be handed out again, so checked_node no
        // longer accepts the address.
        nodes.erase(record);
        release(record);
    }
}

void Xml::free_document(uint32_t document) {
    // Shared by all top-level nodes, so a record linked under two of them is caught at the second
    // meeting. Nothing is allocated meanwhile, so an address in the set cannot belong to a new
    // record.
    std::unordered_set<uint32_t> freed;
    for (uint32_t node = load(document + L::children); node;) {
        const uint32_t next = load(node + L::next);
        free_node(node, freed);
        node = next;
    }
    // The strings a document owns; a field that was never set is 0 and is passed over.
    for (uint32_t field : {L::document_version, L::document_encoding, L::document_url})
        if (const uint32_t text = load(document + field)) release(text);
    documents.erase(document);
    release(document);
}

// The decoded text is never longer than the text it comes from (every reference is at least as
// long as the character it stands for), and that text is one guest string, so the result fits the
// guest as well. A character reference's digits stop counting once the value is out of range, so no
// run of digits can wrap round to an accepted character.
std::string Xml::decode_entities(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            // Copies everything up to the next "&" in one go, or up to the end if there is none.
            // In "a&lt;b" the run "a" is copied, "lt" is cut out between positions 1 and 4, and
            // reading resumes at 5 with "b".
            const size_t end = std::min(text.find('&', i), text.size());
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        const size_t semicolon = text.find(';', i + 1);
        if (semicolon == std::string_view::npos) throw GuestFault("unterminated XML entity reference");
        const std::string_view name = text.substr(i + 1, semicolon - i - 1);
        // Moves past the semicolon now, so every branch below only has to add its character. That
        // character is not decoded again: "&amp;lt;" gives "&lt;".
        i = semicolon + 1;
        if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "amp") {
            out += '&';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hexadecimal = name[1] == 'x';
            uint32_t value = 0;
            size_t digits = 0;
            // Digits start after "#x" or after "#". For "&#x20AC;" the value runs through 2, 32,
            // 522 and 8364.
            for (size_t at = hexadecimal ? 2 : 1; at < name.size() && value <= largest_code_point; ++at) {
                const char c = name[at];
                uint32_t digit;
                if (c >= '0' && c <= '9')
                    digit = uint32_t(c - '0');
                else if (hexadecimal && c >= 'a' && c <= 'f')
                    digit = uint32_t(c - 'a' + 10);
                else if (hexadecimal && c >= 'A' && c <= 'F')
                    digit = uint32_t(c - 'A' + 10);
                else
                    break;
                value = value * (hexadecimal ? 16 : 10) + digit;
                ++digits;
            }
            // Refuses a reference without digits, the zero character, which would end a guest
            // string early, and values past the last code point.
            if (digits == 0 || value < 1 || value > largest_code_point)
                throw GuestFault("invalid XML character reference");
            append_utf8(out, value);
        } else {
            throw GuestFault("unqualified XML entity reference: " + std::string(name));
        }
    }
    return out;
}

} // namespace dravel
