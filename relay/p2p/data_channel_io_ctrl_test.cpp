// The stream parser's listener calls: frames behind the I-frame gate, the
// gap rule, fragment assembly, stream time, the reply TLVs (each checked
// against its minimum length) and the talk reply in JSON.
#include "relay/p2p/data_channel_io_ctrl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "common/test_support/scoped_env.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/owsp_builder.h"

namespace mirado {
namespace {

using namespace owsp_test;

// Records the parser's two calls to its channel. The starting values mean "not called", so a test
// can also show that a notice was skipped.
class FakeOwner : public StreamOwner {
  public:
    void SetDevDisconn(bool closed, int code) override {
        this->closed = closed;
        closeCode = code;
    }
    void clearAppSequences() override { ++sequenceClears; }
    bool closed = false;
    int closeCode = 0;
    int sequenceClears = 0;
};

struct Parser {
    // The default data type 2 is not audio only, so video gets through. The buffer must be set
    // before feed asks for free space. Its default of 1 << 20 bytes is below the 5 << 20 size
    // claimed in a fragment test.
    explicit Parser(const char* id = "ab12345678", int dataType = 2, uint32_t capacity = 1 << 20) {
        io = new DataChannelIOCtrl(&listener, 7, &owner);
        io->setDataBuffer(capacity);
        io->setStreamInfo(id, dataType);
    }
    // Plays the channel's reading loop: copies what fits at the write pointer, reports the count
    // and repeats, so a stream longer than the free space arrives in several pieces.
    void feed(const Bytes& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            // With no free space n would be 0 and the loop would not advance. The reset also
            // closes the I-frame gate, as it would in a running channel.
            if (io->freeBytes() == 0) io->resetDataBuffer();
            size_t n = std::min(bytes.size() - at, size_t{io->freeBytes()});
            memcpy(io->writePointer(), bytes.data() + at, n);
            io->handleDataBytes(static_cast<int>(n));
            at += n;
        }
    }
    std::vector<long long> videoIndexes() const {
        std::vector<long long> out;
        // A recorded video call holds length, frame index, time stamp and I-frame flag in that
        // order, so ints[1] is the index.
        for (const auto& e : listener.named("video")) out.push_back(e.ints[1]);
        return out;
    }
    // The parser keeps plain pointers to listener and owner. Both are declared before io, so they
    // are destroyed after its reference is released.
    ChannelRecorder listener;
    FakeOwner owner;
    sp<DataChannelIOCtrl> io;
};

// P-frame 1 comes before any I-frame and is dropped, while the audio after it passes. I-frame 2
// opens the gate and P-frame 3 follows it.
TEST(StreamParser, VideoWaitsForTheFirstIFrameAudioDoesNot) {
    Parser p;
    p.feed(videoPacket(1, 0, false, fill(10, 1)) + audioPacket(5, fill(8, 2)) +
           videoPacket(2, 40, true, fill(20, 3)) + videoPacket(3, 80, false, fill(10, 4)));
    EXPECT_EQ(p.videoIndexes(), (std::vector<long long>{2, 3}));
    auto video = p.listener.named("video");
    EXPECT_EQ(video[0].ints, (std::vector<long long>{20, 2, 40, 1}));
    EXPECT_EQ(video[0].bytes, fill(20, 3));
    EXPECT_EQ(p.listener.named("audio").at(0).ints, (std::vector<long long>{8, 5}));
    EXPECT_TRUE(p.io->iFrameSeen());
}

// Data type 1 drops even an I-frame, and the audio is delivered though no video was.
TEST(StreamParser, AudioOnlyChannelDropsVideoAndHasNoGate) {
    Parser p("ab12345678", 1);
    p.feed(videoPacket(1, 0, true, fill(10, 1)) + audioPacket(5, fill(8, 2)));
    EXPECT_EQ(p.listener.count("video"), 0u);
    EXPECT_EQ(p.listener.count("audio"), 1u);
}

// Index 12 is missing. For the first three ids, frame 13, which reveals the gap, is still
// delivered, but P-frame 14 is held back and delivery resumes with I-frame 15. The last id is not
// under the rule and gets all six frames.
TEST(StreamParser, GapRuleByDeviceId) {
    const Bytes frames = videoPacket(10, 0, true, fill(4, 1)) + videoPacket(11, 1, false, {1}) +
                         videoPacket(13, 2, false, {2}) + videoPacket(14, 3, false, {3}) +
                         videoPacket(15, 4, true, {4}) + videoPacket(16, 5, false, {5});
    struct Case {
        const char* id;
        std::vector<long long> delivered;
    } cases[] = {
        {"xf00000001", {10, 11, 13, 15, 16}},
        {"zp00000001", {10, 11, 13, 15, 16}},
        {"korvani001", {10, 11, 13, 15, 16}},
        {"ab00000001", {10, 11, 13, 14, 15, 16}},
    };
    for (const Case& c : cases) {
        Parser p(c.id);
        p.feed(frames);
        EXPECT_EQ(p.videoIndexes(), c.delivered) << c.id;
    }
}

// The size 250 in the video info is met by 100 bytes in TLV 103, 100 in 107 and 50 in 108. One
// call results, with the index and stamp of the first packet, and the assembled I-frame opens the
// gate for P-frame 2.
TEST(StreamParser, FragmentedFramesAreAssembled) {
    const Bytes whole = fill(250, 5);
    auto part = [&](size_t from, size_t to) {
        return Bytes(whole.begin() + from, whole.begin() + to);
    };
    Parser p;
    p.feed(packet(tlv(99, videoInfo(1, 100, 0, 0, 250)) + tlv(103, part(0, 100))) +
           packet(tlv(107, part(100, 200))) + packet(tlv(108, part(200, 250))) +
           videoPacket(2, 140, false, {9}));
    auto video = p.listener.named("video");
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].bytes, whole);
    EXPECT_EQ(video[0].ints, (std::vector<long long>{250, 1, 100, 1}));
    EXPECT_TRUE(p.io->iFrameSeen());
}

