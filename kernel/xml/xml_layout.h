// The XML library's records in guest memory, laid out field for field as the game's copy of the
// library lays out its 32-bit documents, nodes and attributes: the game follows these fields itself
// (a document's children, a node's name and next sibling, ...). The emulation and the fixture game
// module's translated code both read them by these names.
#pragma once

#include <cstdint>

namespace dravel::xml_layout {

// The type word of every record.
inline constexpr uint32_t type_element = 1;
inline constexpr uint32_t type_attribute = 2;
inline constexpr uint32_t type_text = 3;
inline constexpr uint32_t type_cdata = 4;
inline constexpr uint32_t type_comment = 8;
inline constexpr uint32_t type_document = 9;

// Fields that nodes, attributes and documents share.
inline constexpr uint32_t private_field = 0;
inline constexpr uint32_t type = 4;
inline constexpr uint32_t name = 8;
inline constexpr uint32_t children = 12;
inline constexpr uint32_t last = 16;
inline constexpr uint32_t parent = 20;
inline constexpr uint32_t next = 24;
inline constexpr uint32_t prev = 28;
inline constexpr uint32_t doc = 32;

// Elements, text, CDATA sections and comments.
inline constexpr uint32_t node_size = 60;
inline constexpr uint32_t node_ns = 36;
inline constexpr uint32_t node_content = 40;
inline constexpr uint32_t node_properties = 44;
inline constexpr uint32_t node_ns_def = 48;
inline constexpr uint32_t node_psvi = 52;
inline constexpr uint32_t node_line = 56; // 16 bits
inline constexpr uint32_t node_extra = 58;

// Attributes; their value is the text node in children.
inline constexpr uint32_t attribute_size = 48;
inline constexpr uint32_t attribute_ns = 36;
inline constexpr uint32_t attribute_atype = 40;
inline constexpr uint32_t attribute_psvi = 44;

// Documents.
inline constexpr uint32_t document_size = 96;
inline constexpr uint32_t document_compression = 36;
inline constexpr uint32_t document_standalone = 40;
inline constexpr uint32_t document_int_subset = 44;
inline constexpr uint32_t document_ext_subset = 48;
inline constexpr uint32_t document_old_ns = 52;
inline constexpr uint32_t document_version = 56;
inline constexpr uint32_t document_encoding = 60;
inline constexpr uint32_t document_ids = 64;
inline constexpr uint32_t document_refs = 68;
inline constexpr uint32_t document_url = 72;
inline constexpr uint32_t document_charset = 76;
inline constexpr uint32_t document_dict = 80;
inline constexpr uint32_t document_psvi = 84;
inline constexpr uint32_t document_parse_flags = 88;
inline constexpr uint32_t document_properties = 92;

// The properties word of a document made by xmlNewDoc and of one read by xmlParseFile.
inline constexpr uint32_t properties_new = 8;
inline constexpr uint32_t properties_parsed = 1;

// The highest line an element records.
inline constexpr uint32_t line_limit = 65535;

} // namespace dravel::xml_layout
