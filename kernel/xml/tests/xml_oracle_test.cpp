// libxml2 as the oracle: seeded random documents inside the subset both readers share must give
// the same elements, attributes, texts, CDATA sections and comments.
#include "kernel/xml/tests/xml_test_support.h"
#include "kernel/xml/xml_tree.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace dravel {
namespace {

// Builds well-formed XML by recursion, drawing each choice from one shared random engine. The
// order and number of draws are therefore part of what a seed means: one extra call to pick or
// chance alters the rest of that document. The same seed gives the same text again only while this
// code and the standard library's distribution stay the same.
class Generator {
  public:
    // `narrow` keeps comments and CDATA sections within Latin-1: written as Latin-1, other characters
    // there become references that read back as text, as libxml2 writes them too.
    explicit Generator(uint32_t seed, bool narrow = false) : random(seed), narrow_markup(narrow) {}

    // The declaration has to come first, since XML allows nothing ahead of it, not even white
    // space. The optional comments before and after the root make the document's top level a list
    // of nodes, so the comparison covers more than the root element.
    std::string document() {
        std::string text;
        if (chance(2)) text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + line_end();
        if (chance(3)) text += "<!--" + markup_text(8) + "-->" + line_end();
        element(text, 0);
        if (chance(3)) text += line_end() + "<!-- end -->";
        return text;
    }

    // A root with `count` children of every kind, some elements among them with hundreds of
    // their own: sibling lists of every length the reader gathers in its own way.
    std::string wide_document(uint32_t count) {
        std::string text = "<wide>";
        bool after_cdata = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t piece = pick(6);
            // Skipping leaves after_cdata set, so a whole run of CDATA picks yields one section.
            // The count is thus an upper limit on children; text pieces drawn one after another
            // also read back as a single text.
            if (piece == 1 && after_cdata) continue;
            after_cdata = piece == 1;
            if (piece == 0) {
                element(text, 1);
            } else if (piece == 1) {
                text += "<![CDATA[" + markup_text(pick(6)) + "]]>";
            } else if (piece == 2) {
                text += "<!--" + markup_text(pick(6)) + "-->";
            } else if (piece == 3 && chance(50)) {
                text += "<many n='" + std::to_string(i) + "'>";
                // Gives 0 to 599 children. Starting them at depth 5 keeps each one small: it may
                // hold children at depth 6, and those are always empty.
                for (uint32_t k = pick(600); k > 0; --k)
                    element(text, 5);
                text += "</many>";
            } else {
                text += character_data(1 + pick(3));
            }
        }
        return text + "</wide>";
    }

  private:
    std::mt19937 random;
    bool narrow_markup;

    // Returns 0 to below - 1, so below must be at least 1; zero would wrap to the largest uint32_t
    // as the upper bound. Callers pass the length of their table as a literal, which has to change
    // with the table.
    uint32_t pick(uint32_t below) { return std::uniform_int_distribution<uint32_t>(0, below - 1)(random); }
    bool chance(uint32_t one_in) { return pick(one_in) == 0; }

    // A reader must turn all three forms into a single line feed, so "\r\n" counts as one line end
    // and not two.
    std::string line_end() {
        static const char* const ends[] = {"\n", "\r\n", "\r"};
        return ends[pick(3)];
    }

    std::string name() {
        // The last name is UTF-8 for letters that Latin-1 also has. A name cannot hold character
        // references, so any name added here must fit Latin-1 for the ISO-8859-1 writer test.
        static const char* const names[] = {"quest", "step", "a",  "item-list",
                                            "x.y",   "ns_b", "r2", "\xC3\xA9t\xC3\xA9"};
        return names[pick(8)];
    }

