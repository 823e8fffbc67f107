#include "runtime/settings/forced_settings.h"

#include "runtime/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dravel {

std::vector<ForcedSetting> force_required_settings(std::string& text) {
    const bool crlf = text.find("\r\n") != std::string::npos || text.find('\n') == std::string::npos;
    const char* newline = crlf ? "\r\n" : "\n";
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
            // The line keeps its own terminator: the CR and LF characters at its end.
            size_t body = line.text.size();
            while (body > 0 && (line.text[body - 1] == '\r' || line.text[body - 1] == '\n'))
                --body;
            rebuilt.append(key).append(" : 1").append(line.text.substr(body));
            changes.push_back({key, std::string(line.value)});
        });
        if (!matched) {
            if (!rebuilt.empty() && rebuilt.back() != '\n') rebuilt.append(newline);
            rebuilt.append(key).append(" : 1").append(newline);
            changes.push_back({key, "missing"});
        }
        text = std::move(rebuilt);
    }
    return changes;
}

namespace {

// Writes the whole text to a new file and syncs it; false on any failure.
bool write_synced(const std::string& path, const std::string& text, mode_t mode) {
    int fd;
    do {
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool written = fchmod(fd, mode) == 0;
    size_t done = 0;
    while (written && done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            written = false;
            break;
        }
        done += size_t(wrote);
    }
    if (written) {
        int synced;
        do {
            synced = fsync(fd);
        } while (synced != 0 && errno == EINTR);
        written = synced == 0;
    }
    if (close(fd) != 0) written = false;
    return written;
}

} // namespace

bool force_required_settings_file(const std::string& path, std::vector<ForcedSetting>& changes) {
    changes.clear();
    std::optional<std::string> text = read_settings_text(path);
    struct stat status {};
    if (!text || stat(path.c_str(), &status) != 0) return false;
    std::vector<ForcedSetting> made = force_required_settings(*text);
    if (made.empty()) return true;
    const std::string temporary = path + ".forced-tmp";
    if (!write_synced(temporary, *text, status.st_mode & 07777) ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    const std::string folder =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    int directory = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    changes = std::move(made);
    return true;
}

} // namespace dravel
