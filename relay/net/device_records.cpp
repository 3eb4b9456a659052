/*
 * Fills the per-device records, cutting each text to its fixed field and storing the numbers as
 * given; a server address also sets its kind and the time.
 */
#include "relay/net/device_records.h"

#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/net/fixed_text.h"
#include "relay/net/socket_helpers.h"

namespace mirado {

void LanDevice::setParams(const char* addr, uint16_t udp, uint16_t tcp) {
    copyTextField(address, sizeof address, addr);
    udpPort = udp;
    tcpPort = tcp;
}

void ZelSvrInfo::setZelSvrAddr(const char* text, uint16_t port) {
    if (parseIPv4(text, nullptr)) {
        copyTextField(serverAddress, sizeof serverAddress, text);
        kind = 1;
    } else {
        copyTextField(serverHost, sizeof serverHost, text);
        kind = 2;
    }
    tcpPort = port;
    timeSetUs = GetClock().nowUs();
}

void ZelSvrInfo::setZelUDPAddr(const char* text, uint16_t port) {
    copyTextField(udpAddress, sizeof udpAddress, text);
    udpPort = port;
}

void DevConnInfo::setParams(int r, int second, const char* addr, uint16_t p) {
    result = r;
    secondValue = second;
    copyTextField(address, sizeof address, addr);
    port = p;
}

}  // namespace mirado