    // Text without markup: letters, spaces, line ends, tabs and a few multi-byte characters.
    std::string plain(uint32_t length) {
        static const char* const pieces[] = {"a", "Z", " ", "\t", "9", "\xC3\xB8", "\xE2\x82\xAC",
                                             "-", "?", "'"};
        std::string text;
        for (uint32_t i = 0; i < length; ++i)
            text += chance(8) ? line_end() : pieces[pick(10)];
        return text;
    }

    // Comments and CDATA sections: no hyphens (libxml2 refuses a double hyphen in a comment).
    std::string markup_text(uint32_t length) {
        std::string text = plain(length);
        std::string kept;
        for (size_t i = 0; i < text.size(); ++i) {
            // Dropping single bytes is sound here because a hyphen's byte never occurs inside a
            // multi-byte UTF-8 character. The result may be shorter than asked for, or empty.
            if (text[i] == '-') continue;
            if (narrow_markup && text.compare(i, 3, "\xE2\x82\xAC") == 0) {
                // The character takes three bytes: two are skipped here and the loop's own step
                // passes the third.
                i += 2;
                continue;
            }
            kept += text[i];
        }
        return kept;
    }

    std::string reference() {
        // The references for tab, line feed and carriage return test normalisation: a literal tab
        // in an attribute value reads as a space, while &#9; stays a tab, and &#13; stays a
        // carriage return where a literal one becomes a line feed.
        static const char* const references[] = {"&lt;",     "&gt;", "&amp;", "&quot;", "&apos;",   "&#65;",
                                                 "&#x20AC;", "&#9;", "&#10;", "&#13;",  "&#x1F600;"};
        return references[pick(11)];
    }

    std::string character_data(uint32_t pieces) {
        std::string text;
        for (uint32_t i = 0; i < pieces; ++i)
            text += chance(3) ? reference() : plain(1 + pick(6));
        return text;
    }

    void element(std::string& text, uint32_t depth) {
        const std::string tag = name();
        text += "<" + tag;
        std::vector<std::string> used;
        for (uint32_t count = pick(4); count > 0; --count) {
            std::string attribute = name();
            // A repeated attribute name would make the document ill-formed, so the element gets
            // fewer attributes instead.
            if (std::find(used.begin(), used.end(), attribute) != used.end()) continue;
            used.push_back(attribute);
            const char quote = chance(2) ? '"' : '\'';
            std::string value = character_data(pick(4));
            for (char& c : value) {
                // The value must not contain its own delimiter, or it would end early. References
                // contain neither quote character, so this never damages one.
                if (c == quote) c = '_';
            }
            text += (chance(4) ? line_end() : std::string(" ")) + attribute + "=" + quote + value + quote;
        }
        // Bounds the recursion: from a root at depth 0, elements at depth 6 always close
        // themselves.
        if (depth > 5 || chance(4)) {
            text += "/>";
            return;
        }
        text += ">";
        bool after_cdata = false; // libxml2 joins adjacent CDATA sections into one node
        for (uint32_t count = pick(6); count > 0; --count) {
            const uint32_t piece = pick(5);
            if (piece == 1 && after_cdata) continue;
            after_cdata = piece == 1;
            switch (piece) {
            case 0:
                element(text, depth + 1);
                break;
            case 1:
                text += "<![CDATA[" + markup_text(pick(6)) + "<&>]]>";
                break;
            case 2:
                text += "<!--" + markup_text(pick(6)) + "-->";
                break;
            default:
                text += character_data(1 + pick(4));
                break;
            }
        }
        text += "</" + tag + (chance(4) ? line_end() : "") + ">";
    }
};

