// Our transport against an independent UDT version 4 peer (sim/udt_peer.py,
// written from the wire description alone): handshake both ways round,
// messages byte for byte in both directions, keep-alive gaps, the smaller
// packet size, shutdown from either side, and transfers through the lossy
// relay (also across the sequence wrap, and towards our listener).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/test_support/child_program.h"
#include "common/test_support/wait_until.h"
#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/json_field.h"
#include "relay/net/sct/test_support/lossy_udp_proxy.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

using namespace std::chrono_literals;

using brevalt::ChildProgram;

// Byte j of message k; it has to agree with what the peer sends and checks. 31 * 256 is a multiple
// of 256, so without the j >> 8 term the bytes would repeat every 256 and a block put in the wrong
// place could go unnoticed. For k = 1 and j = 300 the sum is 9300 + 7 + 1 = 9308, which leaves 92.
std::vector<uint8_t> PeerPattern(int k, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t j = 0; j < n; ++j)
        out[j] = static_cast<uint8_t>((j * 31 + k * 7 + (j >> 8)) & 0xFF);
    return out;
}

// Brings the transport up and down around each test and holds one peer process. The start helpers
// are public so that the free function EchoThroughLossyRelay can use them, and StartListeningPeer
// is static and takes the process, so a test can run a new peer for each of its cases.
class SctPythonPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short periods so the keep-alive and silence rules show within seconds.
        setenv("BREVALT_SCT_KEEPALIVE_MS", "300", 1);
        // Both variables are in place before startup(). Tests below choose their gaps and time
        // bounds by these values, so a change here has to be carried into them.
        setenv("BREVALT_SCT_PEER_SILENCE_MS", "2500", 1);
        startup();
    }
    void TearDown() override { cleanup(); }

  public:
    // Starts `peer` as a listener; returns its port, 0 on failure.
    static int StartListeningPeer(ChildProgram& peer, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"python3", SCT_UDT_PEER};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!peer.start(argv)) return 0;
        std::string line;
        // The line that says the peer is listening also carries its port, so a caller that gets a
        // port can connect at once.
        if (!peer.waitForLine("\"listening\"", 10000ms, &line)) return 0;
        int64_t port = 0;
        sct_test::JsonInt(line, "port", &port);
        return static_cast<int>(port);
    }
    int StartPeer(std::vector<std::string> extra) { return StartListeningPeer(peer_, extra); }

    ChildProgram peer_;
};

// The peer sends four messages of its own and echoes the four it receives, so one connection
// checks both directions and the end of the peer process.
TEST_F(SctPythonPeerTest, MessagesCrossByteForByteBothWaysThenCloseEndsThePeer) {
    int port = StartPeer(
        {"--echo", "--send-sizes", "1,1342,1343,65536", "--keepalive", "0.3", "--silence", "10"});
    ASSERT_GT(port, 0);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", port, 10000), 1);
    std::string line;
    ASSERT_TRUE(peer_.waitForLine("\"connected\"", 5000ms, &line));
    int64_t peerMss = 0;
    sct_test::JsonInt(line, "mss", &peerMss);
    // The packet size both sides agreed on, which the message sizes below are built around.
    EXPECT_EQ(peerMss, 1386);

    // A packet of 1386 bytes carries 1342 bytes of message, since 44 go to headers. So 1342 just
    // fills one packet, 1343 needs a second for a single byte, and 65536 takes 49.
    const std::vector<size_t> sizes = {1, 1342, 1343, 65536};
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> m = sct_test::Pattern(i, sizes[i]);
        ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), static_cast<int>(m.size()), 10000),
                  static_cast<int>(m.size()));
    }
    // The peer's own messages are expected ahead of any echo, so this loop and the next one must
    // keep their order.
    for (size_t k = 0; k < sizes.size(); ++k) {
        EXPECT_EQ(sct_test::RecvMessage(client.id, 10000),
                  PeerPattern(static_cast<int>(k), sizes[k]))
            << "peer message " << k;
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(sct_test::RecvMessage(client.id, 10000), sct_test::Pattern(i, sizes[i]))
            << "echo " << i;
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(peer_.waitForLine("\"message\"", 5000ms, &line));
        int64_t len = 0;
        sct_test::JsonInt(line, "len", &len);
        EXPECT_EQ(len, static_cast<int64_t>(sizes[i]));
    }
    // Closing our end has to reach the peer as a shutdown, on which it exits with code 0.
    sct_test::CloseEnd(client);
    ASSERT_TRUE(peer_.waitForLine("\"shutdown\"", 5000ms, &line));
    EXPECT_EQ(peer_.wait(5000ms), 0);
}

