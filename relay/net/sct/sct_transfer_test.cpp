// Our client against our listener on loopback: whole messages arrive byte for
// byte in both directions, across the sequence wrap, and the close reaches
// the other side.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

using sct_test::ConnectPair;
using sct_test::Pattern;
using sct_test::RecvMessage;

// Runs SCT sockets through their public calls, each test between its own startup() and cleanup().
// Most tests take a connected pair from ConnectPair, require a positive accepted id before using
// it, and end by handing the pair to ClosePair. The bulk transfers go through ExchangeOneWay,
// which rebuilds each expected message from a salt and a size, so the two threads share no
// buffers. The test hooks fix the starting sequence number and read counters, and they need
// startup() to have run.
class SctTransferTest : public ::testing::Test {
  protected:
    void SetUp() override { startup(); }
    void TearDown() override { cleanup(); }
};

// Sends `sizes` from one end while the other end checks each message.
void ExchangeOneWay(int from, int to, const std::vector<size_t>& sizes, uint64_t salt) {
    // Sending has its own thread so that this one can drain the receiver meanwhile; a send that
    // waits for room would otherwise have nobody reading.
    std::thread sender([&] {
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::vector<uint8_t> m = Pattern(salt + i, sizes[i]);
            ASSERT_EQ(SCTSendTimeOut(from, m.data(), static_cast<int>(m.size()), 20000),
                      static_cast<int>(m.size()))
                << "message " << i;
        }
    });
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::vector<uint8_t> got = RecvMessage(to, 20000);
        // The salt moves with the index, so a message that is lost, repeated or out of order fails
        // here even between equal sizes.
        ASSERT_EQ(got, Pattern(salt + i, sizes[i]))
            << "message " << i << " of " << sizes[i] << " bytes";
    }
    sender.join();
}

TEST_F(SctTransferTest, MessagesOfEverySizeArriveWholeBothWays) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    // A packet carries 1342 payload bytes, so the sizes sit on its edges: 1342 fills one packet,
    // 1343 spills one byte into a second, 2684 fills two and 2685 needs a third. The final 7 shows
    // that a short message keeps its own boundary after a long one.
    const std::vector<size_t> sizes = {1, 1342, 1343, 65536, 2684, 2685, 300000, 7};
    ExchangeOneWay(pair.client.id, pair.accepted, sizes, 100);
    ExchangeOneWay(pair.accepted, pair.client.id, sizes, 200);
    sct_test::ClosePair(pair);
}

TEST_F(SctTransferTest, NegotiatedPacketSizeAndBufferOfTheAcceptedSide) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    int value = 0;
    ASSERT_EQ(SCTGetOption(pair.accepted, SCT_OPT_PACKET_SIZE, &value), 1);
    EXPECT_EQ(value, 1400);
    ASSERT_EQ(SCTGetOption(pair.client.id, SCT_OPT_STATE, &value), 1);
    EXPECT_EQ(value, SCT_STATE_CONNECTED);
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(pair.accepted, &c), 1);
    // The accepted socket must address its peer by the id the client's socket has locally.
    EXPECT_EQ(c.peerId, pair.client.id);
    sct_test::ClosePair(pair);
}

TEST_F(SctTransferTest, NumbersWrapPastTheTopOfTheSequenceSpace) {
    // Must come before ConnectPair, because the next connect uses the value up.
    SCTTestSetNextIsn(0x7FFFFFFF - 20);
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(pair.client.id, &c), 1);
    EXPECT_EQ(c.isn, 0x7FFFFFFF - 20);
    std::vector<size_t> sizes(60, 1342);
    // Messages 0 to 9 take one packet each and this one takes 15, so it covers offsets 10 to 24
    // from the start, while the top number lies at offset 20.
    sizes[10] = 20000;  // one message spans 0x7FFFFFFF and 0
    ExchangeOneWay(pair.client.id, pair.accepted, sizes, 300);
    ExchangeOneWay(pair.accepted, pair.client.id, sizes, 400);
    sct_test::ClosePair(pair);
}

// Every element of `v` is a fixed step from the one before (a counter).
bool FixedStep(const std::vector<int64_t>& v) {
    // Compares each step with the first: 5, 8, 11 passes and 5, 8, 12 does not. Fewer than three
    // values always count as fixed, so callers need at least three.
    for (size_t i = 2; i < v.size(); ++i)
        if (v[i] - v[i - 1] != v[1] - v[0]) return false;
    return true;
}