// The sums decide here: 60 bytes exceed a size of 50; 60 + 30 fit into 100 but the last 30 make
// 120; 5 << 20 is more than the buffer can hold. A last part alone has no frame to complete. No
// partial frame may reach the listener.
TEST(StreamParser, FragmentsThatDoNotFitAreDroppedWhole) {
    struct Case {
        const char* name;
        Bytes stream;
    } cases[] = {
        {"first part larger than the size",
         packet(tlv(99, videoInfo(1, 0, 0, 0, 50)) + tlv(103, fill(60, 0))) +
             packet(tlv(108, fill(10, 0)))},
        {"parts overflow the size",
         packet(tlv(99, videoInfo(1, 0, 0, 0, 100)) + tlv(103, fill(60, 0))) +
             packet(tlv(107, fill(30, 0))) + packet(tlv(108, fill(30, 0)))},
        {"size beyond the parse buffer",
         packet(tlv(99, videoInfo(1, 0, 0, 0, 5u << 20)) + tlv(103, fill(60, 0))) +
             packet(tlv(108, fill(30, 0)))},
        {"last part without a first", packet(tlv(108, fill(30, 0)))},
    };
    for (const Case& c : cases) {
        Parser p;
        p.feed(c.stream);
        EXPECT_EQ(p.listener.count("video"), 0u) << c.name;
    }
}

// The TLV length field has 16 bits, so 70000 is written as 4464. A frame TLV is the last in its
// packet, so the parser takes its length from the packet's end and delivers all 70000 bytes.
TEST(StreamParser, FramesLongerThanTheirLengthFieldRunToThePacketEnd) {
    Parser p;
    const Bytes frame = fill(70000, 1);
    p.feed(packet(tlv(99, videoInfo(1, 0)) + tlv(100, frame, 70000 & 0xFFFF)));
    ASSERT_EQ(p.listener.count("video"), 1u);
    EXPECT_EQ(p.listener.named("video")[0].bytes, frame);
}

// Kind 4 stamps are handed on as the local time of day; a zone two hours
// east of UTC tells it apart from the UTC time of day.
class StreamParserLocalTime : public testing::Test {
  protected:
    void SetUp() override { tzset(); }
    void TearDown() override {
        zone_.reset();
        tzset();
    }
    std::optional<brevalt::ScopedEnv> zone_{std::in_place, "TZ", "XST-2"};
};

