#include "common/web_service.h"

#include <algorithm>
#include <cctype>

#include "common/edition.h"
#include "common/settings.h"

namespace brevalt {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool isPathCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
           c == '~' || c == '/' || c == '%';
}

}  // namespace

std::string webServiceBase() {
    std::string base = settingString("BREVALT_WEB_SERVICE_URL", "https://www.brevalt.com");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string localeProbeAddress() {
    const char* site = edition().localeSite;
    std::string base = settingString("BREVALT_LOCALE_SITE_URL", site != nullptr ? site : "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return (base.empty() ? webServiceBase() : base) + "/welcome/terms";
}

std::string archiveHost() {
    return lower(settingString("BREVALT_ARCHIVE_HOST", "download.brevalt.com"));
}

std::string originOf(const std::string& url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) return {};
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "https" && scheme != "http") return {};
    const std::size_t hostStart = colon + 3;
    const std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    std::string host = lower(url.substr(
        hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart));
    if (host.empty() || host.find('@') != std::string::npos) return {};
    const std::string defaultPort = scheme == "https" ? ":443" : ":80";
    if (host.size() > defaultPort.size() &&
        host.compare(host.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0) {
        host.resize(host.size() - defaultPort.size());
    }
    return scheme + "://" + host;
}

std::string webServiceOrigin() {
    return originOf(webServiceBase());
}

bool isArchiveAddress(const std::string& url) {
    const std::string prefix = "https://" + archiveHost() + "/";
    if (url.size() <= prefix.size() || lower(url.substr(0, prefix.size())) != prefix) return false;
    const std::string path = url.substr(prefix.size() - 1);
    if (!std::all_of(path.begin(), path.end(), isPathCharacter)) return false;
    if (path.find("..") != std::string::npos) return false;
    return path.back() != '/';
}

}  // namespace brevalt
