#include "relay/app/frame_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/app/test_support/recording_sink.h"

namespace {

constexpr int64_t kUnixSeconds = 1766750400;
// The first byte sets the kind: 0x67 & 0x1F is 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5 (key
// slice), 0x41 gives 1 (slice). All four have priority bits set, or they would be ignored.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xAA};
const Bytes kPps = {0x68, 0xCE, 0x3C};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kP = {0x41, 0x9A, 0x02};

Bytes annexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

Bytes adtsFrame(size_t length) {
    Bytes frame = {0xFF,
                   0xF1,
                   0x50,
                   0x80,
                   static_cast<uint8_t>(length >> 3),
                   static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                   0xFC};
    frame.resize(length, 0x42);
    return frame;
}

// What a message is, in a word, for comparing sequences.
std::string describe(const RecordedMessage& m) {
    const auto& b = m.body;
    if (m.type == kRtmpData) return "tag@" + std::to_string(m.timestamp);
    if (m.type == kRtmpVideo && b.size() > 1 && b[1] == 0x00)
        return "avc-header@" + std::to_string(m.timestamp);
    if (m.type == kRtmpVideo)
        return std::string(b[0] == 0x17 ? "key" : "inter") + "@" + std::to_string(m.timestamp);
    if (b.size() > 1 && b[0] == 0xAF && b[1] == 0x00)
        return "aac-header@" + std::to_string(m.timestamp);
    return "audio@" + std::to_string(m.timestamp);
}

struct Path {
    explicit Path(AudioKind kind) : path(kind, sink, watchdog, [] { return kUnixSeconds; }) {}
    std::vector<std::string> sequence() const {
        std::vector<std::string> out;
        for (const auto& m : sink.messages) out.push_back(describe(m));
        return out;
    }
    // `path` is declared last because it holds references to the sink and the watchdog: they are
    // built before it and destroyed after it.
    RecordingSink sink;
    int expiries = 0;
    KeepAliveWatchdog watchdog{60000, 0, [this] { ++expiries; }};
    FramePath path;
};

using Seq = std::vector<std::string>;

}  // namespace

TEST(FramePath, KeyFrameBufferGivesHeaderThenSliceThenAacHeaderOnce) {
    Path p(AudioKind::kAac16k);
    p.path.onVideo(annexB({kSps, kPps, kIdr}), 5000);
    p.path.onVideo(annexB({kP}), 5040);
    p.path.onVideo(annexB({kSps, kPps, kIdr}), 5080);
    EXPECT_EQ(p.sequence(), (Seq{"avc-header@0", "key@0", "aac-header@0", "inter@40",
                                 "avc-header@80", "key@80"}));
    EXPECT_EQ(p.sink.messages[0].body, *avcSequenceHeaderBody(kSps, kPps));
    EXPECT_EQ(p.sink.messages[1].body, videoNalBody(kIdr, true));
    EXPECT_EQ(p.sink.messages[2].body, aacSequenceHeaderBody(true));
    EXPECT_EQ(p.path.firstUnixMs(), kUnixSeconds * 1000);
}

TEST(FramePath, G711CameraSendsNoAacHeader) {
    Path p(AudioKind::kG711);
    p.path.onVideo(annexB({kSps, kPps, kIdr}), 0);
    p.path.onAudio(Bytes(160, 0xD5), 20);
    EXPECT_EQ(p.sequence(), (Seq{"avc-header@0", "key@0", "audio@20"}));
    EXPECT_EQ(p.sink.messages[2].body, g711Body(Bytes(160, 0xD5)));
}

TEST(FramePath, ParameterSetsAcrossBuffersGiveOneHeaderAfterThePps) {
    Path p(AudioKind::kG711);
    // An SPS alone sends nothing, yet its buffer sets the zero of the stream time, so the header
    // completed 40 ms later carries 40.
    p.path.onVideo(annexB({kSps}), 0);
    EXPECT_TRUE(p.sink.messages.empty());
    const Bytes pps13 = {0x6D, 0x11};  // type 13 replaces the stored PPS
    p.path.onVideo(annexB({kPps}), 40);
    p.path.onVideo(annexB({kSps, pps13, kIdr}), 80);
    EXPECT_EQ(p.sequence(), (Seq{"avc-header@40", "avc-header@80", "key@80"}));
    EXPECT_EQ(p.sink.messages[1].body, *avcSequenceHeaderBody(kSps, pps13));
}

