/*
 * Reads the clients' settings from the environment anew on each call, replacing unusable port
 * values with the defaults.
 */
#include "relay/net/zelwire/zelwire_settings.h"

#include "common/settings.h"

namespace mirado {

LbsSettings readLbsSettings() {
    LbsSettings settings;
    settings.defaultAddress = brevalt::settingString("BREVALT_LBS_ADDRESS", "");
    settings.hostName = brevalt::settingString("BREVALT_LBS_HOST", "");
    settings.portBase = static_cast<int>(
        brevalt::settingInt("BREVALT_LBS_PORT_BASE", kDefaultLbsPortBase, 1, 65535));
    settings.portCount = static_cast<int>(
        brevalt::settingInt("BREVALT_LBS_PORT_COUNT", kDefaultLbsPortCount, 1, 65535));
    // Each value may be good alone while the ports they span run past 65535.
    if (settings.portBase + settings.portCount - 1 > 65535) {
        // Both are reset together: base 65535 with count 4 would end at 65538, so 48500 and 4 are
        // used, while base 65532 with count 4 ends at 65535 and stays.
        settings.portBase = kDefaultLbsPortBase;
        settings.portCount = kDefaultLbsPortCount;
    }
    return settings;
}

int zelSvrUdpPort() {
    return static_cast<int>(
        brevalt::settingInt("BREVALT_ZEL_UDP_PORT", kDefaultZelUdpPort, 1, 65535));
}

}  // namespace mirado
