// Readers of big- and little-endian integers from byte strings (no alignment needed),
// and 64-bit byte swaps. Pure functions; any thread may call them.
#pragma once

#include <cstdint>

namespace mirado {

inline uint16_t U16_AT(const uint8_t* ptr) {
    return static_cast<uint16_t>(ptr[0] << 8 | ptr[1]);
}

inline uint32_t U32_AT(const uint8_t* ptr) {
    return static_cast<uint32_t>(ptr[0]) << 24 | static_cast<uint32_t>(ptr[1]) << 16 |
           static_cast<uint32_t>(ptr[2]) << 8 | ptr[3];
}

inline uint64_t U64_AT(const uint8_t* ptr) {
    return static_cast<uint64_t>(U32_AT(ptr)) << 32 | U32_AT(ptr + 4);
}

inline uint16_t U16LE_AT(const uint8_t* ptr) {
    return static_cast<uint16_t>(ptr[0] | ptr[1] << 8);
}

inline uint32_t U32LE_AT(const uint8_t* ptr) {
    return static_cast<uint32_t>(ptr[3]) << 24 | static_cast<uint32_t>(ptr[2]) << 16 |
           static_cast<uint32_t>(ptr[1]) << 8 | ptr[0];
}

inline uint64_t U64LE_AT(const uint8_t* ptr) {
    return static_cast<uint64_t>(U32LE_AT(ptr + 4)) << 32 | U32LE_AT(ptr);
}

inline uint64_t ntoh64(uint64_t x) {
    return __builtin_bswap64(x);
}
inline uint64_t hton64(uint64_t x) {
    return __builtin_bswap64(x);
}

}  // namespace mirado
