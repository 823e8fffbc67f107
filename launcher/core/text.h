// Small string helpers that every part of the launcher uses for paths and for the lines it reads.
#pragma once

#include <string>

namespace dravel::launcher {

// `right` when it begins with '/', else `left`, one '/' unless `left` is empty or ends in one, and
// `right`.
std::string join_path(const std::string& left, const std::string& right);
// One word for a POSIX shell: the text in single quotes, each single quote written as '\''.
std::string shell_quote(const std::string& text);
// Removes trailing spaces, carriage returns and line feeds (tabs stay), then leading spaces.
std::string trim_line(const std::string& text);

} // namespace dravel::launcher
