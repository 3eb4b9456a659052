// Settings of the location-server and P2P-server clients, read from
// BREVALT_... environment variables (common/settings.h) with the built-in
// values below as defaults. The clients read them once, when they are
// initialised. Any thread may call these.
//
//   BREVALT_LBS_ADDRESS     the default location-server address (IPv4/IPv6
//                           text or host name); empty: no default server
//   BREVALT_LBS_HOST        the built-in location-server host name that
//                           TevoLBSHandler resolves; empty: none
//   BREVALT_LBS_PORT_BASE   first location-server port
//   BREVALT_LBS_PORT_COUNT  number of location-server ports from the base
//   BREVALT_ZEL_UDP_PORT    UDP port of the P2P servers (hole punching)
#pragma once

#include <string>

namespace mirado {

inline constexpr int kDefaultLbsPortBase = 48500;
inline constexpr int kDefaultLbsPortCount = 4;
inline constexpr int kDefaultZelUdpPort = 28678;

struct LbsSettings {
    std::string defaultAddress;
    std::string hostName;
    int portBase = kDefaultLbsPortBase;
    int portCount = kDefaultLbsPortCount;
};

LbsSettings readLbsSettings();

// The P2P servers' UDP port.
int zelSvrUdpPort();

}  // namespace mirado
