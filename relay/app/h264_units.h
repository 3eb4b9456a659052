// Splitting an Annex B H.264 buffer from the camera into NAL units and
// telling their kinds. Pure functions over the caller's bytes; no read goes
// beyond the buffer. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The length of the unit at the front of `buffer`: the distance to the
// second place where the 4-byte start code 00 00 00 01 lies wholly in the
// buffer (the first normally is the front itself), or the whole buffer when
// there is no second one. 3-byte start codes do not split units.
size_t nextUnitLength(std::span<const uint8_t> buffer);

// The NAL unit of a unit that begins with 00 00 00 01 and holds at least
// one byte after it; an empty span for anything else (a malformed unit).
std::span<const uint8_t> nalOfUnit(std::span<const uint8_t> unit);

enum class NalKind {
    kIgnored,       // reference priority 0
    kSps,           // type 7
    kPps,           // type 8, and 13
    kKeySlice,      // type 5
    kSlice,         // type 1
    kUnrecognized,  // any other type with a non-zero priority
};

// By the header byte `h`: priority h & 0x60, type h & 0x1F.
NalKind classifyNal(uint8_t header);

// True when the buffer holds the 3-byte start code 00 00 01 followed by the
// SPS header byte 0x67 and a non-zero byte after it. Occurrences whose
// second byte after the pattern is zero do not count; after a counted one
// the scan resumes four bytes after its start.
bool containsSpsMarker(std::span<const uint8_t> buffer);
