#include "relay/net/zelwire/zel_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mirado {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so a chain of + keeps appending to its own copy and leaves named
// operands unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Low byte first: 0xA005 becomes 05 A0.
Bytes le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
// The low half goes first, so 77 becomes 4D 00 00 00.
Bytes le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
// resize() pads short text with zeros and would cut longer text, so text of exactly size bytes has
// no NUL.
Bytes field(const std::string& text, size_t size) {
    Bytes out(text.begin(), text.end());
    out.resize(size, 0);
    return out;
}
// The length word is the real body size; cases that need a wrong one write the four header bytes
// by hand.
Bytes msg(uint16_t command, const Bytes& body) {
    return le16(command) + le16(static_cast<uint16_t>(body.size())) + body;
}

// The expected headers are written out as bytes. For the 0xA024 message, 0x24 0x02 is 0x0224 =
// 548; the forward request has 36 = 32 + 4, with the word in the last four bytes. The 40-character
// id must come out as 32 characters, and the unknown command must give no bytes at all, not even a
// header.
TEST(ZelMessageBuilders, BytesOfEveryClientMessage) {
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"status query", packetZelMsg(kZelStatusQuery, "CAM1"),
         Bytes{0x05, 0xA0, 32, 0} + field("CAM1", 32)},
        {"report", packetZelMsg(kZelReport, "CAM1"), Bytes{0x29, 0xA0, 32, 0} + field("CAM1", 32)},
        {"forward request", packetZelMsg(kZelForwardRequest, "CAM1"),
         Bytes{0x13, 0xA0, 36, 0} + field("CAM1", 32) + Bytes{0, 0, 0, 0}},
        {"forward request, reliable-UDP kind", packetZelMsg(kZelForwardRequest, "CAM1", 1),
         Bytes{0x13, 0xA0, 36, 0} + field("CAM1", 32) + Bytes{1, 0, 0, 0}},
        {"wake-up", packetWakeUp("CAM1"), Bytes{0x31, 0xA0, 32, 0} + field("CAM1", 32)},
        {"0xA020", packetZelMsg(kZelDeviceA020, "CAM1"),
         Bytes{0x20, 0xA0, 32, 0} + field("CAM1", 32)},
        {"0xA024: id at 0, address text at 36, 548 bytes", packetZelMsg(kZelAddressA024, "CAM1"),
         Bytes{0x24, 0xA0, 0x24, 0x02} + field("CAM1", 32) + Bytes(4, 0) +
             field("0.0.0.0", 548 - 36)},
        {"time request", packetZelMsg(kZelTimeRequest, "ignored"), Bytes{0x10, 0xB0, 0, 0}},
        {"32-character id fills its field", packetZelMsg(kZelReport, std::string(40, 'Q')),
         Bytes{0x29, 0xA0, 32, 0} + Bytes(32, 'Q')},
        {"unknown command", packetZelMsg(0x1234, "CAM1"), Bytes{}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// The list is not cleared between feeds, so the two halves of a cut stream end up in one sequence.
struct Seen {
    std::vector<ZelMessage> messages;
    ZelStreamParser::Result feed(ZelStreamParser& parser, const Bytes& data) {
        return parser.feed(data.data(), data.size(),
                           [this](const ZelMessage& m) { messages.push_back(m); });
    }
};

TEST(ZelMessageDecoding, FieldsOfEveryServerMessage) {
    // The spare second word is 77 while the result is 0, so reading the wrong word would show up
    // in the check of word.
    Bytes reply = msg(kZelForwardReply,
                      le32(0) + le32(77) + field("CAM1", 32) + field("10.0.0.9", 36) + le16(9001));
    Bytes status = msg(kZelStatus, field("CAM1", 32) + Bytes{3});
    // A host name instead of an IPv4 text: the address field is passed on as plain text.
    Bytes push =
        msg(kZelForwardPush, le32(5) + field("CAM1", 32) + field("fwd.host", 36) + le16(9002));
    // Both acknowledgement commands share one layout; the different words, 1 here and 0 in the
    // next, show that each is read from its own body.
    Bytes ack = msg(kZelReportAck, field("CAM1", 32) + le32(1));
    Bytes ackFlag = msg(kZelReportAckFlag, field("CAM1", 32) + le32(0));
    Bytes fun = msg(kZelFunInfo, field("CAM1", 32) + Bytes{'{', '}'});
    ZelStreamParser parser;
    Seen seen;
    ASSERT_EQ(seen.feed(parser, reply + status + push + ack + ackFlag + fun),
              ZelStreamParser::Result::kOk);
    // A fatal check, because the lines below index the list up to 5.
    ASSERT_EQ(seen.messages.size(), 6u);
    const auto& m = seen.messages;
    EXPECT_EQ(m[0].command, kZelForwardReply);
    EXPECT_EQ(m[0].word, 0u);
    EXPECT_EQ(m[0].devId, "CAM1");
    EXPECT_EQ(m[0].address, "10.0.0.9");
    EXPECT_EQ(m[0].port, 9001);
    EXPECT_EQ(m[1].command, kZelStatus);
    EXPECT_EQ(m[1].status, 3);
    EXPECT_EQ(m[2].command, kZelForwardPush);
    EXPECT_EQ(m[2].word, 5u);
    EXPECT_EQ(m[2].address, "fwd.host");
    EXPECT_EQ(m[2].port, 9002);
    EXPECT_EQ(m[3].command, kZelReportAck);
    EXPECT_EQ(m[3].word, 1u);
    EXPECT_EQ(m[4].command, kZelReportAckFlag);
    EXPECT_EQ(m[4].word, 0u);
    EXPECT_EQ(m[5].command, kZelFunInfo);
    EXPECT_EQ(m[5].devId, "CAM1");
    EXPECT_EQ(m[5].text, "{}");
}

TEST(ZelStreamParser, JoinedMessagesOfOneRead) {
    // Status, an empty time message and a report acknowledgement in one read.
    Bytes data = msg(kZelStatus, field("CAM1", 32) + Bytes{1}) + msg(kZelTime, {}) +
                 msg(kZelReportAck, field("CAM1", 32) + le32(1));
    ZelStreamParser parser;
    Seen seen;
    seen.feed(parser, data);
    ASSERT_EQ(seen.messages.size(), 3u);
    EXPECT_EQ(seen.messages[0].command, kZelStatus);
    EXPECT_EQ(seen.messages[1].command, kZelTime);
    EXPECT_EQ(seen.messages[2].command, kZelReportAck);
}

TEST(ZelStreamParser, MessageCutAtAnyPointIsCompletedByTheNextRead) {
    Bytes data = msg(kZelForwardReply,
                     le32(0) + le32(0) + field("CAM1", 32) + field("10.0.0.9", 36) + le16(9001)) +
                 msg(kZelStatus, field("CAM2", 32) + Bytes{2});
    // The reply takes 4 + 78 = 82 bytes and the status 4 + 33 = 37, so the cuts run from 1 to 118.
    // They fall inside both headers and both bodies, and at 82 exactly between the messages. Each
    // cut gets a new parser, so no bytes carry over from the one before.
    for (size_t cut = 1; cut < data.size(); ++cut) {
        ZelStreamParser parser;
        Seen seen;
        seen.feed(parser, Bytes(data.begin(), data.begin() + cut));
        seen.feed(parser, Bytes(data.begin() + cut, data.end()));
        ASSERT_EQ(seen.messages.size(), 2u) << cut;
        EXPECT_EQ(seen.messages[0].port, 9001) << cut;
        EXPECT_EQ(seen.messages[1].devId, "CAM2") << cut;
        EXPECT_EQ(parser.pendingBytes(), 0u);
    }
}

TEST(ZelStreamParser, MalformedInput) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<uint16_t> delivered;
        size_t skipped;
        ZelStreamParser::Result result;
    } cases[] = {
        {"status body too short is skipped by its length",
         msg(kZelStatus, field("CAM1", 32)) + msg(kZelTime, {}),
         {kZelTime},
         1,
         ZelStreamParser::Result::kOk},
        {"forward reply without its port is skipped",
         msg(kZelForwardReply, Bytes(77, 0)) + msg(kZelTime, {}),
         {kZelTime},
         1,
         ZelStreamParser::Result::kOk},
        {"forward push without its port is skipped",
         msg(kZelForwardPush, Bytes(73, 0)),
         {},
         1,
         ZelStreamParser::Result::kOk},
        {"acknowledgement without its word is skipped",
         msg(kZelReportAck, Bytes(35, 0)),
         {},
         1,
         ZelStreamParser::Result::kOk},
        {"unknown command is skipped by its length",
         msg(0x7777, Bytes(10, 0xA0)) + msg(kZelTime, {}),
         {0x7777, kZelTime},
         0,
         ZelStreamParser::Result::kOk},
        {"time message: the next message follows its header, whatever its length word",
         Bytes{0x11, 0xB0, 33, 0} + msg(kZelStatus, field("C", 32) + Bytes{1}),
         {kZelTime, kZelStatus},
         0,
         ZelStreamParser::Result::kOk},
        {"time message with a length word beyond any body still frames what follows",
         Bytes{0x11, 0xB0, 0xFF, 0xFF} + msg(kZelReportAck, field("C", 32) + le32(1)),
         {kZelTime, kZelReportAck},
         0,
         ZelStreamParser::Result::kOk},
        {"a known command with a body longer than any of its messages ends the parse",
         msg(kZelTime, {}) + Bytes{0x06, 0xA0, 0x01, 0x10, 0xEE},
         {kZelTime},
         0,
         ZelStreamParser::Result::kUnframed},
        {"the longest accepted body is framed",
         msg(0x7777, Bytes(4096, 0)) + msg(kZelTime, {}),
         {0x7777, kZelTime},
         0,
         ZelStreamParser::Result::kOk},
        {"function text below 32 bytes ends the parse",
         msg(kZelTime, {}) + msg(kZelFunInfo, Bytes(31, 0)) + msg(kZelTime, {}),
         {kZelTime},
         0,
         ZelStreamParser::Result::kUnframed},
        {"function text above 1055 bytes ends the parse, even when incomplete",
         msg(kZelTime, {}) + Bytes{0x33, 0xA0, 0x20, 0x04, 1, 2},
         {kZelTime},
         0,
         ZelStreamParser::Result::kUnframed},
    };
    for (const auto& c : cases) {
        ZelStreamParser parser;
        Seen seen;
        EXPECT_EQ(seen.feed(parser, c.data), c.result) << c.name;
        std::vector<uint16_t> commands;
        for (const auto& m : seen.messages) commands.push_back(m.command);
        EXPECT_EQ(commands, c.delivered) << c.name;
        EXPECT_EQ(parser.skipped(), c.skipped) << c.name;
        EXPECT_EQ(parser.pendingBytes(), 0u) << c.name;
    }
}

