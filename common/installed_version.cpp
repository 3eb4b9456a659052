#include "common/installed_version.h"

#include <cstring>

#include "common/file_text.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr std::string_view kTag = "gitver:\"";
constexpr std::size_t kQuoteReach = 9;
constexpr std::size_t kMostVersionBytes = 32;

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

bool isVersionArgument(const std::string& version) {
    if (version.empty() || version.size() > kMostVersionBytes) return false;
    // Printable and blank-free: one word of a command line, nothing a
    // terminal or log would take for control.
    for (const char c : version) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

}  // namespace brevalt
