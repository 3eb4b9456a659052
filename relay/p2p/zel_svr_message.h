// The messages of the per-server P2P-server handler (ZelSvrHandler) on the
// ZelWire framing (u16 command, u16 body length, little-endian, then the
// body): the requests it sends for a device, the three replies it takes
// (forward reply 0xA002, status 0xA006, forward push 0xA025) and the walk
// that cuts its 256-byte receive buffer into messages.
//
// Plain functions without state: any thread may call them. Nothing is read
// past the bytes given; a reply too short for its layout is not decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirado {

// Request types the handler sends (DeviceTask::getReqType; 0 means 0xA020).
constexpr uint16_t kZelSvrStatusQuery = 0xA005;   // device id
constexpr uint16_t kZelSvrForwardQuery = 0xA013;  // device id, u32 0
constexpr uint16_t kZelSvrConnQuery = 0xA020;     // device id
constexpr uint16_t kZelSvrServerReport = 0xA024;  // device id, the built-in server at 52
constexpr uint16_t kZelSvrConnUdpQuery = 0xA026;  // device id; answered by the longer 0xA002
// Replies it takes.
constexpr uint16_t kZelSvrForwardReply = 0xA002;
constexpr uint16_t kZelSvrStatus = 0xA006;
constexpr uint16_t kZelSvrForwardPush = 0xA025;

constexpr size_t kZelSvrReportBody = 548;
constexpr size_t kZelSvrReportServerAt = 52;
// The handler's receive buffer; a message of this size or more cannot be
// framed in it.
constexpr uint32_t kZelSvrBufferSize = 256;

// Whether the handler sends requests of this type (0 counts as 0xA020).
bool isZelSvrRequestType(uint16_t requestType);

// The whole request of type requestType (0 is taken as 0xA020) for devId
// (cut at 32 bytes, NUL-padded). 0xA024 carries builtInServer from body
// offset 52, cut so that it stays terminated. Empty for any other type.
std::vector<uint8_t> packZelSvrRequest(uint16_t requestType, std::string_view devId,
                                       std::string_view builtInServer);

// One decoded reply. Texts are cut at their fields' ends.
struct ZelSvrReply {
    uint16_t command = 0;
    std::string devId;
    uint32_t word = 0;    // 0xA002: the result; 0xA025: the value
    uint32_t second = 0;  // 0xA002: the second u32
    uint8_t status = 0;   // 0xA006
    std::string address;  // 0xA002, 0xA025: the forward server
    uint16_t port = 0;
    bool haveUdp = false;  // 0xA002 long enough for the 0xA026 form
    std::string udpAddress;
    uint16_t udpPort = 0;
};

// Decodes one whole message (header and body, size bytes). False for a
// command the handler does not take, a body length that disagrees with
// size, or a body too short for its layout.
bool decodeZelSvrReply(const uint8_t* message, size_t size, ZelSvrReply* out);

// Walks the held bytes from *consumed while more than 7 remain, handing each
// complete message to onMessage(message, size); a non-zero result of
// onMessage ends the walk after that message. An incomplete message ends it
// too, to be completed by a later read. Returns 0, or -1 (nothing more
// handed on) for a message of kZelSvrBufferSize bytes or more, which the
// buffer could never hold: the caller drops what it holds.
int walkZelSvrMessages(const uint8_t* data, uint32_t* consumed, uint32_t* remaining,
                       const std::function<int(const uint8_t*, uint32_t)>& onMessage);

}  // namespace mirado
