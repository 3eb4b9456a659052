/*
 * Builds the login request in a fixed buffer, sends it in one write, then collects the answer
 * through a small state machine that the caller drives by polling. Each poll continues from the
 * stored state: first a four-byte length, then a body of that length, then a walk over its TLVs,
 * after which the machine is ready for another reply. The older request puts two eight-byte
 * answers in front of the same path. Partial bytes are kept in members between polls, so a request
 * has to come before the first poll and an object serves one exchange at a time.
 */
#include "relay/p2p/tevo_login_helper.h"

#include <cstdio>
#include <cstring>

#include "relay/foundation/byte_order.h"
#include "relay/foundation/mir_log.h"

namespace mirado {
namespace {

constexpr const char* kTag = "TevoLoginHelper";
// This limits each single wait or read, not a whole poll: a poll that completes the length goes
// straight on to the body and may wait again.
constexpr int kWaitMs = 100;
constexpr uint32_t kMaxReplyLength = 256;

// Shifting writes the low byte first whatever the host's byte order: 0x200103 becomes 03 01 20 00.
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies no terminator and pads nothing, so the destination must already be zero. A text that
// fills its field ends without a zero byte, and null leaves the field as it was.
void copyField(uint8_t* out, const char* text, size_t size) {
    if (text != nullptr) memcpy(out, text, strnlen(text, size));
}

}  // namespace

int TevoLoginHelper::packLoginPacket(uint8_t* out, const char* user, const char* password,
                                     int channel, int streamType, int dataType) {
    // The gaps, the padding of short texts and an unset channel mask all rely on this. 72 is the
    // 4-byte TLV head plus 68 bytes of value.
    memset(out, 0, 72);
    out[0] = TLV_T_LOGIN_REQUEST & 0xFF;
    out[1] = TLV_T_LOGIN_REQUEST >> 8;
    out[2] = 68;
    uint8_t* v = out + kTlvHeadSize;
    copyField(v + 1, user, kLoginUserSize);
    copyField(v + 33, password, kLoginPasswordSize);
    // The range tests also keep the shift below 32, beyond which it would be undefined. Channel 40
    // sets bit 8 of the high mask, which is 256; a channel outside 0..63 leaves both masks zero.
    if (channel >= 32 && channel < 64) putLe32(v + 53, 1u << (channel - 32));
    if (channel >= 0 && channel < 32) putLe32(v + 60, 1u << channel);
    v[64] = static_cast<uint8_t>(streamType);
    v[65] = static_cast<uint8_t>(dataType);
    return 72;
}

void buildLoginRequest(uint8_t out[kLoginRequestSize], const char* user, const char* password,
                       int channel, int streamType, int dataType) {
    memset(out, 0, kLoginRequestSize);
    // The length in the head does not count the head itself: 88 - 4 = 84.
    owsp_head(out, 0, kLoginRequestSize - kOwspHeadSize);
    const uint8_t version[4] = {5, 0, 0, 0};
    // Four bytes of head and four of value fill offsets 8 to 15, so the login TLV starts at 16 and
    // its 72 bytes end exactly at 88.
    packetTLV(out + 8, TLV_T_VERSION_INFO, version, 4);
    TevoLoginHelper::packLoginPacket(out + 16, user, password, channel, streamType, dataType);
}

TevoLoginHelper::TevoLoginHelper(unsigned id) : id_(id) {}

bool TevoLoginHelper::requestLogin(const sp<Connection>& connection, const char* user,
                                   const char* password, int channel, int streamType,
                                   int dataType) {
    uint8_t request[kLoginRequestSize];
    buildLoginRequest(request, user, password, channel, streamType, dataType);
    connection_ = connection;
    state_ = kLength;
    lengthHeld_ = 0;
    haveStreamFormat_ = false;
    // A null connection becomes -1 here and so takes the same failure path as a short write.
    const int written =
        connection == nullptr ? -1 : connection->writeData(request, kLoginRequestSize, 0);
    memset(request, 0, sizeof request);  // the password does not linger on the stack
    if (written != static_cast<int>(kLoginRequestSize)) {
        errorCode_ = 11;
        return false;
    }
    return true;
}

bool TevoLoginHelper::requestLoginEnc(const sp<Connection>& connection, const char*, const char*,
                                      int, int, int) {
    // Without the encrypted login there is no reply to wait for: the next
    // poll fails at once.
    connection_ = connection;
    state_ = kIdle;
    return false;
}

bool TevoLoginHelper::requestLoginDS(const sp<Connection>& connection, const char* id) {
    // Four bytes of code and 32 of identifier; the zeroed array pads a shorter identifier.
    uint8_t request[36] = {};
    putLe32(request, 0x200103);
    copyField(request + 4, id, 32);
    connection_ = connection;
    state_ = kDsFirst;
    return connection != nullptr && connection->writeData(request, sizeof request, 0) == 36;
}

int TevoLoginHelper::getVersionInfo(const char* version, char* out, int size) {
    // A zero among the first four bytes makes the measured length too short and is refused. Up to
    // five bytes are read, so the text needs its terminator.
    if (version == nullptr || out == nullptr || size <= 0 || strnlen(version, 5) != 4) return -1;
    const auto* v = reinterpret_cast<const uint8_t*>(version);
    // The low 5 bits are the day and the rest counts months from January 2014, hence 12 * 32 = 384
    // per year. Bytes 0x21, 0x01 give 289: year 2014, month 289 / 32 + 1 = 10, day 1.
    const unsigned c = v[1] * 256u + v[0];
    snprintf(out, static_cast<size_t>(size), "%02x%02x%02x%02x, Date:%d.%2d.%2d", v[3], v[2], v[1],
             v[0], static_cast<int>(c / 384 + 2014), static_cast<int>((c / 32) % 12 + 1),
             v[0] & 0x1F);
    return 0;
}

bool TevoLoginHelper::haveDeviceInfo(_TLV_V_DeviceInfo* out) const {
    if (!haveDeviceInfo_) return false;
    if (out != nullptr) *out = deviceInfo_;
    return true;
}

bool TevoLoginHelper::haveStreamFormat(_TLV_V_StreamDataFormat* out) const {
    if (!haveStreamFormat_) return false;
    if (out != nullptr) *out = streamFormat_;
    return true;
}

int TevoLoginHelper::haveResponse() {
    if (connection_ == nullptr) return -1;
    switch (state_) {
        case kDsFirst:
        case kDsSecond:
            return readDsReply();
        case kLength:
            return readLength();
        case kBody:
            return readBody();
        default:
            return -1;
    }
}

int TevoLoginHelper::readLength() {
    const int ready = connection_->waitData(kWaitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    // The length word may arrive in pieces; it is collected across polls.
    const int n = connection_->readData(lengthBytes_ + lengthHeld_, 4 - lengthHeld_, kWaitMs);
    if (n < 0) return -1;
    lengthHeld_ += static_cast<uint32_t>(n);
    if (lengthHeld_ < 4) return 0;
    lengthHeld_ = 0;
    const uint32_t length = U32_AT(lengthBytes_);
    // The check comes before the body buffer is sized, so a peer's length cannot cause a large
    // allocation.
    if (length < 1 || length > kMaxReplyLength) return -3;
    body_.assign(length, 0);
    bodyHeld_ = 0;
    state_ = kBody;
    return readBody();
}

int TevoLoginHelper::readBody() {
    const int ready = connection_->waitData(kWaitMs);
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    const int n = connection_->readData(body_.data() + bodyHeld_,
                                        static_cast<uint32_t>(body_.size()) - bodyHeld_, kWaitMs);
    if (n < 0) return -1;
    bodyHeld_ += static_cast<uint32_t>(n);
    if (bodyHeld_ < body_.size()) return 0;
    state_ = kParse;
    return parse();
}

int TevoLoginHelper::parse() {
    const uint32_t size = static_cast<uint32_t>(body_.size());
    int result = 0;
    // Skips the leading word. A body shorter than 4 bytes leaves the position past the end, so the
    // loop does not run and the final comparison fails.
    uint32_t at = 4;
    while (at + kTlvHeadSize <= size) {
        const uint16_t type = U16LE_AT(&body_[at]);
        const uint16_t length = U16LE_AT(&body_[at + 2]);
        // The loop condition guarantees room for a head, so the subtraction cannot wrap below
        // zero.
        if (type == 0 || length == 0 || length > size - at - kTlvHeadSize) break;
        const uint8_t* v = &body_[at + kTlvHeadSize];
        if (type == TLV_T_LOGIN_ANSWER && length >= 4) {
            result = U16LE_AT(v);
            reason_ = U16LE_AT(v + 2);
        } else if (type == TLV_T_DEVICE_INFO) {
            memset(&deviceInfo_, 0, sizeof deviceInfo_);
            // Copies at most the record's size; a shorter value leaves the zeroed rest. The walk
            // still advances by the full length, so an oversize record does not disturb the next
            // one.
            memcpy(deviceInfo_.bytes, v, length < 72 ? length : 72);
            haveDeviceInfo_ = true;
        } else if (type == TLV_T_STREAM_FORMAT_INFO) {
            memset(&streamFormat_, 0, sizeof streamFormat_);
            memcpy(streamFormat_.bytes, v, length < 40 ? length : 40);
            haveStreamFormat_ = true;
        }
        at += static_cast<uint32_t>(kTlvHeadSize) + length;
    }
    // Set before the result is judged, so a reply without a usable one is followed by reading the
    // next length.
    state_ = kLength;
    // The walk must end exactly at the body's end. One answer TLV takes 8 bytes, so a 12-byte body
    // ends at 12 and counts; two stray bytes make it 14 and the result is dropped.
    if (at == size && result > 0) {
        result_ = result;
        return result;
    }
    __mir_log_print(MIR_LOG_INFO, kTag, "id: %u, login reply without a result, waiting", id_);
    return 0;
}

int TevoLoginHelper::readDsReply() {
    uint8_t reply[8];
    const int n = connection_->readData(reply, sizeof reply, kWaitMs);
    if (n == 0) return 0;
    // These answers are not collected across polls: a read of 1 to 7 bytes is an error.
    if (n != 8) return -1;
    if (state_ == kDsFirst) {
        const uint32_t second = U32LE_AT(reply + 4);
        // A refusal of 5 is reported as 305.
        if (second != 0) return static_cast<int>(second) + 300;
        state_ = kDsSecond;
        return 0;
    }
    // The content of the second answer is not examined; its arrival alone moves on to the
    // length-prefixed reply.
    state_ = kLength;
    return 0;
}

}  // namespace mirado
