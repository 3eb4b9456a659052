// Replays the wire fuzz entry over seeded inputs: random bytes of every
// length, and valid DNS replies, LAN-search replies and ZelWire streams cut,
// stretched, flipped and given extreme length fields; the streams also split
// at every offset. Nothing may crash or read past the input (the sanitizer
// tree runs this too), and the entry's own invariants must hold.
#include "relay/net/wire_fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "relay/net/dns_message.h"
#include "relay/net/lan_search_message.h"
#include "relay/net/test_support/fuzz_replay.h"
#include "relay/net/zel_header.h"

namespace mirado {
namespace {

using namespace fuzz_replay;

// Turns a query into a reply by setting the response bit in byte 2. Only the low byte of the
// answer count is written, so answers must stay below 256; it may differ from the number of
// records appended.
Bytes dnsReply(const char* host, uint16_t answers, const Bytes& records) {
    Bytes b(128);
    int n = buildDnsQuery(0x1234, host, b.data(), b.size());
    b.resize(static_cast<size_t>(n));
    b[2] |= 0x80;
    b[7] = static_cast<uint8_t>(answers);
    return b + records;
}

// The name is a compression pointer to offset 12, where the question's name starts right after the
// fixed header. Class 1 and a lifetime of 60 seconds follow. Type and data length get one byte
// each, so both must be below 256.
Bytes dnsRecord(uint16_t type, const Bytes& rdata) {
    Bytes r = {0xC0, 0x0C, 0, static_cast<uint8_t>(type),        0, 1, 0, 0,
               0,    60,   0, static_cast<uint8_t>(rdata.size())};
    return r + rdata;
}

std::vector<Bytes> seedsFor(uint8_t target) {
    switch (target) {
        case kFuzzDnsReply:
            // The second reply puts an alias record before the address. Its data is the label x
            // and a pointer to the question's name, so it reads x.a.b.c.
            return {dnsReply("cam.example", 1, dnsRecord(1, {10, 1, 2, 3})),
                    dnsReply("a.b.c", 2,
                             dnsRecord(5, {1, 'x', 0xC0, 0x0C}) + dnsRecord(1, {1, 2, 3, 4})),
                    dnsReply("x", 0, {})};
        case kFuzzLanSearchReply: {
            Bytes reply = zelFrame(kLanSearchReplyCommand, 68, 0);
            memset(reply.data() + 4, 'D', 32);  // an id that fills its field
            // Stored low byte first, these give 6C 7D and 64 7D, so no zero byte ends the id even
            // just past its field.
            writeLe16(reply.data() + 36, 32108);
            writeLe16(reply.data() + 38, 32100);
            return {reply};
        }
        case kFuzzZelHeader:
            return {zelFrame(0xA006, 33, 1), zelFrame(0xB011, 0, 0)};
        default:
            // Several messages back to back, so that a split can fall inside one or exactly
            // between two.
            return {zelFrame(0xA006, 33, 'a') + zelFrame(0xA002, 78, 'b') + zelFrame(0xB011, 0, 0) +
                        zelFrame(0xA033, 200, 'c'),
                    zelFrame(0xA008, 68, 0) + zelFrame(0xA008, 68, 1)};
    }
}

TEST(WireFuzz, RandomBytesOfEveryLength) {
    // A fixed seed makes each run produce the same inputs, so a failure can be repeated.
    std::mt19937_64 rng(20261222);
    for (uint8_t target = 0; target < 4; ++target) {
        for (size_t size = 0; size < 600; ++size) {
            Bytes input = Bytes{target} + randomBytes(size, rng);
            FuzzNetWireInput(input.data(), input.size());
        }
    }
}

TEST(WireFuzz, MutatedValidMessages) {
    std::mt19937_64 rng(7);
    for (uint8_t target = 0; target < 4; ++target) {
        const std::vector<Bytes> seeds = seedsFor(target);
        for (const Bytes& seed : seeds) {
            Bytes input = Bytes{target, 0, 0} + seed;
            FuzzNetWireInput(input.data(), input.size());
        }
        for (int i = 0; i < 20000; ++i) {
            Bytes prefix = {target};
            // Only the stream decoder takes two split bytes. Braces evaluate left to right, so the
            // generator's values land in the same places each run.
            if (target == kFuzzZelStream) prefix = {target, uint8_t(rng()), uint8_t(rng())};
            Bytes input = mutateSeed(prefix, seeds[static_cast<size_t>(i) % seeds.size()], rng);
            FuzzNetWireInput(input.data(), input.size());
        }
    }
}

TEST(WireFuzz, StreamSplitAtEveryOffset) {
    std::mt19937_64 rng(11);
    std::vector<Bytes> streams = seedsFor(kFuzzZelStream);
    for (int i = 0; i < 8; ++i) streams.push_back(mutateSeed({}, streams[0], rng));
    for (const Bytes& stream : streams) {
        // Includes the stream's full length, which leaves the second read empty. The entry's
        // modulo keeps each offset as it is: for 100 bytes, 100 % 101 is still 100.
        for (size_t split = 0; split <= stream.size(); ++split) {
            Bytes input = Bytes{kFuzzZelStream, static_cast<uint8_t>(split & 0xFF),
                                static_cast<uint8_t>(split >> 8)} +
                          stream;
            FuzzNetWireInput(input.data(), input.size());
        }
    }
}

}  // namespace
}  // namespace mirado
