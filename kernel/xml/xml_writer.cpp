// The XML writer: the whole text is built in memory, then written to a temporary file beside the
// target that is renamed over it, so a failed write never costs the game its only copy of a file.
// A tree that would come out unreadable is refused before any file is touched.
#include "kernel/xml/xml_tree.h"

#include "platform/replace_file.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace dravel {

namespace {

constexpr uint32_t largest_code_point = 0x10FFFF;

struct Decoded {
    uint32_t value;
    size_t length; // 1 for a lone byte, whose value is the byte itself
};

// Lead bytes 0xC0-0xDF take one continuation byte, 0xE0-0xEF and 0xF8-0xFF two, 0xF0-0xF7 three.
// A value that no character reference could carry back (0, or beyond the largest code point) is
// taken as lone bytes, so that what is written always reads again.
Decoded decode_utf8(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t continuation = 0;
    uint32_t value = 0;
    if (lead >= 0xC0 && lead <= 0xDF) {
        continuation = 1;
        value = lead & 0x1F;
    } else if ((lead >= 0xE0 && lead <= 0xEF) || lead >= 0xF8) {
        continuation = 2;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        continuation = 3;
        value = lead & 0x07;
    }
    if (continuation == 0 || text.size() - at <= continuation) return {lead, 1};
    for (size_t i = 1; i <= continuation; ++i) {
        const unsigned char next = byte(at + i);
        if (next < 0x80 || next > 0xBF) return {lead, 1};
        value = (value << 6) | (next & 0x3F);
    }
    if (value == 0 || value > largest_code_point) return {lead, 1};
    return {value, continuation + 1};
}

void append_decimal(std::string& out, uint32_t value) {
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%u", value);
    out.append(digits, static_cast<size_t>(length));
}

void append_hex_reference(std::string& out, uint32_t value) {
    char reference[16];
    const int length = std::snprintf(reference, sizeof reference, "&#x%X;", value);
    out.append(reference, static_cast<size_t>(length));
}

// What each byte becomes in a text node and in an attribute value; null where it stays as it is.
struct Escapes {
    std::array<const char*, 256> text{};
    std::array<const char*, 256> attribute{};

    constexpr Escapes() {
        for (auto* table : {&text, &attribute}) {
            (*table)['\r'] = "&#13;";
            (*table)['"'] = "&quot;";
            (*table)['&'] = "&amp;";
            (*table)['<'] = "&lt;";
            (*table)['>'] = "&gt;";
        }
        attribute['\t'] = "&#9;";
        attribute['\n'] = "&#10;";
    }
};
constexpr Escapes escapes;

class Writer {
  public:
    Writer(bool format_on, const std::string& encoding_name, std::string& output)
        : format(format_on), encoding(encoding_name), out(output), narrow(latin1(encoding_name)) {}

    bool document(const XmlTreeDocument& document, std::string& error) {
        // The reader takes the version up to the next double quote.
        if (document.version.find('"') != std::string::npos) {
            error = "XML version holding '\"' cannot be written";
            return false;
        }
        out += "<?xml version=\"";
        encoded(document.version);
        out += '"';
        if (!encoding.empty()) {
            out += " encoding=\"";
            encoded(encoding);
            out += '"';
        }
        out += "?>\n";
        for (const XmlTreeNode& node : document.children) {
            if (!subtree(node)) {
                error = refusal;
                return false;
            }
        }
        if (!format) out += '\n';
        return true;
    }

  private:
    bool format;
    const std::string& encoding;
    std::string& out;
    bool narrow; // Latin-1 output
    uint32_t depth = 0;
    bool tag_open = false;
    bool indent_end_tag = true;
    std::string scratch;
    std::string refusal; // why the tree cannot be written; empty while it can
    std::unordered_set<std::string_view> attribute_names;

    struct Open {
        const XmlTreeNode* element;
        size_t next_child;
    };
    std::vector<Open> open;

    void indent() { out.append(2 * static_cast<size_t>(depth), ' '); }

    void line_start() {
        if (tag_open) {
            out += '>';
            tag_open = false;
            if (format) out += '\n';
        }
        if (format) indent();
    }

