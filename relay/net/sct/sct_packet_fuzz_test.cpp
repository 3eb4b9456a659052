// Replays the fuzz entry over many seeded inputs: random bytes of every
// length, and valid packets of every type with bytes flipped, cut short,
// stretched and given wild numbers. Nothing may crash or read out of bounds
// (the sanitizer builds run this too).
#include "relay/net/sct/sct_packet_fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "relay/net/sct/sct_wire.h"

namespace sct {
namespace {

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> seeds;
    uint8_t b[kMaxDatagram];
    auto add = [&](size_t n) { seeds.emplace_back(b, b + n); };
    Handshake hs;
    hs.isn = 100;
    hs.mss = 1476;
    hs.socketId = 77;
    add(EncodeHandshake(b, 0, hs));
    hs.requestType = -1;
    hs.cookie = 5;
    add(EncodeHandshake(b, 1002, hs));
    add(EncodeKeepAlive(b, 1000));
    add(EncodeShutdown(b, 1000));
    add(EncodeAck2(b, 1000, 1));
    add(EncodeLightAck(b, 1000, 102));
    AckInfo a;
    a.ackSeq = 103;
    a.bandwidth = 5000;
    add(EncodeFullAck(b, 1000, 1, a));
    LossRange r[] = {{101, 101}, {102, 104}};
    add(EncodeNak(b, 1000, r, 2));
    size_t n = EncodeDataHeader(b, 100, true, true, 1, 0, 1000);
    std::memset(b + n, 0x5a, 200);
    add(n + 200);
    return seeds;
}

TEST(SctPacketFuzzTest, RandomAndMutatedDatagramsCrashNothing) {
    std::mt19937_64 rng(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> input;
    for (int i = 0; i < 4000; ++i) {
        input.assign(1 + static_cast<size_t>(rng() % 1600), 0);
        for (auto& x : input) x = static_cast<uint8_t>(byte(rng));
        // Half of them look like control packets of a known type.
        if (i % 2 && input.size() > 1) input[1] = static_cast<uint8_t>(0x80 | (i % 2 ? 0 : 1));
        if (i % 2 && input.size() > 2) input[2] = static_cast<uint8_t>(rng() % 12);
        FuzzOneDatagram(input.data(), input.size());
    }
    std::vector<std::vector<uint8_t>> seeds = Seeds();
    for (int i = 0; i < 20000; ++i) {
        const std::vector<uint8_t>& seed = seeds[static_cast<size_t>(i) % seeds.size()];
        input.assign(1, static_cast<uint8_t>(rng()));
        input.insert(input.end(), seed.begin(), seed.end());
        switch (rng() % 5) {
            case 0:  // flip some bytes
                for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k)
                    input[1 + rng() % seed.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:  // cut short
                input.resize(1 + rng() % seed.size());
                break;
            case 2:  // stretch
                input.resize(input.size() + rng() % 1500, static_cast<uint8_t>(rng()));
                break;
            case 3:  // wild word
                if (seed.size() >= 24)
                    PutWord(input.data() + 1 + 4 * (rng() % (seed.size() / 4)),
                            static_cast<uint32_t>(rng()));
                break;
            default:  // numbers around the wrap
                if (seed.size() >= 20)
                    PutWord(input.data() + 17, 0x7FFFFFFFu - static_cast<uint32_t>(rng() % 20));
                break;
        }
        FuzzOneDatagram(input.data(), input.size());
    }
    SUCCEED();
}

}  // namespace
}  // namespace sct
