// The functions of libxml2.dll that the game imports, in the order Xml::bind registers them. The
// fixture executable's imports are written from the same table, so the two cannot drift apart; the
// header depends on nothing else, so that the fixture toolkit can use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dravel {

inline constexpr const char* xml_dll = "libxml2.dll";

// The row index of xml_exports.
enum class XmlApi : uint32_t {
    IndentTreeOutput = 0,
    NewDoc,
    FreeDoc,
    NewNode,
    DocGetRootElement,
    DocSetRootElement,
    NewChild,
    SetProp,
    GetProp,
    Strcmp,
    ParseFile,
    SaveFormatFileEnc,
};

inline constexpr uint32_t xml_result_eax = 0;
inline constexpr uint32_t xml_result_none = 4;

// Every function is cdecl with plain 4-byte arguments.
struct XmlExport {
    uint32_t id; // XmlApi
    const char* dll;
    const char* name;
    uint32_t argument_count;
    uint32_t result_kind; // xml_result_eax or xml_result_none
};

inline constexpr std::array<XmlExport, 12> xml_exports = {{
    {0, xml_dll, "__xmlIndentTreeOutput", 0, xml_result_eax},
    {1, xml_dll, "xmlNewDoc", 1, xml_result_eax},
    {2, xml_dll, "xmlFreeDoc", 1, xml_result_none},
    {3, xml_dll, "xmlNewNode", 2, xml_result_eax},
    {4, xml_dll, "xmlDocGetRootElement", 1, xml_result_eax},
    {5, xml_dll, "xmlDocSetRootElement", 2, xml_result_eax},
    {6, xml_dll, "xmlNewChild", 4, xml_result_eax},
    {7, xml_dll, "xmlSetProp", 3, xml_result_eax},
    {8, xml_dll, "xmlGetProp", 2, xml_result_eax},
    {9, xml_dll, "xmlStrcmp", 2, xml_result_eax},
    {10, xml_dll, "xmlParseFile", 1, xml_result_eax},
    {11, xml_dll, "xmlSaveFormatFileEnc", 4, xml_result_eax},
}};

constexpr const XmlExport& xml_export(XmlApi api) {
    return xml_exports[std::size_t(api)];
}

} // namespace dravel
