// Settings of the location-server and P2P-server clients, read from
// BREVALT_... environment variables with the built-in values as defaults.
// The clients read them once, when they are initialised. Any thread may
// call these.
//
//   BREVALT_LBS_ADDRESS     ""     the default location-server address (IPv4/IPv6
//                                  text or host name); empty: no default server
//   BREVALT_LBS_HOST        ""     the built-in location-server host name that
//                                  TevoLBSHandler resolves; empty: none
//   BREVALT_LBS_PORT_BASE   48500  first location-server port
//   BREVALT_LBS_PORT_COUNT  4      number of location-server ports from the base
//   BREVALT_ZEL_UDP_PORT    28678  UDP port of the P2P servers (hole punching)
#pragma once

#include <string>

namespace mirado {

struct LbsSettings {
    std::string defaultAddress;
    std::string hostName;
    int portBase = 48500;
    int portCount = 4;
};

LbsSettings readLbsSettings();

// The P2P servers' UDP port.
int zelSvrUdpPort();

}  // namespace mirado
