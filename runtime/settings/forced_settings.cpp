#include "runtime/settings/forced_settings.h"

#include "platform/replace_file.h"
#include "runtime/settings/settings_file.h"

#include <sys/stat.h>

namespace dravel {

std::vector<ForcedSetting> force_required_settings(std::string& text) {
    const bool crlf = text.find("\r\n") != std::string::npos || text.find('\n') == std::string::npos;
    const char* newline = crlf ? "\r\n" : "\n";
    const size_t mark =
        std::string_view(text).starts_with(settings_byte_order_mark) ? settings_byte_order_mark.size() : 0;
    std::vector<ForcedSetting> changes;
    for (const char* key : forced_setting_keys) {
        std::string rebuilt;
        rebuilt.reserve(text.size() + 32);
        bool matched = false;
        each_setting_line(text, [&](const SettingLine& line) {
            if (!line.has_key || line.key != key) {
                rebuilt.append(line.text);
                return;
            }
            matched = true;
            if (line.value == "1") {
                rebuilt.append(line.text);
                return;
            }
            // A byte-order mark stays first, before the first line's new text. The line keeps its own
            // terminator: the CR and LF characters at its end.
            if (line.text.data() == text.data()) rebuilt.append(text, 0, mark);
            size_t body = line.text.size();
            while (body > 0 && (line.text[body - 1] == '\r' || line.text[body - 1] == '\n'))
                --body;
            rebuilt.append(key).append(" : 1").append(line.text.substr(body));
            changes.push_back({key, std::string(line.value)});
        });
        if (!matched) {
            // The last line gets a line end first unless it has one: an LF, or a CR alone (nothing follows
            // it), which ends a line as well. A text that is only a byte-order mark holds no line.
            const char last = rebuilt.size() > mark ? rebuilt.back() : '\n';
            if (last != '\r' && last != '\n') rebuilt.append(newline);
            rebuilt.append(key).append(" : 1").append(newline);
            changes.push_back({key, "missing"});
        }
        text = std::move(rebuilt);
    }
    return changes;
}

bool force_required_settings_file(const std::string& path, std::vector<ForcedSetting>& changes) {
    changes.clear();
    std::optional<std::string> text = read_settings_text(path);
    struct stat status {};
    if (!text || stat(path.c_str(), &status) != 0) return false;
    std::vector<ForcedSetting> made = force_required_settings(*text);
    if (made.empty()) return true;
    if (replace_whole_file(path, *text, mode_t(status.st_mode & 07777)) != 0) return false;
    changes = std::move(made);
    return true;
}

} // namespace dravel