// Each round proves the connection with an echo, leaves it quiet, and checks that it is still
// connected. The next round's echo then shows that it also still carries data.
TEST_F(SctPythonPeerTest, KeepAlivesCarryTheConnectionAcrossQuietGaps) {
    int port = StartPeer({"--echo", "--keepalive", "0.3", "--silence", "2.5"});
    ASSERT_GT(port, 0);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", port, 10000), 1);
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> m = sct_test::Pattern(50 + round, 2000);
        ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), 2000, 5000), 2000);
        ASSERT_EQ(sct_test::RecvMessage(client.id, 5000), m) << "round " << round;
        // Quiet for longer than either side's silence limit; the peer's
        // limit runs on real time, so the gap does too.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        int state = 0;
        ASSERT_EQ(SCTGetOption(client.id, SCT_OPT_STATE, &state), 1);
        ASSERT_EQ(state, SCT_STATE_CONNECTED) << "after gap " << round;
    }
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(client.id, &c), 1);
    // Three gaps of 3.5 s at one keep-alive per 300 ms allow about 35, so more than 10 leaves
    // ample room for a slow machine.
    EXPECT_GT(c.keepAlivesSent, 10u);
    sct_test::CloseEnd(client);
    EXPECT_TRUE(peer_.waitForLine("\"shutdown\"", 5000ms));
}

// The peer sends no keep-alives and would itself wait 60 s, so within the 15 s allowed here only
// our own silence limit can end the connection.
TEST_F(SctPythonPeerTest, APeerThatFallsSilentIsDroppedAfterTheSilenceLimit) {
    int port = StartPeer({"--keepalive", "0", "--silence", "60"});
    ASSERT_GT(port, 0);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", port, 10000), 1);
    auto start = std::chrono::steady_clock::now();
    int state = SCT_STATE_CONNECTED;
    brevalt::waitUntil(
        [&] {
            SCTGetOption(client.id, SCT_OPT_STATE, &state);
            return state != SCT_STATE_CONNECTED;
        },
        15s);
    // Any state from closing onwards will do, because the poll may see the socket at a later stage
    // of its end.
    EXPECT_GE(state, SCT_STATE_CLOSING);
    // The bound sits below the 2500 ms limit because the clock starts only after the connect has
    // returned, by which time some of the silence may have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    std::vector<uint8_t> buf(10);
    // A connection dropped for silence reads as the end of the stream, 0, and not as -1.
    EXPECT_EQ(SCTRecv(client.id, buf.data(), 10), 0);
    sct_test::CloseEnd(client);
}

// Checks the agreed size twice: in our own counters, and by the largest payload that the peer saw
// arrive.
TEST_F(SctPythonPeerTest, TheClientAdoptsTheSmallerPacketSizeTheListenerAnswers) {
    int port = StartPeer({"--mss", "1000", "--keepalive", "0.3"});
    ASSERT_GT(port, 0);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", port, 10000), 1);
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(client.id, &c), 1);
    EXPECT_EQ(c.mss, 1000);
    // At 956 bytes a packet this message takes 69 packets, so full-sized ones are certain to
    // occur.
    std::vector<uint8_t> m = sct_test::Pattern(9, 65536);
    ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), 65536, 10000), 65536);
    std::string line;
    ASSERT_TRUE(peer_.waitForLine("\"message\"", 10000ms, &line));
    int64_t len = 0;
    sct_test::JsonInt(line, "len", &len);
    EXPECT_EQ(len, 65536);
    // The peer reports max_payload in its shutdown line, so the client has to close before the
    // figure can be read.
    sct_test::CloseEnd(client);
    ASSERT_TRUE(peer_.waitForLine("\"shutdown\"", 5000ms, &line));
    int64_t maxPayload = 0;
    sct_test::JsonInt(line, "max_payload", &maxPayload);
    EXPECT_EQ(maxPayload, 1000 - 44);
}

