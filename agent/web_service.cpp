#include "agent/web_service.h"

#include "common/settings.h"

namespace brevalt {

std::string webServiceBase() {
    return settingString("BREVALT_WEB_SERVICE_URL", "https://www.brevalt.com");
}

std::string logStoreBase() {
    return settingString("BREVALT_LOG_STORE_URL", "https://log.brevalt.com");
}

}  // namespace brevalt
