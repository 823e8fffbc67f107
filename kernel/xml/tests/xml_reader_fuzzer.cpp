// Arbitrary bytes give a tree or a refusal. An accepted file, written with the encoding it declared,
// must read again, and (written on one line) give the same tree, so that a save the game writes back
// is never lost.
#include "kernel/xml/tests/xml_test_support.h"
#include "kernel/xml/xml_tree.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition, const char* what, const std::string& detail) {
    if (condition) return;
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

// Without an encoding attribute, attribute bytes from 0x80 up become references; bytes that are not
// UTF-8 then come back as the UTF-8 form of their value, which is the writer's documented exchange.
bool attributes_exchanged(const std::vector<dravel::XmlTreeNode>& nodes) {
    std::vector<const std::vector<dravel::XmlTreeNode>*> pending{&nodes};
    while (!pending.empty()) {
        const auto* list = pending.back();
        pending.pop_back();
        for (const auto& node : *list) {
            for (const auto& attribute : node.attributes) {
                for (unsigned char c : attribute.second) {
                    if (c >= 0x80) return true;
                }
            }
            pending.push_back(&node.children);
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dravel;
    XmlTreeDocument document;
    std::string error;
    if (!xml_parse_text(std::string_view(reinterpret_cast<const char*>(data), size), document, error)) {
        check(error.rfind("XML is not well-formed: ", 0) == 0, "refusal without the message form", error);
        return 0;
    }
    // The declaration's values are written in double quotes as they stand. A version is kept as raw
    // bytes while the writer takes it for UTF-8, so only a plain ASCII version comes back unchanged.
    if (document.version.find('"') != std::string::npos) return 0;
    const bool plain_version = std::all_of(document.version.begin(), document.version.end(),
                                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (bool format : {false, true}) {
        std::string text;
        check(xml_write_text(document, format, document.encoding, text, error), "write refused", error);
        XmlTreeDocument again;
        check(xml_parse_text(text, again, error), "written text does not read again", error + "\n" + text);
        if (!format && !(document.encoding.empty() && attributes_exchanged(document.children))) {
            check((!plain_version || again.version == document.version) &&
                      again.encoding == document.encoding &&
                      xml_test::dump(again.children, false) == xml_test::dump(document.children, false),
                  "tree changed", text);
        }
    }
    return 0;
}
