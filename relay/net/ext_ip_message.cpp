/*
 * Writes the probe byte by byte, and checks a reply in steps that leave the caller's buffer alone
 * until inet_pton has accepted the text.
 */
#include "relay/net/ext_ip_message.h"

#include <arpa/inet.h>

#include <cstring>

#include "relay/foundation/byte_order.h"

namespace mirado {

void packExtIpProbe(uint8_t out[kExtIpProbeSize], uint32_t random) {
    const uint16_t command = kExtIpProbeCommand;
    const uint16_t length = 4;
    // The remainder is 0 to 127, so the value stays within 0x4000 to 0x407F; random 300 leaves 44
    // and gives 0x402C.
    const uint32_t value = 0x4000 + random % 128;
    out[0] = command & 0xff;
    out[1] = command >> 8;
    out[2] = length & 0xff;
    out[3] = length >> 8;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool parseExtIpReply(const uint8_t* data, size_t length, char address[kExtIpAddressSize]) {
    if (data == nullptr || length <= kExtIpAddressAt) return false;
    if (U16LE_AT(data) != kExtIpReplyCommand) return false;
    // The field may lack its terminator or be cut short by the datagram.
    size_t available = length - kExtIpAddressAt;
    if (available > kExtIpAddressSize) available = kExtIpAddressSize;
    char text[kExtIpAddressSize] = {};
    const size_t n = strnlen(reinterpret_cast<const char*>(data + kExtIpAddressAt), available);
    // Sixteen bytes without a NUL give n = 16 and are refused. Fifteen characters ended by the
    // datagram pass, because text was zeroed beforehand.
    if (n == 0 || n >= kExtIpAddressSize) return false;
    memcpy(text, data + kExtIpAddressAt, n);
    in_addr parsed;
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    memcpy(address, text, kExtIpAddressSize);
    return true;
}

}  // namespace mirado
