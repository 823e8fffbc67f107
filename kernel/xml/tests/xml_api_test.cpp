// The XML library as the game calls it: guest records at their offsets, the twelve functions with
// their results and faults, the pool, and the faults that a damaged guest tree must give in bounded
// time.
#include "kernel/testing/kernel_harness.h"
#include "kernel/xml/xml_api.h"
#include "kernel/xml/xml_layout.h"

#include "fixtures/installation.h"
#include "fixtures/test_support.h"
#include "platform/ascii.h"
#include "runtime/errors.h"
#include "runtime/memory/heap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace dravel {
namespace {

namespace L = xml_layout;
namespace fs = std::filesystem;
using kernel_test::call_fault;

// Creates the parent folders first, since a file stream does not. Binary mode keeps the line
// breaks as given, and the temporary stream closes at the end of the statement, so the file is
// complete when this returns.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Drives the library through guest calls by name and then reads the records it left in guest
// memory. Files to parse are written to the machine's installation folder, and saved ones are
// looked for in its profile folder. The library's own sets, such as documents, nodes and
// allocations, are read directly to see what is still alive.
class XmlLibrary : public testing::Test {
  protected:
    XmlLibrary() : xml(machine.control, machine.loader, machine.startup) { xml.bind(); }

    uint32_t call(const std::string& name, const std::vector<uint32_t>& arguments) {
        return machine.call(xml_dll, name, arguments);
    }
    uint32_t word(uint32_t address) const { return machine.memory.load32(address); }
    uint16_t half(uint32_t address) const {
        uint16_t value;
        machine.memory.read(address, &value, 2);
        return value;
    }
    // Writes guest memory without the library's knowledge, which is how the tests play a game that
    // changes or damages a record itself.
    void poke(uint32_t address, uint32_t value) { machine.memory.store32(address, value); }
    std::string text(uint32_t address) const { return xml.read_string(address); }
    uint32_t string(const std::string& value) { return machine.put_string(value); }
    // The fault a call stops the run with.
    std::string fault(const std::string& name, const std::vector<uint32_t>& arguments) {
        return call_fault([&] { call(name, arguments); });
    }
    uint32_t parse(const std::string& name, const std::string& content) {
        write_text(machine.installation / name, content);
        return call("xmlParseFile", {string(name)});
    }
    // The result is made signed so that a failure reads as -1, while success is the number of
    // bytes written. Without an encoding the guest call gets a null pointer, not an empty string.
    int32_t save(uint32_t document, const std::string& name, uint32_t format = 1,
                 const char* encoding = nullptr) {
        return int32_t(
            call("xmlSaveFormatFileEnc", {string(name), document, encoding ? string(encoding) : 0, format}));
    }
    // Every word of a record, so that the fields the library leaves 0 are checked as well.
    std::vector<uint32_t> words(uint32_t record, uint32_t size) const {
        // The field at byte offset n lands at index n / 4, which is why the expected vectors are
        // indexed by offset / 4. A size that is not a multiple of 4 would read past the record.
        std::vector<uint32_t> values;
        for (uint32_t at = 0; at < size; at += 4)
            values.push_back(word(record + at));
        return values;
    }

