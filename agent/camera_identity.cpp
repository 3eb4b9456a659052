#include "agent/camera_identity.h"

namespace brevalt {
namespace {

// A blank would split the relay's command line; control characters and NUL
// do not survive a command line or a file name faithfully.
bool holdsBlankOrControl(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool namesNoCameraFile(std::string_view sn) {
    return sn.empty() || sn == "." || sn == ".." || sn.find('/') != std::string_view::npos;
}

}  // namespace

const char* cameraIdentityProblem(std::string_view uid, std::string_view sn) {
    if (namesNoCameraFile(sn) || sn.size() > kMaxSnBytes || holdsBlankOrControl(sn)) {
        return "invalid sn";
    }
    if (uid.size() > kMaxUidBytes || holdsBlankOrControl(uid)) return "invalid uid";
    return nullptr;
}

}  // namespace brevalt