    void close_start_tag() {
        if (tag_open) {
            out += '>';
            tag_open = false;
        }
    }

    // Walks one top-level node with an explicit stack. A tree deeper than the reader accepts is
    // refused: writing it would replace the file with one that can never be read back.
    bool subtree(const XmlTreeNode& top) {
        if (!enter(top)) return refusal.empty();
        while (!open.empty()) {
            Open& frame = open.back();
            if (frame.next_child == frame.element->children.size()) {
                const XmlTreeNode& element = *frame.element;
                open.pop_back();
                --depth;
                if (format && indent_end_tag) indent();
                indent_end_tag = true;
                out += "</";
                encoded(element.name);
                out += '>';
                if (format) out += '\n';
                continue;
            }
            const XmlTreeNode& child = frame.element->children[frame.next_child++];
            if (child.kind == XmlTreeNode::element_node && open.size() >= xml_max_depth)
                refusal = "XML tree nested too deeply to write";
            else
                enter(child);
            if (!refusal.empty()) {
                open.clear();
                return false;
            }
        }
        return true;
    }

    // Writes a node up to its content; true when it is an element whose children follow.
    bool enter(const XmlTreeNode& node) {
        switch (node.kind) {
        case XmlTreeNode::element_node:
            if (!writable_names(node)) return false;
            line_start();
            out += '<';
            encoded(node.name);
            for (const auto& [name, value] : node.attributes) {
                out += ' ';
                encoded(name);
                out += "=\"";
                escaped_attribute(value);
                out += '"';
            }
            tag_open = true;
            if (node.children.empty()) {
                out += "/>";
                tag_open = false;
                if (format) {
                    indent_end_tag = true;
                    out += '\n';
                }
                return false;
            }
            ++depth;
            open.push_back({&node, 0});
            return true;
        case XmlTreeNode::text_node:
            close_start_tag();
            if (format) indent_end_tag = false;
            escaped_text(node.text);
            return false;
        case XmlTreeNode::cdata_node:
            close_start_tag();
            if (format) indent_end_tag = false;
            out += "<![CDATA[";
            cdata_text(node.text);
            out += "]]>";
            return false;
        default:
            // The first "-->" ends a comment; the rest would be read as content, or not at all.
            if (node.text.find("-->") != std::string::npos) {
                refusal = "XML comment holding '-->' cannot be written";
                return false;
            }
            line_start();
            out += "<!--";
            encoded(node.text);
            out += "-->";
            if (format) {
                out += '\n';
                indent_end_tag = false;
            }
            return false;
        }
    }

    // Names reach the file as they are, so each must read back as the name it is: not empty, made of
    // name bytes only, and in Latin-1 free of characters that only a reference could carry. The
    // attributes of an element must differ, or the reader refuses the element.
    bool writable_names(const XmlTreeNode& element) {
        if (!writable_name(element.name, "element")) return false;
        attribute_names.clear();
        for (const auto& [name, value] : element.attributes) {
            if (!writable_name(name, "attribute")) return false;
            if (!attribute_names.insert(name).second) {
                refusal = "XML attribute '" + name + "' given twice cannot be written";
                return false;
            }
        }
        return true;
    }

    bool writable_name(std::string_view name, const char* what) {
        if (name.empty()) {
            refusal = std::string("XML ") + what + " without a name cannot be written";
            return false;
        }
        for (size_t i = 0; i < name.size();) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (!xml_name_byte(c)) {
                refusal = std::string("XML ") + what + " name '" + std::string(name) + "' cannot be written";
                return false;
            }
            if (c < 0x80 || !narrow) {
                ++i;
                continue;
            }
            const Decoded decoded = decode_utf8(name, i);
            if (decoded.length > 1 && decoded.value > 0xFF) {
                refusal = std::string("XML ") + what + " name '" + std::string(name) +
                          "' cannot be written in Latin-1";
                return false;
            }
            i += decoded.length;
        }
        return true;
    }

