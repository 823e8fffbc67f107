/*
 * Turns the text of /proc/meminfo into byte counts. The whole text is read first and then parsed,
 * each figure being looked up by its own scan from the top, so the order of the lines does not
 * matter. A missing total or available figure throws, while missing swap counts as zero.
 */
#include "platform/host_memory.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace dravel {

namespace {

constexpr uint64_t largest_kibibytes = UINT64_MAX / 1024;

// The value of the line "key: N kB" in bytes; none when the line is missing or its number is not one.
std::optional<uint64_t> field(std::string_view text, std::string_view key) {
    size_t line = 0;
    while (line < text.size()) {
        size_t end = text.find('\n', line);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(line, end - line);
        line = end + 1;
        // The colon must follow the key directly, so a longer name that merely starts with the key
        // does not match.
        if (entry.size() <= key.size() || entry.substr(0, key.size()) != key || entry[key.size()] != ':')
            continue;
        size_t at = key.size() + 1;
        while (at < entry.size() && entry[at] == ' ')
            ++at;
        if (at == entry.size() || entry[at] < '0' || entry[at] > '9') return std::nullopt;
        uint64_t kibibytes = 0;
        for (; at < entry.size() && entry[at] >= '0' && entry[at] <= '9'; ++at) {
            uint64_t digit = uint64_t(entry[at] - '0');
            // Tested before the multiplication, so neither this step nor the final conversion to
            // bytes can wrap; 2048 kB becomes 2097152.
            if (kibibytes > (largest_kibibytes - digit) / 10) return std::nullopt;
            kibibytes = kibibytes * 10 + digit;
        }
        return kibibytes * 1024;
    }
    return std::nullopt;
}

} // namespace

HostMemory host_memory_from_meminfo(std::string_view text) {
    std::optional<uint64_t> total = field(text, "MemTotal");
    if (!total) throw HostMemoryUnavailable("host memory totals are unavailable");
    std::optional<uint64_t> available = field(text, "MemAvailable");
    if (!available) throw HostMemoryUnavailable("host memory statistics are unavailable");
    HostMemory memory;
    memory.total = *total;
    memory.available = std::min(*available, *total);
    memory.swap_total = field(text, "SwapTotal").value_or(0);
    memory.swap_available = field(text, "SwapFree").value_or(0);
    return memory;
}

HostMemory host_memory() {
    // A file that cannot be opened leaves the text empty, and the parser then throws for the
    // missing total.
    std::ifstream file("/proc/meminfo");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return host_memory_from_meminfo(text);
}

} // namespace dravel
