// LAN search messages: the 36-byte search request (0xA007) that asks cameras
// on the local network to answer, and their 72-byte reply (0xA008) with the
// device id and its UDP and TCP ports. ZelWire-framed, little-endian.
// Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "relay/net/zel_header.h"

namespace mirado {

constexpr uint16_t kLanSearchRequestCommand = 0xA007;
constexpr uint16_t kLanSearchReplyCommand = 0xA008;
constexpr size_t kLanSearchRequestSize = 36;
constexpr size_t kLanSearchReplySize = 72;
constexpr size_t kLanDeviceIdSize = 32;

// Writes the request for deviceId (null or empty asks every device: the id
// field stays zero; longer ids are cut at 32 bytes). Returns 36, or -1 when
// out is null or shorter than 36 bytes.
int packLanSearchRequest(uint8_t* out, size_t outLen, const char* deviceId);

struct LanSearchReply {
    char deviceId[kLanDeviceIdSize + 1] = {};  // always NUL-terminated
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;
};

// True when a header announces a search reply: command 0xA008, body length
// 68. Lets a caller tell a foreign message from a cut reply.
bool isLanSearchReplyHeader(const ZelHeader& header);

// Reads a reply. False (reply untouched) unless len holds all 72 bytes and
// its header is a search reply's.
bool parseLanSearchReply(const uint8_t* data, size_t len, LanSearchReply* reply);

}  // namespace mirado
