/*
 * Looks up environment variables in one place, where empty counts as unset, then converts the text
 * to an integer, keeps it as it is or splits it at commas. Only the integer path can judge a value
 * bad.
 */
#include "common/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace brevalt {

namespace {

constexpr const char* kBlanks = " \t";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// A setting that is wrong stays wrong for the life of the process; one line
// per variable is enough to find it.
void reportBadValue(const char* name, const std::string& value, long long fallback) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    {
        // The set is shared by all threads; the lock covers just the insert, and the printing
        // happens after its release.
        const std::lock_guard lock(mutex);
        if (!reported.insert(name).second) return;
    }
    std::fprintf(stderr, "setting %s: bad value \"%s\", using %lld\n", name, value.c_str(),
                 fallback);
}

const char* valueOf(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

long long settingInt(const char* name, long long fallback, long long minimum, long long maximum) {
    const char* value = valueOf(name);
    if (value == nullptr) return fallback;
    const std::string text = trimmed(value);
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    // "48k" stops at the k and is refused whole. Blank text has its own test because strtoll gives
    // 0 for it with end at the terminator, which would pass wherever 0 is in range.
    if (text.empty() || errno != 0 || *end != '\0' || number < minimum || number > maximum) {
        reportBadValue(name, value, fallback);
        return fallback;
    }
    return number;
}

std::string settingString(const char* name, const std::string& fallback) {
    const char* value = valueOf(name);
    return value != nullptr ? std::string(value) : fallback;
}

std::vector<std::string> settingList(const char* name, const char* fallback) {
    const char* value = valueOf(name);
    const std::string all = value != nullptr ? value : (fallback != nullptr ? fallback : "");
    std::vector<std::string> items;
    std::size_t start = 0;
    // Each round moves start past a comma or past the end, so even an empty text takes one round,
    // whose empty item is dropped.
    while (start <= all.size()) {
        auto comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        std::string item = trimmed(all.substr(start, comma - start));
        if (!item.empty()) items.push_back(std::move(item));
        start = comma + 1;
    }
    return items;
}

}  // namespace brevalt
