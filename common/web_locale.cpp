#include "common/web_locale.h"

#include <array>
#include <cstring>
#include <string_view>

#include "common/file_text.h"
#include "common/log.h"

namespace brevalt {
namespace {

constexpr const char* kLocalPath = "./local";
constexpr std::array<std::string_view, 9> kWebLocales = {"de", "fr", "it",    "jp",   "pt",
                                                         "se", "tc", "es-eu", "es-sa"};

}  // namespace

bool isWebLocale(const std::string& code) {
    for (std::string_view locale : kWebLocales) {
        if (code == locale) return true;
    }
    return false;
}

std::string getWebLocal() {
    std::string content;
    if (const int err = readFileText(kLocalPath, content); err != 0) {
        Errorf("open %s: %s", kLocalPath, std::strerror(err));
        return "en";
    }
    return isWebLocale(content) ? content : "en";
}

}  // namespace brevalt
