// The protocol engine on a private state, without worker threads: datagrams
// go in through the router, and what the engine sends is read from a real
// loopback socket standing in for the peer. Covers loss reports, duplicate
// and malformed data, the ACK and NAK checks, the rate update, probe pairs,
// the stall resend and the listener's cookie.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/net/sct/sct_md5.h"
#include "relay/net/sct/sct_state.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace sct {
namespace {

// Packets fed to the engine carry kId as their destination; kPeerId is the id the other end is
// taken to have. They differ, so a mix-up of the two cannot pass unnoticed.
constexpr int kId = 1000, kPeerId = 2000;

// Builds a connected socket by hand, with no handshake. Packets go in through Feed, and what the
// engine sends lands in peerFd, where Sent reads it. The clock `now` is read once and stays put,
// so tests make time pass by moving the socket's time fields back or by handing a later time to
// the engine.
struct Harness {
    SCTState st;
    std::shared_ptr<Port> port = std::make_shared<Port>();
    std::shared_ptr<Socket> s = std::make_shared<Socket>();
    int peerFd = -1;
    sockaddr_in peer{};
    Nanos now = Now();

    explicit Harness(int32_t isn) {
        uint16_t localPort = 0, peerPort = 0;
        port->fd = sct_test::BoundUdpSocket(&localPort);
        port->localPort = localPort;
        port->useCount = 1;
        st.ports.emplace(localPort, port);
        peerFd = sct_test::BoundUdpSocket(&peerPort);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(peerPort);
        s->id = kId;
        s->created = now;
        s->port = port;
        s->peer = peer;
        s->hasPeer = true;
        s->peerId = kPeerId;
        s->mss = 1386;
        // Both directions start from the same number: with ISN 100 the last sent and the in-order
        // mark are 99. It also leaves nextSendTime at kNever, which is why the pacing tests set
        // that field before their first SendStep.
        InitSequences(*s, isn, now);
        s->state = SCT_STATE_CONNECTED;
        st.sockets[kId] = s;
    }
    ~Harness() {
        FreeSocket(st, *s);
        close(peerFd);
    }

