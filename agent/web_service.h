// Where the product's web service and its log store are. Both are reached
// over HTTPS only; tests point them at a simulator. Plain functions,
// callable from any thread.
#pragma once

#include <string>

// webServiceBase(), shared with the small programs.
#include "common/web_service.h"

namespace brevalt {

// BREVALT_LOG_STORE_URL, by default "https://log.brevalt.com".
std::string logStoreBase();

}  // namespace brevalt
