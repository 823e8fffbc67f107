// The host-side XML tree, its reader and its writer. The game's settings, quests and saves pass
// through here on their way to and from the XML library API, so the reader refuses what it does not
// understand with a message and a line, and the writer never leaves a half-written file behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravel {

// The deepest element nesting the reader accepts (the root element is at depth 1). The game's files
// are nowhere near so deep; the bound keeps every consumer of a tree safe from crafted input, and the
// writer refuses a deeper tree rather than replace a file with one that would never read again.
inline constexpr uint32_t xml_max_depth = 1024;

// A byte of an element or attribute name: ASCII letters and digits, "-", ".", ":", "_" and every byte
// from 0x80 up. The reader reads names by this rule and the writer writes no name that breaks it.
constexpr bool xml_name_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_' || c >= 0x80;
}

struct XmlTreeNode {
    enum Kind : uint32_t { element_node = 0, text_node = 1, cdata_node = 2, comment_node = 3 };

    uint32_t kind = element_node;
    std::string name;                                            // elements only
    std::string text;                                            // text, CDATA and comments
    std::vector<std::pair<std::string, std::string>> attributes; // document order, unique names
    std::vector<XmlTreeNode> children;                           // elements only
    uint32_t line = 0;                                           // 1-based line where the node begins

    XmlTreeNode() = default;
    XmlTreeNode(uint32_t node_kind, uint32_t node_line) : kind(node_kind), line(node_line) {}
    XmlTreeNode(XmlTreeNode&&) noexcept = default;
    XmlTreeNode& operator=(XmlTreeNode&&) noexcept = default;
    // Tears the subtree down without recursion, children from the last to the first, so that a
    // tree of any depth is safe to destroy.
    ~XmlTreeNode();
};

struct XmlTreeDocument {
    std::string version = "1.0";
    std::string encoding;              // the declared value, unchanged; empty when not declared
    int32_t standalone = -1;           // -1 no declaration, -2 none declared, 1 "yes", 0 other
    std::vector<XmlTreeNode> children; // top-level comments and the root element

    XmlTreeDocument() = default;
    XmlTreeDocument(XmlTreeDocument&&) noexcept = default;
    XmlTreeDocument& operator=(XmlTreeDocument&&) noexcept = default;
    ~XmlTreeDocument();
};

// Reads the regular host file at `path` into the empty `document`. On failure (also when memory runs
// out) returns false with the message in `error`; the caller discards the document.
bool xml_parse_file(const std::string& path, XmlTreeDocument& document, std::string& error);
// The same reader over bytes already in memory (the whole content of a file).
bool xml_parse_text(std::string_view bytes, XmlTreeDocument& document, std::string& error);

// Writes `document` to the host file at `path`, replacing it only once the whole text is safely
// written; a symbolic link at `path` is followed, and the file it names is replaced. A tree the
// reader could not read back, and a target without write permission, are refused and the file is
// left as it is. `format` switches line breaks and indentation on; an empty `encoding` means UTF-8
// without an encoding attribute.
bool xml_write_file(const std::string& path, const XmlTreeDocument& document, bool format,
                    const std::string& encoding, std::string& error);
// The text `xml_write_file` would write, built into `out`.
bool xml_write_text(const XmlTreeDocument& document, bool format, const std::string& encoding,
                    std::string& out, std::string& error);

// Whether an encoding name (compared in ASCII lower case) belongs to the UTF-8 or the Latin-1 family.
bool utf8(std::string_view encoding);
bool latin1(std::string_view encoding);
// Appends a code point in standard UTF-8 form (1 byte below 0x80, 2 below 0x800, 3 below 0x10000,
// else 4).
void append_utf8(std::string& text, uint32_t code_point);

} // namespace dravel
