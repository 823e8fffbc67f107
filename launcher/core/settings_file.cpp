/*
 * Holds a settings file as a list of lines without their ends and edits it by key. Parsing strips
 * the line ends and remembers a byte-order mark, text() puts both back, and save() hands that text
 * to the file replacement. Keys are not indexed: get, has and set each work out the key of the
 * lines they pass, so the public lines may be changed directly between calls.
 */
#include "launcher/core/settings_file.h"

#include "platform/replace_file.h"
#include "runtime/settings/settings_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dravel::launcher {

namespace {

bool white(char c) {
    // The range from tab to carriage return is the bytes 9 to 13.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Unsigned byte order, a prefix first.
bool sorts_after(const std::string& a, const std::string& b) {
    // The operands are swapped: a sorts after b when b is less than a. Without the casts, bytes
    // from 0x80 up would sort before ASCII wherever char is signed.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

} // namespace

std::string trim_value(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && white(text[begin]))
        ++begin;
    while (end > begin && white(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string line_key(const std::string& line) {
    const size_t colon = line.find(':');
    return colon == std::string::npos ? std::string() : trim_value(line.substr(0, colon));
}

bool SettingsFile::load(const std::string& path) {
    lines.clear();
    mark_ = false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    parse(text);
    return true;
}

void SettingsFile::parse(const std::string& text) {
    lines.clear();
    mark_ = text.starts_with(settings_byte_order_mark);
    size_t start = mark_ ? settings_byte_order_mark.size() : 0;
    while (start < text.size()) {
        const size_t length = setting_line_length(text, start);
        size_t body = length;
        // The length includes the line end: "a\r\n" has length 3 and a body of 1. For a lone "\n"
        // the body drops to 0, and the next test must not look at the byte before the line.
        if (text[start + body - 1] == '\n') --body;
        if (body > 0 && text[start + body - 1] == '\r') --body;
        lines.emplace_back(text, start, body);
        start += length;
    }
}

std::string SettingsFile::text() const {
    std::string text = mark_ ? std::string(settings_byte_order_mark) : std::string();
    for (const std::string& line : lines)
        text.append(line).append("\r\n");
    return text;
}

bool SettingsFile::save(const std::string& path) const {
    return replace_whole_file(path, text()) == 0;
}

std::string SettingsFile::get(const std::string& key) const {
    std::string value;
    // There is no early exit, because the last line of a key wins. The value starts after the
    // first colon, so "A : 1:2" gives "1:2".
    for (const std::string& line : lines)
        if (line_key(line) == key && !key.empty()) value = trim_value(line.substr(line.find(':') + 1));
    return value;
}

bool SettingsFile::has(const std::string& key) const {
    if (key.empty()) return false;
    // A key with an empty value counts as present here, while get returns an empty string for it
    // as for a missing key.
    for (const std::string& line : lines)
        if (line_key(line) == key) return true;
    return false;
}

void SettingsFile::set(const std::string& key, const std::string& value) {
    if (key.empty()) return; // every line without a colon has the empty key
    const std::string line = key + " : " + value;
    bool replaced = false;
    // Setting B to 9 in "B : 1", "C : 2", "B : 3" leaves "B : 9", "C : 2". After an erase the
    // index stays, since the next line has moved into its place.
    for (size_t i = 0; i < lines.size();) {
        if (line_key(lines[i]) != key) {
            ++i;
            continue;
        }
        if (!value.empty() && !replaced) {
            lines[i++] = line;
            replaced = true;
        } else {
            lines.erase(lines.begin() + long(i));
        }
    }
    if (replaced || value.empty()) return;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string other = line_key(lines[i]);
        if (!other.empty() && sorts_after(other, key)) {
            lines.insert(lines.begin() + long(i), line);
            return;
        }
    }
    lines.push_back(line);
}

} // namespace dravel::launcher
