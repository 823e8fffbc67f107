// The launcher's editor of the game's Settings.cfg: one "KEY : value" setting per line. It changes only
// the lines of the keys it sets and keeps every other line, comments and unknown keys included, in its
// place and byte for byte, its line end too. The runtime reads the same file by the same rules (lines
// end at LF, CR LF or a CR alone; the text before the first ':' is the key, both sides trimmed, the last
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
    // The file as it was read, apart from the lines set: every line followed by its own line end (the
    // last line may have none), and a byte-order mark first when the file began with one. A line that
    // set() adds takes the file's line end: CR LF when it has CR LF anywhere, else LF when it has an
    // LF, else CR when it has a CR; CR LF, the game's own, for a file without any.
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
    std::vector<std::string> ends_; // each line's own line end, as read
    std::string newline_ = "\r\n";  // the line end of a line added
    bool mark_ = false;             // the file began with a byte-order mark
};

} // namespace dravel::launcher
