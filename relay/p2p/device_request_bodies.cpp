/*
 * Builds the byte bodies of the camera requests. Each builder starts from a zero-filled buffer of
 * the request's fixed size, writes its arguments at fixed offsets and returns the buffer, so bytes
 * it does not write go out as zero. Numbers wider than a byte pass through the put helpers, which
 * store the low byte first. The helpers do not check the buffer's size, so offsets and sizes must
 * be changed together. The builders share no state and can be called in any order.
 */
#include "relay/p2p/device_request_bodies.h"

#include <algorithm>
#include <cstring>

namespace mirado {
namespace {

// Shifting keeps the byte order the same on any host. Bits above the low 16 are dropped: 0x12345
// is stored as 45 23.
void putU16(RequestBody& body, size_t at, uint32_t value) {
    body[at] = static_cast<uint8_t>(value);
    body[at + 1] = static_cast<uint8_t>(value >> 8);
}

void putU32(RequestBody& body, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) body[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void putU64(RequestBody& body, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) body[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// At most `capacity` bytes of the text; the field's rest stays zero.
void putText(RequestBody& body, size_t at, std::string_view text, size_t capacity) {
    // A longer text is cut without notice and no terminator is added. Only the text is measured
    // here, so `at` plus `capacity` must fit in the body.
    const size_t length = std::min(text.size(), capacity);
    std::memcpy(body.data() + at, text.data(), length);
}

RequestBody ptzHead(int ch, int code) {
    RequestBody body(24, 0);
    body[4] = static_cast<uint8_t>(ch + 1);
    body[5] = static_cast<uint8_t>(code);
    putU16(body, 6, 16);
    return body;
}

// The part both search layouts share: a3 to a8 from `at`, 999, a9 to a14.
void putSearchFields(RequestBody& body, size_t at, const FileSearchArgs& a) {
    // Thirteen words, 52 bytes: from 12 they end before 64, from 16 before 68, which is where the
    // callers put a2.
    const int fields[] = {a.a3, a.a4,  a.a5,  a.a6,  a.a7,  a.a8, 999,
                          a.a9, a.a10, a.a11, a.a12, a.a13, a.a14};
    for (const int value : fields) {
        putU32(body, at, static_cast<uint32_t>(value));
        at += 4;
    }
}

}  // namespace

RequestBody ptzBody(int ch, int code, int value) {
    RequestBody body = ptzHead(ch, code);
    // Codes 9 to 12 carry their value in the slot the four-value form uses for c, other codes in
    // the slot of a. Code 10 with value 5 sets byte 16 to 5 and leaves 8 to 15 zero.
    putU32(body, code >= 9 && code <= 12 ? 16 : 8, static_cast<uint32_t>(value));
    return body;
}

RequestBody ptzBody(int ch, int code, int a, int b, int c, int d) {
    RequestBody body = ptzHead(ch, code);
    putU32(body, 8, static_cast<uint32_t>(a));
    putU32(body, 12, static_cast<uint32_t>(b));
    putU32(body, 16, static_cast<uint32_t>(c));
    putU32(body, 20, static_cast<uint32_t>(d));
    return body;
}

RequestBody talkBody(int start) {
    RequestBody body(8, 0);
    body[4] = static_cast<uint8_t>(start);
    return body;
}

RequestBody searchFileBody(uint64_t t, const FileSearchArgs& a) {
    RequestBody body(80, 0);
    putU32(body, 4, static_cast<uint32_t>(t));
    putSearchFields(body, 12, a);
    putU32(body, 64, static_cast<uint32_t>(a.a2));
    putU32(body, 72, 255);
    // The high half of t sits at the very end here, while searchFile2Body puts it right behind the
    // low half.
    putU32(body, 76, static_cast<uint32_t>(t >> 32));
    return body;
}

RequestBody searchFile2Body(uint64_t t, const FileSearchArgs& a) {
    RequestBody body(76, 0);
    putU32(body, 4, static_cast<uint32_t>(t));
    putU32(body, 8, static_cast<uint32_t>(t >> 32));
    putSearchFields(body, 16, a);
    putU32(body, 68, static_cast<uint32_t>(a.a2));
    return body;
}

RequestBody fileRequestBody(int ch, std::string_view name) {
    RequestBody body(296, 0);
    putText(body, 4, name, kMaxRequestFileName);
    body[292] = static_cast<uint8_t>(ch);
    body[293] = 1;
    body[294] = 1;
    return body;
}

RequestBody downloadFileBody(std::string_view name, int a, int b, int c, int d) {
    RequestBody body(272, 0);
    putText(body, 4, name, kMaxRequestFileName);
    // The arguments are not stored in their order: d, a and c keep one byte each, and b follows as
    // a full word after a zero byte.
    body[264] = static_cast<uint8_t>(d);
    body[265] = static_cast<uint8_t>(a);
    body[266] = static_cast<uint8_t>(c);
    putU32(body, 268, static_cast<uint32_t>(b));
    return body;
}

RequestBody switchStreamBody(int value, int type) {
    RequestBody body(12, 0);
    putU16(body, 4, static_cast<uint32_t>(value));
    putU32(body, 8, static_cast<uint32_t>(type));
    return body;
}

RequestBody fileCtrlBody(int dataType, int a, int b, int c, int d) {
    RequestBody body(16, 0);
    // The word goes first because the next two writes replace its bytes 1 and 2. With a = 1,
    // dataType = 2 and b = 3 the body starts 01 02 03 00, and b follows again in full at 4.
    putU32(body, 0, static_cast<uint32_t>(a));
    body[1] = static_cast<uint8_t>(dataType);
    body[2] = static_cast<uint8_t>(b);
    putU32(body, 4, static_cast<uint32_t>(b));
    putU32(body, 8, static_cast<uint32_t>(c));
    putU32(body, 12, static_cast<uint32_t>(d));
    return body;
}

RequestBody fileRequest2Body(int ch, int a1, int a2, int a3, int a4, int a5, int a6) {
    RequestBody body(40, 0);
    body[0] = static_cast<uint8_t>(ch);
    size_t at = 12;
    for (const int value : {a1, a2, a3, a4, a5, a6}) {
        putU32(body, at, static_cast<uint32_t>(value));
        at += 4;
    }
    return body;
}

RequestBody fileCtrl2Body(int playBackStreamType, int64_t a, int b, int c, int d) {
    RequestBody body(36, 0);
    putU64(body, 0, static_cast<uint64_t>(a));
    // These again overwrite part of a, so they must follow putU64. The order is the reverse of
    // fileCtrlBody: b in byte 1, the stream type in byte 2.
    body[1] = static_cast<uint8_t>(b);
    body[2] = static_cast<uint8_t>(playBackStreamType);
    size_t at = 8;
    // c and d are each split into an upper half and two single bytes, one word apiece: c =
    // 0x00010203 gives 1, 2, 3 at 8, 12 and 16.
    for (const int value :
         {c >> 16, (c >> 8) & 0xFF, c & 0xFF, (d >> 16) & 0xFFFF, (d >> 8) & 0xFF, d & 0xFF}) {
        putU32(body, at, static_cast<uint32_t>(value));
        at += 4;
    }
    return body;
}

RequestBody panoFileDownloadBody(std::string_view name) {
    RequestBody body(36, 0);
    putText(body, 0, name, kMaxPanoFileName);
    return body;
}

RequestBody changeStreamModeBody(int a, int b) {
    RequestBody body(8, 0);
    putU32(body, 0, static_cast<uint32_t>(a));
    putU32(body, 4, static_cast<uint32_t>(b));
    return body;
}

RequestBody talkAudioInfoBody(int ch, int stamp) {
    RequestBody body(8, 0);
    // Counted from one, as in ptzHead; the file requests store ch unchanged.
    body[0] = static_cast<uint8_t>(ch + 1);
    putU32(body, 4, static_cast<uint32_t>(stamp));
    return body;
}

}  // namespace mirado