TEST(FramePath, UnitsWithoutPriorityOrOfOtherTypesAreNotSent) {
    Path p(AudioKind::kG711);
    testing::internal::CaptureStdout();
    // 0x01 and 0x06 have no priority bits and are ignored; 0x66 is type 6 with priority, so it is
    // classed as unrecognized and logged.
    p.path.onVideo(annexB({{0x01, 0x9A}, {0x06, 0x05, 0x10}, {0x66, 0x05}, kP}), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.sequence(), (Seq{"inter@0"}));
    EXPECT_NE(printed.find("not recognize nal_unit_type 6\n"), std::string::npos) << printed;
}

TEST(FramePath, TimeTagsGoAheadOfVideoOncePerSecondAndCountStreamTime) {
    Path p(AudioKind::kG711);
    for (int64_t ts = 100000; ts <= 103000; ts += 500) p.path.onVideo(annexB({kP}), ts);
    // 1000 ms since the last tag is not yet enough, 1500 is: hence tags at 1500 and 3000 and none
    // at 2500, and two steps of 1500 on the watchdog.
    EXPECT_EQ(p.sequence(), (Seq{"inter@0", "inter@500", "inter@1000", "tag@1500", "inter@1500",
                                 "inter@2000", "inter@2500", "tag@3000", "inter@3000"}));
    EXPECT_EQ(p.sink.messages[3].body, timeTagBody(kUnixSeconds * 1000 + 1500));
    EXPECT_EQ(p.watchdog.counterMs(), 3000);
}

TEST(FramePath, CameraTimeGoingBackSendsNoTagAndNegativeStreamTime) {
    Path p(AudioKind::kG711);
    p.path.onVideo(annexB({kP}), 86'000'000);
    p.path.onVideo(annexB({kP}), 86'002'000);
    p.path.onVideo(annexB({kP}), 80'000'000);  // the camera's clock set back
    const Seq sequence = p.sequence();
    ASSERT_EQ(sequence.size(), 4u);
    EXPECT_EQ(sequence[1], "tag@2000");
    EXPECT_EQ(p.sink.messages[3].timestamp, static_cast<uint32_t>(80'000'000 - 86'000'000));
    EXPECT_EQ(p.watchdog.counterMs(), 2000) << "nothing counted backwards";
}

TEST(FramePath, ATimeOfDayStampRunsOnAcrossMidnight) {
    // Video every 40 ms from 2 s before midnight to 2 s after, audio 20 ms
    // behind each frame, so it crosses midnight one frame after the video.
    Path p(AudioKind::kG711);
    const Bytes g711(160, 0xD5);
    constexpr int64_t kDayMs = 86'400'000;
    for (int64_t running = kDayMs - 2000; running <= kDayMs + 2000; running += 40) {
        p.path.onVideo(annexB({kP}), running % kDayMs);
        p.path.onAudio(g711, (running - 20) % kDayMs);
    }
    std::vector<uint32_t> video, audio, tags;
    for (const auto& m : p.sink.messages) {
        auto& into = m.type == kRtmpData ? tags : m.type == kRtmpVideo ? video : audio;
        into.push_back(m.timestamp);
    }
    ASSERT_EQ(video.size(), 101u);
    ASSERT_EQ(audio.size(), 101u);
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i], 40 * i) << i;
        EXPECT_EQ(audio[i], static_cast<uint32_t>(40 * static_cast<int64_t>(i) - 20)) << i;
    }
    EXPECT_EQ(tags, (std::vector<uint32_t>{1040, 2080, 3120}));
    EXPECT_EQ(p.watchdog.counterMs(), 3120);
}

TEST(FramePath, WatchdogSeesStreamTimeAndEndsWithoutKeepAlives) {
    Path p(AudioKind::kG711);
    for (int64_t ts = 0; ts <= 61000 && p.expiries == 0; ts += 40) p.path.onVideo(annexB({kP}), ts);
    EXPECT_EQ(p.expiries, 1);
    // A forward jump of the camera's clock counts only one clamped step.
    Path q(AudioKind::kG711);
    q.path.onVideo(annexB({kP}), 0);
    q.path.onVideo(annexB({kP}), 10'000'000);
    EXPECT_EQ(q.expiries, 0);
    EXPECT_EQ(q.watchdog.counterMs(), KeepAliveWatchdog::kMaxStreamStepMs);
}

