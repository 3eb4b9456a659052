/*
 * Passes each setting's name and fallback to the settings reader; the port's bounds, 1 and
 * UINT16_MAX, fit the 16-bit cast.
 */
#include "relay/net/lan_search_target.h"

#include "common/settings.h"

namespace mirado {

std::vector<std::string> lanSearchDestinations(const char* builtIn) {
    return brevalt::settingList("BREVALT_LAN_SEARCH_ADDRS", builtIn);
}

uint16_t lanSearchPort() {
    return static_cast<uint16_t>(
        brevalt::settingInt("BREVALT_LAN_SEARCH_PORT", kLanSearchPort, 1, UINT16_MAX));
}

}  // namespace mirado