    // Appends text in the output encoding: unchanged for UTF-8, single bytes up to U+00FF and
    // decimal references above it for Latin-1.
    void encoded(std::string_view text) {
        if (!narrow) {
            out += text;
            return;
        }
        for (size_t i = 0; i < text.size();) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i;
                continue;
            }
            const Decoded decoded = decode_utf8(text, i);
            i += decoded.length;
            if (decoded.value <= 0xFF) {
                out += static_cast<char>(decoded.value);
            } else {
                out += "&#";
                append_decimal(out, decoded.value);
                out += ';';
            }
        }
    }

    // A "]]>" inside would end the section early and leave a file that cannot be read again; it
    // is split across two sections, which keep every byte.
    void cdata_text(std::string_view text) {
        for (size_t end; (end = text.find("]]>")) != std::string_view::npos;) {
            encoded(text.substr(0, end + 2));
            out += "]]><![CDATA[";
            text.remove_prefix(end + 2);
        }
        encoded(text);
    }

    // Escapes into `out` directly for UTF-8 output, through `scratch` for Latin-1.
    template <typename Escape> void escaped(std::string_view text, Escape escape) {
        if (!narrow) {
            escape(out, text);
            return;
        }
        scratch.clear();
        escape(scratch, text);
        encoded(scratch);
    }

    void escaped_text(std::string_view text) {
        escaped(text,
                [](std::string& into, std::string_view from) { escape(into, from, escapes.text, false); });
    }

    void escaped_attribute(std::string_view text) {
        const bool references = encoding.empty(); // bytes from 0x80 up become hexadecimal references
        escaped(text, [references](std::string& into, std::string_view from) {
            escape(into, from, escapes.attribute, references);
        });
    }

    static void escape(std::string& into, std::string_view from, const std::array<const char*, 256>& table,
                       bool references) {
        size_t plain = 0;
        for (size_t i = 0; i < from.size();) {
            const unsigned char c = static_cast<unsigned char>(from[i]);
            if (table[c]) {
                into.append(from.data() + plain, i - plain);
                into += table[c];
                plain = ++i;
            } else if (references && c >= 0x80) {
                into.append(from.data() + plain, i - plain);
                const Decoded decoded = decode_utf8(from, i);
                append_hex_reference(into, decoded.value);
                i += decoded.length;
                plain = i;
            } else {
                ++i;
            }
        }
        into.append(from.data() + plain, from.size() - plain);
    }
};

// The file a write of `path` lands in: a symbolic link is followed to the file it names (which may
// not exist yet), so that the link stays and its target takes the new text. Empty when the links go
// round in a loop or cannot be read.
std::string link_target(const std::string& path) {
    std::string target = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
        std::string link(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
        const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<size_t>(length) >= link.size()) return {};
        link.resize(static_cast<size_t>(length));
        const size_t slash = target.rfind('/');
        target = link[0] == '/' || slash == std::string::npos ? link : target.substr(0, slash + 1) + link;
    }
    return {};
}

// Replaces the file at `path` with `text`: the old file stays whole until the new one is complete
// on disk. A file without write permission is refused as an open for writing refuses it; the
// permission bits are tested as well, since a privileged process passes the access test.
bool replace_file(const std::string& path, const std::string& text, std::string& error) {
    const std::string target = link_target(path);
    struct stat existing {};
    const bool exists = !target.empty() && ::stat(target.c_str(), &existing) == 0;
    if (target.empty() || (exists && S_ISREG(existing.st_mode) &&
                           ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))) {
        error = "cannot create XML file";
        return false;
    }
    // The replacement keeps the permissions of the file it replaces.
    ReplaceStep failed = ReplaceStep::created;
    if (replace_whole_file(target, text, {}, &failed) == 0) return true;
    error = failed == ReplaceStep::created ? "cannot create XML file" : "cannot write XML file";
    return false;
}

} // namespace

bool xml_write_text(const XmlTreeDocument& document, bool format, const std::string& encoding,
                    std::string& out, std::string& error) {
    if (!utf8(encoding) && !latin1(encoding)) {
        error = "unsupported XML output encoding " + encoding;
        return false;
    }
    out.clear();
    return Writer(format, encoding, out).document(document, error);
}

bool xml_write_file(const std::string& path, const XmlTreeDocument& document, bool format,
                    const std::string& encoding, std::string& error) {
    std::string text;
    if (!xml_write_text(document, format, encoding, text, error)) return false;
    return replace_file(path, text, error);
}

} // namespace dravel
