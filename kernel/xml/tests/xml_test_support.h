// Helpers shared by the XML tests and the reader's fuzz target.
#pragma once

#include "kernel/xml/xml_tree.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace dravel::xml_test {

// A one-line picture of a tree, written without recursion so that the deepest accepted trees can be
// compared: E name[attr="value"...]{children} for elements, T"..." text, C"..." CDATA, M"..." comments,
// each optionally followed by @line. Bytes outside printable ASCII are shown as \xHH.
inline std::string dump(const std::vector<XmlTreeNode>& nodes, bool lines) {
    std::string out;
    auto quoted = [&](const std::string& text) {
        out += '"';
        for (unsigned char c : text) {
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    };
    std::vector<std::pair<const std::vector<XmlTreeNode>*, size_t>> stack{{&nodes, 0}};
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next == list->size()) {
            stack.pop_back();
            if (!stack.empty()) out += '}';
            continue;
        }
        const XmlTreeNode& node = (*list)[next++];
        if (next > 1) out += ' ';
        static constexpr char kinds[] = {'E', 'T', 'C', 'M'};
        out += node.kind < 4 ? kinds[node.kind] : '?';
        if (node.kind == XmlTreeNode::element_node) {
            out += node.name;
            for (const auto& [name, value] : node.attributes) {
                out += ' ' + name + '=';
                quoted(value);
            }
        } else {
            quoted(node.text);
        }
        if (lines) out += '@' + std::to_string(node.line);
        if (node.kind == XmlTreeNode::element_node) {
            out += '{';
            stack.emplace_back(&node.children, 0);
        }
    }
    return out;
}

inline std::string dump(const XmlTreeDocument& document, bool lines = true) {
    return "version=" + document.version + " encoding=" + document.encoding +
           " standalone=" + std::to_string(document.standalone) + " " + dump(document.children, lines);
}

} // namespace dravel::xml_test
