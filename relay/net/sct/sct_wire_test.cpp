// Byte layouts of every packet type, the checked decoder and the 31-bit
// sequence arithmetic across the wrap.
#include "relay/net/sct/sct_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace sct {
namespace {

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // A gap before each fourth byte but the first makes every group one wire word.
        if (i && i % 4 == 0) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Serves for both the produced and the expected list. They are matched by position, and the name
// labels a failure.
struct LayoutCase {
    const char* name;
    std::string bytes;
};

// All encoders write into the same buffer, so each result is turned into text before the next call
// overwrites it.
TEST(SctWireTest, EveryPacketTypeHasItsLayout) {
    uint8_t b[kMaxDatagram];
    std::vector<LayoutCase> cases;
    // Both flags and message 5 combine to c0000005.
    size_t n = EncodeDataHeader(b, 0x12345678, true, true, 5, 0x01020304, 0x0a0b0c0d);
    cases.push_back({"data, whole message", Hex(b, n)});
    // The highest sequence and message numbers fill their fields without spilling into the flag
    // bits: 536870910 is 1ffffffe.
    n = EncodeDataHeader(b, 0x7fffffff, false, false, 536870910, 0, 1);
    cases.push_back({"data, middle, top numbers", Hex(b, n)});
    n = EncodeDataHeader(b, 0, true, false, 1, 7, 2);
    cases.push_back({"data, first, number 0", Hex(b, n)});
    n = EncodeKeepAlive(b, 0x11223344);
    cases.push_back({"keep-alive", Hex(b, n)});
    n = EncodeShutdown(b, 0x11223344);
    cases.push_back({"shutdown", Hex(b, n)});
    n = EncodeAck2(b, 0x11223344, 9);
    cases.push_back({"ack2", Hex(b, n)});
    n = EncodeLightAck(b, 0x11223344, 0x100);
    cases.push_back({"light ack", Hex(b, n)});
    // The presence flags keep their defaults, light included, and six body words are still
    // expected because the encoder does not look at them.
    AckInfo a;
    a.ackSeq = 0x100;
    a.rtt = 20000;
    a.rttVar = 5000;
    a.buffer = 998;
    a.rate = 300;
    a.bandwidth = 1000000;
    n = EncodeFullAck(b, 0x11223344, 3, a);
    cases.push_back({"full ack", Hex(b, n)});
    // Covers a single number, a run, and a run across the wrap, whose first word 7ffffffe becomes
    // fffffffe once bit 31 is set.
    LossRange losses[] = {{12, 12}, {14, 15}, {0x7ffffffe, 1}};
    n = EncodeNak(b, 0x11223344, losses, 3);
    cases.push_back({"nak", Hex(b, n)});
    // A null list is allowed with a count of 0, since the loop never reads it; the header alone
    // remains.
    n = EncodeNak(b, 0x11223344, nullptr, 0);
    cases.push_back({"empty nak", Hex(b, n)});
    // Fields not set here go out with their defaults: version 4, socket type 1 and flow window
    // 1000, which is 3e8.
    Handshake hs;
    hs.isn = 0x01020304;
    hs.mss = 1386;
    hs.requestType = -1;
    hs.socketId = 0x0badcafe;
    hs.cookie = 0xdeadbeef;
    // inet_pton stores the bytes as c0 a8 01 02. The first one travels lowest in the word, hence
    // 0201a8c0 in the expected text.
    inet_pton(AF_INET, "192.168.1.2", &hs.peerIp);
    n = EncodeHandshake(b, 0, hs);
    cases.push_back({"handshake", Hex(b, n)});

    const std::vector<LayoutCase> expected = {
        {"data, whole message", "12345678 c0000005 01020304 0a0b0c0d"},
        {"data, middle, top numbers", "7fffffff 1ffffffe 00000000 00000001"},
        {"data, first, number 0", "00000000 80000001 00000007 00000002"},
        {"keep-alive", "80010000 00000000 00000000 11223344 00000000"},
        {"shutdown", "80050000 00000000 00000000 11223344 00000000"},
        {"ack2", "80060000 00000009 00000000 11223344 00000000"},
        {"light ack", "80020000 00000000 00000000 11223344 00000100"},
        {"full ack",
         "80020000 00000003 00000000 11223344 00000100 00004e20 00001388 000003e6 0000012c "
         "000f4240"},
        {"nak", "80030000 00000000 00000000 11223344 0000000c 8000000e 0000000f fffffffe 00000001"},
        {"empty nak", "80030000 00000000 00000000 11223344"},
        {"handshake",
         "80000000 00000000 00000000 00000000 00000004 00000001 01020304 0000056a 000003e8 "
         "ffffffff "
         "0badcafe deadbeef 0201a8c0 00000000 00000000 00000000"},
    };
    // Stops the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(cases.size(), expected.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].bytes, expected[i].bytes) << cases[i].name;
}

// Sends packets through an encoder, DecodePacket and the body decoder in turn. DecodePacket is
// asserted each time, since p would otherwise still hold the previous packet.
TEST(SctWireTest, DecodingGivesBackWhatWasEncoded) {
    uint8_t b[kMaxDatagram];
    Handshake hs;
    hs.isn = 77;
    hs.mss = 1000;
    hs.requestType = 1;
    hs.socketId = 5;
    inet_pton(AF_INET, "10.1.2.3", &hs.peerIp);
    size_t n = EncodeHandshake(b, 9, hs);
    Packet p;
    ASSERT_EQ(DecodePacket(b, n, &p), DecodeStatus::kOk);
    EXPECT_TRUE(p.control);
    EXPECT_EQ(p.type, 0);
    EXPECT_EQ(p.destId, 9u);
    Handshake back = DecodeHandshake(p);
    EXPECT_EQ(back.isn, 77);
    EXPECT_EQ(back.mss, 1000);
    EXPECT_EQ(back.socketId, 5);
    EXPECT_EQ(back.peerIp, hs.peerIp);

    n = EncodeDataHeader(b, 0, false, true, 3, 44, 8);
    // A data header without payload is refused as too short, so one byte is added to make it
    // decodable.
    b[n++] = 0xab;
    ASSERT_EQ(DecodePacket(b, n, &p), DecodeStatus::kOk);
    EXPECT_FALSE(p.control);
    EXPECT_EQ(p.seq, 0);
    EXPECT_FALSE(p.firstInMessage);
    EXPECT_TRUE(p.lastInMessage);
    EXPECT_EQ(p.messageNumber, 3);
    EXPECT_EQ(p.bodyLen, 1u);

    LossRange losses[] = {{12, 12}, {14, 15}};
    n = EncodeNak(b, 1, losses, 2);
    ASSERT_EQ(DecodePacket(b, n, &p), DecodeStatus::kOk);
    std::vector<LossRange> got = DecodeNak(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 14);
    EXPECT_EQ(got[1].last, 15);
    // A range mark on the last word names that one number.
    ASSERT_EQ(DecodePacket(b, n - 4, &p), DecodeStatus::kOk);
    // Dropping four bytes leaves the words 12 and flagged 14. Eight bytes still divide by 4, so
    // the packet is accepted and the flag has no partner to read.
    got = DecodeNak(p);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].first, 14);
    EXPECT_EQ(got[1].last, 14);

    // The body is one word, the size that marks an ACK as light.
    n = EncodeLightAck(b, 1, 500);
    ASSERT_EQ(DecodePacket(b, n, &p), DecodeStatus::kOk);
    AckInfo a = DecodeAck(p);
    EXPECT_TRUE(a.light);
    EXPECT_EQ(a.ackSeq, 500);
}