TEST(FramePath, AudioBeforeTheFirstVideoIsDroppedAndAacFramesAreChecked) {
    Path p(AudioKind::kAac8k);
    p.path.onAudio(adtsFrame(100), 900);
    EXPECT_TRUE(p.sink.messages.empty());
    p.path.onVideo(annexB({kP}), 1000);
    p.path.onAudio(adtsFrame(100), 1020);
    p.path.onAudio(adtsFrame(7), 1040);       // nothing after the header
    p.path.onAudio(Bytes{0xFF, 0xF1}, 1060);  // cut
    p.path.onAudio(adtsFrame(50), 1080);
    EXPECT_EQ(p.sequence(), (Seq{"inter@0", "aac-header@20", "audio@20", "audio@80"}));
    EXPECT_EQ(p.sink.messages[1].body, aacSequenceHeaderBody(false));
    EXPECT_EQ(p.sink.messages[2].body.size(), 95u);
}

TEST(FramePath, EachAdtsFrameOfABufferAndRawAacGoOutStampedWithTheBuffersTime) {
    Path p(AudioKind::kAac8k);
    p.path.onVideo(annexB({kP}), 1000);
    Bytes two = adtsFrame(100);
    const Bytes second = adtsFrame(60);
    two.insert(two.end(), second.begin(), second.end());
    p.path.onAudio(two, 1020);
    const Bytes raw(50, 0x21);
    p.path.onAudio(raw, 1040);
    EXPECT_EQ(p.sequence(), (Seq{"inter@0", "aac-header@20", "audio@20", "audio@20", "audio@40"}));
    EXPECT_EQ(p.sink.messages[2].body.size(), 95u);
    EXPECT_EQ(p.sink.messages[3].body.size(), 55u);
    Bytes rawBody = {0xAF, 0x01};
    rawBody.insert(rawBody.end(), raw.begin(), raw.end());
    EXPECT_EQ(p.sink.messages[4].body, rawBody);
}

TEST(FramePath, MalformedUnitsAreDroppedAndLargeFramesGoOutWhole) {
    Path p(AudioKind::kG711);
    Bytes bigIdr(400 * 1024, 0x11);
    bigIdr[0] = 0x65;
    Bytes buffer = annexB({Bytes(200, 0x67), Bytes(150, 0x68), bigIdr});
    buffer.insert(buffer.end(), {0, 0, 0, 1});  // a start code with nothing after it
    p.path.onVideo(buffer, 0);
    Bytes junk = {0x09, 0x09};  // junk in front joins the first unit, which goes
    const Bytes slice = annexB({kP});
    junk.insert(junk.end(), slice.begin(), slice.end());
    p.path.onVideo(junk, 40);
    p.path.onVideo(Bytes{0, 0}, 80);
    EXPECT_EQ(p.sequence(), (Seq{"avc-header@0", "key@0"}));
    // 16 is 5 bytes of video tag header and 11 of fixed fields around the two sets; the slice's 9
    // are the same 5 and a 4-byte length.
    EXPECT_EQ(p.sink.messages[0].body.size(), 16u + 200 + 150);
    EXPECT_EQ(p.sink.messages[1].body.size(), 9u + bigIdr.size());
}

TEST(FramePath, AFailedSliceDropsTheRestAndAFailedHeaderStaysPending) {
    Path p(AudioKind::kG711);
    p.sink.failing = {kRtmpVideo};
    p.path.onVideo(annexB({kSps, kPps, kIdr}), 0);
    EXPECT_TRUE(p.sink.messages.empty());
    p.sink.failing.clear();
    // The sets are still stored, so the header is tried again with this buffer, after its slice
    // and with its time.
    p.path.onVideo(annexB({kP}), 40);
    EXPECT_EQ(p.sequence(), (Seq{"inter@40", "avc-header@40"}));
}

TEST(FramePath, ANewCameraSessionContinuesTheStreamTime) {
    Path p(AudioKind::kG711);
    p.path.onNewSession();  // before any video: nothing to continue
    p.path.onVideo(annexB({kP}), 50000);
    p.path.onVideo(annexB({kP}), 52000);
    p.path.onNewSession();
    p.path.onAudio(Bytes(160, 0xD5), 120);  // the new session's audio waits for its video
    p.path.onVideo(annexB({kP}), 100);      // the camera's clock started anew
    p.path.onAudio(Bytes(160, 0xD5), 120);
    p.path.onVideo(annexB({kP}), 140);
    EXPECT_EQ(p.sequence(),
              (Seq{"inter@0", "tag@2000", "inter@2000", "inter@2040", "audio@2060", "inter@2080"}));
}
