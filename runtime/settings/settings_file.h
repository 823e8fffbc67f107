// Settings.cfg: the game's options file, which the game, the runtime and the launcher share. One key,
// a colon and a value per line; the runtime reads its own keys from it with the readers below.
// Every reader takes the file's text (tests and the start-up configuration give it) or, by the
// read_ form, its path: a file that cannot be read reads as empty, which gives the defaults.
#pragma once

#include "runtime/settings/environment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravel {

// One line of Settings.cfg.
struct SettingLine {
    std::string_view text; // the whole line as it stands, its line end included (the last line may have none)
    bool has_key = false;  // the line holds a ':'; a line without one is ignored by every reader
    std::string_view key;  // the text before the first ':', trimmed; keys compare byte for byte
    std::string_view value; // the text after it, trimmed; it may hold further ':'
};

// A UTF-8 byte-order mark, which some editors put at the start of a text file. At the start of
// Settings.cfg it belongs to no key: both programs read the first key after it and keep it first.
inline constexpr std::string_view settings_byte_order_mark = "\xEF\xBB\xBF";

// The length of the line that starts at `start`, its line end included. A line ends at LF, at CR LF or
// at a CR alone (the line end of old Mac editors); the last line may have none. Inline, so that the
// launcher splits the file as the runtime does without linking it.
inline size_t setting_line_length(std::string_view text, size_t start) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) return text.size() - start;
    const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    return end + (crlf ? 2 : 1) - start;
}

// The line syntax, binding for the runtime and the launcher alike: the text is split at every line end
// (LF, CR LF or a lone CR), which stays part of its line; trimming (of every character isspace() knows)
// removes it from the key and the value. A byte-order mark at the start of the text stays part of the
// first line's text but not of its key. There is no comment syntax. Lines come in file order; where a
// key occurs more than once, the readers let the last line win.
std::vector<SettingLine> settings_lines(std::string_view text);

// The same rule for one line (with or without its terminator).
SettingLine parse_setting_line(std::string_view line);

// Calls visit(const SettingLine&) for each line of the text in file order, as settings_lines gives
// them, without keeping them: a long file is walked without a list of its lines.
template <class Visit> void each_setting_line(std::string_view text, Visit&& visit) {
    const size_t mark = text.starts_with(settings_byte_order_mark) ? settings_byte_order_mark.size() : 0;
    size_t start = 0;
    while (start < text.size()) {
        const size_t length = setting_line_length(text, start);
        const size_t skipped = start == 0 ? mark : 0;
        SettingLine line = parse_setting_line(text.substr(start + skipped, length - skipped));
        line.text = text.substr(start, length);
        visit(line);
        start += length;
    }
}

// The characters isspace() knows removed from both ends.
std::string_view trim_setting(std::string_view text);

