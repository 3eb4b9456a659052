/*
 * Builds the device query and turns the server's byte stream back into location records. Received
 * bytes collect in the parser's buffer; each complete record is copied out, deciphered, checked
 * for type and subtype, and handed to the callback as a decoded struct. Queries and answers share
 * one cipher routine and the same length prefix, which counts its own 4 bytes.
 */
#include "relay/net/zelwire/lbs_message.h"

#include <cstring>

#include "relay/foundation/rc4.h"
#include "relay/net/zel_header.h"

namespace mirado {

void lbsCipher(uint8_t* data, size_t len) {
    // RC4 only XORs a key stream over the data, so one routine serves both directions. The state
    // must be new on each call, as the stream restarts with every record.
    rc4_state state;
    rc4_init(&state, kLbsKey.data(), static_cast<int>(kLbsKey.size()));
    rc4_crypt(&state, data, data, static_cast<int>(len));
}

namespace {

// Byte offsets of tagLbsMsgResp on the wire.
constexpr size_t kZelAddrAt = 0, kZelPortAt = 32, kPushAddrAt = 34, kPushPortAt = 68,
                 kStationAddrAt = 70, kStationPortAt = 102, kReservedAt = 104, kDevIdAt = 112;

constexpr uint32_t kQueryWord = 8;
// Equals the bytes after this field: 2 for the kind and 32 for the id.
constexpr uint16_t kQuerySize = 34;
constexpr uint16_t kQueryKind = 1;
constexpr size_t kRecordPrefix = 4;  // u16 type, u16 subtype after the length

}  // namespace

tagLbsMsgResp decodeLbsMsgResp(const uint8_t* in) {
    tagLbsMsgResp resp;
    memcpy(resp.zelSvrAddr, in + kZelAddrAt, sizeof resp.zelSvrAddr);
    resp.zelSvrPort = readLe16(in + kZelPortAt);
    memcpy(resp.pushSvrAddr, in + kPushAddrAt, sizeof resp.pushSvrAddr);
    resp.pushSvrPort = readLe16(in + kPushPortAt);
    memcpy(resp.stationAddr, in + kStationAddrAt, sizeof resp.stationAddr);
    resp.stationPort = readLe16(in + kStationPortAt);
    memcpy(resp.reserved, in + kReservedAt, sizeof resp.reserved);
    memcpy(resp.devId, in + kDevIdAt, sizeof resp.devId);
    return resp;
}

void encodeLbsMsgResp(const tagLbsMsgResp& resp, uint8_t* out) {
    memcpy(out + kZelAddrAt, resp.zelSvrAddr, sizeof resp.zelSvrAddr);
    writeLe16(out + kZelPortAt, resp.zelSvrPort);
    memcpy(out + kPushAddrAt, resp.pushSvrAddr, sizeof resp.pushSvrAddr);
    writeLe16(out + kPushPortAt, resp.pushSvrPort);
    memcpy(out + kStationAddrAt, resp.stationAddr, sizeof resp.stationAddr);
    writeLe16(out + kStationPortAt, resp.stationPort);
    memcpy(out + kReservedAt, resp.reserved, sizeof resp.reserved);
    memcpy(out + kDevIdAt, resp.devId, sizeof resp.devId);
}

int packLbsPacket(std::string_view devId, uint8_t* out, size_t outLen) {
    if (out == nullptr || outLen < kLbsQuerySize) return -1;
    memset(out, 0, kLbsQuerySize);
    writeLe32(out, kLbsQuerySize);
    uint8_t* body = out + 4;
    writeLe32(body, kQueryWord);
    writeLe16(body + 4, kQuerySize);
    writeLe16(body + 6, kQueryKind);
    setFixedField(reinterpret_cast<char*>(body + 8), 32, devId);
    // Comes last, over the 40 filled bytes; the length prefix stays readable.
    lbsCipher(body, kLbsQuerySize - 4);
    return static_cast<int>(kLbsQuerySize);
}

bool isAcceptedLbsRecordLength(uint32_t length) {
    return length == 152 || length == 168 || length == 1048;
}

// onAnswer runs while the buffer is being walked, so it must not call feed() or reset() on the
// same parser.
LbsRecordParser::Result LbsRecordParser::feed(
    const uint8_t* data, size_t len, const std::function<void(const tagLbsMsgResp&)>& onAnswer) {
    if (data != nullptr && len > 0) pending_.insert(pending_.end(), data, data + len);
    size_t at = 0;
    Result result = Result::kOk;
    while (pending_.size() - at >= 4) {
        uint32_t length = readLe32(pending_.data() + at);
        // Tested before waiting for the body, so a bad length is reported as soon as its 4 bytes
        // are in. It also ensures a length of at least 152, so the body holds both u16 fields and
        // the loop moves on.
        if (!isAcceptedLbsRecordLength(length)) {
            result = Result::kBadLength;
            at = pending_.size();
            break;
        }
        // With 100 of 152 bytes held, the record stays enciphered in the buffer and is read again
        // from its length on the next feed().
        if (pending_.size() - at < length) break;
        std::vector<uint8_t> body(pending_.begin() + at + 4, pending_.begin() + at + length);
        lbsCipher(body.data(), body.size());
        uint16_t type = readLe16(body.data());
        uint16_t subtype = readLe16(body.data() + 2);
        // The shortest accepted record fits exactly: 152 - 4 = 148 = 4 + 144. Bytes beyond that in
        // longer records are ignored.
        if (type == kLbsTypeLocation && subtype == 0 &&
            body.size() >= kRecordPrefix + kLbsMsgRespSize && onAnswer) {
            onAnswer(decodeLbsMsgResp(body.data() + kRecordPrefix));
        }
        at += length;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
    return result;
}

}  // namespace mirado

std::string tagLbsMsgResp::zelSvrText() const {
    return mirado::fixedFieldText(zelSvrAddr, sizeof zelSvrAddr);
}
std::string tagLbsMsgResp::pushSvrText() const {
    return mirado::fixedFieldText(pushSvrAddr, sizeof pushSvrAddr);
}
std::string tagLbsMsgResp::stationText() const {
    return mirado::fixedFieldText(stationAddr, sizeof stationAddr);
}
std::string tagLbsMsgResp::devIdText() const {
    return mirado::fixedFieldText(devId, sizeof devId);
}