// The one message we send is what sets off the peer's shutdown, as --shutdown-after is 1. The
// peer's 3000 bytes must still be readable before the stream ends.
TEST_F(SctPythonPeerTest, APeerShutdownEndsOurStreamAfterItsMessages) {
    int port = StartPeer({"--send-sizes", "3000", "--shutdown-after", "1", "--keepalive", "0.3"});
    ASSERT_GT(port, 0);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", port, 10000), 1);
    std::vector<uint8_t> m = sct_test::Pattern(1, 100);
    ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), 100, 5000), 100);
    EXPECT_EQ(sct_test::RecvMessage(client.id, 10000), PeerPattern(0, 3000));
    EXPECT_TRUE(peer_.waitForLine("\"sent_shutdown\"", 10000ms));
    std::vector<uint8_t> buf(100);
    int r = -1;
    // -1 means that nothing has come yet, so it is asked again, for at most 50 * 170 ms = 8.5 s.
    // The loop leaves on 0, the end of the stream, or on data, which fails the check below.
    for (int i = 0; i < 50 && r == -1; ++i) r = SCTRecvTimeOut(client.id, buf.data(), 100, 170);
    EXPECT_EQ(r, 0);
    sct_test::CloseEnd(client);
}

// The roles are turned round: the independent peer connects, and the test sends each of its
// messages back to it.
TEST_F(SctPythonPeerTest, OurListenerAcceptsTheIndependentClient) {
    sct_test::SctEnd listener = sct_test::OpenListener();
    ASSERT_GT(listener.id, 0);
    ChildProgram client;
    ASSERT_TRUE(client.start({"python3", SCT_UDT_PEER, "--connect",
                              "127.0.0.1:" + std::to_string(listener.port), "--send-sizes",
                              "1,1342,1343,65536", "--echo", "--keepalive", "0.3"}));
    sockaddr_in from{};
    int len = 0;
    int accepted = SCTAcceptTimeOut(listener.id, reinterpret_cast<sockaddr*>(&from), &len, 10000);
    ASSERT_GT(accepted, 0);
    const std::vector<size_t> sizes = {1, 1342, 1343, 65536};
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<uint8_t> got = sct_test::RecvMessage(accepted, 10000);
        ASSERT_EQ(got, PeerPattern(static_cast<int>(k), sizes[k])) << "message " << k;
        // Sending back exactly what came lets the peer's reported lengths be checked against the
        // same list of sizes.
        ASSERT_EQ(SCTSendTimeOut(accepted, got.data(), static_cast<int>(got.size()), 10000),
                  static_cast<int>(got.size()));
    }
    std::string line;
    for (size_t k = 0; k < sizes.size(); ++k) {
        ASSERT_TRUE(client.waitForLine("\"message\"", 10000ms, &line));
        int64_t n = 0;
        sct_test::JsonInt(line, "len", &n);
        EXPECT_EQ(n, static_cast<int64_t>(sizes[k]));
    }
    SCTClose(&accepted);
    EXPECT_TRUE(client.waitForLine("\"shutdown\"", 5000ms));
    sct_test::CloseEnd(listener);
}

