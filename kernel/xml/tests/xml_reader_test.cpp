/*
 * Runs the reader over texts held in memory and over real files, and compares either the refusal
 * message or the whole tree, drawn as one line by dump, with an expected string. Two small helpers
 * turn a parse into such a string, so most cases are rows of a table with a label, an input and
 * the text it must give. Line numbers are part of nearly all of these strings, which pins the
 * reader's line counting along with its results. The later tests use temporary folders, a child
 * process with limited memory and a thread with a small stack, because what they check could
 * otherwise hang or kill the test run itself.
 */
#include "fixtures/test_support.h"
#include "kernel/xml/tests/xml_test_support.h"
#include "kernel/xml/xml_tree.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace dravel {
namespace {

using xml_test::dump;

// Elements nested `depth` deep, each start tag on a line of its own.
std::string nested(uint32_t depth) {
    std::string text;
    for (uint32_t i = 0; i < depth; ++i)
        text += "<e>\n";
    for (uint32_t i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

// Gives the message of a failed parse. A text that is read gives "accepted", which matches no
// expected message, so a missing refusal shows up as a plain string difference.
std::string refusal(const std::string& text) {
    XmlTreeDocument document;
    std::string error;
    if (xml_parse_text(text, document, error)) return "accepted";
    return error;
}

// The counterpart of refusal for texts that must read: the result is the dump of the document. A
// refusal comes back as "refused: " and the message, which cannot equal a dump, since a dump
// starts with "version=". Pass lines as false to leave out the "@line" marks.
std::string tree(const std::string& text, bool lines = true) {
    XmlTreeDocument document;
    std::string error;
    if (!xml_parse_text(text, document, error)) return "refused: " + error;
    return dump(document, lines);
}

TEST(XmlReader, EveryRefusalNamesItsReasonAndLine) {
    struct Case {
        const char* label;
        std::string text;
        std::string reason; // the message after "XML is not well-formed: "
    };
    // The range rows sit on exact borders. 1114112 is 0x110000, one above the largest code point
    // 0x10FFFF. 4294967361 is 2^32 + 65 and 0x100000041 is 2^32 + 0x41, so a 32-bit sum would wrap
    // to 65, the letter 'A', and pass as valid. The row with many attributes repeats a5 after
    // twenty distinct names, so a duplicate must also be found in a long list.
    const std::vector<Case> cases = {
        {"declaration without end", "<?xml version='1.0'\n", "unterminated XML declaration at line 2"},
        {"declaration attribute", "<?xml version='1.0' \n flavour='x'?><a/>",
         "unknown XML declaration attribute 'flavour' at line 2"},
        {"declared encoding", "<?xml encoding='EBCDIC'?>\n<a/>", "unsupported encoding 'EBCDIC' at line 1"},
        {"declaration without space", "<?xml?><a/>", "processing instructions are not supported at line 1"},
        {"declaration after white space", "\n<?xml version='1.0'?><a/>",
         "processing instructions are not supported at line 2"},
        {"processing instruction", "<?xml version='1.0'?>\n<?style x?>\n<a/>",
         "processing instructions are not supported at line 2"},
        {"document type", "<!--c-->\n<!DOCTYPE a>\n<a/>",
         "document type declarations are not supported at line 2"},
        {"empty file", "", "no root element at line 1"},
        {"only a comment", "<!-- c -->\n\n", "no root element at line 3"},
        {"text instead of root", "\nhello", "no root element at line 2"},
        {"second root", "<a/>\n<b/>", "content after the root element at line 2"},
        {"text after root", "<a/>\n\n x", "content after the root element at line 3"},
        {"element without name", "<a>\n< b/></a>", "expected a name at line 2"},
        {"entity without name", "<a>\n& </a>", "expected a name at line 2"},
        {"attribute without equals", "<a\nx 'v'/>", "expected '=' at line 2"},
        {"end tag without close", "<a></a\n x>", "expected '>' at line 2"},
        {"declaration attribute without equals", "<?xml version?><a/>", "expected '=' at line 1"},
        {"attribute after a quote", "<a\nx='1'y='2'/>", "expected white space between attributes at line 2"},
        {"start tag ends the file", "<a", "expected white space between attributes at line 1"},
        {"attribute given twice", "<a x='1'\ny='2' x\n=\n'3'/>", "attribute 'x' given twice at line 4"},
        {"attribute given twice among many",
         "<a a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' b0='' b1='' b2='' b3='' b4='' b5='' "
         "b6='' b7='' b8='' b9=''\na5=''/>",
         "attribute 'a5' given twice at line 2"},
        {"unquoted value", "<a x=\n1/>", "expected a quoted value at line 2"},
        {"value without end", "<a x='1\n\n", "unterminated value at line 3"},
        {"less-than in value", "<a x='\n<'/>", "'<' in an attribute value at line 2"},
        {"reference above the largest code point", "<a>\n&#x110000;</a>",
         "character reference out of range at line 2"},
        {"decimal reference above it", "<a x='&#1114112;'/>", "character reference out of range at line 1"},
        {"reference that would wrap to 'A' in 32 bits", "<a>&#4294967361;</a>",
         "character reference out of range at line 1"},
        {"hex reference that would wrap to 'A'", "<a>&#x100000041;</a>",
         "character reference out of range at line 1"},
        {"reference of zero", "<a>\n&#0;</a>", "malformed character reference at line 2"},
        {"upper-case X", "<a>&#X41;</a>", "malformed character reference at line 1"},
        {"reference without semicolon", "<a>&#65 </a>", "malformed character reference at line 1"},
        {"reference without digits", "<a>&#;</a>", "malformed character reference at line 1"},
        {"hex digits in a decimal reference", "<a>&#4A;</a>", "malformed character reference at line 1"},
        {"entity without semicolon", "<a>&amp </a>", "malformed entity reference at line 1"},
        {"undeclared entity", "<a>\n&nbsp;</a>", "undeclared entity 'nbsp' at line 2"},
        {"entity names are case-sensitive", "<a>&LT;</a>", "undeclared entity 'LT' at line 1"},
        {"element without end", "<a>\n<b>\n</b>\n", "unterminated element 'a' at line 4"},
        {"end tag of another element", "<a><b>\n</a></b>", "end tag does not match 'b' at line 2"},
        {"end tag case", "<a></A>", "end tag does not match 'a' at line 1"},
        {"CDATA without end", "<a>\n<![CDATA[x\n]]</a>", "unterminated CDATA section at line 2"},
        {"processing instruction in content", "<a>\n<?pi?></a>", "unsupported markup in content at line 2"},
        {"declaration in content", "<a><!ELEMENT a></a>", "unsupported markup in content at line 1"},
        {"CDATA end in content", "<a>x\n]]></a>", "']]>' in content at line 2"},
        {"comment without end", "<a/>\n<!-- x\n-- >", "unterminated comment at line 2"},
        {"comment in content without end", "<a><!--", "unterminated comment at line 1"},
        {"nested too deeply", nested(xml_max_depth + 1),
         "elements nested too deeply at line " + std::to_string(xml_max_depth + 1)},
    };
    // The label is added to a failure because the two strings alone do not tell which row produced
    // them.
    for (const Case& row : cases) {
        EXPECT_EQ(refusal(row.text), "XML is not well-formed: " + row.reason) << row.label;
    }
}

// Elements down to the limit read; one more level is refused at the line of its "<".
TEST(XmlReader, NestingBeyondTheLimitIsRefused) {
    // The limit itself must be accepted, and the tree must really have that many levels; a reader
    // that dropped the innermost elements would pass a check of the return value alone.
    XmlTreeDocument deepest;
    std::string error;
    ASSERT_TRUE(xml_parse_text(nested(xml_max_depth), deepest, error)) << error;
    const XmlTreeNode* node = &deepest.children.at(0);
    // Counts the root as level 1, the same way the reader's limit does.
    uint32_t depth = 1;
    // Walks down one level per pass and stops at an element without element children. The first
    // child cannot simply be taken: the line feed after each start tag makes it a text node, so
    // the scan skips to the element.
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const XmlTreeNode& child : node->children) {
            if (child.kind == XmlTreeNode::element_node) {
                node = &child;
                ++depth;
                deeper = true;
                // Once node points at the child, this level is done; the next pass scans the
                // children of the new node.
                break;
            }
        }
    }
    EXPECT_EQ(depth, xml_max_depth);
    // The first "</e>" closes the innermost element, so the leaf becomes level xml_max_depth + 1,
    // on the line after the last start tag. An element closed in its own tag counts towards the
    // depth as much as one with content.
    std::string empty_leaf = nested(xml_max_depth);
    empty_leaf.insert(empty_leaf.find("</e>"), "<leaf/>");
    EXPECT_EQ(refusal(empty_leaf), "XML is not well-formed: elements nested too deeply at line " +
                                       std::to_string(xml_max_depth + 1));
}

// The dump shows the three fields of the declaration. For standalone, -1 means there was no
// declaration, -2 a declaration without that attribute, 1 the exact value 'yes' and 0 another
// value such as 'YES'. The version is 1.0 wherever none was given, and the encoding is then empty.
TEST(XmlReader, DeclarationFields) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected;
    };
    // Values are kept as raw text, so '&amp;' is not resolved here as it would be in an element's
    // attribute. A byte-order mark before the declaration is skipped and adds nothing to the tree,
    // whereas a line feed there turns the declaration into a refused processing instruction.
    const std::vector<Case> cases = {
        {"no declaration", "<a/>", "version=1.0 encoding= standalone=-1 Ea@1{}"},
        {"bare declaration", "<?xml ?><a/>", "version=1.0 encoding= standalone=-2 Ea@1{}"},
        {"all three", "<?xml version=\"1.1\" encoding='UTF-8' standalone='yes'?>\n<a/>",
         "version=1.1 encoding=UTF-8 standalone=1 Ea@2{}"},
        {"standalone other than yes", "<?xml standalone='YES'?><a/>",
         "version=1.0 encoding= standalone=0 Ea@1{}"},
        {"repeated, last wins, no spaces", "<?xml\tversion='2'version='3'encoding=\"ascii\"?><a/>",
         "version=3 encoding=ascii standalone=-2 Ea@1{}"},
        {"raw value keeps references", "<?xml version='&amp;'?><a/>",
         "version=&amp; encoding= standalone=-2 Ea@1{}"},
        {"byte-order mark", "\xEF\xBB\xBF<?xml version='1.0'?><a/>",
         "version=1.0 encoding= standalone=-2 Ea@1{}"},
        {"byte-order mark without declaration", "\xEF\xBB\xBF<a/>",
         "version=1.0 encoding= standalone=-1 Ea@1{}"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(tree(row.text), row.expected) << row.label;
}

// Pins how content is cut into nodes and which line each node gets. References join the text
// around them, while a child, a comment or a CDATA section ends the running text node.
TEST(XmlReader, ContentNodesAndLines) {
    struct Case {
        const char* label;
        std::string text;
        std::string expected; // the tree after "version=1.0 encoding= standalone=-1 "
    };
    const std::vector<Case> cases = {
        {"white space around a child keeps two text nodes", "<a>\n  <b/>\n</a>",
         "Ea@1{T\"\\x0A  \"@1 Eb@2{} T\"\\x0A\"@2}"},
        {"text and references form one node", "<a>x &lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#xe9; y</a>",
         "Ea@1{T\"x <>&\\x22'AB\\xC3\\xA9 y\"@1}"},
        {"four-byte reference", "<a>&#x1F600;&#xD800;</a>",
         "Ea@1{T\"\\xF0\\x9F\\x98\\x80\\xED\\xA0\\x80\"@1}"},
        {"leading zeros", "<a>&#000000000065;</a>", "Ea@1{T\"A\"@1}"},
        {"CDATA keeps markup and ends the text", "<a>x<![CDATA[<&\n]]]>y</a>",
         "Ea@1{T\"x\"@1 C\"<&\\x0A]\"@1 T\"y\"@2}"},
        {"comments inside and around", "<!--top-->\n<a><!-- -- --></a>\n<!--end-->",
         "M\"top\"@1 Ea@2{M\" -- \"@2} M\"end\"@3"},
        {"lone brackets are text", "<a>]] ]></a>", "Ea@1{T\"]] ]>\"@1}"},
        {"attributes in order with white space made spaces", "<a z='1' y=\"\t\n'\" x='&#9;&#10;&quot;'/>",
         "Ea z=\"1\" y=\"  '\" x=\"\\x09\\x0A\\x22\"@1{}"},
        {"names of any bytes from 0x80 up and leading digits", "<\xC3\xA9-1 .:_x='v'/>",
         "E\xC3\xA9-1 .:_x=\"v\"@1{}"},
        {"end tag with white space", "<a></a \n >", "Ea@1{}"},
        {"greater-than in content and values", "<a x='>'>></a>", "Ea x=\">\"@1{T\">\"@1}"},
        {"bytes pass through unchecked", "<a>\xFF\x01</a>", "Ea@1{T\"\\xFF\\x01\"@1}"},
        {"text line is that of its first byte", "<a>\n\n<b>\nx</b></a>",
         "Ea@1{T\"\\x0A\\x0A\"@1 Eb@3{T\"\\x0Ax\"@3}}"},
    };
    for (const Case& row : cases) {
        // None of these texts has a declaration, so the prefix is the same for all rows and is
        // left out of the table.
        EXPECT_EQ(tree(row.text), "version=1.0 encoding= standalone=-1 " + row.expected) << row.label;
    }
}

// CR LF and a lone CR must both be read as one LF, in the declaration's line, comments, attribute
// values, text and CDATA alike. Comparing full dumps also compares the line numbers.
TEST(XmlReader, LineEndsGiveIdenticalTrees) {
    const std::string lf =
        "<?xml version='1.0'?>\n<!--a\nb-->\n<r x='1\n2'>\n <c>t\n\nu</c>\n<![CDATA[\n]]>\n</r>\n";
    std::string crlf, cr;
    // Both variants are derived from the same text, so they differ from it in their line ends and
    // nothing else.
    for (char c : lf) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    const std::string expected = tree(lf);
    // Three equal refusals would satisfy the comparisons below, so the LF text has to be read
    // first.
    ASSERT_EQ(expected.find("refused"), std::string::npos) << expected;
    EXPECT_EQ(tree(crlf), expected);
    EXPECT_EQ(tree(cr), expected);
    // A CR LF split over a CR CR LF run: the first CR is a line end of its own.
    EXPECT_EQ(tree("<a>\r\r\n</a>"), tree("<a>\n\n</a>"));
    EXPECT_EQ(refusal("<a>\r\n\r\n&bad;</a>"), "XML is not well-formed: undeclared entity 'bad' at line 3");
}

// With a Latin-1 declaration each byte from 0x80 up is widened to its UTF-8 form, in names, values
// and text: E9 becomes C3 A9 and FF becomes C3 BF.
TEST(XmlReader, Latin1DeclarationWidensTheRest) {
    EXPECT_EQ(
        tree("<?xml version='1.0' encoding='ISO-8859-1'?><a x='\xE9'>\xE9\xFF</a>"),
        "version=1.0 encoding=ISO-8859-1 standalone=-2 Ea x=\"\\xC3\\xA9\"@1{T\"\\xC3\\xA9\\xC3\\xBF\"@1}");
    // These spellings select the same conversion, whatever their case and separators, and the
    // document keeps the name as the file spelled it. The element name is the byte E9, which shows
    // that names are widened too.
    for (const char* name : {"iso8859-1", "Latin1", "LATIN-1", "l1", "iso_8859-1", "ISO-Latin-1"}) {
        EXPECT_EQ(tree(std::string("<?xml encoding='") + name + "'?><\xE9/>", false),
                  std::string("version=1.0 encoding=") + name + " standalone=-2 E\xC3\xA9{}")
            << name;
    }
    // For these encodings the byte E9 passes through as it stands, although alone it is neither
    // ASCII nor complete UTF-8.
    for (const char* name : {"utf-8", "UTF8", "US-ASCII", "Ascii"}) {
        EXPECT_EQ(tree(std::string("<?xml encoding='") + name + "'?><a>\xE9</a>", false),
                  std::string("version=1.0 encoding=") + name + " standalone=-2 Ea{T\"\\xE9\"}")
            << name;
    }
}

// Reading from a path must give the same tree as reading from memory, and a path that cannot be
// read gives one fixed message without the "not well-formed" prefix.
TEST(XmlReader, FilesAndTheirFailures) {
    const fixtures::TemporaryFolder scratch("xml_reader_files");
    const std::filesystem::path& folder = scratch.path();
    const auto path = (folder / "quest.xml").string();
    // The stream is a temporary, closed at the end of this statement, so the bytes are on file
    // before the reader opens it. Binary mode keeps the CR LF pairs as written.
    std::ofstream(path, std::ios::binary) << "<?xml version='1.0'?>\r\n<quest id='7'>\r\n</quest>\r\n";
    XmlTreeDocument document;
    std::string error;
    ASSERT_TRUE(xml_parse_file(path, document, error)) << error;
    EXPECT_EQ(dump(document), "version=1.0 encoding= standalone=-2 Equest id=\"7\"@2{T\"\\x0A\"@2}");

    // A folder can be opened for reading on Linux, so a successful open alone does not prove that
    // there is a file to read.
    for (const auto& unreadable : {(folder / "missing.xml").string(), folder.string()}) {
        XmlTreeDocument other;
        // Cleared on each pass, so that the message of the first path cannot stand in for a
        // missing one on the second.
        error.clear();
        EXPECT_FALSE(xml_parse_file(unreadable, other, error)) << unreadable;
        EXPECT_EQ(error, "cannot open XML file") << unreadable;
    }
}

// Only regular files are read: a FIFO would block the open until a writer came and a device such as
// /dev/zero never ends, so either would hang the game.
TEST(XmlReader, ReadsRegularFilesOnly) {
    const fixtures::TemporaryFolder scratch("xml_reader_special");
    const std::filesystem::path& folder = scratch.path();
    const auto fifo = (folder / "pipe.xml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // /dev/null would end at once and look like an empty file, which is refused with "no root
    // element"; the expected message shows that it is turned away before its content counts.
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/null")}) {
        XmlTreeDocument document;
        std::string error;
        EXPECT_FALSE(xml_parse_file(path, document, error)) << path;
        EXPECT_EQ(error, "cannot open XML file") << path;
    }
}

// A file too large for the memory the process may use is refused like any other unreadable file; the
// reader must not abort the run. The child process gets an address-space limit a little above what it
// uses already, then reads a file of millions of small elements.
TEST(XmlReader, RunningOutOfMemoryIsAnOrdinaryFailure) {
    if (fixtures::address_sanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves its shadow memory up front, so no address-space limit can "
                        "be set for the child";
    const fixtures::TemporaryFolder scratch("xml_reader_memory");
    const std::filesystem::path& folder = scratch.path();
    const auto path = (folder / "huge.xml").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << "<save>";
        std::string block;
        // 2^18 elements of four bytes make a block of 1 MiB, and sixteen blocks give 4194304
        // elements in 16 MiB. The text fits in the 128 MiB the child may still take, but the tree
        // does not: that room is 32 bytes per element, less than the strings and vectors of one
        // node.
        for (int i = 0; i < (1 << 18); ++i)
            block += "<a/>";
        for (int i = 0; i < 16; ++i)
            out << block;
        out << "</save>";
    }
    const auto small = (folder / "small.xml").string();
    std::ofstream(small, std::ios::binary) << "<save><a/></save>";
    // The limit is set in a child because it would otherwise bind the rest of the test run. The
    // child reports through its exit status and leaves with _exit, which skips the exit handlers
    // it inherited from the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first number in statm is the size of the address space in pages, the same quantity
        // that RLIMIT_AS bounds.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (128u << 20);
        const rlimit bound{limit, limit};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
        // The limit must bind: an emulator such as qemu-user takes it and holds the process to nothing.
        if (::mmap(nullptr, limit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) !=
            MAP_FAILED)
            ::_exit(5);
        std::string error;
        XmlTreeDocument fits;
        // Shows that the limit leaves room for an ordinary read; without this, a failure on the
        // large file could come from a limit set too low for anything.
        if (!xml_parse_file(small, fits, error)) ::_exit(4);
        XmlTreeDocument document;
        const bool read = xml_parse_file(path, document, error);
        ::_exit(read ? 1 : error == "not enough memory to read XML file" ? 0 : 2);
    }
    int status = 0;
    // waitpid also returns -1 when a signal interrupts it, so the call is repeated until the
    // child's status has arrived.
    while (::waitpid(child, &status, 0) < 0) {
    }
    // An allocation failure that nobody catches ends in abort, and the child then dies by a signal
    // instead of exiting.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader was killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 5)
        GTEST_SKIP()
            << "this machine accepts an address-space limit (RLIMIT_AS) but does not hold a process to it, "
               "as qemu-user does not";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file was read after all; 2: another message; 3: no limit; "
                                         "4: a small file did not read under the limit";
}