TEST_F(SctTransferTest, SocketIdsAndInitialNumbersCannotBeGuessed) {
    // Guessable ids and numbers would let an off-path sender inject packets.
    std::vector<int64_t> ids;
    std::vector<int> open;
    for (int i = 0; i < 8; ++i) {
        int id = SCTOpen();
        ASSERT_GT(id, 0);
        open.push_back(id);
        ids.push_back(id);
    }
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_FALSE(FixedStep(ids)) << "socket ids follow a fixed step from " << ids[0];
    // The sockets stay open until here, so the ids compared above were all in use at once.
    for (int& id : open) SCTClose(&id);

    std::vector<int64_t> isns;
    // Each round makes a new connection without the hook, so the engine picks the number itself.
    for (int i = 0; i < 4; ++i) {
        sct_test::SctPair pair = ConnectPair();
        ASSERT_GT(pair.accepted, 0);
        SCTCounters c;
        ASSERT_EQ(SCTTestGetCounters(pair.client.id, &c), 1);
        EXPECT_GT(c.isn, 0);
        isns.push_back(c.isn);
        sct_test::ClosePair(pair);
    }
    EXPECT_EQ(std::set<int64_t>(isns.begin(), isns.end()).size(), isns.size());
    EXPECT_FALSE(FixedStep(isns)) << "initial numbers follow a fixed step from " << isns[0];
}

TEST_F(SctTransferTest, AMessageAfterAQuietSpellLeavesAtOnce) {
    // A send that does not wake the sending thread waits for its next
    // round (up to 300 ms when nothing is due).
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    std::vector<double> delaysMs;
    for (int i = 0; i < 12; ++i) {
        // The quiet spell itself is what is under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(120 + 23 * i));
        // The payload is the round number, so a message left from an earlier round cannot pass for
        // this one.
        const uint8_t byte = static_cast<uint8_t>(i);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(SCTSend(pair.client.id, &byte, 1), 1);
        ASSERT_EQ(RecvMessage(pair.accepted, 5000), std::vector<uint8_t>{byte});
        delaysMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
                .count());
    }
    std::sort(delaysMs.begin(), delaysMs.end());
    // Index 6 of 12 sorted delays: at least seven rounds must be under 80 ms, and up to five may
    // be slow on a busy machine. The pauses grow from 120 to 373 ms, so sends fall at different
    // points of the sending thread's round.
    EXPECT_LT(delaysMs[delaysMs.size() / 2], 80.0) << "median of " << delaysMs.size();
    sct_test::ClosePair(pair);
}

TEST_F(SctTransferTest, CloseDeliversWhatWasSentThenEndOfStream) {
    sct_test::SctPair pair = ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    std::vector<uint8_t> m = Pattern(1, 5000);
    ASSERT_EQ(SCTSend(pair.client.id, m.data(), 5000), 5000);
    ASSERT_EQ(RecvMessage(pair.accepted, 10000), m);
    int client = pair.client.id;
    ASSERT_TRUE(SCTClose(&pair.client.id));
    EXPECT_EQ(pair.client.id, 0);
    // The first close set the id to 0, and closing 0 reports failure.
    EXPECT_FALSE(SCTClose(&pair.client.id));
    std::vector<uint8_t> buf(100);
    // -1 means nothing has arrived yet, so the loop polls for up to 17 seconds (100 waits of 170
    // ms) until the peer's shutdown turns the result into 0.
    int r = -1;
    for (int i = 0; i < 100 && r == -1; ++i)
        r = SCTRecvTimeOut(pair.accepted, buf.data(), 100, 170);
    EXPECT_EQ(r, 0);
    int state = 0;
    ASSERT_EQ(SCTGetOption(pair.accepted, SCT_OPT_STATE, &state), 1);
    // The timer step may already have moved the socket on from closing, so an exact match would
    // depend on timing.
    EXPECT_GE(state, SCT_STATE_CLOSING);
    EXPECT_EQ(SCTSend(pair.accepted, m.data(), 10), 0);
    (void)client;
    sct_test::ClosePair(pair);
}

TEST_F(SctTransferTest, OneListenerAcceptsSeveralClients) {
    sct_test::SctEnd listener = sct_test::OpenListener(4);
    ASSERT_GT(listener.id, 0);
    std::vector<sct_test::SctEnd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(sct_test::OpenClient());
        SCTConnectNoBlock(clients.back().id, "127.0.0.1", listener.port);
    }
    std::vector<int> accepted;
    for (int i = 0; i < 3; ++i) {
        sockaddr_in peer{};
        // Starts at 0, so the 16 checked below, the size of a sockaddr_in, must have been written
        // by the accept.
        int len = 0;
        int id = SCTAcceptTimeOut(listener.id, reinterpret_cast<sockaddr*>(&peer), &len, 10000);
        ASSERT_GT(id, 0);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(peer.sin_family, AF_INET);
        accepted.push_back(id);
    }
    int none = 0;
    // All three connections have been taken, so a further accept finds none waiting.
    EXPECT_EQ(SCTAccept(listener.id, nullptr, &none), -1);
    for (auto& c : clients) {
        std::vector<uint8_t> m = Pattern(static_cast<uint64_t>(c.id), 3000);
        ASSERT_EQ(SCTSendTimeOut(c.id, m.data(), 3000, 5000), 3000);
    }
    int received = 0;
    // Accept order need not follow connect order, so only lengths are counted, not matched to a
    // particular client's pattern.
    for (int id : accepted) received += RecvMessage(id, 10000).size() == 3000;
    EXPECT_EQ(received, 3);
    for (auto& c : clients) sct_test::CloseEnd(c);
    for (int& id : accepted) SCTClose(&id);
    sct_test::CloseEnd(listener);
}

}  // namespace
