/*
 * Joins paths, quotes words for a shell and trims lines, each returning a new string.
 */
#include "launcher/core/text.h"

namespace dravel::launcher {

std::string join_path(const std::string& left, const std::string& right) {
    if (!right.empty() && right.front() == '/') return right;
    if (left.empty()) return right;
    return left.back() == '/' ? left + right : left + "/" + right;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    // A quote closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string trim_line(const std::string& text) {
    // The end is cut first and bounds the second loop, so a blank line gives an empty string.
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\r' || text[end - 1] == '\n'))
        --end;
    size_t begin = 0;
    while (begin < end && text[begin] == ' ')
        ++begin;
    return text.substr(begin, end - begin);
}

} // namespace dravel::launcher
