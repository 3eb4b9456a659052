// Replays the camera-decoder fuzz entry over seeded inputs: random bytes of
// every length, and valid streams and login replies cut, stretched, flipped
// and given extreme length fields, each also split at every offset. Nothing
// may crash or read past the input (the sanitizer tree runs this too), and
// the entry's own invariants must hold.
#include "relay/p2p/channel_wire_fuzz.h"

#include <gtest/gtest.h>

#include <random>

#include "relay/net/test_support/fuzz_replay.h"
#include "relay/p2p/test_support/owsp_builder.h"

namespace mirado {
namespace {

using owsp_test::audioInfo;
using owsp_test::audioPacket;
using owsp_test::fill;
using owsp_test::le16;
using owsp_test::le32;
using owsp_test::packet;
using owsp_test::tlv;
using owsp_test::videoInfo;
using owsp_test::videoPacket;
using Bytes = std::vector<uint8_t>;
using fuzz_replay::mutateSeed;
using fuzz_replay::randomBytes;

// Joins parts in order; nested calls build a packet from its fields and then a stream from its
// packets.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Bytes> streamSeeds() {
    const std::string talk = R"({"name":"Talk","result":"success","value":{"errcode":1,)"
                             R"("action":1,"video":"h264","audio":"aac","channelNumber":1}})";
    return {
        cat({videoPacket(1, 0, true, fill(40, 1)), audioPacket(20, fill(16, 2)),
             videoPacket(2, 40, false, fill(30, 3))}),
        cat({packet(cat({tlv(99, videoInfo(5, 0, 4, 19000, 120)), tlv(103, fill(50, 4))})),
             packet(tlv(107, fill(50, 5))), packet(tlv(108, fill(20, 6)))}),
        cat({packet(cat({tlv(57, le16(1)), tlv(203, fill(40, 7)), tlv(432, fill(24, 8))})),
             packet(cat({tlv(434, cat({le16(1), fill(68, 9)})), tlv(1228, le32(1228))})),
             packet(tlv(14856, cat({Bytes(4, 0), Bytes(talk.begin(), talk.end())})))}),
        cat({packet(tlv(335, fill(330, 10))), packet(tlv(1202, fill(64, 11))),
             packet(tlv(1000, fill(52, 12))), packet(tlv(1204, fill(44, 13))),
             packet(cat({tlv(97, audioInfo(1)), tlv(110, {1, 2}), tlv(98, {3})}))}),
        Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 4, 0, 0, 0, 0, 0},
    };
}

std::vector<Bytes> loginSeeds() {
    // Prefixes the fields with a big-endian length that also counts the four zero bytes after it:
    // 12 bytes of fields give n = 16, sent as 00 00 00 10.
    auto reply = [](const Bytes& tlvs) {
        const uint32_t n = static_cast<uint32_t>(tlvs.size() + 4);
        return cat({{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
                    Bytes(4, 0),
                    tlvs});
    };
    // The second seed holds two length-prefixed replies back to back, so the parser has input left
    // after the end of the first one.
    return {
        reply(cat({tlv(42, cat({le16(1), le16(3)})), tlv(70, fill(72, 1)), tlv(203, fill(40, 2))})),
        cat({reply(tlv(42, cat({le16(0), le16(0)}))), reply(tlv(42, cat({le16(2561), le16(0)})))})};
}

// The generator has a fixed seed, so a failing input comes up again on the next run.
TEST(ChannelWireFuzz, RandomBytesOfEveryLength) {
    std::mt19937_64 rng(20261226);
    for (uint8_t target = 0; target < 2; ++target) {
        // The four prefix bytes come on top of size, so inputs run from 4 to 603 bytes. Size 0
        // still gets past the entry's length check and exercises a decoder with no data.
        for (size_t size = 0; size < 600; ++size) {
            // Elements of a braced list are evaluated left to right, so the three rng() calls fill
            // the same bytes on every run; function arguments would not give that order.
            Bytes input = Bytes{target, uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            Bytes body = randomBytes(size, rng);
            input.insert(input.end(), body.begin(), body.end());
            FuzzChannelWireInput(input.data(), input.size());
        }
    }
}

TEST(ChannelWireFuzz, MutatedValidInputs) {
    std::mt19937_64 rng(13);
    for (uint8_t target = 0; target < 2; ++target) {
        const std::vector<Bytes> seeds = target == kFuzzStream ? streamSeeds() : loginSeeds();
        for (int i = 0; i < 6000; ++i) {
            Bytes prefix = {target, uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            // Seeds are taken in turn: the 5 stream seeds get 1200 mutations each, the 2 login
            // seeds 3000 each.
            Bytes input = mutateSeed(prefix, seeds[static_cast<size_t>(i) % seeds.size()], rng);
            FuzzChannelWireInput(input.data(), input.size());
        }
    }
}

TEST(ChannelWireFuzz, ValidInputsSplitAtEveryOffset) {
    for (uint8_t target = 0; target < 2; ++target) {
        const std::vector<Bytes> seeds = target == kFuzzStream ? streamSeeds() : loginSeeds();
        for (const Bytes& seed : seeds) {
            // The entry takes the split modulo the data size, so split == seed.size() becomes 0
            // and covers the uncut case again.
            for (size_t split = 0; split <= seed.size(); ++split) {
                // Mode 2 selects data type 2, mode 1 data type 1, and mode 6 is 4 + 2: data type 2
                // with the other device id. The login parser gets neither setting, so for it the
                // three modes repeat the same run.
                for (uint8_t mode : {uint8_t{2}, uint8_t{1}, uint8_t{6}}) {
                    // Must match the byte order the entry reads: a split of 300 goes out as 0x2C,
                    // then 0x01. Two bytes suffice while a seed is shorter than 65536 bytes.
                    Bytes input = {target, static_cast<uint8_t>(split & 0xFF),
                                   static_cast<uint8_t>(split >> 8), mode};
                    input.insert(input.end(), seed.begin(), seed.end());
                    FuzzChannelWireInput(input.data(), input.size());
                }
            }
        }
    }
}

}  // namespace
}  // namespace mirado