TEST(ZelStreamParser, AnUnknownMessageOfAnyLengthIsSkippedWithoutBeingHeld) {
    const Bytes status = msg(kZelStatus, field("CAM1", 32) + Bytes{1});
    for (size_t bodyLength : {size_t{4097}, size_t{20000}, size_t{65535}}) {
        const Bytes data = msg(kZelTime, {}) + le16(0x7777) +
                           le16(static_cast<uint16_t>(bodyLength)) + Bytes(bodyLength, 0xA5) +
                           status;
        for (size_t step : {size_t{1000}, size_t{4100}, size_t{51200}, data.size()}) {
            ZelStreamParser parser;
            Seen seen;
            size_t mostHeld = 0;
            for (size_t at = 0; at < data.size(); at += step) {
                const size_t end = std::min(data.size(), at + step);
                EXPECT_EQ(seen.feed(parser, Bytes(data.begin() + at, data.begin() + end)),
                          ZelStreamParser::Result::kOk);
                mostHeld = std::max(mostHeld, parser.pendingBytes());
            }
            std::vector<uint16_t> commands;
            for (const auto& m : seen.messages) commands.push_back(m.command);
            EXPECT_EQ(commands, (std::vector<uint16_t>{kZelTime, kZelStatus}))
                << bodyLength << " in reads of " << step;
            ASSERT_EQ(seen.messages.size(), 2u);
            EXPECT_EQ(seen.messages[1].devId, "CAM1");
            EXPECT_LE(mostHeld, status.size()) << bodyLength << " in reads of " << step;
            EXPECT_FALSE(parser.midMessage());
        }
    }
    // Cut inside the skipped body, the message is still in progress.
    ZelStreamParser parser;
    Seen seen;
    seen.feed(parser, le16(0x7777) + le16(5000) + Bytes(100, 0));
    EXPECT_EQ(parser.pendingBytes(), 0u);
    EXPECT_TRUE(parser.midMessage());
    parser.reset();
    EXPECT_FALSE(parser.midMessage());
}

TEST(ZelStreamParser, FunctionTextIsTerminatedAtTheBodyEnd) {
    // A text that fills the body without a NUL, followed by bytes that must not leak in.
    Bytes text(1055 - 32, 'x');
    // 32 + 1023 gives the longest accepted body, 1055. The time message right behind it starts
    // with 0x11, so reading past the body would make the text longer than expected.
    Bytes data = msg(kZelFunInfo, field("CAM1", 32) + text) + msg(kZelTime, {});
    ZelStreamParser parser;
    Seen seen;
    seen.feed(parser, data);
    ASSERT_EQ(seen.messages.size(), 2u);
    EXPECT_EQ(seen.messages[0].text, std::string(1055 - 32, 'x'));
    // An id of 32 characters without a NUL stays 32 characters.
    Seen more;
    // The parser is used again, which works because the first feed left nothing pending. The
    // status byte 1 directly follows the id and must not become its 33rd character.
    more.feed(parser, msg(kZelStatus, Bytes(32, 'I') + Bytes{1}));
    ASSERT_EQ(more.messages.size(), 1u);
    EXPECT_EQ(more.messages[0].devId, std::string(32, 'I'));
}

}  // namespace
}  // namespace mirado
