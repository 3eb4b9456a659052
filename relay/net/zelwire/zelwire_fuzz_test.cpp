// Replays the zelwire fuzz entry over seeded inputs: random bytes, and valid
// location records and P2P-server streams cut, stretched, flipped and given
// extreme length fields, each also split at every offset. Nothing may crash
// or read past the input (the sanitizer tree runs this too), and the entry's
// own invariants must hold.
#include "relay/net/zelwire/zelwire_fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "relay/net/test_support/fuzz_replay.h"
#include "relay/net/zel_header.h"
#include "relay/net/zelwire/lbs_message.h"
#include "relay/net/zelwire/zel_message.h"

namespace mirado {
namespace {

using namespace fuzz_replay;

// Plain record: u32 length, then type 9, subtype 0 and a location record
// whose text fields fill their size; the caller enciphers it.
Bytes plainRecord(uint32_t length, uint16_t type) {
    Bytes out(length, 0);
    writeLe32(out.data(), length);
    writeLe16(out.data() + 4, type);
    tagLbsMsgResp resp;
    memset(&resp, 'Z', sizeof resp);
    resp.zelSvrPort = 9000;
    encodeLbsMsgResp(resp, out.data() + 8);
    return out;
}

Bytes enciphered(Bytes record) {
    // Every record of a stream is enciphered on its own, after its length.
    size_t at = 0;
    while (at + 4 <= record.size()) {
        uint32_t length = readLe32(record.data() + at);
        if (length < 4 || at + length > record.size()) break;
        lbsCipher(record.data() + at + 4, length - 4);
        at += length;
    }
    return record;
}

std::vector<Bytes> lbsPlainSeeds() {
    return {plainRecord(152, kLbsTypeLocation) + plainRecord(168, 3) +
                plainRecord(1048, kLbsTypeLocation),
            plainRecord(152, kLbsTypeLocation)};
}

std::vector<Bytes> zelSeeds() {
    return {zelFrame(kZelStatus, 33, 'a') + zelFrame(kZelForwardReply, 78, 'b') +
                zelFrame(kZelTime, 0, 0) + zelFrame(kZelFunInfo, 200, 'c'),
            zelFrame(kZelForwardPush, 74, 'd') + zelFrame(kZelReportAck, 36, 'e') +
                zelFrame(kZelReportAckFlag, 36, 0) + zelFrame(kZelFunInfo, 32, 'f') +
                zelFrame(kZelFunInfo, 1055, 'g'),
            packetZelMsg(kZelAddressA024, "DEV-1") + zelFrame(kZelTime, 4, 0)};
}

void replay(uint8_t target, size_t word, const Bytes& body) {
    Bytes input =
        Bytes{target, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)} + body;
    FuzzZelwireInput(input.data(), input.size());
}

TEST(ZelwireFuzz, RandomBytes) {
    std::mt19937_64 rng(20261222);
    for (uint8_t target = 0; target < 3; ++target) {
        for (size_t size = 0; size < 400; ++size) {
            replay(target, rng(), randomBytes(size, rng));
        }
    }
    // Random bodies behind every server command.
    const uint16_t commands[] = {kZelForwardReply,  kZelStatus,  kZelForwardPush, kZelReportAck,
                                 kZelReportAckFlag, kZelFunInfo, kZelTime,        0};
    for (uint16_t command : commands) {
        for (size_t size = 0; size < 1100; ++size) {
            replay(kFuzzZelBody, command, randomBytes(size, rng));
        }
    }
}

TEST(ZelwireFuzz, MutatedRecordsAndMessages) {
    std::mt19937_64 rng(7);
    const std::vector<Bytes> lbs = lbsPlainSeeds();
    const std::vector<Bytes> zel = zelSeeds();
    for (int i = 0; i < 20000; ++i) {
        const Bytes& plain = lbs[static_cast<size_t>(i) % lbs.size()];
        // Mutated in the clear (fields of the record), or on the wire.
        if (i % 2) {
            replay(kFuzzLbsStream, rng(), enciphered(mutateSeed({}, plain, rng)));
        } else {
            replay(kFuzzLbsStream, rng(), mutateSeed({}, enciphered(plain), rng));
        }
        replay(kFuzzZelMessageStream, rng(),
               mutateSeed({}, zel[static_cast<size_t>(i) % zel.size()], rng));
    }
}

TEST(ZelwireFuzz, StreamsSplitAtEveryOffset) {
    std::mt19937_64 rng(11);
    std::vector<Bytes> lbs, zel = zelSeeds();
    for (const Bytes& plain : lbsPlainSeeds()) lbs.push_back(enciphered(plain));
    for (int i = 0; i < 4; ++i) lbs.push_back(mutateSeed({}, lbs[1], rng));
    for (int i = 0; i < 6; ++i) zel.push_back(mutateSeed({}, zel[static_cast<size_t>(i) % 3], rng));
    for (const Bytes& stream : lbs) {
        for (size_t split = 0; split <= stream.size(); ++split)
            replay(kFuzzLbsStream, split, stream);
    }
    for (const Bytes& stream : zel) {
        for (size_t split = 0; split <= stream.size(); ++split) {
            replay(kFuzzZelMessageStream, split, stream);
        }
    }
}

}  // namespace
}  // namespace mirado
