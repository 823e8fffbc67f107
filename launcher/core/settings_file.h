// The launcher's editor of the game's Settings.cfg: one "KEY : value" setting per line. It changes only
// the lines of the keys it sets and keeps every other line, comments and unknown keys included, in its
// place; it writes every line with CR LF. The runtime reads the same file by the same rules (lines end
// at LF, CR LF or a CR alone; the text before the first ':' is the key, both sides trimmed, the last
// line of a key wins).
#pragma once

#include <string>
#include <vector>

namespace dravel::launcher {

// The text of a line before its first ':', trimmed; empty for a line without ':'.
std::string line_key(const std::string& line);
// Without leading and trailing spaces, tabs, line feeds, vertical tabs, form feeds and carriage returns.
std::string trim_value(const std::string& text);

class SettingsFile {
  public:
    // False when the file cannot be opened; the lines are then empty.
    bool load(const std::string& path);
    // The lines, split as the runtime splits them: at LF, CR LF and a CR alone. A UTF-8 byte-order
    // mark at the start is no part of the first line (its key stays readable) and is kept for text().
    void parse(const std::string& text);
    // Every line followed by CR LF, the last line too, after the byte-order mark when the file began
    // with one.
    std::string text() const;
    // Through a temporary file beside the target, synced and renamed over it; false leaves the target
    // as it was.
    bool save(const std::string& path) const;

    std::string get(const std::string& key) const;
    bool has(const std::string& key) const;
    // Replaces the first line of the key and drops its later ones; an empty value removes the key; a
    // new key goes before the first keyed line whose key sorts after it.
    void set(const std::string& key, const std::string& value);

    // Each line without its line end.
    std::vector<std::string> lines;

  private:
    bool mark_ = false; // the file began with a byte-order mark
};

} // namespace dravel::launcher
