#include "kernel/xml/xml_tree.h"

#include "platform/ascii.h"

#include <algorithm>
#include <array>

namespace dravel {

namespace {

// Destroys a list of nodes and everything below them with an explicit stack of child lists: the
// last node first, each node only after its own children, and never more than one destructor deep.
// The lists move as a whole, so no node is moved on the way.
void destroy_nodes(std::vector<XmlTreeNode>& nodes) {
    std::vector<std::vector<XmlTreeNode>> lists;
    lists.push_back(std::move(nodes));
    nodes.clear();
    while (!lists.empty()) {
        std::vector<XmlTreeNode>& list = lists.back();
        if (list.empty()) {
            lists.pop_back();
        } else if (list.back().children.empty()) {
            list.pop_back();
        } else {
            std::vector<XmlTreeNode> below = std::move(list.back().children);
            list.back().children.clear();
            lists.push_back(std::move(below));
        }
    }
}

bool in_family(std::string_view encoding, const auto& names) {
    std::string lower = ascii_lowercase(encoding);
    return std::find(names.begin(), names.end(), lower) != names.end();
}

} // namespace

XmlTreeNode::~XmlTreeNode() {
    if (!children.empty()) destroy_nodes(children);
}

XmlTreeDocument::~XmlTreeDocument() {
    destroy_nodes(children);
}

bool utf8(std::string_view encoding) {
    static constexpr std::array<std::string_view, 5> names = {"", "utf-8", "utf8", "us-ascii", "ascii"};
    return in_family(encoding, names);
}

bool latin1(std::string_view encoding) {
    static constexpr std::array<std::string_view, 7> names = {
        "iso-8859-1", "iso8859-1", "latin1", "latin-1", "l1", "iso_8859-1", "iso-latin-1"};
    return in_family(encoding, names);
}

void append_utf8(std::string& text, uint32_t code_point) {
    auto byte = [&](uint32_t value) { text.push_back(static_cast<char>(value)); };
    if (code_point < 0x80) {
        byte(code_point);
    } else if (code_point < 0x800) {
        byte(0xC0 | (code_point >> 6));
        byte(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        byte(0xE0 | (code_point >> 12));
        byte(0x80 | ((code_point >> 6) & 0x3F));
        byte(0x80 | (code_point & 0x3F));
    } else {
        byte(0xF0 | (code_point >> 18));
        byte(0x80 | ((code_point >> 12) & 0x3F));
        byte(0x80 | ((code_point >> 6) & 0x3F));
        byte(0x80 | (code_point & 0x3F));
    }
}

} // namespace dravel