// Describes a datagram by three of its header words and the length told to the decoder; the body
// stays zero.
struct SizeCase {
    const char* name;
    uint32_t word0;
    uint32_t word1;
    uint32_t dest;
    size_t len;
    DecodeStatus expected;
};

// Lengths include the 16-byte header, so "ack 24" has an 8-byte body, which is neither one word
// nor three. Types 4 and 7 pass because they are not above 10 and their bodies are not checked.
TEST(SctWireTest, EachTypeMustFitItsSize) {
    const uint32_t ctrl = 0x80000000u;
    const std::vector<SizeCase> cases = {
        {"nothing", 0, 0, 1, 0, DecodeStatus::kTooShort},
        {"15 bytes", ctrl, 0, 1, 15, DecodeStatus::kTooShort},
        {"above 1448", 5, 1, 1, 1449, DecodeStatus::kTooLong},
        {"data header alone", 5, 1, 1, 16, DecodeStatus::kTooShort},
        {"data with message 0", 5, 0xc0000000u, 1, 100, DecodeStatus::kZeroMessageOrId},
        {"data for socket 0", 5, 1, 0, 100, DecodeStatus::kZeroMessageOrId},
        {"largest data", 5, 1, 1, 1448, DecodeStatus::kOk},
        {"handshake 63", ctrl, 0, 0, 63, DecodeStatus::kTooShort},
        {"handshake 64", ctrl, 0, 0, 64, DecodeStatus::kOk},
        {"ack header only", ctrl | (2u << 16), 1, 1, 16, DecodeStatus::kBadBody},
        {"ack 24", ctrl | (2u << 16), 1, 1, 24, DecodeStatus::kBadBody},
        {"light ack", ctrl | (2u << 16), 0, 1, 20, DecodeStatus::kOk},
        {"ack with rtt", ctrl | (2u << 16), 1, 1, 28, DecodeStatus::kOk},
        {"full ack", ctrl | (2u << 16), 1, 1, 40, DecodeStatus::kOk},
        {"nak 22", ctrl | (3u << 16), 0, 1, 22, DecodeStatus::kBadBody},
        {"empty nak", ctrl | (3u << 16), 0, 1, 16, DecodeStatus::kOk},
        {"keep-alive header only", ctrl | (1u << 16), 0, 1, 16, DecodeStatus::kOk},
        {"type 4", ctrl | (4u << 16), 0, 1, 20, DecodeStatus::kOk},
        {"type 7", ctrl | (7u << 16), 0, 1, 20, DecodeStatus::kOk},
        {"type 11", ctrl | (11u << 16), 0, 1, 20, DecodeStatus::kUnknownType},
        {"type 0x7fff", ctrl | (0x7fffu << 16), 0, 1, 20, DecodeStatus::kUnknownType},
    };
    for (const SizeCase& c : cases) {
        // At least 16 bytes are allocated so the header words can be written even when the case
        // claims 0 or 15; the decoder is still given c.len.
        std::vector<uint8_t> b(std::max<size_t>(c.len, 16), 0);
        PutWord(b.data(), c.word0);
        PutWord(b.data() + 4, c.word1);
        PutWord(b.data() + 12, c.dest);
        Packet p;
        EXPECT_EQ(DecodePacket(b.data(), c.len, &p), c.expected) << c.name;
    }
}