// 1 to 6 characters, all '0' to '9', as a decimal number; anything else (empty, a sign, a space
// inside, 7 or more digits) is not a number. Inline, so that the launcher reads numbers as the runtime
// does without linking it.
inline std::optional<int32_t> setting_digits(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int32_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// The whole file, when it is a regular file that can be read to its end. It is opened without
// blocking, so that a FIFO in its place cannot hold the run.
std::optional<std::string> read_settings_text(const std::string& path);

// The keyed lines of one Settings.cfg text, split once. The readers below take it in place of the
// text where one run asks many of them, so that a long file is split once, not once per reader. It
// views the text, which must outlive it.
struct SettingEntry {
    std::string_view key;
    std::string_view value;
};
class SettingsIndex {
  public:
    explicit SettingsIndex(std::string_view text);
    // The lines that hold a key, in file order.
    const std::vector<SettingEntry>& entries() const { return entries_; }
    // The value of the key's last line; empty when no line has the key.
    std::string_view value(std::string_view key) const;

  private:
    std::vector<SettingEntry> entries_;
};

// The value of the key's last line; empty when no line has the key (or its value is empty).
std::string setting_value(std::string_view text, std::string_view key);
std::string setting_value(const SettingsIndex& settings, std::string_view key);
std::string read_setting(const std::string& path, const std::string& key);

// Whether some line's key is WAITRETRACE, whatever its value.
bool settings_wait_retrace(std::string_view text);
bool settings_wait_retrace(const SettingsIndex& settings);
bool has_wait_retrace(const std::string& path);

// The HD screen size. Off means the game's own 1024 x 768.
struct ResolutionConfig {
    bool enabled = false;
    int32_t width = 1024;
    int32_t height = 768;
    // One message per refused value (a size above the largest one accepted).
    std::vector<std::string> ignored;
};

// The largest HD width and height accepted from Settings.cfg; a larger value is refused.
inline constexpr int32_t max_hd_size = 16384;

// HD_WIDTH and HD_HEIGHT: both numbers turn HD mode on, at least 1024 x 720. The last line of each
// decides; a line whose value is not a number, or is above max_hd_size, leaves that size unset.
ResolutionConfig parse_resolution_settings(std::string_view text);
ResolutionConfig parse_resolution_settings(const SettingsIndex& settings);
ResolutionConfig read_resolution_settings(const std::string& path);

// The HD size for a display of that size: a display lower than 768 is scaled to a height of 768 (the
// width rounded up to an even number); HD mode is on when the result differs from 1024 x 768.
ResolutionConfig display_resolution(int32_t width, int32_t height);

// DISPLAY: the full-screen display's index, from 1 or 2 digits; otherwise 0.
int parse_display_setting(std::string_view text);
int parse_display_setting(const SettingsIndex& settings);
int read_display_setting(const std::string& path);

// The HD picture options, from their Settings.cfg keys and then their DRAVEL_ overrides (each only
// when set and not empty). An invalid value keeps the previous one and adds a message.
struct HdOptions {
    int32_t render_scale = 1;
    int32_t texture_upscale = 0;
    bool hidpi = true;
    std::string texture_pack;
    std::string texture_dump;
    std::string menu_backgrounds;
    std::vector<std::string> ignored;
};

// Reads DRAVEL_RENDER_SCALE, DRAVEL_TEXTURE_PACK, DRAVEL_TEXTURE_DUMP, DRAVEL_MENU_BACKGROUNDS,
// DRAVEL_TEXTURE_UPSCALE, DRAVEL_HIDPI and HOME from the environment given.
HdOptions parse_hd_options(std::string_view text, const Environment& environment);
HdOptions parse_hd_options(const SettingsIndex& settings, const Environment& environment);

// A directory value made usable: trimmed, one pair of enclosing quotes removed (and trimmed again),
// and a leading "~" or "~/" replaced by the home folder when one is given.
std::string option_directory(std::string_view value, const std::optional<std::string>& home);

// True only when the render scale is at least 2 and HiDPI is on.
bool hidpi_drawable(const HdOptions& options);

// DRAVEL_TEXTURE_CACHE_MB: 128 when unset or empty; the number when it is one in 1..65536;
// otherwise 128, and `message` (when given) says why.
int parse_texture_cache_mb(const std::optional<std::string>& value, std::string* message);

// The frame-rate limit.
struct FpsLimit {
    int32_t fps = 60;
    bool automatic = false; // the display's refresh rate
    std::vector<std::string> ignored;
};

// FPS_LIMIT lines, then DRAVEL_FPS_LIMIT (trimmed) when it is set and not empty.
FpsLimit parse_fps_limit(std::string_view text, const std::optional<std::string>& environment_value);
FpsLimit parse_fps_limit(const SettingsIndex& settings, const std::optional<std::string>& environment_value);
FpsLimit read_fps_limit(const std::string& path);

// The frame rate to pace at: the display's rate for an automatic limit (60 below 1 Hz), else the
// limit's; always within 30..240.
int resolve_fps_limit(const FpsLimit& limit, int display_hz);

} // namespace dravel
