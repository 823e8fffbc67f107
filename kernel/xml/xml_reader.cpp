// The XML reader: a small subset of XML 1.0 read from a whole file in memory with a byte position.
#include "kernel/xml/xml_tree.h"

#include "platform/large_pages.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace dravel {

namespace {

constexpr uint32_t largest_code_point = 0x10FFFF;
// Above this many attributes on one element, repeated names are found through a hash set, so a
// crafted start tag with a huge number of attributes cannot make the reader quadratic.
constexpr size_t attribute_scan_limit = 16;

bool white(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

struct ByteClasses {
    std::array<bool, 256> name{};         // bytes of a name
    std::array<bool, 256> content_stop{}; // bytes that end a run of plain character data
    std::array<bool, 256> double_stop{};  // bytes that end a plain run in a "..." attribute value
    std::array<bool, 256> single_stop{};  // the same for '...'

    constexpr ByteClasses() {
        for (int c = 0; c < 256; ++c)
            name[c] = xml_name_byte(static_cast<unsigned char>(c));
        for (unsigned char c : {'<', '&', ']'})
            content_stop[c] = true;
        for (unsigned char c : {'<', '&', '\t', '\n', '\r'})
            double_stop[c] = single_stop[c] = true;
        double_stop['"'] = true;
        single_stop['\''] = true;
    }
};
constexpr ByteClasses classes;

// Every CR LF pair and every lone CR becomes one LF, in place.
void normalise_line_ends(std::string& bytes) {
    size_t from = bytes.find('\r');
    if (from == std::string::npos) return;
    size_t to = from;
    const size_t size = bytes.size();
    while (from < size) {
        char c = bytes[from++];
        if (c == '\r') {
            c = '\n';
            if (from < size && bytes[from] == '\n') ++from;
        }
        bytes[to++] = c;
    }
    bytes.resize(to);
}

// The children of one open element, gathered in blocks that never move while the element is
// read, then moved into a vector of exactly their number. A vector grown by doubling would move
// every child about twice and, while it moves them, hold them twice: a root with millions of
// children would need twice the memory its tree does. Large blocks come straight from the system
// and go back to it as soon as their nodes have moved.
class Gathered {
  public:
    Gathered() = default;
    Gathered(const Gathered&) = delete;
    Gathered& operator=(const Gathered&) = delete;
    Gathered(Gathered&& other) noexcept
        : blocks_(std::move(other.blocks_)), last_(other.last_), count_(other.count_) {
        other.blocks_.clear();
        other.last_ = 0;
        other.count_ = 0;
    }
    ~Gathered() {
        clear_nodes();
        for (Block& block : blocks_)
            release(block);
    }

    bool empty() const { return count_ == 0; }
    XmlTreeNode& back() {
        Block& block = blocks_[last_];
        return block.nodes[block.size - 1];
    }
    template <class... Arguments> XmlTreeNode& emplace_back(Arguments&&... arguments) {
        if (blocks_.empty() || blocks_[last_].size == blocks_[last_].capacity) next_block();
        Block& block = blocks_[last_];
        XmlTreeNode* node = new (block.nodes + block.size) XmlTreeNode(std::forward<Arguments>(arguments)...);
        ++block.size;
        ++count_;
        return *node;
    }

    // Moves every node into `out` (empty before), block by block, giving each block back once
    // its nodes have left. The first block stays for the next element at this depth.
    void move_into(std::vector<XmlTreeNode>& out) {
        out.reserve(count_);
        for (size_t b = 0; b < blocks_.size(); ++b) {
            Block& block = blocks_[b];
            for (size_t i = 0; i < block.size; ++i) {
                out.push_back(std::move(block.nodes[i]));
                block.nodes[i].~XmlTreeNode();
            }
            block.size = 0;
            if (b > 0) release(block);
        }
        if (blocks_.size() > 1) blocks_.resize(1);
        last_ = 0;
        count_ = 0;
    }

  private:
    struct Block {
        XmlTreeNode* nodes = nullptr;
        size_t capacity = 0;
        size_t size = 0;
        bool mapped = false;
    };
    static constexpr size_t first_block = 16;
    // Blocks double up to this many nodes; after them come blocks of a large page each, mapped
    // from the system: freed, the allocator would keep them.
    static constexpr size_t largest_allocated_block = 2048;
    static constexpr size_t mapped_block = platform::large_page_size / sizeof(XmlTreeNode);

    void next_block() {
        if (!blocks_.empty() && last_ + 1 < blocks_.size()) {
            ++last_;
            return;
        }
        Block block;
        if (blocks_.empty()) {
            block.capacity = first_block;
        } else if (blocks_.back().capacity < largest_allocated_block) {
            block.capacity = blocks_.back().capacity * 2;
        } else {
            block.capacity = mapped_block;
            block.mapped = true;
        }
        const size_t bytes = block.capacity * sizeof(XmlTreeNode);
        block.nodes =
            static_cast<XmlTreeNode*>(block.mapped ? platform::map_large(bytes) : ::operator new(bytes));
        blocks_.push_back(block);
        last_ = blocks_.size() - 1;
    }

    static void release(Block& block) {
        if (!block.nodes) return;
        if (block.mapped)
            platform::unmap_large(block.nodes, block.capacity * sizeof(XmlTreeNode));
        else
            ::operator delete(block.nodes);
        block.nodes = nullptr;
    }

    void clear_nodes() {
        for (Block& block : blocks_) {
            for (size_t i = block.size; i > 0; --i)
                block.nodes[i - 1].~XmlTreeNode();
            block.size = 0;
        }
        count_ = 0;
    }

    std::vector<Block> blocks_;
    size_t last_ = 0; // the block being filled
    size_t count_ = 0;
};

class Parser {
  public:
    Parser(std::string_view text, XmlTreeDocument& target) : source(text), document(target) {}

    void parse() {
        if (next_is("\xEF\xBB\xBF")) position = line_position = 3;
        document.version = "1.0";
        document.encoding.clear();
        document.standalone = -1;
        if (next_is("<?xml") && position + 5 < source.size() && white(source[position + 5])) {
            declaration();
        }
        misc();
        if (!at_end() && source[position] == '<') {
            document.children.emplace_back();
            element_tree(document.children.back());
            misc();
            if (!at_end()) fail("content after the root element");
        } else {
            fail("no root element");
        }
    }

  private:
    // The caller's bytes, or `widened` once Latin-1 text had to become UTF-8.
    std::string_view source;
    std::string widened;
    XmlTreeDocument& document;
    // By depth: the children of the open element at that depth (the root's at 0).
    std::vector<Gathered> gathered;
    // The attributes of the start tag being read, moved into the element at its end.
    std::vector<std::pair<std::string, std::string>> attributes;
    size_t position = 0;
    // Lines are counted lazily: `line` is the line at `line_position`, and every position asked
    // about lies at or after it, so each byte is counted once.
    uint32_t line = 1;
    size_t line_position = 0;

    [[noreturn]] void fail(const std::string& reason) {
        throw std::runtime_error("XML is not well-formed: " + reason + " at line " +
                                 std::to_string(current_line()));
    }

    uint32_t current_line() {
        line +=
            static_cast<uint32_t>(std::count(source.data() + line_position, source.data() + position, '\n'));
        line_position = position;
        return line;
    }

    bool at_end() const { return position >= source.size(); }
    template <size_t N> bool next_is(const char (&literal)[N]) const {
        if (source.size() - position < N - 1) return false;
        for (size_t i = 0; i < N - 1; ++i) {
            if (source[position + i] != literal[i]) return false;
        }
        return true;
    }
    unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(source[position]); }

    void skip_white() {
        while (!at_end() && white(source[position]))
            ++position;
    }

    template <size_t N> void expect(const char (&literal)[N]) {
        if (!next_is(literal)) fail("expected '" + std::string(literal) + "'");
        position += N - 1;
    }

    std::string_view name() {
        const size_t start = position;
        while (!at_end() && classes.name[static_cast<unsigned char>(source[position])])
            ++position;
        if (position == start) fail("expected a name");
        return source.substr(start, position - start);
    }

    void declaration() {
        position += 6; // "<?xml" and the white space after it
        skip_white();
        std::string version = "1.0";
        std::string encoding;
        int32_t standalone = -2;
        while (true) {
            if (next_is("?>")) {
                position += 2;
                break;
            }
            if (at_end()) fail("unterminated XML declaration");
            const std::string_view attribute = name();
            skip_white();
            expect("=");
            skip_white();
            std::string value;
            quoted_value(value, false);
            if (attribute == "version") {
                version = std::move(value);
            } else if (attribute == "encoding") {
                encoding = std::move(value);
            } else if (attribute == "standalone") {
                standalone = value == "yes" ? 1 : 0;
            } else {
                fail("unknown XML declaration attribute '" + std::string(attribute) + "'");
            }
            skip_white();
        }
        document.version = std::move(version);
        document.encoding = std::move(encoding);
        document.standalone = standalone;
        if (latin1(document.encoding)) {
            widen_latin1();
        } else if (!utf8(document.encoding)) {
            fail("unsupported encoding '" + document.encoding + "'");
        }
    }

    // Every byte after the declaration becomes its code point in UTF-8.
    void widen_latin1() {
        const size_t high =
            static_cast<size_t>(std::count_if(source.begin() + static_cast<ptrdiff_t>(position), source.end(),
                                              [](char c) { return c & 0x80; }));
        if (high == 0) return;
        std::string wide;
        wide.reserve(source.size() + high);
        wide.append(source.substr(0, position));
        for (size_t i = position; i < source.size(); ++i)
            append_utf8(wide, static_cast<unsigned char>(source[i]));
        widened = std::move(wide);
        source = widened;
    }

    void misc() {
        while (true) {
            skip_white();
            if (next_is("<!--")) {
                comment(document.children);
            } else if (next_is("<?")) {
                fail("processing instructions are not supported");
            } else if (next_is("<!DOCTYPE")) {
                fail("document type declarations are not supported");
            } else {
                return;
            }
        }
    }

    template <class Nodes> void comment(Nodes& into) {
        XmlTreeNode& node = into.emplace_back(XmlTreeNode::comment_node, current_line());
        position += 4;
        const size_t end = source.find("-->", position);
        if (end == std::string::npos) fail("unterminated comment");
        node.text.assign(source.substr(position, end - position));
        position = end + 3;
    }

    // Reads a start tag into `node`; true when content and an end tag follow.
    bool start_tag(XmlTreeNode& node) {
        node.kind = XmlTreeNode::element_node;
        node.line = current_line();
        expect("<");
        node.name = name();
        std::unordered_set<std::string> seen;
        attributes.clear();
        while (true) {
            const bool spaced = white(peek());
            skip_white();
            if (next_is("/>")) {
                position += 2;
                take_attributes(node);
                return false;
            }
            if (peek() == '>') {
                ++position;
                take_attributes(node);
                return true;
            }
            if (!spaced) fail("expected white space between attributes");
            const std::string_view attribute = name();
            skip_white();
            expect("=");
            skip_white();
            if (given_before(attribute, seen)) fail("attribute '" + std::string(attribute) + "' given twice");
            auto& pair = attributes.emplace_back(std::string(attribute), std::string());
            quoted_value(pair.second, true);
        }
    }

    // Into a vector of exactly their number; the scratch list keeps its room for the next tag.
    void take_attributes(XmlTreeNode& node) {
        if (attributes.empty()) return;
        node.attributes.assign(std::make_move_iterator(attributes.begin()),
                               std::make_move_iterator(attributes.end()));
        attributes.clear();
    }

    bool given_before(std::string_view attribute, std::unordered_set<std::string>& seen) {
        if (attributes.size() < attribute_scan_limit) {
            return std::any_of(attributes.begin(), attributes.end(),
                               [&](const auto& pair) { return pair.first == attribute; });
        }
        if (seen.empty()) {
            for (const auto& pair : attributes)
                seen.insert(pair.first);
        }
        return !seen.emplace(attribute).second;
    }

    void element_tree(XmlTreeNode& root) {
        if (!start_tag(root)) return;
        std::vector<XmlTreeNode*> open{&root};
        bool in_text = false; // the last child of the innermost open element is the current text node
        while (true) {
            XmlTreeNode& element = *open.back();
            if (gathered.size() < open.size()) gathered.emplace_back();
            Gathered& children = gathered[open.size() - 1];
            if (at_end()) fail("unterminated element '" + element.name + "'");
            const char c = source[position];
            if (c == '<') {
                in_text = false;
                if (next_is("</")) {
                    position += 2;
                    if (name() != element.name) fail("end tag does not match '" + element.name + "'");
                    skip_white();
                    expect(">");
                    children.move_into(element.children);
                    open.pop_back();
                    if (open.empty()) return;
                } else if (next_is("<![CDATA[")) {
                    XmlTreeNode& node = children.emplace_back(XmlTreeNode::cdata_node, current_line());
                    position += 9;
                    const size_t end = source.find("]]>", position);
                    if (end == std::string::npos) fail("unterminated CDATA section");
                    node.text.assign(source.substr(position, end - position));
                    position = end + 3;
                } else if (next_is("<!--")) {
                    comment(children);
                } else if (next_is("<?") || next_is("<!")) {
                    fail("unsupported markup in content");
                } else {
                    if (open.size() >= xml_max_depth) fail("elements nested too deeply");
                    XmlTreeNode& child = children.emplace_back();
                    if (start_tag(child)) open.push_back(&child);
                }
                continue;
            }
            if (!in_text) {
                children.emplace_back(XmlTreeNode::text_node, current_line());
                in_text = true;
            }
            std::string& text = children.back().text;
            if (c == '&') {
                ++position;
                reference(text);
            } else if (c == ']') {
                if (next_is("]]>")) fail("']]>' in content");
                text.push_back(']');
                ++position;
            } else {
                const size_t start = position;
                while (!at_end() && !classes.content_stop[static_cast<unsigned char>(source[position])])
                    ++position;
                text.append(source.substr(start, position - start));
            }
        }
    }

    // In attribute mode references are read and white space becomes spaces; in raw mode (the XML
    // declaration) every byte is kept.
    void quoted_value(std::string& value, bool attribute) {
        const char quote = static_cast<char>(peek());
        if (quote != '"' && quote != '\'') fail("expected a quoted value");
        ++position;
        const auto& stop = quote == '"' ? classes.double_stop : classes.single_stop;
        while (true) {
            if (at_end()) fail("unterminated value");
            const char c = source[position];
            if (c == quote) {
                ++position;
                return;
            }
            if (!attribute) {
                value.push_back(c);
                ++position;
            } else if (c == '<') {
                fail("'<' in an attribute value");
            } else if (c == '&') {
                ++position;
                reference(value);
            } else if (white(c)) {
                value.push_back(' ');
                ++position;
            } else {
                const size_t start = position;
                while (!at_end() && !stop[static_cast<unsigned char>(source[position])])
                    ++position;
                value.append(source.substr(start, position - start));
            }
        }
    }

    // After the "&".
    void reference(std::string& out) {
        if (peek() == '#') {
            ++position;
            const bool hex = peek() == 'x';
            if (hex) ++position;
            uint32_t value = 0;
            size_t digits = 0;
            while (true) {
                const unsigned char c = peek();
                uint32_t digit;
                if (c >= '0' && c <= '9') {
                    digit = c - '0';
                } else if (hex && c >= 'a' && c <= 'f') {
                    digit = c - 'a' + 10;
                } else if (hex && c >= 'A' && c <= 'F') {
                    digit = c - 'A' + 10;
                } else {
                    break;
                }
                ++position;
                ++digits;
                // Checked after every digit, so the value can never wrap into an accepted one.
                value = value * (hex ? 16 : 10) + digit;
                if (value > largest_code_point) fail("character reference out of range");
            }
            if (digits == 0 || value == 0 || peek() != ';') fail("malformed character reference");
            ++position;
            append_utf8(out, value);
            return;
        }
        const std::string_view entity = name();
        if (peek() != ';') fail("malformed entity reference");
        ++position;
        if (entity == "lt") {
            out.push_back('<');
        } else if (entity == "gt") {
            out.push_back('>');
        } else if (entity == "amp") {
            out.push_back('&');
        } else if (entity == "quot") {
            out.push_back('"');
        } else if (entity == "apos") {
            out.push_back('\'');
        } else {
            fail("undeclared entity '" + std::string(entity) + "'");
        }
    }
};

// Parsed where the bytes lie; only a text with carriage returns is copied to have its line ends
// made LF (a file's bytes, which the reader owns, are changed in place).
bool parse_source(std::string_view bytes, std::string* owned, XmlTreeDocument& document, std::string& error) {
    std::string copy;
    if (bytes.find('\r') != std::string_view::npos) {
        if (!owned) {
            copy.assign(bytes);
            owned = &copy;
        }
        normalise_line_ends(*owned);
        bytes = *owned;
    }
    try {
        Parser(bytes, document).parse();
    } catch (const std::runtime_error& failure) {
        error = failure.what();
        return false;
    }
    return true;
}

// The whole file, or false when it is not a regular file or cannot be read to its end. A FIFO or a
// device would never end (or never open: the open does not wait for a FIFO's writer).
bool read_whole_file(const std::string& path, std::string& bytes) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    bool complete = false;
    try {
        bytes.reserve(static_cast<size_t>(info.st_size));
        char buffer[65536];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                complete = got == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return complete;
}

// Running out of memory is one more reason the file cannot be read; what the reader had built is
// dropped at once, and with it every block it gathered children in.
constexpr const char* out_of_memory = "not enough memory to read XML file";

bool out_of_memory_failure(XmlTreeDocument& document, std::string& error) {
    document.children.clear();
    error = out_of_memory;
    return false;
}

} // namespace

bool xml_parse_text(std::string_view bytes, XmlTreeDocument& document, std::string& error) {
    try {
        return parse_source(bytes, nullptr, document, error);
    } catch (const std::bad_alloc&) {
        return out_of_memory_failure(document, error);
    }
}

bool xml_parse_file(const std::string& path, XmlTreeDocument& document, std::string& error) {
    try {
        std::string bytes;
        if (!read_whole_file(path, bytes)) {
            error = "cannot open XML file";
            return false;
        }
        return parse_source(bytes, &bytes, document, error);
    } catch (const std::bad_alloc&) {
        return out_of_memory_failure(document, error);
    }
}

} // namespace dravel
