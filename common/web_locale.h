// The locale code for web addresses (help, update, about and terms pages).
//
// The launcher stores the user's locale code in the file ./local as raw
// bytes. Web addresses use that code only when it is exactly one of the
// locales the web service has pages for; anything else, and a file that
// cannot be read, gives "en". The content is never trimmed: "de\n" is not
// "de".
//
// Plain functions: callable from any thread. The working directory must be
// the resources folder; the file is read afresh on every call.
#pragma once

#include <string>

namespace brevalt {

// True when `code` is one of "de", "fr", "it", "jp", "pt", "se", "tc",
// "es-eu", "es-sa", compared byte for byte.
bool isWebLocale(const std::string& code);

// The content of ./local when isWebLocale holds for it, else "en". A file
// that cannot be read is logged at error level.
std::string getWebLocal();

}  // namespace brevalt
