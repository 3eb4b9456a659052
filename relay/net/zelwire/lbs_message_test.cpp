/*
 * Pins the location-server wire format from both sides. Fixed reference bytes check the cipher and
 * the query, since a round trip alone would pass with a wrong key stream. For the parser, record()
 * plays the server by building enciphered records from sampleResp(), and feedAll() turns each
 * delivered answer into a "devId@address" string, so that order and content are compared together.
 * Each parser case starts with a new LbsRecordParser, as held bytes would otherwise leak from one
 * case into the next.
 */
#include "relay/net/zelwire/lbs_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mirado {
namespace {

// Takes two digits at a time; an odd last digit is dropped.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(LbsCipher, IsRc4UnderTheLocationKeyRestartedPerRecord) {
    // Reference bytes from an independent implementation (the simulator's).
    std::vector<uint8_t> data(8, 0);
    // Enciphering zeros yields the key stream itself, so equal results from two calls show that it
    // starts afresh.
    lbsCipher(data.data(), data.size());
    std::vector<uint8_t> again(8, 0);
    lbsCipher(again.data(), again.size());
    EXPECT_EQ(data, again);
    EXPECT_EQ(data, fromHex("99f5c09175f03ee4"));
}

TEST(LbsQuery, BytesOfTheEncipheredQuery) {
    // Reference bytes from an independent implementation (the simulator's).
    uint8_t out[64];
    ASSERT_EQ(packLbsPacket("CAM123456", out, sizeof out), 44);
    // The first 4 bytes are the length 44 (0x2c) in the clear; the other 40 are enciphered.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 44),
              fromHex("2c00000091f5c09157f03fe4676f54ff6211ff2d7ac5a78fd363ba962285e9fa6fb841"
                      "468f8b969e75082854"));
    // Deciphered: u32 8, u16 34, u16 1, then the id, NUL-padded.
    lbsCipher(out + 4, 40);
    const uint8_t head[] = {8, 0, 0, 0, 34, 0, 1, 0};
    EXPECT_EQ(0, memcmp(out + 4, head, sizeof head));
    EXPECT_STREQ(reinterpret_cast<char*>(out + 12), "CAM123456");
}

TEST(LbsQuery, LongIdIsCutAndShortBufferRefused) {
    uint8_t out[44];
    // One byte short of the 44 needed.
    EXPECT_EQ(packLbsPacket("X", out, 43), -1);
    EXPECT_EQ(packLbsPacket("X", nullptr, 44), -1);
    std::string longId(40, 'A');
    ASSERT_EQ(packLbsPacket(longId, out, sizeof out), 44);
    lbsCipher(out + 4, 40);
    // A full field has no NUL, so the 32 bytes are compared by count.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 12), 32), std::string(32, 'A'));
}

tagLbsMsgResp sampleResp(const std::string& devId, const std::string& zel, uint16_t port) {
    tagLbsMsgResp r;
    // The struct has no initialisers; zeroing makes the padding and the reserved bytes
    // predictable.
    memset(&r, 0, sizeof r);
    setFixedField(r.zelSvrAddr, sizeof r.zelSvrAddr, zel);
    r.zelSvrPort = port;
    setFixedField(r.pushSvrAddr, sizeof r.pushSvrAddr, "push.example");
    // The two bytes of the port differ, so a swapped order would show.
    r.pushSvrPort = 0x1234;
    setFixedField(r.stationAddr, sizeof r.stationAddr, "10.1.2.3");
    r.stationPort = 0xBEEF;
    setFixedField(r.devId, sizeof r.devId, devId);
    return r;
}

TEST(LbsMsgResp, FieldOffsetsOnTheWire) {
    uint8_t wire[144];
    encodeLbsMsgResp(sampleResp("DEV1", "127.0.0.2", 7000), wire);
    EXPECT_STREQ(reinterpret_cast<char*>(wire + 0), "127.0.0.2");
    // 7000 is 0x1B58, so 0x58 comes first and 0x1B second.
    EXPECT_EQ(wire[32], 7000 & 0xFF);
    EXPECT_EQ(wire[33], 7000 >> 8);
    EXPECT_STREQ(reinterpret_cast<char*>(wire + 34), "push.example");
    EXPECT_EQ(wire[68], 0x34);
    EXPECT_EQ(wire[69], 0x12);
    EXPECT_STREQ(reinterpret_cast<char*>(wire + 70), "10.1.2.3");
    EXPECT_EQ(wire[102], 0xEF);
    EXPECT_EQ(wire[103], 0xBE);
    EXPECT_STREQ(reinterpret_cast<char*>(wire + 112), "DEV1");

    tagLbsMsgResp back = decodeLbsMsgResp(wire);
    EXPECT_EQ(back.zelSvrText(), "127.0.0.2");
    EXPECT_EQ(back.zelSvrPort, 7000);
    EXPECT_EQ(back.pushSvrText(), "push.example");
    EXPECT_EQ(back.pushSvrPort, 0x1234);
    EXPECT_EQ(back.stationText(), "10.1.2.3");
    EXPECT_EQ(back.stationPort, 0xBEEF);
    EXPECT_EQ(back.devIdText(), "DEV1");
}

