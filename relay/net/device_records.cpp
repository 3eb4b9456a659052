#include "relay/net/device_records.h"

#include <cstring>

#include "relay/foundation/clock.h"
#include "relay/net/connection.h"

namespace mirado {

void copyTextField(char* field, size_t size, const char* text) {
    if (size == 0) return;
    memset(field, 0, size);
    if (text != nullptr) strncpy(field, text, size - 1);
}

void LanDevice::setParams(const char* addr, uint16_t udp, uint16_t tcp) {
    copyTextField(address, sizeof address, addr);
    udpPort = udp;
    tcpPort = tcp;
}

void ZelSvrInfo::setZelSvrAddr(const char* text, uint16_t port) {
    if (is_ipv4_address(text)) {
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
