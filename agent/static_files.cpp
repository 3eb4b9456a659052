/*
 * Maps request paths to files below a web root, interprets range headers and picks content types.
 * staticFilePath() decodes the path first, lets realpath resolve links and "..", and only then
 * compares the result with the root, so the check applies to the file's final location. Its
 * failures all give an empty string. parseRange() returns inclusive byte offsets, and a default
 * ByteRange for a header it cannot read.
 */
#include "agent/static_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "agent/query_string.h"

namespace brevalt {
namespace {

// %XX escapes decoded; nullopt for a NUL or a cut escape.
std::optional<std::string> decodePath(std::string_view path) {
    // Stricter than the query decoding: a malformed escape rejects the whole path, and "+" stays a
    // plus sign.
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size()) return std::nullopt;
            const int high = hexDigitValue(path[i + 1]);
            const int low = hexDigitValue(path[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Covers raw and escaped NULs alike. The path is later passed on as a C string, which
        // would end at the NUL.
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::string realPath(const std::string& path) {
    // With a null buffer realpath allocates the result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool isRegularFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A decimal number without sign or blanks, within 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    // Nineteen nines still fit into 64 unsigned bits, so the loop cannot overflow. Longer texts
    // are refused even if their value would fit.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string staticFilePath(const std::string& webRoot, std::string_view path) {
    const auto decoded = decodePath(path);
    if (!decoded || decoded->empty() || decoded->front() != '/') return {};
    // The candidate is a real path, so the root must be resolved as well for the prefixes to be
    // comparable.
    const std::string root = realPath(webRoot);
    if (root.empty()) return {};
    std::string candidate = realPath(root + *decoded);
    if (candidate.empty()) return {};
    // Resolved again because index.html may itself be a link. If it is missing, the empty result
    // fails the length check below.
    if (isFolder(candidate)) candidate = realPath(candidate + "/index.html");
    // Inside the root, by its real path: no "..", no link out of it.
    if (candidate.size() <= root.size() + 1 || candidate.compare(0, root.size(), root) != 0 ||
        candidate[root.size()] != '/') {
        // With the root "/srv/web", "/srv/website/a" has the same prefix but an "s" where the
        // slash must be, and ends here.
        return {};
    }
    return isRegularFile(candidate) ? candidate : std::string();
}

ByteRange parseRange(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    if (header.substr(0, kUnit.size()) != kUnit) return {};
    const std::string_view ranges = header.substr(kUnit.size());
    if (ranges.find(',') != std::string_view::npos) return {ByteRange::Kind::Unsatisfiable};
    const auto dash = ranges.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view firstText = ranges.substr(0, dash);
    const std::string_view lastText = ranges.substr(dash + 1);
    if (firstText.empty()) {
        const auto suffix = parseNumber(lastText);
        if (!suffix) return {};
        if (*suffix == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
        // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to 999.
        // The zero checks above keep size - 1 from wrapping around.
        const std::uint64_t length = std::min(*suffix, size);
        return {ByteRange::Kind::Part, size - length, size - 1};
    }
    const auto first = parseNumber(firstText);
    if (!first) return {};
    // An open end such as "900-" reaches to the last byte. An empty file gets 0 here to avoid
    // wrapping and is turned down by the check of first against size.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!lastText.empty()) {
        const auto parsed = parseNumber(lastText);
        if (!parsed || *parsed < *first) return {};
        // Of 1000 bytes, "900-5000" becomes 900 to 999.
        last = std::min(*parsed, last);
    }
    if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, *first, last};
}

const char* contentTypeFor(std::string_view path) {
    const auto dot = path.rfind('.');
    // The comparison is case-sensitive, so "a.PNG" gets the general type. A dot in a folder name
    // does no harm: "/a.b/file" yields "b/file", which matches nothing.
    const std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"html", "text/html"},      {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},         {"json", "application/json"},
        {"png", "image/png"},       {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},       {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},
        {"txt", "text/plain"},      {"map", "application/json"},
    };
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

}  // namespace brevalt
