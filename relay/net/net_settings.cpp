/*
 * Turns environment variables into settings: a number that fails its checks is replaced by the
 * fallback, not clamped, and a list is cut into trimmed items.
 */
#include "relay/net/net_settings.h"

#include <cerrno>
#include <cstdlib>

namespace mirado {

int64_t settingInt(const char* name, int64_t fallback, int64_t minimum, int64_t maximum) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // strtoll() reports overflow through errno but does not clear it on success, so an old error
    // would reject a good value.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < minimum || value > maximum) {
        return fallback;
    }
    return value;
}

std::vector<std::string> settingList(const char* name, const char* fallback) {
    const char* text = getenv(name);
    std::string all = text != nullptr ? text : (fallback != nullptr ? fallback : "");
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string item = all.substr(start, comma - start);
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        if (first != std::string::npos) items.push_back(item.substr(first, last - first + 1));
        // For "a,b" the starts are 0, 2 and 4; 4 exceeds the size 3 and ends the loop.
        start = comma + 1;
    }
    return items;
}

}  // namespace mirado