    void Feed(const std::vector<uint8_t>& d) {
        OnDatagram(st, *port, d.data(), d.size(), peer, now);
    }
    // A 16-byte header and 100 payload bytes. By default the packet is both first and last of its
    // message, so it is a whole message by itself.
    void Data(int32_t seq, int32_t message = 1, bool first = true, bool last = true) {
        std::vector<uint8_t> d(16 + 100, 0x33);
        EncodeDataHeader(d.data(), seq, first, last, message, 0, kId);
        Feed(d);
    }
    // Bit 31 of the first word marks a control packet and the type sits from bit 16 up, so type 3
    // gives 0x80030000. The second word carries the ACK number for ACKs, and the body words follow
    // the 16-byte header.
    void Control(CtrlType type, uint32_t additional, std::vector<uint32_t> words) {
        std::vector<uint8_t> d(16 + 4 * words.size());
        PutWord(d.data(), 0x80000000u | (uint32_t{static_cast<uint16_t>(type)} << 16));
        PutWord(d.data() + 4, additional);
        PutWord(d.data() + 8, 0);
        PutWord(d.data() + 12, kId);
        for (size_t i = 0; i < words.size(); ++i) PutWord(d.data() + 16 + 4 * i, words[i]);
        Feed(d);
    }
    // Drains the peer socket until a read would block. A second call therefore returns only what
    // was sent since the first, and some tests call it just to discard earlier output.
    std::vector<std::vector<uint8_t>> Sent() {
        std::vector<std::vector<uint8_t>> out;
        uint8_t b[2000];
        ssize_t n;
        while ((n = recv(peerFd, b, sizeof b, MSG_DONTWAIT)) >= 0) out.emplace_back(b, b + n);
        return out;
    }
    // n one-packet messages queued; the first `sent` of them counted as sent.
    void Queue(int n, int sent) {
        // Numbers continue from lastQueued: on a fresh harness with ISN 100, five packets become
        // 100 to 104.
        for (int i = 0; i < n; ++i) {
            OutPacket p;
            p.buffer = st.pool.Take();
            s->lastQueued = SeqNext(s->lastQueued);
            p.seq = s->lastQueued;
            p.messageNumber = i + 1;
            p.first = p.last = true;
            // The buffer's contents are never filled in, as the tests look at headers and lengths
            // only. Ten bytes each is what makes three packets count as 30 bytes in the give-up
            // message.
            p.payloadLen = 10;
            s->sendQueue.push_back(std::move(p));
        }
        // Nothing is put on the wire here, only the mark moves. With ISN 100 and three sent it
        // goes from 99 to 102, so 103 is the highest acknowledgement that is still valid.
        for (int i = 0; i < sent; ++i) s->lastSent = SeqNext(s->lastSent);
    }
};

// The body after the header as hex words without leading zeros, so packet 12 reads "c". In a loss
// report the top bit marks the start of a range: "8000000e f" is 14 to 15.
std::string Words(const std::vector<uint8_t>& d) {
    std::string out;
    for (size_t i = 16; i + 4 <= d.size(); i += 4) {
        char w[16];
        std::snprintf(w, sizeof w, "%s%x", out.empty() ? "" : " ", GetWord(d.data() + i));
        out += w;
    }
    return out;
}

TEST(SctEngineTest, GapsAreReportedAtOnceSingleOrAsARange) {
    Harness h(10);  // in-order mark 9
    h.Data(10);
    h.Data(11);
    EXPECT_TRUE(h.Sent().empty());
    h.Data(13);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 20u);
    EXPECT_EQ(GetWord(sent[0].data()), 0x80030000u);
    // Only 12 is missing, so the report is one word and 16 + 4 = 20 bytes long.
    EXPECT_EQ(Words(sent[0]), "c");
    h.Data(16);
    sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 24u);
    // The step from 13 to 16 leaves 14 and 15 out. Only this new gap is reported; 12 is still
    // missing but is not repeated here.
    EXPECT_EQ(Words(sent[0]), "8000000e f");
    EXPECT_EQ(h.s->inOrderMark, 11);
    // Packets 10 and 11 count. Messages 13 and 16 are complete too, but they lie behind the hole
    // at 12.
    EXPECT_EQ(h.s->messagesWaiting, 2);
    // A retransmission that fills a hole is no new gap.
    h.Data(12);
    EXPECT_TRUE(h.Sent().empty());
    // The mark jumps from 11 to 13 because 13 was already held, and stops before the hole at 14.
    EXPECT_EQ(h.s->inOrderMark, 13);
    // The periodic report lists what is still missing.
    h.s->nextNakTime = 0;
    // Puts the next ACK a second ahead, so the loss report is the only datagram this Patrol call
    // sends.
    h.s->nextAckTime = h.now + kMs * 1000;
    Patrol(h.st, *h.s, h.now);
    sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Words(sent[0]), "8000000e f");
}

// Sequence numbers have 31 bits, so the one after 0x7FFFFFFF is 0. The three packets form one
// message across the wrap, arriving first, last, then middle.
TEST(SctEngineTest, NumberZeroIsAPacketLikeAnyOther) {
    Harness h(0x7FFFFFFE);
    h.Data(0x7FFFFFFE, 1, true, false);
    h.Data(0, 1, false, true);  // skips 0x7FFFFFFF
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Words(sent[0]), "7fffffff");
    h.Data(0x7FFFFFFF, 1, false, false);
    // The middle piece closes the gap, so the mark moves over the wrap to 0 and the message
    // becomes readable as one.
    EXPECT_EQ(h.s->inOrderMark, 0);
    EXPECT_EQ(h.s->messagesWaiting, 1);
}

