// The twelve keys of Settings.cfg that the launcher's settings page edits: their sections, labels, help
// texts, choices and defaults, and the rules that turn stored values into choices and a one-line summary.
#pragma once

#include "launcher/core/screen_size.h"
#include "launcher/core/settings_file.h"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace dravel::launcher {

struct LauncherState;

enum Section : int { Display = 0, Look = 1, Graphics = 2, Gameplay = 3 };

struct Choice {
    std::string value;
    std::string label;
};

struct Option {
    std::string key;
    Section section;
    std::string label;
    std::string help;
    std::vector<Choice> choices;      // the first has the empty value: the key is absent
    std::vector<std::string> aliases; // other stored values that mean the first choice
    std::string default_value;        // empty: reset removes the key

    // The choice a stored value selects; the number of choices when the value is unlisted.
    size_t index_of(const std::string& value) const;
};

struct OptionValues {
    std::map<std::string, std::string> values; // one entry per option, as read
    ScreenSize size;
};

const std::vector<Option>& options();
// Numbers of up to six digits compare by value (060 is 60); anything else without ASCII case.
bool values_equal(const std::string& a, const std::string& b);
const Option* find_option(const std::string& key);
const char* section_title(int section);
OptionValues load_option_values(const SettingsFile& settings, const LauncherState& state);
void reset_to_defaults(SettingsFile& settings);
std::string summary(const SettingsFile& settings, const ScreenSize& size, bool fullscreen);
// The choice of the key's stored value, -1 when the value is unlisted.
long summary_index(const SettingsFile& settings, const std::string& key);

} // namespace dravel::launcher
