/*
 * Writes packet heads and TLVs byte by byte, so the result does not depend on the host's byte
 * order; packetOWSP allocates the buffer and fills it through the other two builders.
 */
#include "relay/p2p/owsp_packet.h"

#include <cstring>

namespace mirado {
namespace {

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void putLe(uint8_t* p, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

const uint8_t kKeepAliveBugPattern[16] = {0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 4, 0, 0, 0, 0, 0};

int owsp_head(uint8_t* out, uint32_t second, uint32_t n) {
    putBe32(out, n + 4);
    putLe(out + 4, second, 4);
    return static_cast<int>(kOwspHeadSize);
}

int packetTLV(uint8_t* out, uint16_t type, const uint8_t* data, uint16_t length) {
    putLe(out, type, 2);
    putLe(out + 2, length, 2);
    if (data != nullptr && length != 0) memcpy(out + kTlvHeadSize, data, length);
    return length + static_cast<int>(kTlvHeadSize);
}

// A 4-byte value gives 8 + 4 + 4 = 16 bytes with 12 in the length field.
int packetOWSP(sp<ABuffer>* out, uint32_t second, uint16_t type, const void* data,
               uint16_t length) {
    const size_t total = kOwspHeadSize + kTlvHeadSize + length;
    sp<ABuffer> packet = new ABuffer(total);
    // A buffer of another capacity counts as a failed allocation; *out is then left as it was.
    if (packet->capacity() != total) return -1;
    owsp_head(packet->data(), second, static_cast<uint32_t>(kTlvHeadSize + length));
    packetTLV(packet->data() + kOwspHeadSize, type, static_cast<const uint8_t*>(data), length);
    *out = packet;
    return static_cast<int>(total);
}

// Callers must test for -1 before narrowing: cast to 16 bits, 65536 would become 0.
int tlvLength(size_t n) {
    return n > 0xFFFF ? -1 : static_cast<int>(n);
}

}  // namespace mirado