// Most pairs straddle 2147483647 and 0, where plain subtraction would give the wrong order or
// distance.
TEST(SctWireTest, SequenceArithmeticAcrossTheWrap) {
    EXPECT_EQ(SeqNext(2147483647), 0);
    EXPECT_EQ(SeqNext(0), 1);
    EXPECT_EQ(SeqPrev(0), 2147483647);
    EXPECT_EQ(SeqOffset(2147483640, 5), 13);
    EXPECT_EQ(SeqOffset(5, 2147483640), -13);
    EXPECT_EQ(SeqOffset(100, 100), 0);
    // The largest forward distance that is not folded; one more, 1073741823, would come back as
    // -1073741825.
    EXPECT_EQ(SeqOffset(0, 1073741822), 1073741822);
    // Counts both ends: 2147483646, 2147483647, 0 and 1.
    EXPECT_EQ(SeqLength(2147483646, 1), 4);
    EXPECT_EQ(SeqLength(7, 7), 1);
    EXPECT_EQ(SeqLength(7, 9), 3);
    // 3 is 51 steps after 2147483600 by way of the wrap, so it compares as later although it is
    // the smaller number.
    EXPECT_GT(SeqCompare(3, 2147483600), 0);
    EXPECT_LT(SeqCompare(2147483600, 3), 0);
    EXPECT_EQ(SeqCompare(10, 4), 6);
    EXPECT_EQ(SeqAdd(2147483647, 1), 0);
    EXPECT_EQ(SeqAdd(0, -1), 2147483647);
    // The sum 2147483700 less 2^31 leaves 52.
    EXPECT_EQ(SeqAdd(2147483600, 100), 52);
    EXPECT_TRUE(SeqAfter(0, 2147483647));
    EXPECT_TRUE(SeqBefore(2147483647, 0));
    // Equal numbers have offset 0, so neither SeqAfter nor SeqBefore holds for them.
    EXPECT_FALSE(SeqAfter(5, 5));
    // The top number and 0 both lead to 1, so counting on from either never produces 0.
    EXPECT_EQ(NextMessageNumber(536870910), 1);
    EXPECT_EQ(NextMessageNumber(0), 1);
    EXPECT_EQ(NextMessageNumber(41), 42);
}

}  // namespace
}  // namespace sct