TEST_F(StreamParserLocalTime, TimeKindFourGivesTheLocalTimeOfDayAcrossMidnight) {
    Parser p;
    constexpr uint32_t kTwoHoursMs = 2 * 3'600'000;
    p.feed(packet(tlv(97, audioInfo(3'600'000, 4, 19000)) + tlv(98, {1})) +
           // 21:59:59.960 UTC and 40 ms later: local midnight passes.
           packet(tlv(97, audioInfo(86'400'000 - kTwoHoursMs - 40, 4, 19000)) + tlv(98, {2})) +
           packet(tlv(97, audioInfo(86'400'000 - kTwoHoursMs, 4, 19000)) + tlv(98, {3})) +
           packet(tlv(97, audioInfo(3'600'000, 0, 19000)) + tlv(98, {4})));
    p.feed(packet(tlv(99, videoInfo(1, 86'399'000, 4, 19000)) + tlv(100, {5})));
    auto audio = p.listener.named("audio");
    ASSERT_EQ(audio.size(), 4u);
    EXPECT_EQ(audio[0].ints[1], 3'600'000 + kTwoHoursMs);
    EXPECT_EQ(audio[1].ints[1], 86'399'960);
    EXPECT_EQ(audio[2].ints[1], 0);
    EXPECT_EQ(audio[3].ints[1], 3'600'000);  // other kinds go on raw
    auto video = p.listener.named("video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].ints[2], (86'399'000 + kTwoHoursMs) % 86'400'000);
}

// The id is one of those under the gap rule on purpose: with an id outside it, an index left over
// from the old connection would go unnoticed.
TEST(StreamParser, LoginResetsTheGateAndTheLastIndex) {
    Parser p("xf00000001");
    p.feed(videoPacket(10, 0, true, {1}) + videoPacket(11, 1, false, {2}));
    p.io->resetForLogin();
    EXPECT_FALSE(p.io->iFrameSeen());
    // The new connection's P-frames wait for its I-frame, whose index is
    // not held against the old connection's.
    p.feed(videoPacket(500, 2, false, {3}) + videoPacket(501, 3, true, {4}) +
           videoPacket(502, 4, false, {5}));
    EXPECT_EQ(p.videoIndexes(), (std::vector<long long>{10, 11, 501, 502}));
}

// The gate was already open for the first listener, yet P-frame 2 is withheld from the second,
// which could not decode it without an earlier I-frame. Frame 3 is the first it gets.
TEST(StreamParser, ListenerChangeReannouncesTheFormatAndWaitsForAnIFrame) {
    Parser p;
    p.feed(packet(tlv(203, fill(40, 1))) + videoPacket(1, 0, true, {1}));
    ChannelRecorder second;
    p.io->setOnDataChannelListener(&second);
    p.feed(videoPacket(2, 1, false, {2}) + videoPacket(3, 2, true, {3}));
    ASSERT_GE(second.count("format"), 1u);
    EXPECT_EQ(second.named("format")[0].bytes, fill(40, 1));
    EXPECT_EQ(second.count("video"), 1u);
}

// Each row feeds one TLV to a fresh parser and expects exactly one call. In the 334 row the count
// 5 matches 2 + 3, the sum of two bytes; reading them as one 16-bit number would give 770.
TEST(StreamParser, RepliesReachTheirCallbacks) {
    Bytes item335(330, 0);
    memset(item335.data(), 'n', 264);  // a name that fills its field unterminated
    item335[329] = 3;
    Bytes list434 = le16(2) + Bytes(136, 0x44);
    // The list is padded to 200 bytes but must be reported with 140: the length passed on follows
    // from the record count, not from the TLV.
    list434.resize(200, 0);
    struct Case {
        Bytes tlvs;
        const char* event;
        std::vector<long long> ints;
    } cases[] = {
        {tlv(57, le16(9)), "keepalive", {9}},
        {tlv(334, Bytes{1, 2, 3, 0}), "fileSearch", {1, 5}},
        {tlv(337, Bytes{4}), "fileResp", {1, 4, 0}},
        {tlv(354, Bytes{0}), "fileEof", {}},
        {tlv(1002, Bytes{6, 7}), "fileCtrl", {6, 7}},
        {tlv(1201, Bytes{1, 0, 0, 0} + le32(12)), "fileSearch2", {1, 12}},
        {tlv(1206, Bytes{2, 3}), "fileCtrl2", {2, 3}},
        {tlv(1207, le32(77)), "playbackEnd2", {77}},
        {tlv(1209, le32(1) + le32(2)), "playbackVersion", {1, 2}},
        {tlv(49, le32(0)), "ioctrl", {49, 4}},
        {tlv(434, list434), "ioctrl", {434, 140}},
        {tlv(437, Bytes{1, 2}), "ioctrlManu", {2}},
        {tlv(432, fill(24, 0)), "switchStream", {24}},
        {tlv(335, item335), "fileItem", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Parser p;
        p.feed(packet(c.tlvs));
        auto events = p.listener.named(c.event);
        ASSERT_EQ(events.size(), 1u) << c.event;
        EXPECT_EQ(events[0].ints, c.ints) << c.event;
    }
    Parser p;
    p.feed(packet(tlv(335, item335)));
    // All 264 name bytes must arrive, and nothing of the fields behind them, although the name has
    // no terminator of its own.
    EXPECT_EQ(p.listener.named("fileItem")[0].bytes.size(), 264u);
}

// The lengths sit just under the minimum. For example, 335, 1000, 1204 and 1209 are accepted
// elsewhere in these tests with 330, 52, 44 and 8 bytes.
TEST(StreamParser, RepliesShorterThanTheirRecordAreSkipped) {
    struct Case {
        uint16_t type;
        size_t length;
        const char* event;
    } cases[] = {
        {57, 1, "keepalive"},         {332, 19, "talk"},       {335, 329, "fileItem"},
        {1000, 51, "fileResp"},       {1202, 63, "fileItem2"}, {1204, 43, "fileResp2"},
        {1209, 7, "playbackVersion"}, {434, 1, "ioctrl"},
    };
    for (const Case& c : cases) {
        Parser p;
        // The short TLV is skipped and the walk goes on to the next one.
        p.feed(packet(tlv(c.type, fill(c.length, 0)) + tlv(57, le16(1))));
        // For type 57 the short TLV and the one after it share an event, so a count of 1 means
        // only the complete one was reported.
        if (c.type == 57) {
            EXPECT_EQ(p.listener.count("keepalive"), 1u);
        } else {
            EXPECT_EQ(p.listener.count(c.event), 0u) << c.type;
            EXPECT_EQ(p.listener.count("keepalive"), 1u) << c.type;
        }
    }
    // Three bytes cannot hold the 4-byte close code, so the channel must not be told that the
    // camera closed.
    Parser closeShort;
    closeShort.feed(packet(tlv(1228, Bytes{1, 2, 3})));
    EXPECT_FALSE(closeShort.owner.closed);
}

// The count says 3, but the bytes present suffice for two records only. The whole list is refused
// and not cut down to the records that fit.
TEST(StreamParser, AListClaimingMoreRecordsThanItHoldsIsRefused) {
    Parser p;
    p.feed(packet(tlv(434, le16(3) + Bytes(140, 0))));
    EXPECT_EQ(p.listener.count("ioctrl"), 0u);
}

// TLV 432 is accepted with 24 bytes in the reply table above; 20 bytes are refused without ending
// the packet.
TEST(StreamParser, VideoModeReplyOfAnotherLengthIsSkippedAndTheWalkGoesOn) {
    Parser p;
    p.feed(packet(tlv(432, fill(20, 0)) + tlv(57, le16(5))));
    EXPECT_EQ(p.listener.count("switchStream"), 0u);
    EXPECT_EQ(p.listener.count("keepalive"), 1u);
}

// Bytes 16 to 51 of the 1000 reply replace bytes 4 to 39 of the stored format, and the first four
// stay as TLV 203 set them. So format[4] is 16 and format[39] is 51.
TEST(StreamParser, PlaybackRepliesRewriteTheStreamFormat) {
    Parser p;
    Bytes reply(52, 0);
    reply[0] = 1;
    for (size_t i = 16; i < 52; ++i) reply[i] = static_cast<uint8_t>(i);
    reply[8] = 9;
    p.feed(packet(tlv(203, Bytes(40, 0xEE))) + packet(tlv(1000, reply)));
    EXPECT_EQ(p.listener.named("fileResp").at(0).ints, (std::vector<long long>{2, 1, 9}));
    const Bytes format = p.listener.named("format").back().bytes;
    EXPECT_EQ(format[0], 0xEE);
    EXPECT_EQ(format[4], 16);
    EXPECT_EQ(format[39], 51);

    Parser q;
    Bytes reply2(44, 0);
    // Byte 1 of the 1204 reply becomes the parser's playback stream type.
    reply2[1] = 5;
    q.feed(packet(tlv(1204, reply2)));
    EXPECT_EQ(q.io->getPlayBackStreamType(), 5);
    EXPECT_EQ(q.listener.count("fileResp2"), 1u);
}

TEST(StreamParser, CloseNoticeEndsTheChannel) {
    Parser p;
    p.feed(packet(tlv(1228, le32(1228))));
    EXPECT_TRUE(p.owner.closed);
    EXPECT_EQ(p.owner.closeCode, 1228);
}

// A TLV 110 or 112 ahead of the frame turns the call into the one with manufacturer data. Its
// stamp stays raw even for kind 4: 50 and 60 are expected, with the day number 3 left out.
TEST(StreamParser, ManufacturerDataGoesWithItsFrame) {
    Parser p;
    p.feed(videoPacket(1, 0, true, {1}) +
           packet(tlv(99, videoInfo(2, 50, 4, 3)) + tlv(110, Bytes{7, 7}) + tlv(101, {9, 9})) +
           packet(tlv(97, audioInfo(60, 4, 3)) + tlv(112, Bytes{8}) + tlv(98, {5})));
    EXPECT_EQ(p.listener.named("videoManu").at(0).ints,
              (std::vector<long long>{2, 2, 2, 50, 0}));  // raw time stamp
    EXPECT_EQ(p.listener.named("audioManu").at(0).ints, (std::vector<long long>{1, 1, 60}));
}

// Puts four bytes before the text, which the parser skips, and adds no terminator after it.
Bytes talkTlv(const std::string& json) {
    return tlv(14856, Bytes(4, 0) + Bytes(json.begin(), json.end()));
}

// The recorded order is result, audio codec, channels, sample rate, bits per sample, action.
// Numbers absent from the JSON arrive as 0. An unknown video codec keeps the result but zeroes the
// audio fields. A reply named Talk that cannot be used is dropped silently; other names and broken
// JSON go on raw.
TEST(StreamParser, TalkReplyInJson) {
    const std::string ok =
        R"({"name":"Talk","result":"success","value":{"errcode":1,"action":1,"video":"h264",)"
        R"("audio":"G711A","samplesRate":8000,"channelNumber":1,"bitsPerSample":16}})";
    struct Case {
        std::string json;
        std::vector<long long> talk;  // empty: no talk callback
        bool raw;                     // the TLV goes to onIOCtrl
    } cases[] = {
        {ok, {1, kTalkCodecG711A, 1, 8000, 16, 1}, false},
        {R"({"name":"Talk","result":"failed","value":{"errcode":1,"action":1,"video":"h265",)"
         R"("audio":"aac","samplesRate":16000}})",
         {-1, kTalkCodecAac, 0, 16000, 0, 1},
         false},
        {R"({"name":"Talk","result":"success","value":{"errcode":1,"action":1,"video":"vp8",)"
         R"("audio":"aac","samplesRate":16000}})",
         {1, 0, 0, 0, 0, 1},
         false},
        {R"({"name":"Talk","result":"success","value":{"errcode":0,"action":2}})", {}, false},
        {R"({"name":"Talk","result":"maybe","value":{"action":1}})", {}, false},
        {R"({"name":"Talk","result":"success"})", {}, false},
        {R"({"name":"Other","result":"success","value":{"action":1}})", {}, true},
        {R"({"result":"success"})", {}, true},
        {"not json", {}, true},
    };
    for (const Case& c : cases) {
        Parser p;
        p.feed(packet(talkTlv(c.json)));
        auto talk = p.listener.named("talk");
        if (c.talk.empty()) {
            EXPECT_TRUE(talk.empty()) << c.json;
        } else {
            ASSERT_EQ(talk.size(), 1u) << c.json;
            EXPECT_EQ(talk[0].ints, c.talk) << c.json;
        }
        EXPECT_EQ(p.listener.count("ioctrl"), c.raw ? 1u : 0u) << c.json;
    }
    Parser p;
    p.feed(packet(talkTlv(ok)));
    EXPECT_EQ(p.owner.sequenceClears, 1);
}

// Without its closing brace the text does not parse, so the TLV counts as no talk reply and goes
// on raw.
TEST(StreamParser, TalkJsonIsReadWithinItsTlvOnly) {
    // The text is not terminated inside the TLV; whatever follows in the
    // packet must not be taken as part of it.
    const std::string json = R"({"name":"Talk","result":"success","value":{"action":1}})";
    Bytes cut(json.begin(), json.end() - 1);  // the closing brace is outside
    Parser p;
    p.feed(packet(tlv(14856, Bytes(4, 0) + cut) + tlv(57, Bytes{'}', 0})));
    EXPECT_EQ(p.listener.count("talk"), 0u);
    EXPECT_EQ(p.listener.count("ioctrl"), 1u);
}

// With a null listener not even the close notice reaches the owner, though that call does not
// involve the listener.
TEST(StreamParser, NothingWithoutAListener) {
    FakeOwner owner;
    sp<DataChannelIOCtrl> io = new DataChannelIOCtrl(nullptr, 1, &owner);
    io->setDataBuffer(4096);
    const Bytes b = videoPacket(1, 0, true, {1}) + packet(tlv(1228, le32(3)));
    memcpy(io->writePointer(), b.data(), b.size());
    io->handleDataBytes(static_cast<int>(b.size()));
    EXPECT_FALSE(owner.closed);
}

}  // namespace
}  // namespace mirado