TEST(SctEngineTest, DuplicatesAndBadDataChangeNothing) {
    Harness h(100);
    h.Data(100);
    h.Data(100);
    h.Data(101, 0);      // message number 0
    h.Data(100 + 1001);  // beyond the window
    h.Data(50);          // long past
    EXPECT_EQ(h.s->receiveCount, 1);
    EXPECT_EQ(h.s->inOrderMark, 100);
    EXPECT_EQ(h.s->messagesWaiting, 1);
    // Had 1101 been accepted, the numbers from 101 to 1100 would have been a gap and brought a
    // loss report.
    EXPECT_TRUE(h.Sent().empty());
}

// An acknowledgement names the next packet the peer expects, so 103 covers 100 to 102. One that
// covers a packet not yet sent breaks the connection, even if that packet is queued, while an old
// one is ignored.
TEST(SctEngineTest, AckChecksHoldForFullAndLightAcks) {
    struct Case {
        const char* name;
        bool light;
        int32_t ackOffset;  // from the ISN; 5 packets queued, 3 sent
        int expectedState;
        int32_t expectedLastAck;
    };
    const Case cases[] = {
        {"full ack of what was sent", false, 3, SCT_STATE_CONNECTED, 103},
        {"light ack of what was sent", true, 3, SCT_STATE_CONNECTED, 103},
        {"full ack one past the last sent", false, 4, SCT_STATE_CLOSING, 100},
        {"full ack two past the last sent", false, 5, SCT_STATE_CLOSING, 100},
        {"light ack beyond what was sent", true, 5, SCT_STATE_CLOSING, 100},
        {"stale ack", false, -2, SCT_STATE_CONNECTED, 100},
    };
    for (const Case& c : cases) {
        Harness h(100);
        h.Queue(5, 3);
        int32_t ack = SeqAdd(100, c.ackOffset);
        if (c.light) {
            // The light form has the sequence number as its only body word; the full form below
            // has six.
            h.Control(CtrlType::kAck, 0, {static_cast<uint32_t>(ack)});
        } else {
            h.Control(CtrlType::kAck, 1, {static_cast<uint32_t>(ack), 1000, 100, 900, 300, 0});
        }
        EXPECT_EQ(h.s->state, c.expectedState) << c.name;
        // The last acknowledgement is compared only in the rows that stay connected.
        if (c.expectedState == SCT_STATE_CONNECTED) {
            EXPECT_EQ(h.s->lastAck, c.expectedLastAck) << c.name;
        }
    }
}

// Walks one full ACK through its effects: packets released, round-trip time and rate updated, and
// an ACK2 sent back with the same ACK number.
TEST(SctEngineTest, FullAckAnswersWithAck2AndSetsTheRate) {
    Harness h(100);
    h.Queue(5, 3);
    h.Control(CtrlType::kAck, 7, {102, 20000, 1000, 900, 300, 400});
    EXPECT_EQ(h.s->bandwidthAverage, 138);
    // The interval is one second divided by the average of 138 packets, which is below the 300 in
    // the ACK's fifth word.
    EXPECT_EQ(h.s->sendIntervalNs, 1000000000 / 138);
    EXPECT_EQ(h.s->sendQueue.size(), 3u);  // 100 and 101 released
    // The smoothed time starts at 0 and takes an eighth of the sample: 20000 / 8 = 2500.
    EXPECT_EQ(h.s->srtt, 2500);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(GetWord(sent[0].data()), 0x80060000u);
    EXPECT_EQ(GetWord(sent[0].data() + 4), 7u);
    // Within 100 ms a new ACK gets no second ACK2.
    h.Control(CtrlType::kAck, 8, {103, 20000, 1000, 900, 300, 2000});
    EXPECT_TRUE(h.Sent().empty());
    // After the larger last word of 2000 the pace is set by the fifth word instead: 1000000000 /
    // 300 = 3333333.
    EXPECT_EQ(h.s->sendIntervalNs, 3333333);
}

