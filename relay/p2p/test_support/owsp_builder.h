// Test helper: device packets built byte by byte from the wire layout (a
// big-endian length, a zero word, little-endian TLVs), independent of the
// product's own builders, so a misread byte order cannot cancel out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace mirado {
namespace owsp_test {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void putLe(Bytes& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline Bytes le16(uint16_t v) {
    Bytes b;
    putLe(b, v, 2);
    return b;
}
inline Bytes le32(uint32_t v) {
    Bytes b;
    putLe(b, v, 4);
    return b;
}

// One TLV; the length field is value.size() unless given.
inline Bytes tlv(uint16_t type, const Bytes& value, int lengthField = -1) {
    Bytes b;
    putLe(b, type, 2);
    putLe(b, lengthField < 0 ? value.size() : static_cast<uint32_t>(lengthField), 2);
    return b + value;
}

// A packet around the TLVs.
inline Bytes packet(const Bytes& tlvs) {
    const uint32_t n = static_cast<uint32_t>(tlvs.size() + 4);
    Bytes b = {static_cast<uint8_t>(n >> 24),
               static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n),
               0,
               0,
               0,
               0};
    return b + tlvs;
}

// Video frame information: time kind, days, frame index, time stamp and
// the whole size of a fragmented frame.
inline Bytes videoInfo(uint32_t index, uint32_t stamp, uint8_t kind = 0, uint16_t days = 0,
                       uint32_t fragmentSize = 0) {
    Bytes b = {0, kind};
    putLe(b, days, 2);
    putLe(b, index, 4);
    putLe(b, stamp, 4);
    putLe(b, fragmentSize, 4);
    return b;
}

inline Bytes audioInfo(uint32_t stamp, uint8_t kind = 0, uint16_t days = 0) {
    Bytes b = {0, kind};
    putLe(b, days, 2);
    putLe(b, stamp, 4);
    return b;
}

// A whole video packet: frame information then the frame (TLV 100 or 101).
inline Bytes videoPacket(uint32_t index, uint32_t stamp, bool iFrame, const Bytes& frame) {
    return packet(tlv(99, videoInfo(index, stamp)) + tlv(iFrame ? 100 : 101, frame));
}

inline Bytes audioPacket(uint32_t stamp, const Bytes& frame) {
    return packet(tlv(97, audioInfo(stamp)) + tlv(98, frame));
}

inline Bytes fill(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

}  // namespace owsp_test
}  // namespace mirado
