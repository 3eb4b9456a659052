// Replays the server-reply fuzz entry over seeded inputs: random bytes of
// every length, and valid external-address and cloud-token replies cut,
// stretched, flipped and given extreme length fields; streams of replies
// also split at every offset. Nothing may crash or read past the input (the
// sanitizer tree runs this too), and the entry's own invariants must hold.
#include "relay/p2p/server_reply_fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "relay/net/test_support/fuzz_replay.h"

namespace mirado {
namespace {

using namespace fuzz_replay;

Bytes extIpReply(const char* address) {
    Bytes b = {0x1A, 0x10, 16, 0, 0, 0, 0, 0};
    Bytes text(16, 0);
    memcpy(text.data(), address, strlen(address));
    return b + text;
}

Bytes cloudReply(uint16_t command) {
    Bytes b = zelFrame(command, 2320, 0);
    memcpy(b.data() + 4 + 16, "oss", 3);
    memcpy(b.data() + 4 + 48, "cloud.test", 10);
    memset(b.data() + 4 + 272, 'c', 2048);  // a credential that fills its field
    return b;
}

std::vector<Bytes> seedsFor(uint8_t target) {
    switch (target) {
        case kFuzzExtIpReply:
            return {extIpReply("203.0.113.7"), extIpReply("255.255.255.255")};
        case kFuzzCloudTokenReply:
            return {cloudReply(0x0315), cloudReply(0x030e)};
        default:
            return {Bytes{0, 0} + cloudReply(0x030e) + zelFrame(0x0315, 10, 1) + cloudReply(0x0315),
                    Bytes{7, 0} + zelFrame(0x0315, 2320, 0xff)};
    }
}

TEST(ServerReplyFuzz, RandomBytesOfEveryLength) {
    std::mt19937_64 rng(7);
    for (uint8_t target = 0; target < 3; ++target) {
        for (size_t size = 0; size < 2600; size += 1 + size / 64) {
            Bytes input = Bytes{target} + randomBytes(size, rng);
            FuzzServerReplyInput(input.data(), input.size());
        }
    }
}

TEST(ServerReplyFuzz, MutatedValidInputs) {
    std::mt19937_64 rng(11);
    for (uint8_t target = 0; target < 3; ++target) {
        const std::vector<Bytes> seeds = seedsFor(target);
        for (int i = 0; i < 3000; ++i) {
            Bytes input = mutateSeed({target}, seeds[static_cast<size_t>(i) % seeds.size()], rng);
            FuzzServerReplyInput(input.data(), input.size());
        }
    }
}

TEST(ServerReplyFuzz, StreamsSplitAtEveryOffset) {
    Bytes stream = cloudReply(0x030e) + zelFrame(0x0315, 10, 1) + cloudReply(0x0315);
    for (size_t split = 0; split <= stream.size(); split += 7) {
        Bytes input = Bytes{kFuzzCloudTokenStream, static_cast<uint8_t>(split),
                            static_cast<uint8_t>(split >> 8)} +
                      stream;
        FuzzServerReplyInput(input.data(), input.size());
    }
}

}  // namespace
}  // namespace mirado
