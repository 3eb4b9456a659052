// The login request's bytes and the reply parser: every state, reply
// lengths at and beyond their limits, replies in pieces, TLV walks that do
// not end at the body's end.
#include "relay/p2p/tevo_login_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "relay/p2p/test_support/owsp_builder.h"
#include "relay/p2p/test_support/script_connection.h"

namespace mirado {
namespace {

using namespace owsp_test;

Bytes request(const char* user, const char* password, int channel, int stream, int data) {
    Bytes out(kLoginRequestSize);
    buildLoginRequest(out.data(), user, password, channel, stream, data);
    return out;
}

// The top byte is widened to unsigned before the shift, since shifting it as an int could run into
// the sign bit.
uint32_t le32At(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(LoginRequest, BytesOfTheRequest) {
    const Bytes r = request("admin", "secretpw", 0, 0, 2);
    // The head's 84 has its high byte first, while the TLV types and lengths that follow have
    // their low byte first. These 21 bytes run up to the user field.
    Bytes expected = {0, 0, 0, 84, 0, 0, 0, 0, 40, 0, 4, 0, 5, 0, 0, 0, 41, 0, 68, 0, 0};
    Bytes user(32, 0);
    memcpy(user.data(), "admin", 5);
    Bytes password(16, 0);
    memcpy(password.data(), "secretpw", 8);
    // The first zero word sits at 69 and the high channel mask at 73; three zero bytes lead to the
    // low mask at 80, where channel 0 is 1. With the four tail bytes the sum is 88.
    expected =
        expected + user + password + le32(0) + le32(0) + Bytes(3, 0) + le32(1) + Bytes{0, 2, 0, 0};
    EXPECT_EQ(r, expected);
}

TEST(LoginRequest, ChannelMasks) {
    // The cases take both ends of each mask: 0 and 31 in the low one, 32 and 63 in the high one,
    // and 64 and -1 just outside, where both stay zero.
    struct Case {
        int channel;
        uint32_t high;  // offset 73
        uint32_t low;   // offset 80
    } cases[] = {{0, 0, 1},    {5, 0, 32},           {31, 0, 0x80000000u}, {32, 1, 0},
                 {40, 256, 0}, {63, 0x80000000u, 0}, {64, 0, 0},           {-1, 0, 0}};
    for (const Case& c : cases) {
        const Bytes r = request("u", "p", c.channel, 3, 1);
        EXPECT_EQ(le32At(r, 73), c.high) << c.channel;
        EXPECT_EQ(le32At(r, 80), c.low) << c.channel;
        EXPECT_EQ(r[84], 3);
        EXPECT_EQ(r[85], 1);
    }
}

TEST(LoginRequest, FieldsAreFilledToTheirSizeAndNoFurther) {
    const std::string user32(32, 'u');
    const std::string longPassword(20, 'p');
    // Both texts are longer than their fields. The password must start right after the 32nd user
    // letter, with no terminator between them, and the zero word at 69 shows that its 20 letters
    // stopped at 16.
    const Bytes r = request((user32 + "overflow").c_str(), longPassword.c_str(), 0, 0, 0);
    EXPECT_EQ(std::string(r.begin() + 21, r.begin() + 53), user32);
    EXPECT_EQ(std::string(r.begin() + 53, r.begin() + 69), std::string(16, 'p'));
    EXPECT_EQ(le32At(r, 69), 0u);
    const Bytes empty = request(nullptr, nullptr, 0, 0, 0);
    EXPECT_EQ(Bytes(empty.begin() + 21, empty.begin() + 69), Bytes(48, 0));
}

TEST(LoginRequest, AShortWriteIsAFailure) {
    sp<ScriptConnection> c = new ScriptConnection;
    sp<TevoLoginHelper> login = new TevoLoginHelper(1);
    EXPECT_TRUE(login->requestLogin(c, "admin", "pw", 0, 0, 2));
    EXPECT_EQ(c->written(), request("admin", "pw", 0, 0, 2));
    // Forty of the 88 bytes count as written, which must be reported as a failure and not be
    // continued.
    c->setWriteResult(40);
    EXPECT_FALSE(login->requestLogin(c, "admin", "pw", 0, 0, 2));
    EXPECT_EQ(login->getErrorCode(), 11);
}

// The reply length has its high byte first, unlike the little-endian helpers used for the TLVs.
Bytes lengthWord(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// A reply: the length word, the skipped word, then the TLVs.
Bytes reply(const Bytes& tlvs) {
    // The length covers the skipped word as well as the TLVs but not itself: a lone answer TLV of
    // 8 bytes is announced as 12.
    return lengthWord(static_cast<uint32_t>(tlvs.size() + 4)) + Bytes(4, 0) + tlvs;
}

Bytes answer(uint16_t result, uint16_t reason) {
    return tlv(42, le16(result) + le16(reason));
}

// A helper that has already sent its request and waits for a length, so a test only needs to add
// reply chunks.
struct Login {
    Login() {
        connection = new ScriptConnection;
        helper = new TevoLoginHelper(3);
        helper->requestLogin(connection, "admin", "pw", 0, 0, 2);
    }
    // Polls until a non-zero result or the script is used up.
    int poll(int maxPolls = 50) {
        for (int i = 0; i < maxPolls; ++i) {
            int r = helper->haveResponse();
            if (r != 0) return r;
            // Zero alone cannot tell "incomplete" from "nothing more will come", so the loop also
            // ends once the script is empty. The poll limit stops a helper that does not consume
            // its chunks.
            if (connection->chunksLeft() == 0) return 0;
        }
        return 0;
    }
    sp<ScriptConnection> connection;
    sp<TevoLoginHelper> helper;
};

TEST(LoginReply, ResultsOfReplies) {
    // The 256 case adds up as 4 for the skipped word, 8 for the answer, 4 for the next head and
    // 240 of filler. Several cases carry a valid answer of 1 and still expect 0, because the walk
    // does not finish exactly at the body's end: two stray bytes, a TLV claiming 40 bytes where 2
    // exist, or a type 0 in front.
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        int result;
    } cases[] = {
        {"accepted", {reply(answer(1, 7))}, 1},
        {"encrypted login wanted", {reply(answer(2561, 0))}, 2561},
        {"refused", {reply(answer(2, 0))}, 2},
        {"length 0", {lengthWord(0)}, -3},
        {"length 257", {lengthWord(257)}, -3},
        {"length 256 accepted",
         {lengthWord(256) + Bytes(4, 0) + answer(1, 0) + tlv(99, Bytes(256 - 4 - 8 - 4, 1))},
         1},
        {"result 0 then a real reply", {reply(answer(0, 0)), reply(answer(1, 0))}, 1},
        {"walk stops short of the end", {reply(answer(1, 0) + Bytes{0, 0})}, 0},
        {"TLV passing the end", {reply(answer(1, 0) + tlv(99, {1, 2}, 40))}, 0},
        {"type 0 ends the walk early", {reply(tlv(0, {1}) + answer(1, 0))}, 0},
        {"body shorter than its skipped word", {lengthWord(2) + Bytes{1, 1}}, 0},
        {"read error", {}, -1},
        {"length word in pieces",
         {Bytes{0, 0}, Bytes{0}, Bytes{12} + Bytes(4, 0) + answer(1, 0)},
         1},
        {"short answer TLV is no result", {reply(tlv(42, Bytes{1, 0}))}, 0},
    };
    for (const Case& c : cases) {
        // A new helper for each case keeps a half-read reply from leaking into the next one.
        Login l;
        for (const Bytes& chunk : c.chunks) l.connection->addChunk(chunk);
        // A case without chunks stands for a failing read.
        if (c.chunks.empty()) l.connection->addReadError();
        EXPECT_EQ(l.poll(), c.result) << c.name;
    }
}

TEST(LoginReply, ASplitReplyGivesNothingUntilItsLastByte) {
    Login l;
    // The TLVs take 8, 76 and 44 bytes; with the skipped word and the length word the reply is 136
    // bytes, delivered one per poll. This exercises the resume point inside the length word and at
    // every place in the body.
    const Bytes r = reply(answer(1, 9) + tlv(70, fill(72, 1)) + tlv(203, fill(40, 2)));
    for (size_t i = 0; i < r.size(); ++i) {
        l.connection->addChunk({r[i]});
        const int result = l.helper->haveResponse();
        // Even though the answer TLV is complete early on, the result must stay hidden until the
        // records behind it have arrived too.
        if (i + 1 < r.size()) {
            ASSERT_EQ(result, 0) << "after byte " << i;
        } else {
            EXPECT_EQ(result, 1);
        }
    }
    EXPECT_EQ(l.helper->getReason(), 9);
    _TLV_V_DeviceInfo info;
    ASSERT_TRUE(l.helper->haveDeviceInfo(&info));
    EXPECT_EQ(Bytes(info.bytes, info.bytes + 72), fill(72, 1));
    _TLV_V_StreamDataFormat format;
    ASSERT_TRUE(l.helper->haveStreamFormat(&format));
    EXPECT_EQ(Bytes(format.bytes, format.bytes + 40), fill(40, 2));
}

TEST(LoginReply, OversizeRecordsAreCutToTheirSize) {
    Login l;
    // The values are longer than the 72 and 40 bytes kept. The result of 1 also shows that the
    // walk skipped their full lengths, since otherwise it would not have ended at the body's end.
    l.connection->addChunk(reply(answer(1, 0) + tlv(70, fill(100, 1)) + tlv(203, fill(60, 2))));
    EXPECT_EQ(l.poll(), 1);
    _TLV_V_StreamDataFormat format;
    ASSERT_TRUE(l.helper->haveStreamFormat(&format));
    EXPECT_EQ(Bytes(format.bytes, format.bytes + 40), fill(40, 2));
}

TEST(LoginReply, StatesWithoutARequestAndTheOlderTwoStepReply) {
    sp<TevoLoginHelper> idle = new TevoLoginHelper(1);
    EXPECT_EQ(idle->haveResponse(), -1);

    sp<ScriptConnection> c = new ScriptConnection;
    sp<TevoLoginHelper> ds = new TevoLoginHelper(2);
    ds->requestLoginDS(c, "abc");
    const Bytes written = c->written();
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 8),
              (Bytes{0x03, 0x01, 0x20, 0, 'a', 'b', 'c', 0}));
    c->addChunk(le32(0) + le32(5));
    EXPECT_EQ(ds->haveResponse(), 305);

