// The external-address probe: an 8-byte UDP request (0x1019, length 4, a
// nonce) that asks a P2P server which address it sees us at, and its reply
// (0x101A) with that address as text from offset 8. Little-endian.
// Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

constexpr uint16_t kExtIpProbeCommand = 0x1019;
constexpr uint16_t kExtIpReplyCommand = 0x101A;
constexpr size_t kExtIpProbeSize = 8;
constexpr size_t kExtIpAddressAt = 8;
constexpr size_t kExtIpAddressSize = 16;  // the field, terminator included

// The probe carrying 0x4000 + (random % 128).
void packExtIpProbe(uint8_t out[kExtIpProbeSize], uint32_t random);

// The address of a 0x101A reply: false (address untouched) for another
// command, fewer than 9 bytes or a field that is not a dotted IPv4 address;
// else the text (at most 15 characters, terminated) is in address.
bool parseExtIpReply(const uint8_t* data, size_t length, char address[kExtIpAddressSize]);

}  // namespace mirado
