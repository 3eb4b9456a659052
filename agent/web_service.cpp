/*
 * Serves the log store's address, a setting with a public default.
 */
#include "agent/web_service.h"

#include "common/settings.h"

namespace brevalt {

std::string logStoreBase() {
    return settingString("BREVALT_LOG_STORE_URL", "https://log.brevalt.com");
}

}  // namespace brevalt