    sp<TevoLoginHelper> ds2 = new TevoLoginHelper(3);
    sp<ScriptConnection> c2 = new ScriptConnection;
    ds2->requestLoginDS(c2, "abc");
    c2->addChunk(le32(0) + le32(0));
    EXPECT_EQ(ds2->haveResponse(), 0);
    c2->addChunk(le32(0) + le32(0));
    EXPECT_EQ(ds2->haveResponse(), 0);
    c2->addChunk(reply(answer(1, 0)));
    EXPECT_EQ(ds2->haveResponse(), 1);
    c2->addChunk(Bytes{1, 2, 3});
    sp<TevoLoginHelper> ds3 = new TevoLoginHelper(4);
    ds3->requestLoginDS(c2, "x");
    EXPECT_EQ(ds3->haveResponse(), -1);
}

TEST(LoginVersionText, FourNonZeroBytesOnly) {
    char out[64];
    // The bytes are stored lowest first and printed highest first, which is why the text begins
    // with 02 and ends with 45.
    EXPECT_EQ(TevoLoginHelper::getVersionInfo("\x45\x2c\x01\x02", out, sizeof out), 0);
    // c = 0x2c * 256 + 0x45 = 11333: year 11333 / 384 + 2014, month (354 % 12) + 1, day 5
    EXPECT_STREQ(out, "02012c45, Date:2043. 7. 5");
    // One byte too few and one too many are both refused, so the length must match exactly.
    EXPECT_EQ(TevoLoginHelper::getVersionInfo("abc", out, sizeof out), -1);
    EXPECT_EQ(TevoLoginHelper::getVersionInfo("abcde", out, sizeof out), -1);
}

}  // namespace
}  // namespace mirado
