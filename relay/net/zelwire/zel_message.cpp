#include "relay/net/zelwire/zel_message.h"

#include <algorithm>
#include <cstring>

#include "relay/net/fixed_text.h"
#include "relay/net/zel_header.h"

namespace mirado {

namespace {

// Adds no terminator: padding comes from the zero-filled buffer, and a 40-character id in a
// 32-byte field is cut to 32 with no NUL after it. The caller must make sure that at + size lies
// inside out.
void putText(std::vector<uint8_t>& out, size_t at, size_t size, std::string_view text) {
    memcpy(out.data() + at, text.data(), text.size() < size ? text.size() : size);
}

std::vector<uint8_t> withHeader(uint16_t command, size_t bodyLength) {
    std::vector<uint8_t> out(kZelHeaderSize + bodyLength, 0);
    encodeZelHeader(ZelHeader{command, static_cast<uint16_t>(bodyLength)}, out.data(), out.size());
    return out;
}

// Forward reply: u32 result, u32 spare, id, address, u16 port.
constexpr size_t kReplyIdAt = 8, kReplyAddrAt = 40, kReplyPortAt = 76, kReplySize = 78;
// Forward push: u32 value, id, address, u16 port.
constexpr size_t kPushIdAt = 4, kPushAddrAt = 36, kPushPortAt = 72, kPushSize = 74;
// Status: id, status byte. Report acknowledgement: id, u32 online.
constexpr size_t kStatusSize = kZelIdSize + 1, kAckSize = kZelIdSize + 4;

}  // namespace

std::vector<uint8_t> packetZelMsg(uint16_t command, std::string_view devId, uint32_t word) {
    std::vector<uint8_t> out;
    switch (command) {
        case kZelStatusQuery:
        case kZelReport:
        case kZelWakeUp:
        case kZelDeviceA020:
            out = withHeader(command, kZelIdSize);
            putText(out, kZelHeaderSize, kZelIdSize, devId);
            break;
        case kZelForwardRequest:
            out = withHeader(command, kZelIdSize + 4);
            putText(out, kZelHeaderSize, kZelIdSize, devId);
            // The word follows the id directly, at byte 4 + 32 = 36 of the message.
            writeLe32(out.data() + kZelHeaderSize + kZelIdSize, word);
            break;
        case kZelAddressA024:
            out = withHeader(command, kZelA024BodySize);
            putText(out, kZelHeaderSize, kZelIdSize, devId);
            // One byte less than the field, so its last byte stays zero and the text is terminated
            // whatever its length. Body bytes 32 to 35, between id and address, also stay zero.
            putText(out, kZelHeaderSize + kZelA024AddressAt, kZelA024AddressSize - 1,
                    kZelA024Address);
            break;
        case kZelTimeRequest:
            out = withHeader(command, 0);
            break;
        default:
            break;
    }
    return out;
}

std::vector<uint8_t> packetWakeUp(std::string_view devId) {
    return packetZelMsg(kZelWakeUp, devId);
}

bool hasZelLayout(uint16_t command) {
    switch (command) {
        case kZelForwardReply:
        case kZelStatus:
        case kZelForwardPush:
        case kZelReportAck:
        case kZelReportAckFlag:
        case kZelFunInfo:
        case kZelTime:
            return true;
        default:
            return false;
    }
}

// Writes only the fields that belong to the command, so out should be a fresh ZelMessage or old
// values remain. On false, command and bodyLength are already set.
bool decodeZelBody(uint16_t command, const uint8_t* body, size_t len, ZelMessage* out) {
    out->command = command;
    out->bodyLength = static_cast<uint16_t>(len);
    switch (command) {
        case kZelForwardReply:
            // 78 is two words (8), the id (32), the address (36) and the port (2). The second word
            // is not read, and bytes beyond 78 are ignored.
            if (len < kReplySize) return false;
            out->word = readLe32(body);
            out->devId = fixedFieldText(body + kReplyIdAt, kZelIdSize);
            out->address = fixedFieldText(body + kReplyAddrAt, kZelFwdAddrSize);
            out->port = readLe16(body + kReplyPortAt);
            return true;
        case kZelStatus:
            if (len < kStatusSize) return false;
            out->devId = fixedFieldText(body, kZelIdSize);
            out->status = body[kZelIdSize];
            return true;
        case kZelForwardPush:
            if (len < kPushSize) return false;
            out->word = readLe32(body);
            out->devId = fixedFieldText(body + kPushIdAt, kZelIdSize);
            out->address = fixedFieldText(body + kPushAddrAt, kZelFwdAddrSize);
            out->port = readLe16(body + kPushPortAt);
            return true;
        case kZelReportAck:
        case kZelReportAckFlag:
            if (len < kAckSize) return false;
            out->devId = fixedFieldText(body, kZelIdSize);
            out->word = readLe32(body + kZelIdSize);
            return true;
        case kZelFunInfo:
            // The text is what follows the id, so it takes 0 to 1055 - 32 = 1023 bytes. feed()
            // refuses other lengths before it gets here; this check serves direct callers.
            if (len < kZelFunInfoMinBody || len > kZelFunInfoMaxBody) return false;
            out->devId = fixedFieldText(body, kZelIdSize);
            out->text = fixedFieldText(body + kZelIdSize, len - kZelIdSize);
            return true;
        // An unknown command counts as decoded, so feed() delivers it with its length and does not
        // add it to skipped_.
        default:
            return true;
    }
}

ZelStreamParser::Result ZelStreamParser::feed(
    const uint8_t* data, size_t len, const std::function<void(const ZelMessage&)>& onMessage) {
    if (data != nullptr && len > 0) {
        const size_t dropped = std::min(len, skipping_);
        skipping_ -= dropped;
        pending_.insert(pending_.end(), data + dropped, data + len);
    }
    size_t at = 0;
    Result result = Result::kOk;
    ZelHeader header;
    while (decodeZelHeader(pending_.data() + at, pending_.size() - at, &header)) {
        if (header.command == kZelTime) {
            // The server's time message is header-only whatever its length word
            // says: the next message starts right after these four bytes.
            ZelMessage message;
            message.command = kZelTime;
            if (onMessage) onMessage(message);
            at += kZelHeaderSize;
            continue;
        }
        bool badFunInfo =
            header.command == kZelFunInfo &&
            (header.bodyLength < kZelFunInfoMinBody || header.bodyLength > kZelFunInfoMaxBody);
        const bool longBody = header.bodyLength > kZelMaxBodyLength;
        if (badFunInfo || (longBody && hasZelLayout(header.command))) {
            result = Result::kUnframed;
            at = pending_.size();
            break;
        }
        size_t total = kZelHeaderSize + header.bodyLength;
        if (longBody) {
            // Nothing is read from it: what has arrived goes, the rest is
            // dropped as it comes.
            const size_t held = pending_.size() - at;
            if (held >= total) {
                at += total;
                continue;
            }
            skipping_ = total - held;
            at = pending_.size();
            break;
        }
        if (pending_.size() - at < total) break;
        ZelMessage message;
        if (decodeZelBody(header.command, pending_.data() + at + kZelHeaderSize, header.bodyLength,
                          &message)) {
            if (onMessage) onMessage(message);
        } else {
            ++skipped_;
        }
        at += total;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
    return result;
}

}  // namespace mirado