TEST(SctEngineTest, NakChecks) {
    {
        Harness h(100);
        h.Queue(5, 5);
        // Releases 100 and 101, so 102 is the oldest packet a loss report can still ask for.
        h.Control(CtrlType::kAck, 1, {102, 0, 0, 900, 1, 0});
        h.Control(CtrlType::kNak, 0, {99, 0x80000000u | 100, 101});  // all acknowledged
        EXPECT_TRUE(h.s->loss.Empty());
        h.Control(CtrlType::kNak, 0, {0x80000000u | 101, 103});  // starts before the ACK
        // The range 101 to 103 is cut to 102 and 103. A report that overlaps acknowledged packets
        // is normal when it crosses an ACK, so it must not close the socket.
        ASSERT_EQ(h.s->loss.Size(), 2u);
        EXPECT_EQ(h.s->loss.Front(), 102);
        EXPECT_EQ(h.s->state, SCT_STATE_CONNECTED);
    }
    {
        Harness h(100);
        h.Queue(5, 5);
        h.Control(CtrlType::kNak, 0, {105});  // beyond the last queued packet (104)
        EXPECT_EQ(h.s->state, SCT_STATE_CLOSING);
    }
    {
        Harness h(100);
        h.Queue(5, 5);
        h.Control(CtrlType::kNak, 0, {0x80000000u | 103, 101});  // start after end
        EXPECT_EQ(h.s->state, SCT_STATE_CLOSING);
    }
}

// SendStep returns 1 after a normal packet, 2 when that packet opens a probe pair and 3 on the
// stall path. ApplySendResult turns the result into the next send time, so each step is followed
// by it until the stall part.
TEST(SctEngineTest, SenderPacesProbePairsAndResendsOnStall) {
    // Starting at 14 puts 16, the packet that opens the pair, third in line, after two normally
    // paced ones.
    Harness h(14);
    h.Queue(4, 0);  // 14, 15, 16, 17
    h.s->nextSendTime = h.now;
    EXPECT_EQ(SendStep(h.st, *h.s, h.now), 1);  // 14
    ApplySendResult(*h.s, 1, h.now);
    EXPECT_EQ(h.s->nextSendTime, h.now + kInitialSendIntervalNs);
    Nanos t = h.s->nextSendTime;
    EXPECT_EQ(SendStep(h.st, *h.s, t), 1);  // 15
    ApplySendResult(*h.s, 1, t);
    t = h.s->nextSendTime;
    EXPECT_EQ(SendStep(h.st, *h.s, t), 2);  // 16 opens a probe pair...
    ApplySendResult(*h.s, 2, t);
    EXPECT_LT(h.s->nextSendTime, t);  // ...so 17 follows at once
    EXPECT_EQ(SendStep(h.st, *h.s, t), 1);
    EXPECT_EQ(h.s->lastSent, 17);
    // Reading here also empties the peer socket, so the check at the end sees the resends alone.
    EXPECT_EQ(h.Sent().size(), 4u);

    // Nothing new and no ACK for over a second: resend from the cursor.
    h.s->lastSent = 17;
    // Two seconds is past kAckStall, which is one second.
    h.s->lastAckTime = h.now - 2000 * kMs;
    h.s->nextSendTime = h.now;
    h.s->resendCursor = 16;
    EXPECT_EQ(SendStep(h.st, *h.s, h.now), 3);
    // Each stalled step resends one packet and moves the cursor on. After 17, the last one sent,
    // it wraps to lastAck, which is still the ISN 14 as no ACK came.
    EXPECT_EQ(h.s->resendCursor, 17);
    EXPECT_EQ(SendStep(h.st, *h.s, h.now), 3);
    EXPECT_EQ(h.s->resendCursor, 14);  // back to the last ACK
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(GetWord(sent[0].data()), 16u);
    EXPECT_EQ(GetWord(sent[1].data()), 17u);
}