// Our client sends `count` messages (sizes from `cycle`) through a relay with
// 5% loss and 1% reordering to the echoing peer, and gets each one back.
void EchoThroughLossyRelay(SctPythonPeerTest* test, uint64_t seed, int32_t isn,
                           const std::vector<size_t>& cycle, size_t count) {
    // A failed ASSERT returns only from this helper, not from the test that called it. That is
    // enough as long as the callers do nothing after the call.
    int port = test->StartPeer({"--echo", "--keepalive", "0.3", "--silence", "20"});
    ASSERT_GT(port, 0);
    sct_test::ImpairOptions impair;
    impair.drop = 0.05;
    impair.reorder = 0.01;
    impair.seed = seed;
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(static_cast<uint16_t>(port), impair));
    // Set before the client is opened. An isn of 0 means that the caller does not care where the
    // numbers start.
    if (isn != 0) SCTTestSetNextIsn(isn);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 20000), 1);
    // Holds the index of the first message that was not taken whole, or -1 if there was none. The
    // sender records it here and the main thread judges it after the join.
    std::atomic<int> refused{-1};
    // Sending has its own thread so that echoes are read while messages still go out. With one
    // thread sending everything first, unread echoes could pile up and hold back both sides.
    std::thread sender([&] {
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> m = sct_test::Pattern(i, cycle[i % cycle.size()]);
            if (SCTSendTimeOut(client.id, m.data(), static_cast<int>(m.size()), 20000) !=
                static_cast<int>(m.size())) {
                refused = static_cast<int>(i);
                return;
            }
        }
    });
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> got = sct_test::RecvMessage(client.id, 20000);
        // This must stay an EXPECT. An ASSERT would return while the sender is still joinable, and
        // destroying a joinable std::thread ends the whole program.
        EXPECT_EQ(got, sct_test::Pattern(i, cycle[i % cycle.size()])) << "echo " << i;
        // An empty result means that no message came. Stopping here avoids a further 20 s wait for
        // each one still missing.
        if (got.empty()) break;
    }
    sender.join();
    EXPECT_EQ(refused, -1) << "send refused at message " << refused;
    // Without a single drop the run would have proved nothing about recovery.
    EXPECT_GT(proxy.counts().dropped, 0u);
    sct_test::CloseEnd(client);
    proxy.Stop();
}

// The 120 messages go through the six sizes 20 times. 2684 is two full packets of 1342, and 9000
// takes seven.
TEST_F(SctPythonPeerTest, MessagesCrossBothWaysThroughALossyRelay) {
    // Lost ACKs included: the peer repeats its ACK until our ACK2 confirms it.
    EchoThroughLossyRelay(this, 7, 0, {1, 1342, 1343, 9000, 200, 2684}, 120);
}

// Each message is two packets, so 60 of them use 120 numbers. Starting 60 below the largest, the
// 61st packet carries 2147483647 and the 62nd carries 0: the wrap falls between the two halves of
// message 30.
TEST_F(SctPythonPeerTest, NumbersWrapBothWaysWithTheIndependentPeerThroughALossyRelay) {
    // Both directions pass 2147483647 -> 0.
    EchoThroughLossyRelay(this, 11, 0x7FFFFFFF - 60, {2684}, 60);
}

// A fifth of the datagrams are lost, with the handshake no exception, so the accept depends on
// requests and answers being repeated. Data goes one way only, towards our listener.
TEST_F(SctPythonPeerTest, OurListenerTakesTheIndependentClientThroughALossyRelay) {
    sct_test::SctEnd listener = sct_test::OpenListener();
    ASSERT_GT(listener.id, 0);
    sct_test::ImpairOptions impair;
    impair.drop = 0.2;
    impair.seed = 3;
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(listener.port, impair));
    ChildProgram client;
    ASSERT_TRUE(client.start({"python3", SCT_UDT_PEER, "--connect",
                              "127.0.0.1:" + std::to_string(proxy.port()), "--send-sizes",
                              "1,1342,1343,65536,30000,20000", "--keepalive", "0.3"}));
    int accepted = SCTAcceptTimeOut(listener.id, nullptr, nullptr, 10000);
    ASSERT_GT(accepted, 0);
    const std::vector<size_t> sizes = {1, 1342, 1343, 65536, 30000, 20000};
    for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<uint8_t> got = sct_test::RecvMessage(accepted, 20000);
        ASSERT_EQ(got, PeerPattern(static_cast<int>(k), sizes[k])) << "message " << k;
    }
    SCTClose(&accepted);
    sct_test::CloseEnd(listener);
}