// A tree far deeper than the reader accepts (one built by hand, as the library API may) is destroyed
// on a thread with a small stack, which a recursive teardown would overrun many times over.
TEST(XmlTree, DestructionIsSafeAtAnyDepth) {
    auto* document = new XmlTreeDocument;
    XmlTreeNode* node = &document->children.emplace_back();
    // Each level holds a text node followed by the element that carries on the chain, so the
    // teardown meets siblings as well as depth.
    for (int i = 0; i < 100000; ++i) {
        node->children.emplace_back(XmlTreeNode::text_node, 0);
        node = &node->children.emplace_back();
        // A name this long is stored on the heap, so every node of the chain owns memory that the
        // teardown must release.
        node->name = "a name too long to be stored inside the string";
    }
    // Starts a second chain beside the first, as child 2 of the root. Growing the root's list may
    // move its children, so node is set anew here and pointers into the first chain are no longer
    // used. One chain is torn down by the assignment in the thread, the other by the delete.
    node = &document->children.front().children.emplace_back();
    for (int i = 0; i < 100000; ++i)
        node = &node->children.emplace_back();

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 128 KiB spread over 100000 levels is little more than one byte per level, so one call per
    // level cannot fit.
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_t thread;
    // It captures nothing, so it converts to the plain function pointer that pthread_create takes;
    // the document arrives through the argument, and the thread deletes it.
    auto teardown = [](void* tree) -> void* {
        auto* doomed = static_cast<XmlTreeDocument*>(tree);
        // Replacing a subtree destroys the old one the same way.
        doomed->children.front().children.at(1) = XmlTreeNode();
        delete doomed;
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, teardown, document), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

} // namespace
} // namespace dravel
