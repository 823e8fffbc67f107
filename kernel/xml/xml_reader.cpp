// The XML reader: a small subset of XML 1.0 read from a whole file in memory with a byte position.
#include "kernel/xml/xml_tree.h"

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

// Turns XML bytes into a host tree of XmlTreeNode values, or returns false with a message. Both
// entry points hand a private copy of the text to parse_source, which brings line ends to LF and
// then runs one Parser; that order matters because line counting looks for LF alone. The Parser
// moves a single byte position forward through the text and appends nodes straight to the caller's
// document, with an explicit stack for nested elements. Badly formed input leaves the Parser as a
// runtime_error that parse_source turns into the message, while lack of memory is caught one level
// further out.
constexpr uint32_t largest_code_point = 0x10FFFF;
// Above this many attributes on one element, repeated names are found through a hash set, so a
// crafted start tag with a huge number of attributes cannot make the reader quadratic.
constexpr size_t attribute_scan_limit = 16;

bool white(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Tables indexed by byte value and filled at compile time, so the loops over names and plain text
// test a byte with one array read. The index must be an unsigned char, because a plain char of
// 0x80 or more can be negative.
struct ByteClasses {
    std::array<bool, 256> name{};         // bytes of a name
    std::array<bool, 256> content_stop{}; // bytes that end a run of plain character data
    std::array<bool, 256> double_stop{};  // bytes that end a plain run in a "..." attribute value
    std::array<bool, 256> single_stop{};  // the same for '...'

    constexpr ByteClasses() {
        // The counter is an int: an unsigned char would wrap from 255 to 0 and never reach 256.
        for (int c = 0; c < 256; ++c)
            name[c] = xml_name_byte(static_cast<unsigned char>(c));
        // A ']' ends a run so that element_tree gets the chance to look for the forbidden "]]>"; a
        // lone one is then added as text.
        for (unsigned char c : {'<', '&', ']'})
            content_stop[c] = true;
        // Tab, LF and CR end a run because quoted_value must turn each into a space. The space
        // itself is missing here since it can be copied as it is.
        for (unsigned char c : {'<', '&', '\t', '\n', '\r'})
            double_stop[c] = single_stop[c] = true;
        double_stop['"'] = true;
        single_stop['\''] = true;
    }
};
constexpr ByteClasses classes;

// Every CR LF pair and every lone CR becomes one LF, in place.
void normalise_line_ends(std::string& bytes) {
    // Everything before the first CR already stands in its final place, so rewriting starts there.
    size_t from = bytes.find('\r');
    if (from == std::string::npos) return;
    size_t to = from;
    const size_t size = bytes.size();
    while (from < size) {
        char c = bytes[from++];
        // The write index never overtakes the read index, so no unread byte is lost. "a\r\n\rb"
        // becomes "a\n\nb": the pair gives one LF, the lone CR another, and the size drops from 5
        // to 4.
        if (c == '\r') {
            c = '\n';
            if (from < size && bytes[from] == '\n') ++from;
        }
        bytes[to++] = c;
    }
    bytes.resize(to);
}

// Reads one document, once. It owns the text, which widen_latin1 may replace, but only refers to
// the target, which must outlive it. Every step keeps position at or below source.size(); next_is
// relies on that.
class Parser {
  public:
    Parser(std::string text, XmlTreeDocument& target) : source(std::move(text)), document(target) {}

    void parse() {
        // A UTF-8 byte order mark is stepped over; it holds no line end, so the line count may
        // start after it.
        if (next_is("\xEF\xBB\xBF")) position = line_position = 3;
        // These values stand when the text has no XML declaration; declaration() replaces all
        // three.
        document.version = "1.0";
        document.encoding.clear();
        document.standalone = -1;
        // The white space test keeps a target such as "<?xml-stylesheet" from being taken for the
        // declaration; misc() then refuses it as a processing instruction.
        if (next_is("<?xml") && position + 5 < source.size() && white(source[position + 5])) {
            declaration();
        }
        misc();
        if (!at_end() && source[position] == '<') {
            // The reference to the root stays valid because nothing else joins document.children
            // until element_tree has returned. Comments before and after the root become its
            // siblings.
            document.children.emplace_back();
            element_tree(document.children.back());
            misc();
            if (!at_end()) fail("content after the root element");
        } else {
            fail("no root element");
        }
    }

  private:
    std::string source;
    XmlTreeDocument& document;
    size_t position = 0;
    // Lines are counted lazily: `line` is the line at `line_position`, and every position asked
    // about lies at or after it, so each byte is counted once.
    uint32_t line = 1;
    size_t line_position = 0;

    // The line named is that of the current position, so moving position before a call to fail
    // changes the line reported.
    [[noreturn]] void fail(const std::string& reason) {
        throw std::runtime_error("XML is not well-formed: " + reason + " at line " +
                                 std::to_string(current_line()));
    }

    // Adds the LFs passed since the last call. position must never be moved back behind
    // line_position, or the range given to std::count would run backwards.
    uint32_t current_line() {
        line +=
            static_cast<uint32_t>(std::count(source.data() + line_position, source.data() + position, '\n'));
        line_position = position;
        return line;
    }

    bool at_end() const { return position >= source.size(); }
    template <size_t N> bool next_is(const char (&literal)[N]) const {
        // N includes the literal's closing zero: "<!--" has N = 5 and four bytes are compared. The
        // subtraction cannot wrap while position stays within the text.
        if (source.size() - position < N - 1) return false;
        for (size_t i = 0; i < N - 1; ++i) {
            if (source[position + i] != literal[i]) return false;
        }
        return true;
    }
    // At the end of the text this gives 0, which equals no quote, digit, white space or delimiter,
    // so callers can compare without asking at_end first.
    unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(source[position]); }

    void skip_white() {
        while (!at_end() && white(source[position]))
            ++position;
    }

    template <size_t N> void expect(const char (&literal)[N]) {
        if (!next_is(literal)) fail("expected '" + std::string(literal) + "'");
        position += N - 1;
    }

    // Takes the longest run of name bytes and fails on an empty one. The view points into source,
    // so it must not be kept across widen_latin1, which replaces that string.
    std::string_view name() {
        const size_t start = position;
        while (!at_end() && classes.name[static_cast<unsigned char>(source[position])])
            ++position;
        if (position == start) fail("expected a name");
        return std::string_view(source).substr(start, position - start);
    }

    void declaration() {
        position += 6; // "<?xml" and the white space after it
        skip_white();
        std::string version = "1.0";
        std::string encoding;
        // -2 marks a declaration that says nothing about standalone, as against -1 for a text with
        // no declaration at all.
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
        // The document is changed only once the closing "?>" has been read. The encoding must be
        // settled before any content is parsed, since the rest of the text may have to be
        // converted first.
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
        // A byte of 0x80 or more takes two bytes in UTF-8 (0xE9 becomes 0xC3 0xA9), so the old
        // size plus this count is enough room. Pure ASCII text needs no copy.
        const size_t high =
            static_cast<size_t>(std::count_if(source.begin() + static_cast<ptrdiff_t>(position), source.end(),
                                              [](char c) { return c & 0x80; }));
        if (high == 0) return;
        std::string wide;
        wide.reserve(source.size() + high);
        // The part already read is copied unchanged, which keeps position and line_position valid
        // in the new string.
        wide.append(source, 0, position);
        for (size_t i = position; i < source.size(); ++i)
            append_utf8(wide, static_cast<unsigned char>(source[i]));
        source = std::move(wide);
    }

    // Handles what may stand outside the root element: white space is dropped and comments are
    // kept. It returns at the first thing it does not know and leaves the judgement to parse().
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

    void comment(std::vector<XmlTreeNode>& into) {
        // The line is taken before position moves, so the node records where the comment opens.
        XmlTreeNode& node = into.emplace_back(XmlTreeNode::comment_node, current_line());
        position += 4;
        const size_t end = source.find("-->", position);
        // position still stands just after "<!--" here, so the error names the line of the opening
        // and not the last line of the file.
        if (end == std::string::npos) fail("unterminated comment");
        node.text.assign(source, position, end - position);
        position = end + 3;
    }

    // Reads a start tag into `node`; true when content and an end tag follow.
    bool start_tag(XmlTreeNode& node) {
        node.kind = XmlTreeNode::element_node;
        node.line = current_line();
        expect("<");
        node.name = name();
        std::unordered_set<std::string> seen;
        while (true) {
            // White space is noted before it is skipped, because it is required before an
            // attribute but optional before ">" and "/>": <a b="1"/> passes, <a b="1"c="2"> does
            // not.
            const bool spaced = white(peek());
            skip_white();
            if (next_is("/>")) {
                position += 2;
                return false;
            }
            if (peek() == '>') {
                ++position;
                return true;
            }
            if (!spaced) fail("expected white space between attributes");
            const std::string_view attribute = name();
            skip_white();
            expect("=");
            skip_white();
            // Asked before the new pair is added; afterwards the name would always find itself.
            if (given_before(node, attribute, seen))
                fail("attribute '" + std::string(attribute) + "' given twice");
            auto& pair = node.attributes.emplace_back(std::string(attribute), std::string());
            quoted_value(pair.second, true);
        }
    }

    bool given_before(const XmlTreeNode& node, std::string_view attribute,
                      std::unordered_set<std::string>& seen) {
        // The first 16 attributes are compared one by one. For the 17th the set is filled with the
        // 16 names before it, and from then on each new name is tested and added in one step.
        if (node.attributes.size() < attribute_scan_limit) {
            return std::any_of(node.attributes.begin(), node.attributes.end(),
                               [&](const auto& pair) { return pair.first == attribute; });
        }
        if (seen.empty()) {
            for (const auto& pair : node.attributes)
                seen.insert(pair.first);
        }
        return !seen.emplace(attribute).second;
    }

    void element_tree(XmlTreeNode& root) {
        if (!start_tag(root)) return;
        // Pointers into the children vectors are kept here. They stay valid because an element
        // gets no further child until the one on top of it is closed and popped, so no vector
        // holding an open element can grow.
        std::vector<XmlTreeNode*> open{&root};
        bool in_text = false; // the last child of the innermost open element is the current text node
        while (true) {
            XmlTreeNode& element = *open.back();
            if (at_end()) fail("unterminated element '" + element.name + "'");
            const char c = source[position];
            if (c == '<') {
                // Any markup ends the current text node, so text after a comment or child element
                // starts a new one.
                in_text = false;
                if (next_is("</")) {
                    position += 2;
                    if (name() != element.name) fail("end tag does not match '" + element.name + "'");
                    skip_white();
                    expect(">");
                    open.pop_back();
                    if (open.empty()) return;
                } else if (next_is("<![CDATA[")) {
                    XmlTreeNode& node =
                        element.children.emplace_back(XmlTreeNode::cdata_node, current_line());
                    position += 9;
                    const size_t end = source.find("]]>", position);
                    if (end == std::string::npos) fail("unterminated CDATA section");
                    node.text.assign(source, position, end - position);
                    position = end + 3;
                } else if (next_is("<!--")) {
                    comment(element.children);
                } else if (next_is("<?") || next_is("<!")) {
                    fail("unsupported markup in content");
                } else {
                    // The root counts as one, so no element lies deeper than xml_max_depth, not
                    // even an empty one. Xml::build recurses over this tree and depends on the
                    // limit.
                    if (open.size() >= xml_max_depth) fail("elements nested too deeply");
                    XmlTreeNode& child = element.children.emplace_back();
                    // An element closed by "/>" has no content to read and is never pushed.
                    if (start_tag(child)) open.push_back(&child);
                }
                continue;
            }
            if (!in_text) {
                element.children.emplace_back(XmlTreeNode::text_node, current_line());
                in_text = true;
            }
            // Plain runs, references and single ']' bytes all add to one node: "a&amp;b" gives a
            // single text node "a&b".
            std::string& text = element.children.back().text;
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
                text.append(source, start, position - start);
            }
        }
    }

    // In attribute mode references are read and white space becomes spaces; in raw mode (the XML
    // declaration) every byte is kept.
    void quoted_value(std::string& value, bool attribute) {
        const char quote = static_cast<char>(peek());
        if (quote != '"' && quote != '\'') fail("expected a quoted value");
        ++position;
        // Only the quote that opened the value can close it; the other kind is ordinary data.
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
                // A line end or tab typed in the value becomes a space, but one written as a
                // reference, such as "&#10;", goes through reference() and is kept.
                value.push_back(' ');
                ++position;
            } else {
                // c is none of the stop bytes at this point, so the run takes at least one byte
                // and the loop always moves on.
                const size_t start = position;
                while (!at_end() && !stop[static_cast<unsigned char>(source[position])])
                    ++position;
                value.append(source, start, position - start);
            }
        }
    }

    // After the "&".
    void reference(std::string& out) {
        // The character produced goes straight to the output and is not read again, so "&amp;lt;"
        // yields the text "&lt;" and not "<".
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
                // The value before a digit is at most 0x10FFFF, so the largest product, 0x10FFFFF,
                // still fits 32 bits. "&#x41;" runs through 4 and 65, giving "A".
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

// Only runtime_error is handled here, so bad_alloc passes through to the callers. After a failure
// the document still holds the nodes built up to that point.
bool parse_source(std::string bytes, XmlTreeDocument& document, std::string& error) {
    normalise_line_ends(bytes);
    try {
        Parser(std::move(bytes), document).parse();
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
    // The check is made on the open descriptor, not the path, so it speaks of the very file that
    // is read next.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    bool complete = false;
    try {
        // The size only saves reallocations; the loop reads until end of file, so a file that
        // grows or shrinks meanwhile is still read to its actual end.
        bytes.reserve(static_cast<size_t>(info.st_size));
        char buffer[65536];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Zero bytes means the end was reached; a negative result is a read error, and the
                // partial text is reported as a failure.
                complete = got == 0;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
    } catch (...) {
        ::close(fd);
        // The descriptor is closed first, then bad_alloc travels on to xml_parse_file.
        throw;
    }
    ::close(fd);
    return complete;
}

// Running out of memory is one more reason the file cannot be read; what the reader had built is
// dropped at once, now that its copy of the text is gone.
constexpr const char* out_of_memory = "not enough memory to read XML file";

bool out_of_memory_failure(XmlTreeDocument& document, std::string& error) {
    document.children.clear();
    error = out_of_memory;
    return false;
}

} // namespace

bool xml_parse_text(std::string_view bytes, XmlTreeDocument& document, std::string& error) {
    try {
        // The copy is made inside the try, so failing to allocate it is reported in the same way
        // as a failure during parsing.
        return parse_source(std::string(bytes), document, error);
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
        // The bytes are moved on into the Parser, so a large file is not held twice.
        return parse_source(std::move(bytes), document, error);
    } catch (const std::bad_alloc&) {
        return out_of_memory_failure(document, error);
    }
}

} // namespace dravel
