#include "relay/net/zelwire/zelwire_settings.h"

#include <cstdlib>

#include "relay/net/net_settings.h"

namespace mirado {

namespace {
std::string settingText(const char* name) {
    const char* text = getenv(name);
    return text != nullptr ? text : "";
}
}  // namespace

LbsSettings readLbsSettings() {
    LbsSettings settings;
    settings.defaultAddress = settingText("BREVALT_LBS_ADDRESS");
    settings.hostName = settingText("BREVALT_LBS_HOST");
    settings.portBase = static_cast<int>(settingInt("BREVALT_LBS_PORT_BASE", 48500, 1));
    settings.portCount = static_cast<int>(settingInt("BREVALT_LBS_PORT_COUNT", 4, 1));
    if (settings.portBase + settings.portCount - 1 > 65535) {
        settings.portBase = 48500;
        settings.portCount = 4;
    }
    return settings;
}

int zelSvrUdpPort() {
    int64_t port = settingInt("BREVALT_ZEL_UDP_PORT", 28678, 1);
    return port > 65535 ? 28678 : static_cast<int>(port);
}

}  // namespace mirado
