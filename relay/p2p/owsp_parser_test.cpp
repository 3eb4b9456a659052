// Framing of the camera's byte stream: whole, partial and joined packets,
// the keep-alive pattern whose length field lies, zero words, garbage and
// the search for the next head; and the packet builders' bytes.
#include "relay/p2p/owsp_parser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "relay/p2p/owsp_packet.h"
#include "relay/p2p/test_support/owsp_builder.h"

namespace mirado {
namespace {

using namespace owsp_test;

// Records each packet the parser cuts, so tests can compare contents as well as counts.
class PacketLog : public OWSPParser {
  public:
    explicit PacketLog(uint32_t capacity) : OWSPParser(capacity) {}
    std::vector<Bytes> packets;

    // Feeds the bytes in reads of at most `piece` bytes.
    void feed(const Bytes& bytes, size_t piece = SIZE_MAX) {
        for (size_t at = 0; at < bytes.size();) {
            // With no free space n would be 0 and the loop would never advance, so room is made
            // first.
            if (freeBytes() == 0) resetDataBuffer();
            size_t n = std::min({piece, bytes.size() - at, size_t{freeBytes()}});
            memcpy(writePointer(), bytes.data() + at, n);
            handleDataBytes(static_cast<int>(n));
            at += n;
        }
    }

  protected:
    int onParse(uint8_t* p, uint32_t n) override {
        // Copied because p points into the parser's buffer, which later reads reuse.
        packets.emplace_back(p, p + n);
        return 0;
    }
};

// The pattern is a constant-initialised array, so it is already filled when this object is built
// from it, although it lives in another source file.
const Bytes kKeepAlive(kKeepAliveBugPattern, kKeepAliveBugPattern + 16);

TEST(OwspFraming, PacketsWholeSplitOrJoinedComeOutTheSame) {
    const Bytes a = packet(tlv(57, le16(7)));
    const Bytes b = videoPacket(1, 40, true, fill(300, 3));
    const Bytes c = audioPacket(80, fill(160, 9));
    const Bytes stream = a + b + c;
    // The sizes put the cuts in different places: 1 and 3 split the head, 8 ends right after it,
    // and 13 leaves the 14-byte first packet one byte short.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{100}, stream.size()}) {
        PacketLog log(4096);
        log.feed(stream, piece);
        ASSERT_EQ(log.packets.size(), 3u) << "pieces of " << piece;
        EXPECT_EQ(log.packets[0], a);
        EXPECT_EQ(log.packets[1], b);
        EXPECT_EQ(log.packets[2], c);
        EXPECT_EQ(log.usedBytes(), 0u);
        // An incomplete packet must make the parser wait; a search here would mean it took the
        // missing bytes for garbage.
        EXPECT_EQ(log.resyncCount(), 0u);
    }
}

// The cut at 12 is the critical one, as length field 8 makes those bytes look like a complete
// packet. Taken as such, the last four zero bytes would be skipped as a zero word and the count
// would still be 2, so the contents are compared too. The cut at 9 is the shortest read the parser
// examines at all.
TEST(OwspFraming, KeepAlivePatternIsOnePacketWhetherWholeOrInPieces) {
    const Bytes after = packet(tlv(57, le16(1)));
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
    } cases[] = {
        {"whole", {kKeepAlive + after}},
        {"12 then 4",
         {Bytes(kKeepAlive.begin(), kKeepAlive.begin() + 12),
          Bytes(kKeepAlive.begin() + 12, kKeepAlive.end()) + after}},
        {"9 then 7",
         {Bytes(kKeepAlive.begin(), kKeepAlive.begin() + 9),
          Bytes(kKeepAlive.begin() + 9, kKeepAlive.end()) + after}},
    };
    for (const Case& c : cases) {
        PacketLog log(4096);
        for (const Bytes& r : c.reads) log.feed(r);
        ASSERT_EQ(log.packets.size(), 2u) << c.name;
        EXPECT_EQ(log.packets[0], kKeepAlive) << c.name;
        EXPECT_EQ(log.packets[1], after) << c.name;
    }
}

TEST(OwspFraming, ShortPacketWithLengthEightIsTwelveBytes) {
    // Not the pattern: an ordinary packet of one empty TLV.
    const Bytes shortPacket = packet(tlv(77, {}));
    ASSERT_EQ(shortPacket.size(), 12u);
    PacketLog log(4096);
    // The packet differs from the pattern at byte 8, the TLV type. If it were taken for 16 bytes,
    // it would swallow the first four bytes of the packet behind it.
    log.feed(shortPacket + packet(tlv(57, le16(2))));
    ASSERT_EQ(log.packets.size(), 2u);
    EXPECT_EQ(log.packets[0], shortPacket);
}

TEST(OwspFraming, ZeroWordsBetweenPacketsAreSkipped) {
    const Bytes p = packet(tlv(57, le16(3)));
    PacketLog log(4096);
    // Zero words are stepped over four bytes at a time: twice before the first packet, once before
    // the second.
    log.feed(Bytes(8, 0) + p + Bytes(4, 0) + p);
    EXPECT_EQ(log.packets.size(), 2u);
}

