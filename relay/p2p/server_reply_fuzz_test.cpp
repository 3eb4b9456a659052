// Replays the server-reply fuzz entry over seeded inputs: random bytes of
// every length, and valid external-address, cloud-token and P2P-server
// handler replies cut,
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

// The P2P-server handler's replies: forward reply (both forms), status and
// forward push.
Bytes zelSvrReplies() {
    Bytes reply = zelFrame(0xA002, 78, 0);
    memcpy(reply.data() + 4 + 8, "cam", 3);
    Bytes longer = zelFrame(0xA002, 112, 'u');
    Bytes status = zelFrame(0xA006, 33, 1);
    Bytes push = zelFrame(0xA025, 74, 'p');
    return reply + longer + status + push;
}

std::vector<Bytes> seedsFor(uint8_t target) {
    switch (target) {
        case kFuzzExtIpReply:
            return {extIpReply("203.0.113.7"), extIpReply("255.255.255.255")};
        case kFuzzCloudTokenReply:
            return {cloudReply(0x0315), cloudReply(0x030e)};
        case kFuzzZelSvrReply:
            return {zelFrame(0xA002, 78, 0), zelFrame(0xA002, 112, 'u'), zelFrame(0xA006, 33, 1),
                    zelFrame(0xA025, 74, 'p'), zelFrame(0xA030, 36, 0)};
        case kFuzzZelSvrStream:
            return {Bytes{0, 0} + zelSvrReplies(),
                    Bytes{40, 0} + zelFrame(0xA002, 252, 0) + zelSvrReplies()};
        default:
            return {Bytes{0, 0} + cloudReply(0x030e) + zelFrame(0x0315, 10, 1) + cloudReply(0x0315),
                    Bytes{7, 0} + zelFrame(0x0315, 2320, 0xff)};
    }
}

TEST(ServerReplyFuzz, RandomBytesOfEveryLength) {
    std::mt19937_64 rng(7);
    for (uint8_t target = 0; target < kFuzzTargetCount; ++target) {
        for (size_t size = 0; size < 2600; size += 1 + size / 64) {
            Bytes input = Bytes{target} + randomBytes(size, rng);
            FuzzServerReplyInput(input.data(), input.size());
        }
    }
}

TEST(ServerReplyFuzz, MutatedValidInputs) {
    std::mt19937_64 rng(11);
    for (uint8_t target = 0; target < kFuzzTargetCount; ++target) {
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
    Bytes replies = zelSvrReplies();
    for (size_t split = 0; split <= replies.size(); ++split) {
        Bytes input = Bytes{kFuzzZelSvrStream, static_cast<uint8_t>(split),
                            static_cast<uint8_t>(split >> 8)} +
                      replies;
        FuzzServerReplyInput(input.data(), input.size());
    }
}

}  // namespace
}  // namespace mirado
