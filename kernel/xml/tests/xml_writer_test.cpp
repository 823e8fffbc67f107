/*
 * Checks the writer in two parts: the exact text it makes in memory, and what happens to a file on
 * disk when that text replaces it. Small builders assemble trees by hand, so a case can hold
 * names, comments or depths that the reader would not produce. The in-memory tests compare whole
 * outputs and then read them back to see that the tree survives. The file tests share a fixture in
 * which save.xml starts with known bytes; after each write they look at the result, the bytes of
 * the target and the folder's listing, so a refused write must leave all of it as it was.
 */
#include "fixtures/test_support.h"
#include "kernel/xml/tests/xml_test_support.h"
#include "kernel/xml/xml_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace dravel {
namespace {

using xml_test::dump;

// Builds an element from parts that are taken by value and moved in. The node's line is 0, as it
// comes from no text, so trees built here are compared with ones read back without their lines.
XmlTreeNode element(std::string name, std::vector<XmlTreeNode> children = {},
                    std::vector<std::pair<std::string, std::string>> attributes = {}) {
    XmlTreeNode node(XmlTreeNode::element_node, 0);
    node.name = std::move(name);
    node.children = std::move(children);
    node.attributes = std::move(attributes);
    return node;
}

// For the kinds that keep their content in text instead of children: text, CDATA and comment
// nodes.
XmlTreeNode leaf(uint32_t kind, std::string text) {
    XmlTreeNode node(kind, 0);
    node.text = std::move(text);
    return node;
}

// Version, encoding and standalone keep their defaults, which is why the expected outputs start
// with version 1.0 and no encoding.
XmlTreeDocument document_of(XmlTreeNode root) {
    XmlTreeDocument document;
    document.children.push_back(std::move(root));
    return document;
}

// Moves each argument into the list, where a braced list would copy whole subtrees. The move
// applies to named variables too, so a node passed by name is emptied.
std::vector<XmlTreeNode> nodes(auto&&... items) {
    std::vector<XmlTreeNode> list;
    (list.push_back(std::move(items)), ...);
    return list;
}

// The in-memory output, or "refused: " with the message. The two cannot be confused, since written
// text starts with "<?xml". The file tests use it as well, for the bytes a file should hold.
std::string written(const XmlTreeDocument& document, bool format, const std::string& encoding) {
    std::string out, error;
    if (!xml_write_text(document, format, encoding, out, error)) return "refused: " + error;
    return out;
}

// Binary mode, so the comparison covers the exact bytes. A file that cannot be opened gives an
// empty string.
std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(XmlWriter, LayoutsAndEncodings) {
    // The root with an empty child, a child holding text and a comment.
    const auto mixed = [] {
        // Built anew on each call, because a row takes its document over.
        return document_of(
            element("root", nodes(element("a"), element("b", nodes(leaf(XmlTreeNode::text_node, "t"))),
                                  leaf(XmlTreeNode::comment_node, "c"))));
    };
    struct Case {
        const char* label;
        XmlTreeDocument document;
        bool format;
        std::string encoding;
        std::string expected;
    };
    // Format true puts each element and comment on a line of its own, two spaces deeper per level;
    // format false writes the tree on one line. In both layouts the declaration has its own line
    // and the output ends with a line feed.
    std::vector<Case> cases;
    cases.push_back({"mixed, indented", mixed(), true, "",
                     "<?xml version=\"1.0\"?>\n<root>\n  <a/>\n  <b>t</b>\n  <!--c-->\n</root>\n"});
    cases.push_back({"mixed, one line", mixed(), false, "",
                     "<?xml version=\"1.0\"?>\n<root><a/><b>t</b><!--c--></root>\n"});
    // The last child decides how an end tag is laid out: after a comment "</e>" starts at the
    // margin, while after an element, as in the next row, it is indented by two spaces.
    cases.push_back(
        {"last child a comment leaves the end tag unindented",
         document_of(
             element("root", nodes(element("e", nodes(element("x"), leaf(XmlTreeNode::comment_node, "c")))))),
         true, "", "<?xml version=\"1.0\"?>\n<root>\n  <e>\n    <x/>\n    <!--c-->\n</e>\n</root>\n"});
    cases.push_back({"last child an element indents the end tag",
                     document_of(element("root", nodes(element("e", nodes(element("x")))))), true, "",
                     "<?xml version=\"1.0\"?>\n<root>\n  <e>\n    <x/>\n  </e>\n</root>\n"});
    // Text and CDATA are written without added white space, but an element between them still gets
    // its indentation and line feed. That is how "x" followed by an element at level 1 becomes "x
    // <e/>\n".
    cases.push_back({"text between elements",
                     document_of(element("r", nodes(leaf(XmlTreeNode::text_node, "x"), element("e"),
                                                    leaf(XmlTreeNode::cdata_node, "<&>")))),
                     true, "", "<?xml version=\"1.0\"?>\n<r>x  <e/>\n<![CDATA[<&>]]></r>\n"});
    {
        // The document says ISO-8859-1 and standalone, yet the output carries neither: the
        // encoding comes from the argument, and standalone is left out.
        XmlTreeDocument document = mixed();
        document.version = "1.1";
        document.encoding = "ISO-8859-1";
        document.standalone = 1;
        cases.push_back({"declaration takes the version and the given encoding only", std::move(document),
                         false, "UTF-8",
                         "<?xml version=\"1.1\" encoding=\"UTF-8\"?>\n<root><a/><b>t</b><!--c--></root>\n"});
    }
    cases.push_back({"top-level comments",
                     [] {
                         XmlTreeDocument document;
                         document.children = nodes(leaf(XmlTreeNode::comment_node, " a "), element("r"),
                                                   leaf(XmlTreeNode::comment_node, "z"));
                         return document;
                     }(),
                     true, "", "<?xml version=\"1.0\"?>\n<!-- a -->\n<r/>\n<!--z-->\n"});
    // A carriage return is written as &#13; because the reader turns a raw one into a line feed.
    // Tab and line feed come back from text unchanged, so they stay raw here.
    cases.push_back({"text escapes",
                     document_of(element("r", nodes(leaf(XmlTreeNode::text_node, "\r\"&<>\t\n'\xC3\xA9")))),
                     false, "", "<?xml version=\"1.0\"?>\n<r>&#13;&quot;&amp;&lt;&gt;\t\n'\xC3\xA9</r>\n"});
    // In values, tab and line feed need references as well, since the reader makes raw ones into
    // spaces. The apostrophe can stay, as values are written between double quotes.
    cases.push_back({"attribute escapes", document_of(element("r", {}, {{"v", "\t\n\r\"&<>' "}, {"w", ""}})),
                     false, "",
                     "<?xml version=\"1.0\"?>\n<r v=\"&#9;&#10;&#13;&quot;&amp;&lt;&gt;' \" w=\"\"/>\n"});
    // C3 A9 is decoded to U+00E9, E2 82 AC to U+20AC and F0 9F 98 80 to U+1F600. The last byte,
    // FF, starts no sequence, so its own value becomes the reference &#xFF;.
    cases.push_back({"attribute code points as references without an encoding",
                     document_of(element("r", {}, {{"v", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"}})),
                     false, "", "<?xml version=\"1.0\"?>\n<r v=\"&#xE9;&#x20AC;&#x1F600;&#xFF;\"/>\n"});
    // Decoded, C0 80 would be zero and F4 90 80 80 would be 0x110000, and the reader refuses both
    // as references; so each of their bytes gets a reference of its own. F8 80 81 gives 0x8001,
    // the value of a three-byte sequence whose first byte adds 8 << 12.
    cases.push_back({"sequences no reference could carry stay lone bytes",
                     document_of(element("r", {}, {{"v", "\xC0\x80\xF4\x90\x80\x80\xF8\x80\x81"}})), false,
                     "",
                     "<?xml version=\"1.0\"?>\n<r v=\"&#xC0;&#x80;&#xF4;&#x90;&#x80;&#x80;&#x8001;\"/>\n"});
    // The same value as the first character two rows up, but naming an encoding keeps the bytes
    // raw.
    cases.push_back({"attribute bytes unchanged with an encoding",
                     document_of(element("r", {}, {{"v", "\xC3\xA9"}})), false, "utf-8",
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r v=\"\xC3\xA9\"/>\n"});
    // Characters up to U+00FF become one byte, so C3 A9 is written as E9 and C3 BF as FF. The euro
    // sign, U+20AC, does not fit and becomes the decimal reference &#8364;. A byte FF that was no
    // valid UTF-8 is passed on as it is.
    cases.push_back(
        {"Latin-1 output",
         document_of(element("\xC3\xA9", nodes(leaf(XmlTreeNode::text_node, "\xC3\xA9\xE2\x82\xAC\xFF")),
                             {{"v", "\xE2\x82\xAC\xC3\xBF"}})),
         false, "ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<\xE9 "
         "v=\"&#8364;\xFF\">\xE9&#8364;\xFF</\xE9>\n"});
    cases.push_back({"Latin-1 CDATA and comments take references too",
                     document_of(element("r", nodes(leaf(XmlTreeNode::cdata_node, "\xE2\x82\xAC"),
                                                    leaf(XmlTreeNode::comment_node, "\xC3\xA9")))),
                     false, "latin1",
                     "<?xml version=\"1.0\" encoding=\"latin1\"?>\n<r><![CDATA[&#8364;]]><!--\xE9--></r>\n"});
    // The cut falls between "]]" and ">", so no section holds its own end marker. "a]]>b]]>"
    // becomes three sections holding "a]]", ">b]]" and ">", which joined give the text again.
    cases.push_back({"a CDATA end inside the text splits the section and keeps every byte",
                     document_of(element("r", nodes(leaf(XmlTreeNode::cdata_node, "a]]>b]]>")))), false, "",
                     "<?xml version=\"1.0\"?>\n<r><![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]></r>\n"});
    cases.push_back({"unsupported encoding", mixed(), false, "UTF-16",
                     "refused: unsupported XML output encoding UTF-16"});
    // The first line feed ends the declaration and the second ends the output, so an empty
    // document leaves one blank line.
    cases.push_back({"empty document", XmlTreeDocument(), false, "", "<?xml version=\"1.0\"?>\n\n"});
    for (const Case& row : cases)
        EXPECT_EQ(written(row.document, row.format, row.encoding), row.expected) << row.label;
}

// Reading, writing with the declared encoding and reading again gives the same tree.
TEST(XmlWriter, ReadWriteReadKeepsTheTree) {
    // Each file strains a different path. The second is Latin-1 with characters above U+00FF,
    // which must go out as references and come back. The third names no encoding, so the euro sign
    // in its attribute is written as a reference while its text stays raw. The fourth begins with
    // a byte-order mark and has no declaration, though the written form has one.
    const std::vector<std::string> files = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- settings -->\n<settings volume='7' "
        "name=\"J\xC3\xB8rn &amp; co\">\n"
        "  <key id='a&#9;b&#10;c'>x &lt; y\r\n</key>\n  <![CDATA[ raw <b> & ]]>\n  "
        "<empty/>\n</settings>\n<!--end-->",
        "<?xml version='1.0' encoding='iso-8859-1' standalone='no'?><save who='\xE9t\xE9'>\xE0 &#8364; "
        "&#xD800;<p/></save>",
        "<quest>\xC3\xA9t\xC3\xA9<step n='\xE2\x82\xAC\"'/>&#13;</quest>",
        "\xEF\xBB\xBF<a>\n\t<b>]]</b>\n</a>",
    };
    for (const std::string& file : files) {
        XmlTreeDocument first, second;
        std::string error, text;
        ASSERT_TRUE(xml_parse_text(file, first, error)) << error;
        // Written on one line, because indentation would add text nodes, and with the encoding the
        // file declared, which is empty for the last two.
        ASSERT_TRUE(xml_write_text(first, false, first.encoding, text, error)) << error;
        ASSERT_TRUE(xml_parse_text(text, second, error)) << error << "\n" << text;
        // The standalone value is not written, so only the version, the encoding and the nodes return.
        EXPECT_EQ(second.version, first.version);
        // An empty encoding has to come back empty too, which shows that the writer adds no
        // encoding attribute of its own.
        EXPECT_EQ(second.encoding, first.encoding);
        // Compared without lines, since the writer lays the text out anew and nodes may land on
        // other lines.
        EXPECT_EQ(dump(second.children, false), dump(first.children, false)) << text;
        // Indented output reads again too (its indentation becomes text nodes).
        ASSERT_TRUE(xml_write_text(first, true, first.encoding, text, error)) << error;
        XmlTreeDocument third;
        EXPECT_TRUE(xml_parse_text(text, third, error)) << error << "\n" << text;
    }
}

class XmlWriterFiles : public testing::Test {
  protected:
    // A folder of each case's own, removed with whatever the case left in it.
    const fixtures::TemporaryFolder scratch{"xml_writer"};
    // Initialised from scratch, so it must stay declared after it: members are set up in the order
    // of their declaration.
    const std::filesystem::path folder = scratch.path();
    std::filesystem::path target;
    std::string error;

    void SetUp() override {
        // The old content is a marker no writer output can equal, so finding it later proves that
        // the file was not replaced.
        target = folder / "save.xml";
        std::ofstream(target, std::ios::binary) << "the only copy";
    }

    // Sorted: a folder lists its entries in an order of the file system's own, which replacing a file
    // may change (tmpfs does).
    std::vector<std::string> entries() const {
        // Lists whatever is in the folder, hidden names included, so a temporary file left by a
        // write shows up as an extra entry.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Its text is at least 130000 bytes, as the shortest item, <item n="0"/>, takes 13 and there
    // are 10000. That is far above the 4096-byte limit used by the test of a failing write.
    XmlTreeDocument big_document() const {
        XmlTreeNode root = element("save");
        for (int i = 0; i < 10000; ++i)
            root.children.push_back(element("item", {}, {{"n", std::to_string(i)}}));
        return document_of(std::move(root));
    }
};

TEST_F(XmlWriterFiles, WritesTheWholeTextAndKeepsPermissions) {
    ::chmod(target.c_str(), 0600);
    // The permissions were set to 0600 just before, so a replacement made with default permissions
    // would show in the mode below.
    const XmlTreeDocument document = big_document();
    ASSERT_TRUE(xml_write_file(target, document, true, "", error)) << error;
    // The file must hold byte for byte what the in-memory writer returns for the same arguments.
    EXPECT_EQ(file_bytes(target), written(document, true, ""));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(), std::vector<std::string>{"save.xml"});
}

TEST_F(XmlWriterFiles, UnsupportedEncodingTouchesNothing) {
    // The encoding is refused before the target is replaced: the old bytes stay and nothing new
    // appears in the folder.
    EXPECT_FALSE(xml_write_file(target, big_document(), false, "koi8-r", error));
    EXPECT_EQ(error, "unsupported XML output encoding koi8-r");
    EXPECT_EQ(file_bytes(target), "the only copy");
    EXPECT_EQ(entries(), std::vector<std::string>{"save.xml"});
}

TEST_F(XmlWriterFiles, MissingFolderCannotBeCreated) {
    // The writer makes files but not folders: a missing parent is an error, and the check below
    // sees that it was not created on the way.
    EXPECT_FALSE(xml_write_file(folder / "no" / "save.xml", big_document(), false, "", error));
    EXPECT_EQ(error, "cannot create XML file");
    EXPECT_FALSE(std::filesystem::exists(folder / "no"));
}

// A write that fails part-way (here the file-size limit, as a full disk would) keeps the old file.
TEST_F(XmlWriterFiles, FailedWriteKeepsTheOldFile) {
    // Going over the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write call fails instead and the writer can report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit keeps its value, so the old soft limit can be
    // set again without special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and the limit restored before any check runs, so that the checks and
    // later tests work under the normal limit.
    const bool result = xml_write_file(target, big_document(), false, "", error);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    EXPECT_FALSE(result);
    EXPECT_EQ(error, "cannot write XML file");
    EXPECT_EQ(file_bytes(target), "the only copy");
    // The part that was written before the failure must be gone as well, not just kept out of the
    // target.
    EXPECT_EQ(entries(), std::vector<std::string>{"save.xml"});
}

TEST_F(XmlWriterFiles, TargetThatIsAFolderIsLeftAlone) {
    // An empty folder bears the target's name. The failure is reported as "cannot write", unlike
    // the missing parent above, which gives "cannot create".
    std::filesystem::create_directory(folder / "dir.xml");
    EXPECT_FALSE(xml_write_file(folder / "dir.xml", big_document(), false, "", error));
    EXPECT_EQ(error, "cannot write XML file");
    EXPECT_TRUE(std::filesystem::is_directory(folder / "dir.xml"));
    // save.xml from the set-up and dir.xml; a third entry would be a leftover of the write.
    EXPECT_EQ(entries().size(), 2u);
}

// A tree deeper than the reader accepts would replace the file with one that never reads again.
TEST_F(XmlWriterFiles, TreeDeeperThanTheReaderAcceptsIsNotWritten) {
    // Makes a tree of exactly the given depth: the root is level 1, so the loop starts at 1 and
    // adds depth - 1 elements, each inside the one before.
    auto chain = [](uint32_t depth) {
        XmlTreeDocument document = document_of(element("e"));
        XmlTreeNode* node = &document.children.back();
        for (uint32_t i = 1; i < depth; ++i)
            node = &node->children.emplace_back(element("e"));
        return document;
    };
    // The writer's limit must meet the reader's exactly. The deepest allowed tree is written and
    // read back, and one more level is refused with the file still holding the deepest one.
    ASSERT_TRUE(xml_write_file(target, chain(xml_max_depth), false, "", error)) << error;
    XmlTreeDocument back;
    EXPECT_TRUE(xml_parse_file(target, back, error)) << error;
    const std::string deepest = file_bytes(target);
    EXPECT_FALSE(xml_write_file(target, chain(xml_max_depth + 1), false, "", error));
    EXPECT_EQ(error, "XML tree nested too deeply to write");
    EXPECT_EQ(file_bytes(target), deepest);
}

// No comment can carry "-->": written as it stands, the file would end the comment early.
TEST_F(XmlWriterFiles, CommentHoldingItsEndMarkerIsNotWritten) {
    // Puts a complete document in place first, so that each refusal below can be compared with a
    // real earlier save.
    ASSERT_TRUE(xml_write_file(target, big_document(), false, "", error)) << error;
    const std::string before = file_bytes(target);
    // Comments can stand beside the root or inside an element, and the check must cover both
    // places.
    for (bool top_level : {true, false}) {
        SCOPED_TRACE(top_level ? "top level" : "inside the root");
        XmlTreeDocument document = document_of(element("r"));
        // Names the list that gets the comment: the document's own or that of its root. The
        // comment goes in front, so at the top level it comes before the root element.
        auto& into = top_level ? document.children : document.children.back().children;
        into.insert(into.begin(), leaf(XmlTreeNode::comment_node, "a-->b"));
        EXPECT_FALSE(xml_write_file(target, document, true, "", error));
        EXPECT_EQ(error, "XML comment holding '-->' cannot be written");
        EXPECT_EQ(file_bytes(target), before);
    }
}

// Where the text lands: a symbolic link keeps being a link and the file it names takes the text; a
// file without write permission is refused and keeps its bytes; a name as long as a file name may be
// still gets its short temporary name beside it.
TEST_F(XmlWriterFiles, TargetsOfAWrite) {
    // One small document for all rows, so each successful write must leave the same text.
    const XmlTreeDocument document = document_of(element("save", {}, {{"v", "1"}}));
    const std::string text = written(document, false, "");
    std::filesystem::create_directory(folder / "real");
    std::ofstream(folder / "real" / "kept.xml", std::ios::binary) << "the only copy";
    struct Case {
        const char* label;
        std::function<std::filesystem::path()> prepare; // makes the target and returns its path
        std::filesystem::path holder;                   // the regular file that holds the outcome
        std::string error;                              // empty: written
    };
    // The rows run in order and build on one another. The chain row points at link.xml, made by
    // the first row, and the row with a link to a read-only file relies both on that link and on
    // the mode 0444 set just before it. From there on save.xml stays read-only, so rows that write
    // to it have to come earlier.
    const std::vector<Case> cases = {
        {"relative link",
         [&] {
             // A relative link is resolved from the folder it lies in, not from the working
             // directory of the process.
             std::filesystem::create_symlink("save.xml", folder / "link.xml");
             return folder / "link.xml";
         },
         target, ""},
        {"absolute link into another folder",
         [&] {
             std::filesystem::create_symlink(folder / "real" / "kept.xml", folder / "far.xml");
             return folder / "far.xml";
         },
         folder / "real" / "kept.xml", ""},
        {"chain of links",
         [&] {
             std::filesystem::create_symlink("link.xml", folder / "chain.xml");
             return folder / "chain.xml";
         },
         target, ""},
        {"link to a file not there yet",
         [&] {
             // The link exists but its file does not: the write must create real/new.xml and leave
             // the link in place.
             std::filesystem::create_symlink("real/new.xml", folder / "dangling.xml");
             return folder / "dangling.xml";
         },
         folder / "real" / "new.xml", ""},
        {"read-only file",
         [&] {
             ::chmod(target.c_str(), 0444);
             return target;
         },
         target, "cannot create XML file"},
        {"link to a read-only file", [&] { return folder / "link.xml"; }, target, "cannot create XML file"},
        {"links in a loop",
         [&] {
             // Two links that name each other lead to no file, so this row has an empty holder and
             // its bytes are not compared.
             std::filesystem::create_symlink("loop-b.xml", folder / "loop-a.xml");
             std::filesystem::create_symlink("loop-a.xml", folder / "loop-b.xml");
             return folder / "loop-a.xml";
         },
         {},
         "cannot create XML file"},
        {"254-character name",
         [&] {
             // 250 letters and ".xml" make 254 characters. File names on Linux are commonly
             // limited to 255 bytes, so a temporary name made by adding a suffix to this one would
             // not fit.
             const auto path = folder / (std::string(250, 'n') + ".xml");
             std::ofstream(path, std::ios::binary) << "the only copy";
             return path;
         },
         folder / (std::string(250, 'n') + ".xml"), ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        const std::filesystem::path path = row.prepare();
        // Looked up after prepare, which creates some of these files. It is false for the link to
        // a file not there yet, and for the loop, whose holder is empty.
        const bool existed = !row.holder.empty() && std::filesystem::exists(row.holder);
        const std::string before = existed ? file_bytes(row.holder) : "";
        const bool link = std::filesystem::is_symlink(path);
        // Taken after prepare has added its links and files, so a difference later can come only
        // from the write.
        const auto listed = entries();
        error.clear();
        const bool result = xml_write_file(path, document, false, "", error);
        // A successful write counts as an empty message, which lets one comparison cover both
        // outcomes.
        EXPECT_EQ(result ? "" : error, row.error);
        EXPECT_EQ(std::filesystem::is_symlink(path), link) << "a link stays a link";
        if (!row.holder.empty()) {
            // After a success the holder has the new text, after a refusal the bytes it had
            // before.
            EXPECT_EQ(file_bytes(row.holder), row.error.empty() ? text : before);
        }
        // Nothing is left beside the target, whether it was replaced or refused.
        if (existed || !row.error.empty()) {
            EXPECT_EQ(entries(), listed);
        }
        // Without the old marker back in place, the next row would start with the text it is about
        // to write and could not tell a write from none. Refused rows are skipped, as their file
        // was not changed.
        if (row.holder == target && row.error.empty()) {
            // The next rows start from the file as it was.
            std::ofstream(target, std::ios::binary) << "the only copy";
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u) << "a refused write leaves the permissions alone";
}

// Trees whose text no reader would accept again are refused before the file is touched.
TEST_F(XmlWriterFiles, TreesThatWouldNotReadBackAreRefused) {
    struct Case {
        const char* label;
        XmlTreeDocument document;
        std::string encoding;
        std::string error;
    };
    // Each row would give text that is refused or means something else when read. Only the writer
    // can stop these, as the trees are built by hand and no parse has checked them.
    std::vector<Case> cases;
    // A name cannot carry a character reference, so a character without a Latin-1 byte leaves no
    // way to write it, whereas in text it would become &#8364;.
    cases.push_back({"element name above U+00FF in Latin-1", document_of(element("r\xE2\x82\xAC")), "latin1",
                     "XML element name 'r\xE2\x82\xAC' cannot be written in Latin-1"});
    // C4 80 is U+0100, the first code point that does not fit in one byte.
    cases.push_back({"attribute name above U+00FF in Latin-1",
                     document_of(element("r", {}, {{"\xC4\x80", "v"}})), "ISO-8859-1",
                     "XML attribute name '\xC4\x80' cannot be written in Latin-1"});
    cases.push_back({"nested element with an empty name", document_of(element("r", nodes(element("")))), "",
                     "XML element without a name cannot be written"});
    cases.push_back({"attribute with an empty name", document_of(element("r", {}, {{"", "v"}})), "",
                     "XML attribute without a name cannot be written"});
    // Written as it stands, this would begin "<my root", an element called my followed by an
    // attribute.
    cases.push_back({"element name holding a space", document_of(element("my root")), "",
                     "XML element name 'my root' cannot be written"});
    // With its value this name would come out as a="1" b="v", two attributes where the tree has
    // one.
    cases.push_back({"attribute name holding markup", document_of(element("r", {}, {{"a=\"1\" b", "v"}})), "",
                     "XML attribute name 'a=\"1\" b' cannot be written"});
    // The two entries called a have another between them, so comparing neighbours alone would miss
    // the repeat.
    cases.push_back({"duplicate attribute",
                     document_of(element("r", {}, {{"a", "1"}, {"b", "2"}, {"a", "3"}})), "",
                     "XML attribute 'a' given twice cannot be written"});
    {
        XmlTreeDocument document = document_of(element("r"));
        // Between the declaration's double quotes this would end the version early and add a
        // standalone attribute that the document does not have.
        document.version = "1.0\" standalone=\"yes";
        cases.push_back({"version holding a double quote", std::move(document), "",
                         "XML version holding '\"' cannot be written"});
    }
    // All rows run against the same save.xml, so its first content must outlast every refusal.
    for (Case& row : cases) {
        SCOPED_TRACE(row.label);
        EXPECT_FALSE(xml_write_file(target, row.document, true, row.encoding, error));
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(file_bytes(target), "the only copy");
        EXPECT_EQ(entries(), std::vector<std::string>{"save.xml"});
    }
    // Latin-1 takes names up to U+00FF, and they read back as they were.
    const XmlTreeDocument latin = document_of(element("\xC3\xA9t\xC3\xA9", {}, {{"\xC3\xBF", "v"}}));
    // C3 A9 is written as the byte E9, and the attribute name C3 BF is U+00FF, the last code point
    // Latin-1 can hold.
    ASSERT_TRUE(xml_write_file(target, latin, false, "latin1", error)) << error;
    XmlTreeDocument back;
    ASSERT_TRUE(xml_parse_file(target, back, error)) << error;
    EXPECT_EQ(dump(back.children, false), dump(latin.children, false));
}

} // namespace
} // namespace dravel
