// Small records the service keeps per device: LanDevice (a camera that
// answered the LAN search), ZelSvrInfo (a P2P server) and DevConnInfo (a
// device's address from a P2P-server reply). Plain data under RefBase; the
// owner decides who reads and writes them (the LAN search changes a
// LanDevice only under its table's lock).
#pragma once

#include <cstdint>

#include "relay/foundation/ref_base.h"

namespace mirado {

class LanDevice : public RefBase {
  public:
    LanDevice() = default;
    // address: at most 127 characters are kept.
    void setParams(const char* address, uint16_t udpPort, uint16_t tcpPort);

    uint16_t udpPort = 0;  // LAN connections over the reliable UDP transport
    uint16_t tcpPort = 0;  // the other LAN modes
    char address[128] = {};
    int lastSeen = 0;  // seconds of the relay's clock
};

class ZelSvrInfo : public RefBase {
  public:
    // A dotted IPv4 text is kept as the address (kind 1), anything else as
    // the host name (kind 2, at most 63 characters).
    void setZelSvrAddr(const char* text, uint16_t port);
    void setZelUDPAddr(const char* text, uint16_t port);

    char serverAddress[128] = {};
    char serverHost[64] = {};
    char udpAddress[128] = {};
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    uint32_t kind = 0;
    int64_t timeSetUs = 0;
};

class DevConnInfo : public RefBase {
  public:
    void setParams(int result, int secondValue, const char* address, uint16_t port);

    int result = 0;
    int secondValue = 0;
    uint16_t port = 0;
    char address[128] = {};
};

}  // namespace mirado
