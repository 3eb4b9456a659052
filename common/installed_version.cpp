/*
 * Finds a version inside the bytes of an executable and decides whether another version is higher.
 * Reading goes from readVersion to versionInTag, which returns the raw text without checking its
 * form. Comparing goes from isNewerVersion to versionNumbers, where an empty vector means that the
 * text is no version.
 */
#include "common/installed_version.h"

#include <cstring>

#include "common/file_text.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr std::string_view kTag = "gitver:\"";
constexpr std::size_t kQuoteReach = 9;
constexpr std::size_t kMostNumbers = 4;
constexpr std::size_t kMostDigits = 6;

}  // namespace

std::string versionInTag(const std::string& content) {
    const std::size_t tag = content.find(kTag);
    if (tag == std::string::npos) return {};
    // For gitver:"1.0.4" at offset 0, first is 8 and from is 9; the quote at 13 is in reach and
    // gives five characters.
    const std::size_t first = tag + kTag.size();
    // The quote is looked for in the bytes after the version's first
    // character, so an empty version ("gitver:\"\"") is no version either.
    const std::size_t from = first + 1;
    // A tag that ends the file puts from one past the size, and the subtraction below would wrap
    // round.
    if (from > content.size()) return {};
    const std::size_t reach = std::min(kQuoteReach, content.size() - from);
    const std::size_t quote = content.find('"', from);
    if (quote == std::string::npos || quote >= from + reach) return {};
    return content.substr(first, quote - first);
}

std::string readVersion(const std::string& agentPath) {
    std::string content;
    if (const int err = readFileText(agentPath, content); err != 0) {
        Error("open ", agentPath, ": ", std::strerror(err));
        return {};
    }
    return versionInTag(content);
}

std::vector<int> versionNumbers(const std::string& version) {
    std::vector<int> numbers;
    std::size_t at = 0;
    while (true) {
        std::size_t end = at;
        while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
        // Refuses an empty text and a leading, doubled or trailing dot. The digit limit keeps
        // std::stoi within int.
        if (end == at || end - at > kMostDigits) return {};
        numbers.push_back(std::stoi(version.substr(at, end - at)));
        if (numbers.size() > kMostNumbers) return {};
        if (end == version.size()) return numbers;
        if (version[end] != '.') return {};
        at = end + 1;
    }
}

bool isNewerVersion(const std::string& offered, const std::string& installed) {
    const std::vector<int> next = versionNumbers(offered);
    if (next.empty()) return false;
    const std::vector<int> now = versionNumbers(installed);
    if (now.empty()) return true;
    for (std::size_t i = 0; i < std::max(next.size(), now.size()); ++i) {
        const int a = i < next.size() ? next[i] : 0;
        const int b = i < now.size() ? now[i] : 0;
        if (a != b) return a > b;
    }
    return false;
}

}  // namespace brevalt