// Closes straight after the last send, while much of the data may still be unsent or
// unacknowledged. The peer must nevertheless get each message complete, and the shutdown only
// after them.
TEST_F(SctPythonPeerTest, MessagesSentJustBeforeCloseReachThePeerWholeThroughLoss) {
    struct Case {
        const char* name;
        double drop;
        // Set for the cases where only data on its way to the peer is lost. The "both" cases also
        // lose traffic such as ACKs, so the closing side must cope with not hearing that its data
        // arrived.
        bool onlyDataToPeer;
        std::vector<size_t> sizes;
    };
    const std::vector<size_t> one = {300000};
    const std::vector<size_t> several = {300000, 1, 1342, 65536, 20000};
    const Case cases[] = {
        {"data 1%", 0.01, true, one},      {"data 5%", 0.05, true, one},
        {"data 10%", 0.10, true, one},     {"both 1%", 0.01, false, one},
        {"both 5%", 0.05, false, one},     {"both 10%", 0.10, false, one},
        {"several, data 10%", 0.10, true, several},
        {"several, both 10%", 0.10, false, several},
    };
    uint64_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer exits at the end of each case, so each case needs a process of its own.
        ChildProgram peer;
        int port = StartListeningPeer(peer, {"--keepalive", "0.3", "--silence", "20"});
        ASSERT_GT(port, 0);
        sct_test::ImpairOptions impair;
        impair.drop = c.drop;
        impair.dropOnlyDataToServer = c.onlyDataToPeer;
        // Every case has its own fixed seed, 41 for the first up to 48 for the eighth.
        impair.seed = ++seed;
        sct_test::LossyUdpProxy proxy;
        ASSERT_TRUE(proxy.Start(static_cast<uint16_t>(port), impair));
        sct_test::SctEnd client = sct_test::OpenClient(c.sizes.size() > 1 ? 1342 * 1000 : 0);
        ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 10000), 1);
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            // PeerPattern and not Pattern, because the peer checks the bytes itself. Its check
            // depends on the message index, so k must count from 0 in sending order.
            std::vector<uint8_t> m = PeerPattern(static_cast<int>(k), c.sizes[k]);
            ASSERT_EQ(SCTSend(client.id, m.data(), static_cast<int>(m.size())),
                      static_cast<int>(m.size()));
        }
        // Only the socket is closed here. CloseEnd and the relay's Stop wait until the peer has
        // exited, since lost packets may still have to be sent again through them.
        ASSERT_TRUE(SCTClose(&client.id));
        std::string line;
        for (size_t k = 0; k < c.sizes.size(); ++k) {
            ASSERT_TRUE(peer.waitForLine("\"message\"", 30000ms, &line)) << "message " << k;
            int64_t len = 0;
            sct_test::JsonInt(line, "len", &len);
            EXPECT_EQ(len, static_cast<int64_t>(c.sizes[k])) << "message " << k;
            // The peer's verdict on the content: a right length alone would not show bytes that
            // were swapped or damaged.
            EXPECT_NE(line.find("\"pattern\": true"), std::string::npos) << line;
        }
        // Our shutdown follows the last ACK.
        ASSERT_TRUE(peer.waitForLine("\"shutdown\"", 30000ms, &line));
        // The shutdown line carries the peer's total, which would reveal a message delivered twice
        // as well as one cut off by the close.
        int64_t delivered = 0;
        sct_test::JsonInt(line, "messages", &delivered);
        EXPECT_EQ(delivered, static_cast<int64_t>(c.sizes.size()));
        EXPECT_EQ(peer.wait(5000ms), 0);
        EXPECT_GT(proxy.counts().dropped, 0u);
        sct_test::CloseEnd(client);
        proxy.Stop();
    }
}

