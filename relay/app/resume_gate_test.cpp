/*
 * Runs the gate on real FLV bodies made by the same builders the relay uses, first on a fresh
 * connection, then after a reconnect, and last on the stored headers alone.
 */
#include "relay/app/resume_gate.h"

#include <gtest/gtest.h>

namespace {

const Bytes kAvcHeader = *avcSequenceHeaderBody(Bytes{0x67, 0x42, 0xC0, 0x1E}, Bytes{0x68, 0xCE});
const Bytes kKey = videoNalBody(Bytes{0x65, 0x88}, true);
const Bytes kInter = videoNalBody(Bytes{0x41, 0x9A}, false);
const Bytes kAacHeader = aacSequenceHeaderBody(false);
const Bytes kAac = {0xAF, 0x01, 0x21};
const Bytes kG711 = g711Body(Bytes{0xD5, 0xD5});
const Bytes kTag = timeTagBody(1766750400000ULL);

// Points at one of the constants above, which live as long as the program, so no body is copied.
struct Message {
    RtmpMessageType type;
    const Bytes* body;
};

}  // namespace

TEST(ResumeGate, LetsEverythingThroughOnTheFirstConnection) {
    ResumeGate gate;
    // No key frame has come yet, and still the dependent slice passes: the gate waits only after
    // reconnected().
    for (const Message& m : {Message{kRtmpVideo, &kInter}, Message{kRtmpAudio, &kAac},
                             Message{kRtmpData, &kTag}}) {
        EXPECT_TRUE(gate.admit(m.type, *m.body));
    }
}

TEST(ResumeGate, AfterAReconnectHoldsBackAllButHeadersUntilAKeyFrame) {
    ResumeGate gate;
    gate.reconnected();
    // The order matters. Both headers pass without opening the gate, as the dependent slice after
    // them shows; the key slice then opens it, and the kinds refused at first pass.
    const struct {
        Message message;
        bool admitted;
    } sequence[] = {
        {{kRtmpVideo, &kInter}, false}, {{kRtmpAudio, &kAac}, false},
        {{kRtmpAudio, &kG711}, false},  {{kRtmpData, &kTag}, false},
        {{kRtmpVideo, &kAvcHeader}, true}, {{kRtmpAudio, &kAacHeader}, true},
        {{kRtmpVideo, &kInter}, false}, {{kRtmpVideo, &kKey}, true},
        {{kRtmpVideo, &kInter}, true},  {{kRtmpAudio, &kAac}, true},
        {{kRtmpData, &kTag}, true},
    };
    int step = 0;
    for (const auto& s : sequence) {
        EXPECT_EQ(gate.admit(s.message.type, *s.message.body), s.admitted) << "step " << step++;
    }
}

TEST(ResumeGate, RemembersTheLastSequenceHeaders) {
    ResumeGate gate;
    EXPECT_TRUE(gate.avcHeader().empty());
    gate.remember(kRtmpVideo, kAvcHeader);
    gate.remember(kRtmpAudio, kAacHeader);
    // A key slice and an AAC frame share their first byte with the headers and differ in the
    // second; neither may replace a stored header.
    gate.remember(kRtmpVideo, kKey);
    gate.remember(kRtmpAudio, kAac);
    const Bytes newer = *avcSequenceHeaderBody(Bytes{0x67, 0x64, 0x00, 0x28}, Bytes{0x68, 0x01});
    gate.remember(kRtmpVideo, newer);
    EXPECT_EQ(gate.avcHeader(), newer);
    EXPECT_EQ(gate.aacHeader(), kAacHeader);
}
