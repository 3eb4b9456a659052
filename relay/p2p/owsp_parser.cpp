#include "relay/p2p/owsp_parser.h"

#include <cstring>

#include "relay/foundation/byte_order.h"
#include "relay/foundation/mir_log.h"
#include "relay/p2p/owsp_packet.h"

namespace mirado {
namespace {

bool plausibleLength(uint32_t length, unsigned long capacity) {
    return length >= 1 && length < capacity;
}

// Whether the n (< 8) bytes at p can be the start of a plausible head.
bool headMayStartAt(const uint8_t* p, unsigned long n, unsigned long capacity) {
    if (n < 4) return true;
    if (!plausibleLength(U32_AT(p), capacity)) return false;
    for (unsigned long i = 4; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

int OWSPParser::onParse(uint8_t*, uint32_t) {
    return 0;
}

int OWSPParser::skipKeepAliveBug(const uint8_t* data, unsigned long length) {
    if (data == nullptr || length != 12) return -1;
    return memcmp(data, kKeepAliveBugPattern, 12) == 0 ? 0 : -1;
}

int OWSPParser::findOWSPHead(uint32_t* index, unsigned long capacity, const uint8_t* data,
                             unsigned long count) {
    const unsigned long start = *index;
    for (unsigned long at = start + 1; at + kOwspHeadSize <= count; ++at) {
        if (U32LE_AT(data + at + 4) == 0 && plausibleLength(U32_AT(data + at), capacity)) {
            *index = static_cast<uint32_t>(at);
            return 0;
        }
    }
    // Keep the tail from the first position that may still become a head
    // once more bytes arrive: fewer than 8 bytes there, none of them ruling
    // a head out. A head cut by the read must not be lost.
    unsigned long keep = 0;
    for (unsigned long at = count > start + 7 ? count - 7 : start + 1; at < count; ++at) {
        if (headMayStartAt(data + at, count - at, capacity)) {
            keep = count - at;
            break;
        }
    }
    __mir_log_print(MIR_LOG_ERROR, "OWSPParser", "findOWSPHead, not found, break index: %lu",
                    count - keep);
    *index = static_cast<uint32_t>(count - keep);
    return -1;
}

int OWSPParser::handling(uint32_t* consumed, uint32_t* remaining) {
    uint8_t* const data = buffer();
    uint32_t at = *consumed;
    const uint32_t end = at + *remaining;
    while (end - at > kOwspHeadSize) {
        const uint32_t length = U32_AT(data + at);
        if (length == 0) {
            at += 4;
            continue;
        }
        if (length < capacity()) {
            const uint32_t held = end - at;
            uint32_t size = length + 4;
            if (length == 8) {
                // The keep-alive pattern says 8 but is 16 bytes long; until
                // its last bytes are here it cannot be told apart from a
                // short packet.
                const uint32_t seen = held < 16 ? held : 16;
                if (memcmp(data + at, kKeepAliveBugPattern, seen) == 0) {
                    if (held < 16) break;
                    size = 16;
                }
            }
            if (held < size) break;
            if (onParse(data + at, size) != 0) break;
            at += size;
            continue;
        }
        ++resyncs_;
        findOWSPHead(&at, capacity(), data, end);
    }
    *consumed = at;
    *remaining = end - at;
    return 0;
}

}  // namespace mirado