// Garbage of 5 or 11 bytes leaves the next head off any 4-byte step, so the search has to move
// byte by byte. The second copy of p shows that the position holds after the recovery.
TEST(OwspFraming, GarbageIsSkippedToTheNextPlausibleHead) {
    const Bytes p = videoPacket(5, 200, true, fill(64, 1));
    struct Case {
        const char* name;
        Bytes garbage;
    } cases[] = {
        {"5 bytes", {0xFF, 0xEE, 0xDD, 0xCC, 0xBB}},
        {"a huge length", {0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7}},
        {"300 bytes", Bytes(300, 0xAB)},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, SIZE_MAX}) {
            PacketLog log(4096);
            log.feed(c.garbage + p + p, piece);
            ASSERT_EQ(log.packets.size(), 2u) << c.name << ", pieces of " << piece;
            EXPECT_EQ(log.packets[0], p);
            // Only a lower bound, because small reads can make the parser search several times
            // through the same garbage.
            EXPECT_GE(log.resyncCount(), 1u);
        }
    }
}

TEST(OwspFraming, AStreamOfGarbageKeepsOnlyItsLastBytes) {
    PacketLog log(4096);
    log.feed(Bytes(1000, 0xFF));
    EXPECT_TRUE(log.packets.empty());
    // Four bytes of 0xFF already form an impossible length, while three cannot be judged yet and
    // are kept.
    EXPECT_EQ(log.usedBytes(), 3u);

    // A tail that begins with a plausible length is kept whole (7 bytes).
    PacketLog log7(4096);
    // Length 20 is below the capacity and the three bytes after it are zero, so one more byte
    // could complete a head.
    log7.feed(Bytes(50, 0xFF) + Bytes{0, 0, 0, 20, 0, 0, 0});
    EXPECT_EQ(log7.usedBytes(), 7u);
}

TEST(OwspFraming, ALengthAtOrAboveTheCapacityIsGarbage) {
    PacketLog log(256);
    // Its length field is 300 + 4 + 4 = 308, above the capacity of 256.
    const Bytes big = packet(tlv(101, fill(300, 0)));  // can never fit
    const Bytes small = packet(tlv(57, le16(4)));
    log.feed(big + small);
    ASSERT_FALSE(log.packets.empty());
    // Only the last packet is compared, so the test does not depend on what the search makes of
    // the bytes inside big.
    EXPECT_EQ(log.packets.back(), small);
}

TEST(OwspFraming, FindHeadAndKeepAliveHelpers) {
    // The search begins one byte after the index passed in, so from 0 it tries 1 and 2 and then
    // finds the head at 3.
    const Bytes data = Bytes{1, 2, 3} + packet(tlv(57, le16(1)));
    uint32_t index = 0;
    EXPECT_EQ(OWSPParser::findOWSPHead(&index, 4096, data.data(), data.size()), 0);
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(OWSPParser::skipKeepAliveBug(kKeepAlive.data(), 12), 0);
    EXPECT_EQ(OWSPParser::skipKeepAliveBug(data.data(), 12), -1);
    // The helper accepts a length of exactly 12, so even the complete 16-byte pattern is turned
    // down.
    EXPECT_EQ(OWSPParser::skipKeepAliveBug(kKeepAlive.data(), 16), -1);
}

TEST(OwspBuilders, BytesOfHeadTlvAndPacket) {
    uint8_t head[8];
    EXPECT_EQ(owsp_head(head, 0, 20), 8);
    // 20 bytes of TLVs plus the 4-byte second word give 24, written big-endian.
    EXPECT_EQ(Bytes(head, head + 8), (Bytes{0, 0, 0, 24, 0, 0, 0, 0}));

    uint8_t t[8];
    const uint8_t value[4] = {9, 8, 7, 6};
    EXPECT_EQ(packetTLV(t, 0x1388, value, 4), 8);
    // Type and length are little-endian, unlike the packet length: 0x1388 becomes 88 13.
    EXPECT_EQ(Bytes(t, t + 8), (Bytes{0x88, 0x13, 4, 0, 9, 8, 7, 6}));

    sp<ABuffer> p;
    EXPECT_EQ(packetOWSP(&p, 0, 49, value, 4), 16);
    EXPECT_EQ(Bytes(p->data(), p->data() + p->size()), packet(tlv(49, Bytes{9, 8, 7, 6})));
    // The same pointer is reused and now refers to a new packet: 8 bytes of head and an empty TLV
    // of 4.
    EXPECT_EQ(packetOWSP(&p, 0, 5005, nullptr, 0), 12);
    EXPECT_EQ(Bytes(p->data(), p->data() + p->size()), packet(tlv(5005, {})));

    EXPECT_EQ(tlvLength(65535), 65535);
    EXPECT_EQ(tlvLength(65536), -1);
}

}  // namespace
}  // namespace mirado