TEST(LbsMsgResp, UnterminatedTextFieldsStopAtTheirSize) {
    uint8_t wire[144];
    // No field holds a NUL, so a reader without a bound would run on into the next field.
    memset(wire, 'Z', sizeof wire);
    tagLbsMsgResp r = decodeLbsMsgResp(wire);
    EXPECT_EQ(r.zelSvrText(), std::string(32, 'Z'));
    EXPECT_EQ(r.pushSvrText(), std::string(34, 'Z'));
    EXPECT_EQ(r.devIdText(), std::string(32, 'Z'));
}

// One record as a server sends it: u32 length, enciphered type, subtype, payload.
std::vector<uint8_t> record(uint32_t length, uint16_t type, uint16_t subtype,
                            const tagLbsMsgResp* resp) {
    // At least 8 bytes, so the type and subtype below fit whatever length is claimed.
    std::vector<uint8_t> out(length < 8 ? 8 : length, 0);
    out[0] = length & 0xFF;
    out[1] = (length >> 8) & 0xFF;
    out[2] = (length >> 16) & 0xFF;
    out[3] = length >> 24;
    out[4] = type & 0xFF;
    out[5] = type >> 8;
    out[6] = subtype & 0xFF;
    out[7] = subtype >> 8;
    // Only from 152 = 8 + 144 bytes on does the answer fit; a 1048-byte record keeps zeros after
    // it.
    if (resp != nullptr && length >= 152) encodeLbsMsgResp(*resp, out.data() + 8);
    // Leaves the 4 length bytes in the clear, as the parser reads them before deciphering.
    lbsCipher(out.data() + 4, out.size() - 4);
    return out;
}

// Joins records into one read, as TCP may deliver them.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> feedAll(LbsRecordParser& parser, const std::vector<uint8_t>& data,
                                 LbsRecordParser::Result* result = nullptr) {
    std::vector<std::string> seen;
    auto r = parser.feed(data.data(), data.size(), [&](const tagLbsMsgResp& resp) {
        seen.push_back(resp.devIdText() + "@" + resp.zelSvrText());
    });
    if (result) *result = r;
    return seen;
}

TEST(LbsRecordParser, JoinedAndMixedRecordsOfOneRead) {
    tagLbsMsgResp a = sampleResp("A", "127.0.0.2", 1), b = sampleResp("B", "127.0.0.3", 2);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<std::string> expected;
        LbsRecordParser::Result result;
    } cases[] = {
        {"two answers in order",
         record(152, 9, 0, &a) + record(152, 9, 0, &b),
         {"A@127.0.0.2", "B@127.0.0.3"},
         LbsRecordParser::Result::kOk},
        {"168 of another type, then an answer",
         record(168, 7, 1, nullptr) + record(152, 9, 0, &b),
         {"B@127.0.0.3"},
         LbsRecordParser::Result::kOk},
        {"1048 answer skipped by its own length",
         record(1048, 9, 0, &a) + record(152, 9, 0, &b),
         {"A@127.0.0.2", "B@127.0.0.3"},
         LbsRecordParser::Result::kOk},
        {"subtype 1 is not an answer", record(152, 9, 1, &a), {}, LbsRecordParser::Result::kOk},
        {"length 100 ends the parse",
         record(100, 9, 0, nullptr) + record(152, 9, 0, &a),
         {},
         LbsRecordParser::Result::kBadLength},
        {"answers before a bad length are kept",
         record(152, 9, 0, &a) + record(12, 9, 0, nullptr),
         {"A@127.0.0.2"},
         LbsRecordParser::Result::kBadLength},
    };
    for (const auto& c : cases) {
        LbsRecordParser parser;
        LbsRecordParser::Result result;
        EXPECT_EQ(feedAll(parser, c.data, &result), c.expected) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // Zero also after a bad length: the valid record behind the 100-byte one is dropped with
        // it.
        EXPECT_EQ(parser.pendingBytes(), 0u) << c.name;
    }
}

TEST(LbsRecordParser, RecordCutAtAnyPointIsCompletedByTheNextRead) {
    tagLbsMsgResp a = sampleResp("A", "127.0.0.2", 1), b = sampleResp("B", "127.0.0.3", 2);
    std::vector<uint8_t> both = record(152, 9, 0, &a) + record(152, 9, 0, &b);
    // Cuts run from 1 to 303 of the 304 bytes: below 4 the length itself is split, 152 falls
    // between the records, and 154 delivers A at once while 2 bytes of B wait.
    for (size_t cut = 1; cut < both.size(); ++cut) {
        LbsRecordParser parser;
        std::vector<uint8_t> first(both.begin(), both.begin() + cut);
        std::vector<uint8_t> second(both.begin() + cut, both.end());
        auto seen = feedAll(parser, first);
        auto more = feedAll(parser, second);
        // Answers may come from either feed; joined, they must be both, in order, with none twice.
        seen.insert(seen.end(), more.begin(), more.end());
        ASSERT_EQ(seen, (std::vector<std::string>{"A@127.0.0.2", "B@127.0.0.3"})) << cut;
        EXPECT_EQ(parser.pendingBytes(), 0u);
    }
}

TEST(LbsRecordParser, ShortReadIsHeldAndResetDropsIt) {
    LbsRecordParser parser;
    // 0x98 is the low byte of 152, but with only 3 of the 4 length bytes nothing can be judged
    // yet.
    EXPECT_TRUE(feedAll(parser, {0x98, 0, 0}).empty());
    EXPECT_EQ(parser.pendingBytes(), 3u);
    // Without the reset, these bytes would become the start of the next connection's first length.
    parser.reset();
    EXPECT_EQ(parser.pendingBytes(), 0u);
}

}  // namespace
}  // namespace mirado
