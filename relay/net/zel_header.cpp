/*
 * Reads and writes the little-endian fields of ZelWire messages byte by byte, so host byte order
 * and the alignment of the buffer play no part.
 */
#include "relay/net/zel_header.h"

namespace mirado {

uint16_t readLe16(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

uint32_t readLe32(const uint8_t* in) {
    // Each byte is widened to unsigned before the shift, since shifting a promoted int left by 24
    // could reach its sign bit.
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

void writeLe16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value & 0xFF);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void writeLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

int encodeZelHeader(const ZelHeader& header, uint8_t* out, size_t outLen) {
    if (out == nullptr || outLen < kZelHeaderSize) return -1;
    writeLe16(out, header.command);
    writeLe16(out + 2, header.bodyLength);
    return static_cast<int>(kZelHeaderSize);
}

bool decodeZelHeader(const uint8_t* in, size_t len, ZelHeader* header) {
    if (in == nullptr || header == nullptr || len < kZelHeaderSize) return false;
    header->command = readLe16(in);
    header->bodyLength = readLe16(in + 2);
    return true;
}

size_t completeZelMessageSize(const uint8_t* in, size_t len) {
    ZelHeader header;
    if (!decodeZelHeader(in, len, &header)) return 0;
    // The sum is a size_t, so the largest body gives 4 + 65535 = 65539 and cannot wrap as a u16
    // would.
    size_t total = kZelHeaderSize + header.bodyLength;
    return total <= len ? total : 0;
}

}  // namespace mirado
