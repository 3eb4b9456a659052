// ZelWire message header: every ZelWire message (P2P-server messages over
// TCP, LAN search, hole punching and cloud-token datagrams) starts with a
// u16 command and a u16 body length, both little-endian, followed by the
// body. The header itself is not counted in the body length.
//
// Plain functions without state: any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

constexpr size_t kZelHeaderSize = 4;

struct ZelHeader {
    uint16_t command = 0;
    uint16_t bodyLength = 0;
};

// Writes the 4 header bytes to out. Returns kZelHeaderSize, or -1 (nothing
// written) when out is null or outLen is below kZelHeaderSize.
int encodeZelHeader(const ZelHeader& header, uint8_t* out, size_t outLen);

// Reads the header at in. Returns false (header untouched) when in is null
// or fewer than kZelHeaderSize bytes are given.
bool decodeZelHeader(const uint8_t* in, size_t len, ZelHeader* header);

// Size of the whole message (header and body) that starts at in, when all
// of it lies within len bytes; 0 when the header or the body is incomplete.
size_t completeZelMessageSize(const uint8_t* in, size_t len);

// Little-endian 16- and 32-bit fields of ZelWire bodies.
uint16_t readLe16(const uint8_t* in);
uint32_t readLe32(const uint8_t* in);
void writeLe16(uint8_t* out, uint16_t value);
void writeLe32(uint8_t* out, uint32_t value);

}  // namespace mirado
