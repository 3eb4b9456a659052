#include "agent/camera_identity.h"

#include "common/text_escape.h"

namespace brevalt {
namespace {

// A blank would split the relay's command line; control characters and NUL
// do not survive a command line, a file name or a log line faithfully, and
// neither do bytes that are not UTF-8.
bool holdsUnsafeText(std::string_view value) {
    for (std::size_t i = 0; i < value.size();) {
        char32_t codePoint;
        const std::size_t length = decodeUtf8(value, i, &codePoint);
        if (length == 0) return true;
        if (codePoint <= 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
            codePoint == 0x2029) {
            return true;
        }
        i += length;
    }
    return false;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool namesNoCameraFile(std::string_view sn) {
    return sn.empty() || sn == "." || sn == ".." || sn.find('/') != std::string_view::npos ||
           startsWith(sn, "agent.log") || startsWith(sn, "brrtmpsrv") || endsWith(sn, ".log");
}

}  // namespace

const char* cameraIdentityProblem(std::string_view uid, std::string_view sn) {
    if (namesNoCameraFile(sn) || sn.size() > kMaxSnBytes || holdsUnsafeText(sn)) {
        return "invalid sn";
    }
    if (uid.size() > kMaxUidBytes || holdsUnsafeText(uid)) return "invalid uid";
    return nullptr;
}

const char* startUidProblem(std::string_view uid) {
    return uid.empty() ? "invalid uid" : nullptr;
}

}  // namespace brevalt
