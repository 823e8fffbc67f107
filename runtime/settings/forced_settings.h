// The two of the game's own Settings.cfg keys that the runtime needs set to 1 before the game starts,
// forced into the file with every other line kept byte for byte.
#pragma once

#include <string>
#include <vector>

namespace dravel {

struct ForcedSetting {
    std::string key;
    std::string previous; // the old trimmed value (possibly empty), or "missing" when the key was absent
};

// The forced keys, in the order they are forced.
inline constexpr const char* forced_setting_keys[] = {"GFX32", "COMPAT_VIDEO"};

// Rewrites the text in place: every line of a forced key whose value is not exactly "1" becomes the
// key, " : 1" and the line's own terminator; a key that no line has is appended (after a line end
// when the text does not end in one: an LF, or a CR alone). Appended lines end in CR LF when the text
// has CR LF anywhere or no LF at all, else in LF. A byte-order mark at the start stays there. Returns
// the changes in order.
std::vector<ForcedSetting> force_required_settings(std::string& text);

// Applies the rewrite to the file. The file is never lost: it is replaced whole, with its own
// permissions, through replace_whole_file. False, with the file unchanged and no changes reported, when the
// file cannot be read or the new one cannot be written; true otherwise, also when nothing needed changing
// (the file is then not written).
bool force_required_settings_file(const std::string& path, std::vector<ForcedSetting>& changes);

} // namespace dravel
