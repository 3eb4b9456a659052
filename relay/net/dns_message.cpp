/*
 * Writes A/IN queries and sorts replies into kinds. The reader moves one offset through the
 * header, the question and the answer records, checking it against the received length before it
 * reads on, and stops at the first usable address. The id travels low byte first in both
 * directions, while the other 16-bit and 32-bit fields are read high byte first. sameDnsName can
 * then match a reply's question with the host asked for.
 */
#include "relay/net/dns_message.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

namespace mirado {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Skips a name at offset; false when it runs past len.
bool skipName(const uint8_t* data, size_t len, size_t& offset) {
    // Each label moves offset by at least 2 bytes and pointers are never followed, so a pointer
    // loop in the message cannot hold this up.
    while (offset < len) {
        const uint8_t b = data[offset];
        if (b == 0) {
            offset += 1;
            return true;
        }
        if ((b & 0xC0) != 0) {  // compression pointer ends the name
            if (offset + 2 > len) return false;
            offset += 2;
            return true;
        }
        // This may step past len; the loop condition then ends the walk with false.
        offset += 1 + b;
    }
    return false;
}

// Reads an uncompressed name at offset as dotted text.
bool readPlainName(const uint8_t* data, size_t len, size_t& offset, std::string& name) {
    name.clear();
    while (offset < len) {
        const uint8_t b = data[offset];
        if (b == 0) {
            offset += 1;
            return true;
        }
        // A pointer is refused here, so a compressed question name makes the reply kMalformed.
        if ((b & 0xC0) != 0 || offset + 1 + b > len) return false;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(data) + offset + 1, b);
        offset += 1 + b;
    }
    return false;
}

}  // namespace

bool isValidDnsHost(const char* host) {
    if (host == nullptr) return false;
    // The scan stops at 64 characters, enough to tell that a host is too long without reading the
    // rest.
    const size_t length = strnlen(host, kMaxDnsHostLength + 1);
    if (length == 0 || length > kMaxDnsHostLength) return false;
    size_t label = 0;
    for (size_t i = 0; i < length; ++i) {
        if (host[i] == '.') {
            // A dot with no label before it, as in ".a" or "a..b", would encode a zero length and
            // end the name early.
            if (label == 0) return false;
            label = 0;
        } else if (++label > 63) {
            return false;
        }
    }
    return label != 0 || host[length - 1] == '.';
}

int buildDnsQuery(uint16_t id, const char* host, uint8_t* out, size_t outLen) {
    if (!isValidDnsHost(host) || out == nullptr) return -1;
    const size_t hostLength = strlen(host);
    const bool trailingDot = host[hostLength - 1] == '.';
    // Each label needs one length byte, and the dots supply all but one unless a trailing dot is
    // there. "a.bc" and "a.bc." both take 12 + 5 + 1 + 4 = 22 bytes.
    const size_t size = kHeaderSize + (trailingDot ? hostLength : hostLength + 1) + 1 + 4;
    if (outLen < size) return -1;
    memset(out, 0, kHeaderSize);
    // Id 0x1234 goes out as 34 12. A server echoes these bytes unchanged, so only readDnsId has to
    // use the same order.
    out[0] = static_cast<uint8_t>(id & 0xFF);
    out[1] = static_cast<uint8_t>(id >> 8);
    out[2] = 0x01;  // recursion desired
    out[5] = 0x01;  // one question
    size_t offset = kHeaderSize;
    size_t start = 0;
    // "a.bc" becomes 1 a 2 b c. After a trailing dot start equals hostLength, so no empty label is
    // added before the closing zero.
    while (start < hostLength) {
        size_t dot = start;
        while (dot < hostLength && host[dot] != '.') ++dot;
        out[offset++] = static_cast<uint8_t>(dot - start);
        memcpy(out + offset, host + start, dot - start);
        offset += dot - start;
        start = dot + 1;
    }
    out[offset++] = 0;
    out[offset++] = 0;
    out[offset++] = kTypeA;
    out[offset++] = 0;
    out[offset++] = kClassIn;
    return static_cast<int>(offset);
}

bool readDnsId(const uint8_t* data, size_t len, uint16_t* id) {
    if (data == nullptr || len < 2) return false;
    *id = static_cast<uint16_t>(data[0] | (data[1] << 8));
    return true;
}

bool sameDnsName(const std::string& a, const std::string& b) {
    auto trimmed = [](const std::string& s) {
        return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s;
    };
    const std::string x = trimmed(a), y = trimmed(b);
    return x.size() == y.size() && strncasecmp(x.c_str(), y.c_str(), x.size()) == 0;
}

DnsReply parseDnsReply(const uint8_t* data, size_t len) {
    DnsReply reply;
    if (data == nullptr || len < kHeaderSize) return reply;
    readDnsId(data, len, &reply.id);
    // The early returns below rely on this value; replies shorter than a header have already left
    // as kTooShort with id 0.
    reply.kind = DnsReplyKind::kNotAnswer;
    const bool isResponse = (data[2] & 0x80) != 0;
    const uint16_t questions = be16(data + 4);
    const uint16_t answers = be16(data + 6);
    if (!isResponse || questions != 1) return reply;

    size_t offset = kHeaderSize;
    if (!readPlainName(data, len, offset, reply.questionName) || offset + 4 > len) {
        reply.kind = DnsReplyKind::kMalformed;
        return reply;
    }
    if (be16(data + offset) != kTypeA || be16(data + offset + 2) != kClassIn) return reply;
    offset += 4;

    // The response code is not examined, so an error reply without answer records also ends as
    // kNoAnswer.
    if (answers == 0) {
        reply.kind = DnsReplyKind::kNoAnswer;
        return reply;
    }
    for (uint16_t i = 0; i < answers; ++i) {
        // name, then type, class, ttl and rdlength (10 bytes), then rdata
        if (!skipName(data, len, offset) || offset + 10 > len) {
            reply.kind = DnsReplyKind::kMalformed;
            return reply;
        }
        const uint16_t type = be16(data + offset);
        const uint16_t klass = be16(data + offset + 2);
        const uint32_t ttl = be32(data + offset + 4);
        const uint16_t rdLength = be16(data + offset + 8);
        offset += 10;
        // The data must fit before it is read or skipped, or the address below could come from
        // beyond the received bytes.
        if (offset + rdLength > len) {
            reply.kind = DnsReplyKind::kMalformed;
            return reply;
        }
        if (type == kTypeA && klass == kClassIn && rdLength == 4) {
            const uint8_t* a = data + offset;
            snprintf(reply.address, sizeof reply.address, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
            reply.ttl = ttl;
            reply.kind = DnsReplyKind::kAddress;
            return reply;
        }
        offset += rdLength;
    }
    reply.kind = DnsReplyKind::kNoAddress;
    return reply;
}

}  // namespace mirado
