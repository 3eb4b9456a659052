#include "common/webview/web_window.h"

#include "common/web_service.h"

namespace brevalt {

bool webInspectorAllowed() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

bool isTrustedPage(const std::string& pageAddress, const std::string& trustedOrigin) {
    if (trustedOrigin.empty()) return false;
    return originOf(pageAddress) == trustedOrigin;
}

}  // namespace brevalt
