/*
 * Cuts a buffer into units by scanning for start codes and sorts them by their header byte. A
 * caller takes units off the front until nothing is left, strips the start code and classifies the
 * first byte left.
 */
#include "relay/app/h264_units.h"

namespace {

bool startCodeAt(std::span<const uint8_t> buffer, size_t at) {
    return at + 4 <= buffer.size() && buffer[at] == 0 && buffer[at + 1] == 0 &&
           buffer[at + 2] == 0 && buffer[at + 3] == 1;
}

}  // namespace

size_t nextUnitLength(std::span<const uint8_t> buffer) {
    // The first start code need not be at 0. A non-empty buffer gives a length above 0, so a
    // splitting loop ends.
    bool seenFirst = false;
    for (size_t at = 0; at + 4 <= buffer.size(); ++at) {
        if (!startCodeAt(buffer, at)) continue;
        if (seenFirst) return at;
        seenFirst = true;
    }
    return buffer.size();
}

std::span<const uint8_t> nalOfUnit(std::span<const uint8_t> unit) {
    if (unit.size() < 5 || !startCodeAt(unit, 0)) return {};
    return unit.subspan(4);
}

NalKind classifyNal(uint8_t header) {
    // Priority goes before type: 0x07 is ignored although its type is 7.
    if ((header & 0x60) == 0) return NalKind::kIgnored;
    switch (header & 0x1F) {
        case 7:
            return NalKind::kSps;
        case 8:
        case 13:
            return NalKind::kPps;
        case 5:
            return NalKind::kKeySlice;
        case 1:
            return NalKind::kSlice;
        default:
            return NalKind::kUnrecognized;
    }
}

bool containsSpsMarker(std::span<const uint8_t> buffer) {
    size_t at = 0;
    while (at + 5 <= buffer.size()) {
        if (buffer[at] == 0 && buffer[at + 1] == 0 && buffer[at + 2] == 1 && buffer[at + 4] != 0) {
            if (buffer[at + 3] == 0x67) return true;
            at += 4;
        } else {
            ++at;
        }
    }
    return false;
}