TEST(SctEngineTest, AClosingSocketThatCannotSendGivesUpOnceThePeerFallsSilent) {
    Harness h(100);
    h.Queue(3, 0);
    h.s->state = SCT_STATE_CLOSING;
    // Every send fails from here on, as when the route to the peer is gone.
    close(h.port->fd);
    // A Unix-domain socket refuses an IPv4 destination, so every send fails at once while port->fd
    // still holds an open descriptor.
    h.port->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(h.port->fd, 0);
    h.s->nextSendTime = h.now;
    // The step returns 1 although the kernel took nothing. The queue cannot drain this way, so
    // only the silence limit can end the wait.
    EXPECT_EQ(SendStep(h.st, *h.s, h.now), 1);
    EXPECT_TRUE(HasNewData(*h.s));

    // While the peer is still heard the queue keeps its chance.
    h.s->lastReceive = h.now - 1000 * kMs;
    Patrol(h.st, *h.s, h.now);
    EXPECT_EQ(h.s->state, SCT_STATE_CLOSING);
    // A peer silent for the whole silence limit will not take it any more.
    h.s->lastReceive = h.now - h.st.settings.peerSilence - kMs;
    Patrol(h.st, *h.s, h.now);
    EXPECT_EQ(h.s->state, SCT_STATE_CLOSED);
}

TEST(SctEngineTest, AClosedSocketResendsWhatThePeerMissesAndShutsDownAfterTheLastAck) {
    Harness h(100);
    h.Queue(4, 4);  // 100..103 all sent once
    h.s->closedByApp = true;
    h.s->draining = true;
    h.s->state = SCT_STATE_CLOSING;
    h.s->lastAckTime = h.now;
    h.Sent();

    h.Control(CtrlType::kAck, 1, {102, 20000, 1000, 900, 300, 0});
    h.Control(CtrlType::kNak, 0, {102});
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);  // the ACK2
    EXPECT_EQ(GetWord(sent[0].data()), 0x80060000u);
    EXPECT_EQ(SendStep(h.st, *h.s, h.now), 1);
    sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(GetWord(sent[0].data()), 102u);  // the resend

    // Two packets still unacknowledged: no shutdown yet.
    Patrol(h.st, *h.s, h.now);
    EXPECT_EQ(h.s->state, SCT_STATE_CLOSING);
    for (const auto& d : h.Sent()) EXPECT_NE(GetWord(d.data()), 0x80050000u);

    // The last ACK: the shutdown follows it at once, not at the next timer step.
    h.Control(CtrlType::kAck, 2, {104, 20000, 1000, 900, 300, 0});
    EXPECT_TRUE(h.s->sendQueue.empty());
    EXPECT_EQ(h.s->state, SCT_STATE_CLOSED);
    sent = h.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& d : sent) EXPECT_EQ(GetWord(d.data()), 0x80050000u);
    Patrol(h.st, *h.s, h.now);
    EXPECT_TRUE(h.Sent().empty());
}

TEST(SctEngineTest, AClosedSocketGivesUpOnAPeerThatHearsButNeverAcknowledges) {
    struct Case {
        const char* name;
        Nanos heardAgo, ackedAgo;
        int expectedState;
    };
    const Nanos limit = SCTState{}.settings.peerSilence;
    const Case cases[] = {
        {"heard and acknowledging", 100 * kMs, 100 * kMs, SCT_STATE_CLOSING},
        {"heard, nothing acknowledged for the silence period", 100 * kMs, limit + kMs,
         SCT_STATE_CLOSED},
        {"silent for the silence period", limit + kMs, 100 * kMs, SCT_STATE_CLOSED},
    };
    for (const Case& c : cases) {
        Harness h(100);
        h.Queue(3, 3);
        h.s->closedByApp = true;
        h.s->draining = true;
        h.s->state = SCT_STATE_CLOSING;
        h.s->lastReceive = h.now - c.heardAgo;
        h.s->lastAckTime = h.now - c.ackedAgo;
        testing::internal::CaptureStdout();
        Patrol(h.st, *h.s, h.now);
        std::string lines = testing::internal::GetCapturedStdout();
        EXPECT_EQ(h.s->state, c.expectedState) << c.name;
        bool logged =
            lines.find("closed with 3 packets (30 bytes) unacknowledged") != std::string::npos;
        EXPECT_EQ(logged, c.expectedState == SCT_STATE_CLOSED) << c.name << ": " << lines;
    }
}

