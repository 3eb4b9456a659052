/*
 * Packs and parses the two search messages at fixed offsets in the caller's buffers, with each
 * size checked before the ZelWire header is written or read.
 */
#include "relay/net/lan_search_message.h"

#include <cstring>

#include "relay/net/zel_header.h"

namespace mirado {

int packLanSearchRequest(uint8_t* out, size_t outLen, const char* deviceId) {
    if (out == nullptr || outLen < kLanSearchRequestSize) return -1;
    memset(out, 0, kLanSearchRequestSize);
    encodeZelHeader({kLanSearchRequestCommand, kLanSearchRequestSize - kZelHeaderSize}, out,
                    outLen);
    // The id starts right behind the 4-byte header. The zeros set above pad a short id, while a
    // 32-byte id fills the field and has no NUL.
    if (deviceId != nullptr) memcpy(out + 4, deviceId, strnlen(deviceId, kLanDeviceIdSize));
    return static_cast<int>(kLanSearchRequestSize);
}

bool isLanSearchReplyHeader(const ZelHeader& header) {
    return header.command == kLanSearchReplyCommand &&
           header.bodyLength == kLanSearchReplySize - kZelHeaderSize;
}

bool parseLanSearchReply(const uint8_t* data, size_t len, LanSearchReply* reply) {
    ZelHeader header;
    if (reply == nullptr || len < kLanSearchReplySize || !decodeZelHeader(data, len, &header)) {
        return false;
    }
    if (!isLanSearchReplyHeader(header)) return false;
    // Clearing all 33 bytes keeps a NUL behind an id that fills its 32 bytes.
    memset(reply->deviceId, 0, sizeof reply->deviceId);
    memcpy(reply->deviceId, data + 4, kLanDeviceIdSize);
    reply->udpPort = readLe16(data + 36);
    reply->tcpPort = readLe16(data + 38);
    return true;
}

}  // namespace mirado
