/*
 * Builds request packets for a device and decodes the server's replies, with no state kept between
 * calls. Outgoing, a request type and device id become one framed packet. Incoming, the walk cuts
 * the held bytes into whole messages for a callback, and the decoder takes one such message,
 * header included, and fills a reply. The decoder insists on an exact size, so it needs the walk's
 * framing and not a raw read.
 */
#include "relay/p2p/zel_svr_message.h"

#include "relay/net/fixed_text.h"
#include "relay/net/zel_header.h"
#include "relay/net/zelwire/zel_message.h"

namespace mirado {
namespace {

// Forward reply: u32 result, u32 second, id, address, u16 port; the 0xA026
// form adds a UDP address text and a u16 UDP port.
constexpr size_t kReplyIdAt = 8, kReplyAddrAt = 40, kReplyPortAt = 76, kReplySize = 78;
constexpr size_t kReplyUdpAddrAt = 78, kReplyUdpAddrSize = 32, kReplyUdpPortAt = 110,
                 kReplyUdpSize = 112;
// Status: id, status byte. Forward push: u32 value, id, address, u16 port.
constexpr size_t kStatusSize = kZelIdSize + 1;
// The push has one leading u32 where the forward reply has two, so each offset is 4 lower: 8
// becomes 4, 40 becomes 36, 76 becomes 72.
constexpr size_t kPushIdAt = 4, kPushAddrAt = 36, kPushPortAt = 72, kPushSize = 74;
// The walk looks at a message once this many bytes are held.
constexpr uint32_t kSmallestLook = 8;

}  // namespace

// Keep these cases in step with the switch in packZelSvrRequest, which returns an empty packet for
// a type it lacks.
bool isZelSvrRequestType(uint16_t requestType) {
    switch (requestType) {
        case 0:
        case kZelSvrStatusQuery:
        case kZelSvrForwardQuery:
        case kZelSvrConnQuery:
        case kZelSvrConnUdpQuery:
        case kZelSvrServerReport:
            return true;
        default:
            return false;
    }
}

std::vector<uint8_t> packZelSvrRequest(uint16_t requestType, std::string_view devId,
                                       std::string_view builtInServer) {
    // Replaced before the switch so that the header carries 0xA020 and not 0.
    if (requestType == 0) requestType = kZelSvrConnQuery;
    switch (requestType) {
        case kZelSvrStatusQuery:
        case kZelSvrForwardQuery:
        case kZelSvrConnQuery:
            return packetZelMsg(requestType, devId, 0);
        case kZelSvrConnUdpQuery:
        case kZelSvrServerReport: {
            const size_t body = requestType == kZelSvrServerReport ? kZelSvrReportBody : kZelIdSize;
            // Zero-filled because the report leaves bytes unwritten, such as those between the id
            // and offset 52.
            std::vector<uint8_t> out(kZelHeaderSize + body, 0);
            encodeZelHeader(ZelHeader{requestType, static_cast<uint16_t>(body)}, out.data(),
                            out.size());
            uint8_t* payload = out.data() + kZelHeaderSize;
            setFixedField(reinterpret_cast<char*>(payload), kZelIdSize, devId);
            if (requestType == kZelSvrServerReport) {
                // The field is 548 - 52 - 1 = 495 bytes, which keeps the body's last zero byte as
                // terminator.
                setFixedField(reinterpret_cast<char*>(payload + kZelSvrReportServerAt),
                              body - kZelSvrReportServerAt - 1, builtInServer);
            }
            return out;
        }
        default:
            return {};  // not a request type (isZelSvrRequestType)
    }
}

bool decodeZelSvrReply(const uint8_t* message, size_t size, ZelSvrReply* out) {
    ZelHeader header;
    if (message == nullptr || out == nullptr || !decodeZelHeader(message, size, &header) ||
        size != kZelHeaderSize + header.bodyLength) {
        return false;
    }
    const uint8_t* body = message + kZelHeaderSize;
    const size_t len = header.bodyLength;
    // Filled locally, so *out stays untouched on failure.
    ZelSvrReply reply;
    reply.command = header.command;
    switch (header.command) {
        case kZelSvrForwardReply:
            if (len < kReplySize) return false;
            reply.word = readLe32(body);
            reply.second = readLe32(body + 4);
            reply.devId = fixedFieldText(body + kReplyIdAt, kZelIdSize);
            reply.address = fixedFieldText(body + kReplyAddrAt, kZelFwdAddrSize);
            reply.port = readLe16(body + kReplyPortAt);
            // A body of 78 to 111 bytes still decodes, without the UDP fields.
            if (len >= kReplyUdpSize) {
                reply.haveUdp = true;
                reply.udpAddress = fixedFieldText(body + kReplyUdpAddrAt, kReplyUdpAddrSize);
                reply.udpPort = readLe16(body + kReplyUdpPortAt);
            }
            break;
        case kZelSvrStatus:
            if (len < kStatusSize) return false;
            reply.devId = fixedFieldText(body, kZelIdSize);
            reply.status = body[kZelIdSize];
            break;
        case kZelSvrForwardPush:
            if (len < kPushSize) return false;
            reply.word = readLe32(body);
            reply.devId = fixedFieldText(body + kPushIdAt, kZelIdSize);
            reply.address = fixedFieldText(body + kPushAddrAt, kZelFwdAddrSize);
            reply.port = readLe16(body + kPushPortAt);
            break;
        default:
            return false;
    }
    *out = std::move(reply);
    return true;
}

int walkZelSvrMessages(const uint8_t* data, uint32_t* consumed, uint32_t* remaining,
                       const std::function<int(const uint8_t*, uint32_t)>& onMessage) {
    while (*remaining >= kSmallestLook) {
        const uint8_t* at = data + *consumed;
        const uint32_t size = static_cast<uint32_t>(kZelHeaderSize) + readLe16(at + 2);
        // A body length of 251 gives 255 and passes; 252 gives 256 and fails. Messages handed on
        // earlier stay counted as consumed.
        if (size >= kZelSvrBufferSize) return -1;
        // The counters still point at the partial message's start, so a later walk retries it
        // whole.
        if (size > *remaining) break;
        *consumed += size;
        *remaining -= size;
        // The counters have already moved on, so a message that stops the walk is not handed over
        // again, and the result is still 0.
        if (onMessage && onMessage(at, size) != 0) break;
    }
    return 0;
}

}  // namespace mirado