// Each refused row has one field wrong, so a failure points at the check for that field. The
// second row holds the smallest MSS and window that are accepted, 101 and 11.
TEST(SctEngineTest, AFinalAnswerIsCheckedByTheRangesOfItsFields) {
    struct Case {
        const char* name;
        int32_t version, isn, mss, window, socketId;
        bool connects;
    };
    // Read as a signed word this is negative, so it fails the same lower bounds as 0.
    const int32_t kTop = static_cast<int32_t>(0x80000000u);
    const Case cases[] = {
        {"in range", 4, 100, 1386, 1000, kPeerId, true},
        {"smaller mss", 4, 100, 101, 11, kPeerId, true},
        {"mss 100", 4, 100, 100, 1000, kPeerId, false},
        {"mss above ours", 4, 100, 1387, 1000, kPeerId, false},
        {"mss 2^31", 4, 100, kTop, 1000, kPeerId, false},
        {"window 10", 4, 100, 1386, 10, kPeerId, false},
        {"window 2^31", 4, 100, 1386, kTop, kPeerId, false},
        {"socket id 0", 4, 100, 1386, 1000, 0, false},
        {"socket id 2^31", 4, 100, 1386, 1000, kTop, false},
        {"another isn", 4, 101, 1386, 1000, kPeerId, false},
        {"version 5", 5, 100, 1386, 1000, kPeerId, false},
    };
    for (const Case& c : cases) {
        Harness h(100);
        // Turns the connected harness back into a socket awaiting its final answer. The answer's
        // ISN is compared with request.isn, and its MSS may not exceed s->mss, here 1386.
        h.s->state = SCT_STATE_CONNECTING;
        h.s->peerId = 0;
        h.s->request.isn = 100;
        h.s->request.mss = 1386;
        h.s->request.socketId = kId;
        h.s->step = HandshakeStep::kCookieReceived;
        Handshake answer;
        answer.version = c.version;
        answer.isn = c.isn;
        answer.mss = c.mss;
        answer.flowWindow = c.window;
        // -1 marks a final answer; with 1 the packet would be tried as the listener's cookie
        // reply.
        answer.requestType = -1;
        answer.socketId = c.socketId;
        std::vector<uint8_t> d(kHandshakeBytes);
        EncodeHandshake(d.data(), kId, answer);
        h.Feed(d);
        // A refused answer leaves the socket connecting, so a good one that arrives later can
        // still complete it.
        EXPECT_EQ(h.s->state, c.connects ? SCT_STATE_CONNECTED : SCT_STATE_CONNECTING) << c.name;
        if (c.connects) {
            EXPECT_EQ(h.s->mss, c.mss) << c.name;
        }
    }
}

TEST(SctEngineTest, ListenerCookieNeedsTheProcessKey) {
    SCTState a, b;
    a.cookieKey = 1;
    b.cookieKey = 2;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000001);
    from.sin_port = htons(5000);
    // The listener keeps comparing against a recomputed cookie when the second request comes, so
    // equal input has to give an equal result.
    EXPECT_EQ(ListenerCookie(a, from), ListenerCookie(a, from));
    EXPECT_NE(ListenerCookie(a, from), ListenerCookie(b, from));
    sockaddr_in other = from;
    other.sin_port = htons(5001);
    EXPECT_NE(ListenerCookie(a, from), ListenerCookie(a, other));
}

TEST(SctEngineTest, Md5KnownDigests) {
    auto hex = [](const std::string& s) {
        auto d = Md5(s.data(), s.size());
        std::string out;
        char b[3];
        for (uint8_t x : d) {
            std::snprintf(b, sizeof b, "%02x", x);
            out += b;
        }
        return out;
    };
    EXPECT_EQ(hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    // Spans several blocks: 1000 bytes are 15 full 64-byte blocks and 40 bytes more, where the
    // inputs above fit in one.
    EXPECT_EQ(hex(std::string(1000, 'a')), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

}  // namespace
}  // namespace sct