// libxml2's tree as a host tree (the generated documents are shallow, so recursion is fine here).
void convert(xmlNodePtr first, std::vector<XmlTreeNode>& into) {
    for (xmlNodePtr node = first; node; node = node->next) {
        const char* content = reinterpret_cast<const char*>(node->content);
        if (node->type == XML_ELEMENT_NODE) {
            // The reference stays valid through the recursive call, which appends to the element's
            // own children and not to this vector.
            XmlTreeNode& element = into.emplace_back(XmlTreeNode::element_node, 0);
            element.name = reinterpret_cast<const char*>(node->name);
            for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
                // The returned string is allocated for the caller, hence the xmlFree below. It is
                // null when the attribute has no child nodes, which is read as an empty value.
                xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
                element.attributes.emplace_back(reinterpret_cast<const char*>(attribute->name),
                                                value ? reinterpret_cast<const char*>(value) : "");
                xmlFree(value);
            }
            convert(node->children, element.children);
        } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE ||
                   node->type == XML_COMMENT_NODE) {
            const uint32_t kind = node->type == XML_TEXT_NODE            ? XmlTreeNode::text_node
                                  : node->type == XML_CDATA_SECTION_NODE ? XmlTreeNode::cdata_node
                                                                         : XmlTreeNode::comment_node;
            into.emplace_back(kind, 0).text = content ? content : "";
        } else {
            // Other node types still leave an entry, so they are not silently lost from the
            // sibling list.
            into.emplace_back(99, 0);
        }
    }
}

TEST(XmlOracle, RandomDocumentsReadAsLibxml2ReadsThem) {
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        const std::string text = Generator(seed).document();
        XmlTreeDocument ours;
        std::string error;
        ASSERT_TRUE(xml_parse_text(text, ours, error)) << error << "\n" << text;
        // Attribute values escape libxml2's serialisation entirely: xmlNodeListGetString with
        // inLine 1 returns them with references resolved.
        xmlDocPtr theirs = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
        ASSERT_NE(theirs, nullptr) << text;
        std::vector<XmlTreeNode> expected;
        convert(theirs->children, expected);
        xmlFreeDoc(theirs);
        EXPECT_EQ(xml_test::dump(ours.children, false), xml_test::dump(expected, false))
            << "seed " << seed << "\n"
            << text;
    }
}

TEST(XmlOracle, WideDocumentsReadAsLibxml2ReadsThem) {
    // Each count also serves as the seed.
    for (uint32_t count : {15u, 16u, 17u, 2100u, 40000u}) {
        const std::string text = Generator(count).wide_document(count);
        XmlTreeDocument ours;
        std::string error;
        ASSERT_TRUE(xml_parse_text(text, ours, error)) << error;
        // With no options set, libxml2 keeps blank text and leaves CDATA sections as separate
        // nodes, as the comparison needs.
        xmlDocPtr theirs = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
        ASSERT_NE(theirs, nullptr);
        std::vector<XmlTreeNode> expected;
        convert(theirs->children, expected);
        xmlFreeDoc(theirs);
        EXPECT_EQ(xml_test::dump(ours.children, false), xml_test::dump(expected, false))
            << count << " children";
    }
}

// And libxml2 reads what the writer writes, in both encodings and layouts, to the same tree.
TEST(XmlOracle, Libxml2ReadsWhatTheWriterWrites) {
    for (uint32_t seed = 1; seed <= 1000; ++seed) {
        XmlTreeDocument ours;
        std::string error;
        ASSERT_TRUE(xml_parse_text(Generator(seed, true).document(), ours, error)) << error;
        // One parsed tree is the source of all three writes and the expected result of each, so
        // this checks the writer; the tests above check the parser.
        for (const char* encoding : {"", "UTF-8", "ISO-8859-1"}) {
            std::string text;
            ASSERT_TRUE(xml_write_text(ours, false, encoding, text, error)) << error;
            xmlDocPtr theirs = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
            ASSERT_NE(theirs, nullptr) << text;
            std::vector<XmlTreeNode> expected;
            convert(theirs->children, expected);
            xmlFreeDoc(theirs);
            EXPECT_EQ(xml_test::dump(expected, false), xml_test::dump(ours.children, false))
                << "seed " << seed << " encoding " << encoding << "\n"
                << text;
        }
    }
}

} // namespace
} // namespace dravel
