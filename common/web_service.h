// Where the product's web service and its update archives are, and the
// checks that keep what comes from the network to those places. Tests point
// both at a simulator.
//
// Plain functions: callable from any thread; the settings are read on every
// call.
#pragma once

#include <string>

namespace brevalt {

// BREVALT_WEB_SERVICE_URL, by default "https://www.brevalt.com", without a
// trailing "/".
std::string webServiceBase();

// The locale probe page: BREVALT_LOCALE_SITE_URL, by default the edition's
// locale site or, without one, webServiceBase(); then "/welcome/terms".
std::string localeProbeAddress();

// BREVALT_ARCHIVE_HOST, by default "download.brevalt.com": the host (with
// ":port" when it is not 443) that every update archive must come from.
std::string archiveHost();

// "https://host[:port]" of an http or https address, scheme and host in
// lower case, the default port left out; empty when `url` is neither.
std::string originOf(const std::string& url);

// The web service's origin, originOf(webServiceBase()).
std::string webServiceOrigin();

// True when `url` is "https://" + archiveHost() + a path of letters, digits
// and "-._~/%" (no "..", no query, no blank) whose last element is not
// empty. Only such an address goes on a command line or to a download.
bool isArchiveAddress(const std::string& url);

}  // namespace brevalt