    // The order of these two members matters: xml is built from parts of the machine, and as the
    // later member it is destroyed first, while the guest heap is still there to take its blocks
    // back.
    kernel_test::KernelMachine machine;
    Xml xml;
};

// Compares three lists: the library's export table, what the loader and the control know after
// bind, and the imports of the fixture executable. A function added to the export table or to the
// fixture alone fails here.
TEST_F(XmlLibrary, BindingRegistersEveryFunctionUnderItsName) {
    std::set<std::string> names;
    for (const XmlExport& row : xml_exports) {
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " is listed twice";
        const uint32_t token = machine.loader.resolve(xml_dll, row.name);
        const std::string* name = machine.control.host_name(token);
        ASSERT_NE(name, nullptr) << row.name;
        EXPECT_EQ(*name, std::string("libxml2.dll!") + row.name);
        const Signature& signature = machine.control.shared().hosts.at(token).signature;
        EXPECT_EQ(signature.convention, Convention::cdecl) << row.name;
        EXPECT_EQ(signature.arguments.size(), row.argument_count) << row.name;
    }
    // The fixture executable imports exactly these names from the library.
    std::set<std::string> imported;
    for (const fixtures::FixtureImport& row : fixtures::fixture_host_imports())
        if (ascii_lowercase(row.dll) == xml_dll) imported.insert(row.name);
    EXPECT_EQ(imported, names);
    EXPECT_EQ(text(xml.text_name), "text");
    EXPECT_EQ(text(xml.comment_name), "comment");
    // The call gives the address of the indent cell, not its value, so the game can switch
    // indenting by writing through that address. The cell starts at 1.
    EXPECT_EQ(call("__xmlIndentTreeOutput", {}), xml.indent_cell);
    EXPECT_EQ(word(xml.indent_cell), 1u);
}

TEST_F(XmlLibrary, NewDocumentRecord) {
    const uint32_t document = call("xmlNewDoc", {0});
    // Starts from all zeros, so a field that is not named below must be 0 in the record too.
    std::vector<uint32_t> expected(L::document_size / 4, 0);
    expected[L::type / 4] = L::type_document;
    expected[L::doc / 4] = document;
    expected[L::document_compression / 4] = 0xFFFFFFFF;
    expected[L::document_standalone / 4] = 0xFFFFFFFF;
    // The version is a pointer to a string made by the call, so the address is taken from the
    // record itself and the text behind it is checked separately.
    expected[L::document_version / 4] = word(document + L::document_version);
    expected[L::document_charset / 4] = 1;
    expected[L::document_properties / 4] = L::properties_new;
    EXPECT_EQ(words(document, L::document_size), expected);
    EXPECT_EQ(text(word(document + L::document_version)), "1.0");
    EXPECT_EQ(text(word(call("xmlNewDoc", {string("1.1")}) + L::document_version)), "1.1");
    EXPECT_EQ(call("xmlDocGetRootElement", {document}), 0u);
    EXPECT_EQ(call("xmlDocGetRootElement", {0}), 0u);
}

// A parsed file's records, field by field at the library's offsets.
TEST_F(XmlLibrary, ParsedRecordsAtTheirOffsets) {
    const uint32_t name = string("Data\\Options.xml");
    write_text(machine.installation / "Data" / "Options.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- lead -->\n"
               "<options volume=\"7\" name=\"a &amp; b\">\n  <video/><![CDATA[<raw>]]></options>\n");
    const uint32_t document = call("xmlParseFile", {name});
    ASSERT_NE(document, 0u);
    EXPECT_TRUE(xml.documents.count(document));
    EXPECT_EQ(word(document + L::type), L::type_document);
    EXPECT_EQ(word(document + L::doc), document);
    EXPECT_EQ(word(document + L::document_compression), 0u);
    EXPECT_EQ(word(document + L::document_standalone), 1u);
    EXPECT_EQ(text(word(document + L::document_version)), "1.0");
    EXPECT_EQ(text(word(document + L::document_encoding)), "UTF-8");
    EXPECT_EQ(text(word(document + L::document_url)), "Data\\Options.xml")
        << "the name as the game passed it";
    EXPECT_NE(word(document + L::document_url), name) << "a copy of it";
    EXPECT_EQ(word(document + L::document_charset), 1u);
    EXPECT_EQ(word(document + L::document_properties), L::properties_parsed);

    const uint32_t comment = word(document + L::children);
    const uint32_t root = word(document + L::last);
    EXPECT_EQ(word(comment + L::type), L::type_comment);
    // The names of comment and text nodes are compared by address, since such nodes share one
    // string held by the library.
    EXPECT_EQ(word(comment + L::name), xml.comment_name);
    EXPECT_EQ(text(word(comment + L::node_content)), " lead ");
    EXPECT_EQ(word(comment + L::next), root);
    EXPECT_EQ(word(root + L::prev), comment);
    EXPECT_EQ(call("xmlDocGetRootElement", {document}), root) << "the leading comment is skipped";

    EXPECT_EQ(word(root + L::type), L::type_element);
    EXPECT_EQ(text(word(root + L::name)), "options");
    EXPECT_EQ(word(root + L::parent), document);
    EXPECT_EQ(word(root + L::doc), document);
    EXPECT_EQ(word(root + L::next), 0u);
    EXPECT_EQ(word(root + L::node_content), 0u);
    EXPECT_EQ(half(root + L::node_line), 3u);
    EXPECT_EQ(half(root + L::node_extra), 0u);
    for (uint32_t field : {L::private_field, L::node_ns, L::node_ns_def, L::node_psvi})
        EXPECT_EQ(word(root + field), 0u) << field;

    const uint32_t volume = word(root + L::node_properties);
    const uint32_t label = word(volume + L::next);
    EXPECT_EQ(word(volume + L::type), L::type_attribute);
    EXPECT_EQ(text(word(volume + L::name)), "volume");
    EXPECT_EQ(word(volume + L::parent), root);
    EXPECT_EQ(word(volume + L::doc), document);
    EXPECT_EQ(word(volume + L::prev), 0u);
    EXPECT_EQ(word(label + L::prev), volume);
    EXPECT_EQ(word(label + L::next), 0u);
    for (uint32_t field : {L::attribute_ns, L::attribute_atype, L::attribute_psvi})
        EXPECT_EQ(word(volume + field), 0u) << field;
    // An attribute does not hold its value itself: the value is the content of a text node under
    // it, with children and last both pointing to that node.
    const uint32_t value = word(label + L::children);
    EXPECT_EQ(word(label + L::last), value);
    EXPECT_EQ(word(value + L::type), L::type_text);
    EXPECT_EQ(word(value + L::name), xml.text_name);
    EXPECT_EQ(word(value + L::parent), label);
    EXPECT_EQ(text(word(value + L::node_content)), "a & b") << "as the reader decoded it";
    EXPECT_EQ(text(call("xmlGetProp", {root, string("volume")})), "7");

    // The white space before video is a node of its own, so video is reached as its next sibling
    // and not as the root's first child.
    const uint32_t indent = word(root + L::children);
    const uint32_t video = word(indent + L::next);
    const uint32_t cdata = word(root + L::last);
    EXPECT_EQ(word(indent + L::type), L::type_text);
    EXPECT_EQ(text(word(indent + L::node_content)), "\n  ");
    EXPECT_EQ(text(word(video + L::name)), "video");
    EXPECT_EQ(half(video + L::node_line), 4u);
    EXPECT_EQ(word(video + L::parent), root);
    EXPECT_EQ(word(cdata + L::type), L::type_cdata);
    // A CDATA section carries the text name as well, so its type and not its name tells it from
    // ordinary text.
    EXPECT_EQ(word(cdata + L::name), xml.text_name);
    EXPECT_EQ(text(word(cdata + L::node_content)), "<raw>");
    EXPECT_EQ(word(cdata + L::prev), video);
}

TEST_F(XmlLibrary, ParsingThatFindsNothingGivesZero) {
    write_text(machine.installation / "broken.xml", "<a><b></a>");
    fs::create_directories(machine.installation / "folder.xml");
    // Opening a pipe that has no writer would normally wait for one, so this case shows that
    // parsing does not hang on something that is not a regular file.
    ASSERT_EQ(::mkfifo((machine.installation / "pipe.xml").c_str(), 0600), 0);
    for (const char* name : {"missing.xml", "broken.xml", "folder.xml", "pipe.xml"})
        EXPECT_EQ(call("xmlParseFile", {string(name)}), 0u) << name;
    // broken.xml goes wrong at its last tag, so this also checks that no half-built document stays
    // registered.
    EXPECT_TRUE(xml.documents.empty());
}

TEST_F(XmlLibrary, DeepLinesAreLimited) {
    const uint32_t document = parse("long.xml", "<a>" + std::string(69999, '\n') + "<b/></a>");
    const uint32_t b = word(word(word(document + L::children) + L::children) + L::next);
    EXPECT_EQ(text(word(b + L::name)), "b");
    EXPECT_EQ(half(b + L::node_line), 65535u);
}

TEST_F(XmlLibrary, NewNodesAndChildren) {
    const uint32_t document = call("xmlNewDoc", {0});
    const uint32_t root = call("xmlNewNode", {0, string("root")});
    std::vector<uint32_t> expected(L::node_size / 4, 0);
    expected[L::type / 4] = L::type_element;
    expected[L::name / 4] = word(root + L::name);
    EXPECT_EQ(words(root, L::node_size), expected) << "not linked, no document";
    EXPECT_EQ(text(word(root + L::name)), "root");

    // The result is the root that was replaced, so setting the first root gives 0.
    EXPECT_EQ(call("xmlDocSetRootElement", {document, root}), 0u);
    EXPECT_EQ(word(document + L::children), root);
    EXPECT_EQ(word(root + L::doc), document);
    // Content is decoded before it becomes a text node: &#x41; and &#66; are the letters A and B,
    // and the named references turn into their characters.
    const uint32_t child =
        call("xmlNewChild", {root, 0, string("note"), string("a &amp; b &lt;&#x41;&#66;&gt;")});
    EXPECT_EQ(word(child + L::parent), root);
    EXPECT_EQ(word(child + L::doc), document);
    EXPECT_EQ(word(root + L::last), child);
    const uint32_t content = word(child + L::children);
    EXPECT_EQ(word(content + L::type), L::type_text);
    EXPECT_EQ(word(content + L::name), xml.text_name);
    EXPECT_EQ(text(word(content + L::node_content)), "a & b <AB>");
    // Null content gives an element without a text node, not one with an empty text.
    const uint32_t empty = call("xmlNewChild", {root, 0, string("empty"), 0});
    EXPECT_EQ(word(empty + L::children), 0u);
    EXPECT_EQ(word(child + L::next), empty);
    EXPECT_EQ(word(empty + L::prev), child);
    // Under the document itself, a child is one more top-level element.
    const uint32_t top = call("xmlNewChild", {document, 0, string("top"), 0});
    EXPECT_EQ(word(top + L::doc), document);
    EXPECT_EQ(word(top + L::parent), document);
    EXPECT_EQ(word(root + L::next), top);
    EXPECT_EQ(call("xmlNewChild", {0, 0, string("x"), 0}), 0u);

    // The attribute value is stored as given, without decoding.
    const uint32_t attribute = call("xmlSetProp", {child, string("v"), string("&amp;")});
    EXPECT_EQ(text(word(word(attribute + L::children) + L::node_content)), "&amp;");
}

TEST_F(XmlLibrary, ReplacingTheRootElement) {
    const uint32_t document = call("xmlNewDoc", {0});
    const uint32_t first = call("xmlNewNode", {0, string("first")});
    const uint32_t second = call("xmlNewNode", {0, string("second")});
    // second gets an attribute and a child while it has no document, so that making it the root
    // leaves something below it to adopt.
    call("xmlSetProp", {second, string("a"), string("1")});
    call("xmlNewChild", {second, 0, string("inner"), string("x")});
    call("xmlDocSetRootElement", {document, first});
    // The old root is handed back unlinked but alive. It is the caller's from here on, as freeing
    // the document further down does not take it.
    EXPECT_EQ(call("xmlDocSetRootElement", {document, second}), first);
    EXPECT_EQ(word(first + L::parent), 0u);
    EXPECT_EQ(word(first + L::next), 0u);
    EXPECT_EQ(word(first + L::prev), 0u);
    EXPECT_EQ(word(first + L::doc), document) << "the old root keeps its document";
    EXPECT_EQ(word(document + L::children), second);
    EXPECT_EQ(word(document + L::last), second);
    EXPECT_EQ(word(second + L::parent), document);
    // Adopted with its attributes, their values and its children.
    const uint32_t attribute = word(second + L::node_properties);
    EXPECT_EQ(word(attribute + L::doc), document);
    EXPECT_EQ(word(word(attribute + L::children) + L::doc), document);
    const uint32_t inner = word(second + L::children);
    EXPECT_EQ(word(inner + L::doc), document);
    EXPECT_EQ(word(word(inner + L::children) + L::doc), document);
    EXPECT_EQ(call("xmlDocSetRootElement", {0, second}), 0u);
    // A null root is ignored and does not remove the current one: second must still hang under the
    // document, or the free below would leave it in xml.nodes.
    EXPECT_EQ(call("xmlDocSetRootElement", {document, 0}), 0u);

    // Freeing the document frees what lies under it, and the old root stays.
    call("xmlFreeDoc", {document});
    EXPECT_TRUE(xml.documents.empty());
    // The set holds the addresses of live nodes. Neither second nor its attribute, the attribute's
    // value, inner or its text may be left in it.
    EXPECT_EQ(xml.nodes, std::set<uint32_t>{first});
    call("xmlFreeDoc", {0});
}

TEST_F(XmlLibrary, AttributesAreSetReplacedAndCopied) {
    const uint32_t element = call("xmlNewNode", {0, string("e")});
    const uint32_t width = call("xmlSetProp", {element, string("width"), string("640")});
    const uint32_t height = call("xmlSetProp", {element, string("height"), 0});
    EXPECT_EQ(word(element + L::node_properties), width);
    EXPECT_EQ(word(width + L::next), height);
    EXPECT_EQ(text(call("xmlGetProp", {element, string("height")})), "") << "a null value is the empty one";
    const uint32_t old_value = word(width + L::children);
    // Setting an attribute that exists returns the same record with a new value, so an address the
    // game kept for the attribute stays good.
    EXPECT_EQ(call("xmlSetProp", {element, string("width"), string("1024")}), width);
    const uint32_t value = word(width + L::children);
    EXPECT_EQ(word(width + L::last), value);
    EXPECT_EQ(word(value + L::parent), width);
    // The new value node may take the block that the old one freed, so equal addresses are
    // allowed. The check fails when the old address is still registered and the new node lies
    // elsewhere.
    EXPECT_FALSE(xml.nodes.count(old_value) && old_value != value) << "the old value went";
    const uint32_t copy = call("xmlGetProp", {element, string("width")});
    const uint32_t again = call("xmlGetProp", {element, string("width")});
    EXPECT_EQ(text(copy), "1024");
    EXPECT_NE(copy, again) << "a new string each time";
    // A missing attribute, a null name and a null node all give 0, where an unknown node address
    // stops the run.
    EXPECT_EQ(call("xmlGetProp", {element, string("depth")}), 0u);
    EXPECT_EQ(call("xmlGetProp", {element, 0}), 0u);
    EXPECT_EQ(call("xmlGetProp", {0, string("width")}), 0u);
    EXPECT_EQ(call("xmlSetProp", {element, 0, string("x")}), 0u);
    EXPECT_EQ(call("xmlSetProp", {0, string("x"), string("y")}), 0u);
    // A text node is a node, but not one that carries attributes.
    const uint32_t child = call("xmlNewChild", {element, 0, string("c"), string("t")});
    const uint32_t text_node = word(child + L::children);
    EXPECT_EQ(call("xmlSetProp", {text_node, string("x"), string("y")}), 0u);
    EXPECT_EQ(call("xmlGetProp", {text_node, string("x")}), 0u);
}

TEST_F(XmlLibrary, StringComparison) {
    struct Case {
        const char* a;
        const char* b;
        int32_t expected;
    };
    // The result is the difference of the first two unequal bytes, with the terminator counting as
    // 0: ab against abc gives 0 - 99. Bytes compare unsigned, so 0xE9 against A gives 233 - 65 =
    // 168; signed bytes would give a negative number.
    const std::vector<Case> cases = {
        {"abc", "abc", 0},  {"abc", "abd", -1},         {"abd", "abc", 1}, {"ab", "abc", -'c'},
        {"abc", "ab", 'c'}, {"\xE9", "A", 0xE9 - 0x41}, {"", "", 0},       {"", "a", -'a'},
    };
    for (const Case& row : cases)
        EXPECT_EQ(int32_t(call("xmlStrcmp", {string(row.a), string(row.b)})), row.expected)
            << row.a << " " << row.b;
    const uint32_t same = string("x");
    EXPECT_EQ(call("xmlStrcmp", {same, same}), 0u);
    // Null pointers have a place in the order: two are equal, and one comes before a string.
    EXPECT_EQ(call("xmlStrcmp", {0, 0}), 0u);
    EXPECT_EQ(int32_t(call("xmlStrcmp", {0, same})), -1);
    EXPECT_EQ(int32_t(call("xmlStrcmp", {same, 0})), 1);
}

TEST_F(XmlLibrary, SavingWritesIntoTheProfileAndFollowsTheIndentCell) {
    const uint32_t document = call("xmlNewDoc", {0});
    const uint32_t root = call("xmlNewNode", {0, string("save")});
    call("xmlDocSetRootElement", {document, root});
    call("xmlNewChild", {root, 0, string("level"), string("3")});
    call("xmlNewChild", {root, 0, string("empty"), 0});
    // The encoding stands in the declaration because the call below names one. The two-space
    // indent needs both format 1 and an indent cell that is not 0.
    const std::string indented = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<save>\n  <level>3</level>\n  "
                                 "<empty/>\n</save>\n";
    EXPECT_EQ(save(document, "Save\\game.xml", 1, "UTF-8"), int32_t(indented.size()));
    EXPECT_EQ(fixtures::read_file(machine.profile / "Save" / "game.xml"), indented);
    EXPECT_FALSE(fs::exists(machine.installation / "Save")) << "the installation is never written";
    poke(xml.indent_cell, 0);
    const std::string flat = "<?xml version=\"1.0\"?>\n<save><level>3</level><empty/></save>\n";
    EXPECT_EQ(save(document, "Save\\game.xml"), int32_t(flat.size()));
    // The new text is shorter than the file it replaces, so equality also shows that nothing of
    // the old content is left at the end.
    EXPECT_EQ(fixtures::read_file(machine.profile / "Save" / "game.xml"), flat);
    poke(xml.indent_cell, 1);
    EXPECT_EQ(save(document, "Save\\game.xml", 2), int32_t(flat.size())) << "only format 1 indents";
    // A version field the game cleared reads as 1.0.
    poke(document + L::document_version, 0);
    // Equal length means that the version is still written, with three characters as before.
    EXPECT_EQ(save(document, "plain.xml", 0), int32_t(flat.size()));

    EXPECT_EQ(int32_t(call("xmlSaveFormatFileEnc", {0, document, 0, 1})), -1);
    EXPECT_EQ(int32_t(call("xmlSaveFormatFileEnc", {string("x.xml"), 0, 0, 1})), -1);
    EXPECT_EQ(save(document, "bad.xml", 1, "UTF-16"), -1) << "a write that fails";
    EXPECT_FALSE(fs::exists(machine.profile / "bad.xml"));
}

// Reading a file, changing it and writing it back keeps what the game did not change.
TEST_F(XmlLibrary, ReadChangeWriteKeepsTheRest) {
    // The line breaks and blanks in this source are parsed into text nodes, so writing with format
    // 0 gives them back unchanged without any indenting of the writer's own.
    const std::string original = "<?xml version=\"1.0\"?>\n<config a=\"1\" b=\"x&amp;y\">\n  <!--note-->\n"
                                 "  <item>t</item>\n</config>\n";
    const uint32_t document = parse("config.xml", original);
    const uint32_t root = call("xmlDocGetRootElement", {document});
    call("xmlSetProp", {root, string("a"), string("2")});
    poke(xml.indent_cell, 0);
    ASSERT_GT(save(document, "config.xml", 0), 0);
    // The value of b is decoded when read and escaped again when written, so it comes out as it
    // went in; only the value of a differs from the original.
    EXPECT_EQ(fixtures::read_file(machine.profile / "config.xml"),
              "<?xml version=\"1.0\"?>\n<config a=\"2\" b=\"x&amp;y\">\n  <!--note-->\n  "
              "<item>t</item>\n</config>\n");
    EXPECT_EQ(fixtures::read_file(machine.installation / "config.xml"), original);
    // The profile's copy is what the next read sees.
    const uint32_t again = call("xmlParseFile", {string("config.xml")});
    EXPECT_EQ(text(call("xmlGetProp", {call("xmlDocGetRootElement", {again}), string("a")})), "2");
}

TEST_F(XmlLibrary, PoolBlocks) {
    // Sizes round up to a multiple of 16: 40 and 33 both become 48, and 0 becomes 16, so that an
    // empty request still gets a block of its own.
    const uint32_t block = xml.allocate(40);
    EXPECT_EQ(xml.allocations.at(block), 48u);
    xml.release(block);
    EXPECT_EQ(xml.allocate(33), block) << "the same rounded size takes the freed block";
    EXPECT_EQ(xml.allocations.at(xml.allocate(0)), 16u);
    EXPECT_EQ(xml.allocations.at(xml.allocate(1)), 16u);
    // 16400 is already a multiple of 16, the next one above the 16384 that chunks still serve. It
    // gets a page block of its own, which goes back to the guest heap on release and not when the
    // library ends.
    const uint32_t large = xml.allocate(16400);
    EXPECT_EQ(xml.allocations.at(large), 16400u);
    EXPECT_TRUE(machine.control.heap->page_blocks().count(large)) << "straight from the guest heap";
    EXPECT_TRUE(xml.pool_blocks.count(large));
    xml.release(large);
    EXPECT_FALSE(machine.control.heap->page_blocks().count(large));
    EXPECT_FALSE(xml.pool_blocks.count(large));
    // A reused block comes back zeroed.
    poke(block, 0xFFFFFFFF);
    xml.release(block);
    EXPECT_EQ(xml.allocate(48), block);
    EXPECT_EQ(word(block), 0u);
    // A release needs the exact address that allocate returned; an address inside a live block is
    // refused.
    EXPECT_EQ(call_fault([&] { xml.release(block + 16); }), "release of an unknown XML allocation");
    // The size is passed as a 64-bit number: cut to 32 bits, 2^32 would become 0 and give a
    // 16-byte block instead of the fault.
    EXPECT_EQ(call_fault([&] { xml.allocate(uint64_t(1) << 32); }),
              "XML allocation larger than the guest address space");
}

// A chunk holds many small blocks, and every chunk goes back to the guest heap with the library.
TEST(XmlPool, ChunksReturnWithTheLibrary) {
    kernel_test::KernelMachine machine;
    // Counted before the library exists. bind is not called, and the exact counts below take the
    // pool to be empty when the first block is requested.
    const size_t before = machine.control.heap->page_blocks().size();
    {
        Xml xml(machine.control, machine.loader, machine.startup);
        uint32_t first = xml.allocate(16384);
        // One chunk holds four blocks of 16384 bytes side by side, 65536 in all, so the fifth
        // request below needs a second chunk.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(xml.allocate(16384), first + 16384 * uint32_t(i + 1));
        xml.allocate(16384);
        xml.allocate(20000);
        EXPECT_EQ(xml.pool_blocks.size(), 3u) << "two chunks and a large block";
        EXPECT_EQ(machine.control.heap->page_blocks().size(), before + 3);
    }
    EXPECT_EQ(machine.control.heap->page_blocks().size(), before);
}

TEST_F(XmlLibrary, GuestStringsUpToTheLimit) {
    const uint32_t limit = xml_string_limit;
    const uint32_t block = machine.scratch(limit + 2);
    // One letter more than the limit and no terminator among them, so read_string must give up by
    // count.
    const std::vector<char> letters(limit + 1, 'a');
    machine.memory.write(block, letters.data(), letters.size());
    EXPECT_EQ(call_fault([&] { xml.read_string(block); }), "unterminated XML string");
    // Writes the terminator of the empty literal at index limit, which makes a string of exactly
    // the longest length allowed.
    machine.memory.write(block + limit, "", 1);
    EXPECT_EQ(xml.read_string(block).size(), limit);
    // A string that runs off the end of readable memory stops at the guest memory's check.
    EXPECT_NE(call_fault([&] { xml.read_string(0x7FFFFFF0); }), "no fault");
}

// decode_entities is called without a library object, so these cases need no machine. The decoded
// text or the fault's text is compared with the same field, so a row that should fault also fails
// the test when it decodes.
TEST(XmlEntities, DecodingOfNewChildContent) {
    struct Case {
        const char* label;
        std::string content;
        std::string decoded; // or the fault
    };
    // Character references become UTF-8: 233 gives the bytes C3 A9, and 0x10FFFF, the last code
    // point, gives four bytes. An x without digits is a bad character reference, while a lone hash
    // is taken for an entity with the name #.
    const std::vector<Case> cases = {
        {"plain", "no references", "no references"},
        {"the five entities", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"decimal", "&#65;&#233;", "A\xC3\xA9"},
        {"hexadecimal", "&#x41;&#xe9;&#x20AC;&#x10FFFF;", "A\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"},
        {"text after the digits is ignored", "&#65zz;&#x41q;", "AA"},
        {"leading zeros", "&#000000000000000065;", "A"},
        {"zero", "&#0;", "invalid XML character reference"},
        {"above the last code point", "&#x110000;", "invalid XML character reference"},
        // 2^32 + 65: digits that wrapped would make it an 'A'.
        {"digits beyond 32 bits", "&#4294967361;", "invalid XML character reference"},
        {"hexadecimal beyond 32 bits", "&#x100000041;", "invalid XML character reference"},
        {"no digits", "&#x;", "invalid XML character reference"},
        {"upper-case X", "&#X41;", "invalid XML character reference"},
        {"a lone hash", "&#;", "unqualified XML entity reference: #"},
        {"other entity", "&nbsp;", "unqualified XML entity reference: nbsp"},
        {"empty entity", "&;", "unqualified XML entity reference: "},
        {"no semicolon", "a &amp b", "unterminated XML entity reference"},
    };
    for (const Case& row : cases) {
        std::string result;
        try {
            result = Xml::decode_entities(row.content);
        } catch (const GuestFault& fault) {
            result = fault.what();
        }
        EXPECT_EQ(result, row.decoded) << row.label;
    }
    // Decoding never makes the text longer, whatever it holds.
    std::string big;
    // One round is 13 characters of input and 5 bytes of output: code point 0x10000 takes 4 bytes
    // of UTF-8 and the less-than sign takes 1.
    for (int i = 0; i < 100000; ++i)
        big += "&#x10000;&lt;";
    EXPECT_EQ(Xml::decode_entities(big).size(), 100000u * 5);
}

TEST_F(XmlLibrary, FaultsOfTheFunctions) {
    const uint32_t document = call("xmlNewDoc", {0});
    const uint32_t element = call("xmlNewChild", {document, 0, string("e"), string("t")});
    const uint32_t text_node = word(element + L::children);
    // Readable memory that the library did not hand out, so the fault comes from its own pointer
    // check and not from a memory access.
    const uint32_t bogus = machine.scratch(64);
    struct Case {
        const char* label;
        std::function<std::string()> run;
        std::string fault;
    };
    // The calls are wrapped so that they run in the loop below, in this order. The order matters
    // at the end, where rows damage the shared element and its text node, which earlier rows need
    // whole.
    const std::vector<Case> cases = {
        {"free of an unknown document", [&] { return fault("xmlFreeDoc", {bogus}); },
         "unknown XML document pointer"},
        {"root of an unknown document", [&] { return fault("xmlDocGetRootElement", {element}); },
         "unknown XML document pointer"},
        {"save of an unknown document",
         [&] {
             return fault("xmlSaveFormatFileEnc", {string("a.xml"), bogus, 0, 1});
         },
         "unknown XML document pointer"},
        {"root set on an unknown document",
         [&] {
             return fault("xmlDocSetRootElement", {bogus, element});
         },
         "unknown XML document pointer"},
        {"root set to an unknown node",
         [&] {
             return fault("xmlDocSetRootElement", {document, bogus});
         },
         "unknown XML node pointer"},
        {"root set to a text node",
         [&] {
             // text_node is a known node, so this passes the address check and stops at the test
             // for an element.
             return fault("xmlDocSetRootElement", {document, text_node});
         },
         "xmlDocSetRootElement with a non-element node"},
        {"child of an unknown parent",
         [&] {
             return fault("xmlNewChild", {bogus, 0, string("x"), 0});
         },
         "unknown XML parent pointer"},
        {"child with a namespace",
         [&] {
             return fault("xmlNewChild", {element, bogus, string("x"), 0});
         },
         "unqualified xmlNewChild namespace or name"},
        {"child without a name",
         [&] {
             return fault("xmlNewChild", {element, 0, 0, 0});
         },
         "unqualified xmlNewChild namespace or name"},
        {"child content with an unknown entity",
         [&] {
             return fault("xmlNewChild", {element, 0, string("x"), string("&copy;")});
         },
         "unqualified XML entity reference: copy"},
        {"node with a namespace",
         [&] {
             return fault("xmlNewNode", {bogus, string("x")});
         },
         "unqualified xmlNewNode namespace or name"},
        {"node without a name",
         [&] {
             return fault("xmlNewNode", {0, 0});
         },
         "unqualified xmlNewNode namespace or name"},
        {"property of an unknown node",
         [&] {
             return fault("xmlSetProp", {bogus, string("a"), 0});
         },
         "unknown XML node pointer"},
        {"property read of an unknown node",
         [&] {
             // A document's address is not accepted as a node, although both are records of the
             // library.
             return fault("xmlGetProp", {document, string("a")});
         },
         "unknown XML node pointer"},
        {"attribute whose child is not text",
         [&] {
             const uint32_t attribute = call("xmlSetProp", {element, string("a"), string("1")});
             poke(word(attribute + L::children) + L::type, L::type_cdata);
             return fault("xmlGetProp", {element, string("a")});
         },
         "unqualified XML attribute child node"},
        {"node type the writer has no form for",
         [&] {
             // Takes away the attribute whose value the row above turned into CDATA, so that the
             // writer gets as far as the text node.
             poke(element + L::node_properties, 0);
             poke(text_node + L::type, 5);
             return fault("xmlSaveFormatFileEnc", {string("a.xml"), document, 0, 1});
         },
         "unqualified XML node type for serialization"},
        {"host tree node of another kind",
         [&] { return call_fault([&] { xml.build(document, element, XmlTreeNode(7, 1)); }); },
         "unqualified XML tree node kind"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(row.run(), row.fault) << row.label;
}

// Guest trees the game damaged: links that go round, and pointers that lead out of guest memory. Each
// stops with its own fault, at once.
TEST_F(XmlLibrary, DamagedTreesStopInBoundedTime) {
    struct Case {
        const char* label;
        std::function<void(uint32_t document, uint32_t root, uint32_t child, uint32_t attribute)> damage;
        std::string save_fault; // what xmlSaveFormatFileEnc stops with
    };
    // Ends before the address, which differs from case to case; the loop compares just this many
    // characters of the fault.
    const std::string cycle = "XML tree links form a cycle at ";
    const std::string outside = "XML tree pointer outside guest memory: ";
    // The cycles go through siblings, children, attributes and attribute values. The other rows
    // lead to memory that is unmapped, too low, at the very end of the address space or readable
    // just in part.
    const std::vector<Case> cases = {
        {"a child that is its own next sibling",
         [&](uint32_t, uint32_t, uint32_t child, uint32_t) { poke(child + L::next, child); }, cycle},
        {"an element under itself",
         [&](uint32_t, uint32_t root, uint32_t child, uint32_t) { poke(child + L::children, root); }, cycle},
        {"the root as the document's second child",
         [&](uint32_t, uint32_t root, uint32_t, uint32_t) { poke(root + L::next, root); }, cycle},
        {"attributes in a ring",
         [&](uint32_t, uint32_t, uint32_t, uint32_t attribute) { poke(attribute + L::next, attribute); },
         cycle},
        {"an attribute value that is its own sibling",
         [&](uint32_t, uint32_t, uint32_t, uint32_t attribute) {
             const uint32_t value = word(attribute + L::children);
             poke(value + L::next, value);
         },
         cycle},
        {"a sibling in unmapped memory",
         [&](uint32_t, uint32_t, uint32_t child, uint32_t) { poke(child + L::next, 0x7FFF0000); },
         outside + "0x7FFF0000"},
        {"a child below the lowest address",
         [&](uint32_t, uint32_t, uint32_t child, uint32_t) { poke(child + L::children, 0x40); },
         outside + "0x00000040"},
        {"a record across the end of the address space",
         [&](uint32_t, uint32_t root, uint32_t, uint32_t) { poke(root + L::next, 0xFFFFFFF0); },
         outside + "0xFFFFFFF0"},
        {"an attribute that runs past readable memory",
         [&](uint32_t, uint32_t, uint32_t, uint32_t attribute) {
             // Two pages, the second without access. The record starts 8 bytes before the
             // boundary, so its first two words can be read and the rest cannot: checking the
             // start address alone is not enough.
             const uint32_t pages = machine.scratch(2 * guest_page_size);
             machine.memory.protect(pages + guest_page_size, guest_page_size, 0, heap_owner);
             poke(attribute + L::next, pages + guest_page_size - 8);
         },
         outside},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Parsed anew for each row, so the damage of one row does not reach the next. No white
        // space stands before child, which makes it the root's first child.
        const uint32_t document = parse("tree.xml", "<root a=\"1\"><child><leaf/></child>text</root>");
        const uint32_t root = call("xmlDocGetRootElement", {document});
        const uint32_t child = word(root + L::children);
        const uint32_t attribute = word(root + L::node_properties);
        row.damage(document, root, child, attribute);
        const std::string fault =
            this->fault("xmlSaveFormatFileEnc", {string("tree-out.xml"), document, 0, 1});
        EXPECT_EQ(fault.substr(0, row.save_fault.size()), row.save_fault) << fault;
        // A save that a fault stops must leave no file in the profile, not even a partial one.
        EXPECT_FALSE(fs::exists(machine.profile / "tree-out.xml"));
    }
}

// The library's own walks over the links end too: finding the root, finding an attribute, adopting
// and freeing.
TEST_F(XmlLibrary, CyclesStopTheLibrarysOwnWalks) {
    const std::string cycle = "XML tree links form a cycle";
    {
        const uint32_t document = parse("a.xml", "<!--c--><root/>");
        const uint32_t comment = word(document + L::children);
        // The search for the root steps over comments, so a comment that is its own next sibling
        // would keep it going for ever.
        poke(comment + L::next, comment);
        EXPECT_EQ(fault("xmlDocGetRootElement", {document}), cycle);
    }
    {
        const uint32_t document = parse("b.xml", "<root a='1' b='2'/>");
        const uint32_t root = call("xmlDocGetRootElement", {document});
        const uint32_t second = word(word(root + L::node_properties) + L::next);
        // The ring starts behind b, and c is not among the attributes, so both calls below have to
        // walk past the second entry. A search for a or b could end before it met the ring.
        poke(second + L::next, second);
        EXPECT_EQ(fault("xmlGetProp", {root, string("c")}), cycle);
        EXPECT_EQ(fault("xmlSetProp", {root, string("c"), string("3")}), cycle);
    }
    {
        const uint32_t document = call("xmlNewDoc", {0});
        const uint32_t root = call("xmlNewNode", {0, string("r")});
        const uint32_t child = call("xmlNewChild", {root, 0, string("c"), 0});
        // The tree is bent before it has a document: adoption goes down from the root to child and
        // from there back to the root.
        poke(child + L::children, root);
        EXPECT_EQ(fault("xmlDocSetRootElement", {document, root}), cycle);
    }
    {
        const uint32_t document = parse("c.xml", "<root><child/></root>");
        const uint32_t child = word(call("xmlDocGetRootElement", {document}) + L::children);
        // Freeing goes down through the children, and child now leads back to the root above it.
        poke(child + L::children, call("xmlDocGetRootElement", {document}));
        const std::string fault = this->fault("xmlFreeDoc", {document});
        EXPECT_EQ(fault.substr(0, cycle.size()), cycle) << fault;
    }
}

} // namespace
} // namespace dravel