// Handshake requests from the independent peer with each field at and beyond
// its limits: refused ones get no answer at all; accepted ones carry data both
// ways.
TEST_F(SctPythonPeerTest, OurListenerChecksEveryHandshakeFieldByItsRange) {
    struct Case {
        const char* name;
        std::vector<std::string> request;
        bool accepted;
        int64_t mss;  // agreed, when accepted
    };
    // Neighbouring values pin each limit: isn 0 is refused and 1 taken, mss 100 refused and 101
    // taken, window 10 refused and 11 taken, and 2^31 is refused in all three. A larger mss is
    // accepted but lowered to our 1386, while 101 stays, as the smaller of the two wins.
    const Case cases[] = {
        {"isn 0", {"--isn", "0"}, false, 0},
        {"isn 1", {"--isn", "1"}, true, 1386},
        {"isn 2^31-1", {"--isn", "2147483647"}, true, 1386},
        {"isn 2^31", {"--isn", "2147483648"}, false, 0},
        {"isn 2^32-1", {"--isn", "4294967295"}, false, 0},
        {"mss 100", {"--mss", "100"}, false, 0},
        {"mss 101", {"--mss", "101"}, true, 101},
        {"mss 1476", {"--mss", "1476"}, true, 1386},
        {"mss 2^31-1", {"--mss", "2147483647"}, true, 1386},
        {"mss 2^31", {"--mss", "2147483648"}, false, 0},
        {"mss 2^32-1", {"--mss", "4294967295"}, false, 0},
        {"window 10", {"--window", "10"}, false, 0},
        {"window 11", {"--window", "11"}, true, 1386},
        {"window 2^31-1", {"--window", "2147483647"}, true, 1386},
        {"window 2^31", {"--window", "2147483648"}, false, 0},
        {"window 2^32-1", {"--window", "4294967295"}, false, 0},
        {"socket id 0", {"--hs-id", "0"}, false, 0},
        {"socket id 2^31", {"--hs-id", "2147483648"}, false, 0},
        {"version 3", {"--version", "3"}, false, 0},
        {"version 5", {"--version", "5"}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each case, so a connection left from an earlier one cannot be
        // mistaken for this one in the accept check.
        sct_test::SctEnd listener = sct_test::OpenListener();
        ASSERT_GT(listener.id, 0);
        std::vector<std::string> argv = {"python3",          SCT_UDT_PEER,
                                         "--connect",        "127.0.0.1:" +
                                                                 std::to_string(listener.port),
                                         "--connect-timeout", "1.5",
                                         "--send-sizes",     "3000",
                                         "--keepalive",      "0.3"};
        argv.insert(argv.end(), c.request.begin(), c.request.end());
        ChildProgram peer;
        ASSERT_TRUE(peer.start(argv));
        std::string line, seen;
        // The lines are gathered by hand because a refused case must also show what was not
        // printed. Each read waits 5 s, longer than the peer's connect timeout of 1.5 s, so a
        // refusal is reported before the loop gives up.
        while (peer.readLine(&line, 5000ms)) {
            seen += line + "\n";
            if (line.find("\"connected\"") != std::string::npos ||
                line.find("\"connect_failed\"") != std::string::npos)
                break;
        }
        if (!c.accepted) {
            // Not even a cookie: the request is dropped at its first step.
            EXPECT_NE(seen.find("connect_failed"), std::string::npos) << seen;
            EXPECT_EQ(seen.find("\"cookie\""), std::string::npos) << seen;
            // Nothing may be waiting to be accepted either; a refused request leaves no connection
            // behind.
            EXPECT_EQ(SCTAccept(listener.id, nullptr, nullptr), -1);
            // The peer exits with 2 when it could not connect, as opposed to 0 after an orderly
            // shutdown.
            EXPECT_EQ(peer.wait(5000ms), 2);
            sct_test::CloseEnd(listener);
            continue;
        }
        // The loop stops at the deciding line, so line still holds it and its mss can be read
        // below.
        ASSERT_NE(line.find("\"connected\""), std::string::npos) << seen;
        int64_t mss = 0;
        sct_test::JsonInt(line, "mss", &mss);
        EXPECT_EQ(mss, c.mss);
        int accepted = SCTAcceptTimeOut(listener.id, nullptr, nullptr, 5000);
        ASSERT_GT(accepted, 0);
        // With mss 101 a packet carries 57 bytes, so these 3000 take 53 packets and the 2000 sent
        // back take 36. This shows that the smallest accepted size really works.
        EXPECT_EQ(sct_test::RecvMessage(accepted, 10000), PeerPattern(0, 3000));
        std::vector<uint8_t> back = PeerPattern(0, 2000);
        ASSERT_EQ(SCTSendTimeOut(accepted, back.data(), 2000, 5000), 2000);
        ASSERT_TRUE(peer.waitForLine("\"message\"", 10000ms, &line));
        EXPECT_NE(line.find("\"pattern\": true"), std::string::npos) << line;
        SCTClose(&accepted);
        EXPECT_TRUE(peer.waitForLine("\"shutdown\"", 10000ms));
        sct_test::CloseEnd(listener);
    }
}

}  // namespace
