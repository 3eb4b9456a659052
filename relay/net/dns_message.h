// DNS messages of the resolver: the A/IN query it sends and the checked
// reading of a name server's reply. Every read of a reply is bounded by the
// bytes received. Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirado {

// Longest host the resolver takes (its request field holds 63 characters).
constexpr size_t kMaxDnsHostLength = 63;

// True when host has 1 to 63 characters and is a valid DNS name: labels of 1
// to 63 bytes separated by dots (one trailing dot allowed).
bool isValidDnsHost(const char* host);

// Writes the query for host with the given id (bytes 0-1, little-endian),
// recursion desired, one question of type A, class IN. Returns its size
// (18 + the host's length), or -1 when the host is not valid or out is too
// small.
int buildDnsQuery(uint16_t id, const char* host, uint8_t* out, size_t outLen);

// The id of a message (bytes 0-1, little-endian, as written by
// buildDnsQuery); false when fewer than 2 bytes were received.
bool readDnsId(const uint8_t* data, size_t len, uint16_t* id);

enum class DnsReplyKind {
    kTooShort,   // not even a header
    kNotAnswer,  // not a reply, or not one question of type A, class IN
    kMalformed,  // a name or record runs past the bytes received
    kNoAnswer,   // no answer records
    kNoAddress,  // answers, but no A/IN record of 4 bytes
    kAddress,    // address and ttl are set
};

struct DnsReply {
    DnsReplyKind kind = DnsReplyKind::kTooShort;
    uint16_t id = 0;
    std::string questionName;  // the question's name, dotted, as received
    char address[16] = {};     // "%u.%u.%u.%u"
    uint32_t ttl = 0;          // of the address record, seconds
};

DnsReply parseDnsReply(const uint8_t* data, size_t len);

// Case-insensitive comparison of two DNS names, ignoring one trailing dot.
bool sameDnsName(const std::string& a, const std::string& b);

}  // namespace mirado
