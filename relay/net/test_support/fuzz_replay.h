// Seeded mutations for the replay tests of the fuzz entries: each variant of
// a valid message that a careless decoder trips over (cut short, stretched,
// bytes flipped, a 16- or 32-bit field set to an extreme). Test code only.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "relay/net/zel_header.h"

namespace mirado {
namespace fuzz_replay {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A ZelWire message: header for command, bodyLength bytes of fill.
inline Bytes zelFrame(uint16_t command, size_t bodyLength, uint8_t fill) {
    Bytes b(kZelHeaderSize + bodyLength, fill);
    encodeZelHeader({command, static_cast<uint16_t>(bodyLength)}, b.data(), b.size());
    return b;
}

// One mutation of seed chosen by rng; prefix bytes (the fuzz entry's
// selector) are kept in front and never mutated.
inline std::vector<uint8_t> mutateSeed(const std::vector<uint8_t>& prefix,
                                       const std::vector<uint8_t>& seed, std::mt19937_64& rng) {
    std::vector<uint8_t> out = seed;
    auto at = [&](size_t width) {
        return out.size() < width ? 0 : rng() % (out.size() - width + 1);
    };
    static const uint32_t kExtremes[] = {0,      1,      0x7F,       0x80,       0xFF,      0x7FFF,
                                         0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    const uint32_t extreme = kExtremes[rng() % (sizeof kExtremes / sizeof kExtremes[0])];
    switch (rng() % 6) {
        case 0:  // cut short
            out.resize(out.empty() ? 0 : rng() % out.size());
            break;
        case 1:  // stretched
            out.resize(out.size() + 1 + rng() % 600, static_cast<uint8_t>(rng()));
            break;
        case 2:  // bits flipped
            for (int k = 0, n = 1 + static_cast<int>(rng() % 8); k < n && !out.empty(); ++k)
                out[rng() % out.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
        case 3:  // a 16-bit field set to an extreme, either byte order
            if (out.size() >= 2) {
                size_t i = at(2);
                bool big = rng() & 1;
                out[i + (big ? 1 : 0)] = static_cast<uint8_t>(extreme);
                out[i + (big ? 0 : 1)] = static_cast<uint8_t>(extreme >> 8);
            }
            break;
        case 4:  // a 32-bit field set to an extreme
            if (out.size() >= 4) {
                size_t i = at(4);
                for (int k = 0; k < 4; ++k) out[i + k] = static_cast<uint8_t>(extreme >> (8 * k));
            }
            break;
        default:  // random bytes overwritten
            for (int k = 0, n = 1 + static_cast<int>(rng() % 16); k < n && !out.empty(); ++k)
                out[rng() % out.size()] = static_cast<uint8_t>(rng());
            break;
    }
    out.insert(out.begin(), prefix.begin(), prefix.end());
    return out;
}

inline std::vector<uint8_t> randomBytes(size_t size, std::mt19937_64& rng) {
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace fuzz_replay
}  // namespace mirado
