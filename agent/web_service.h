// Where the product's web service and its log store are. Both are reached
// over HTTPS only; tests point them at a simulator. Plain functions,
// callable from any thread.
#pragma once

#include <string>

namespace brevalt {

// BREVALT_WEB_SERVICE_URL, by default "https://www.brevalt.com" (no
// trailing "/").
std::string webServiceBase();

// BREVALT_LOG_STORE_URL, by default "https://log.brevalt.com".
std::string logStoreBase();

}  // namespace brevalt
