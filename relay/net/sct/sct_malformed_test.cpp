// Malformed datagrams sent from the peer's own address: short, long, of
// unknown or ill-sized types, out of window, and random. The harmless ones
// leave the connection working; random ones may close it but crash nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/sct_wire.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

class SctMalformedTest : public ::testing::Test {
  protected:
    void SetUp() override { startup(); }
    void TearDown() override { cleanup(); }
};

void SendTo(int udp, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(udp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::vector<uint8_t> Datagram(uint32_t w0, uint32_t w1, uint32_t dest, size_t len,
                              uint8_t fill = 0) {
    std::vector<uint8_t> b(std::max<size_t>(len, 16), fill);
    sct::PutWord(b.data(), w0);
    sct::PutWord(b.data() + 4, w1);
    sct::PutWord(b.data() + 8, 0);
    sct::PutWord(b.data() + 12, dest);
    b.resize(len);
    return b;
}

void ExpectWorking(sct_test::SctPair& pair, uint64_t salt) {
    int state = 0;
    ASSERT_EQ(SCTGetOption(pair.accepted, SCT_OPT_STATE, &state), 1);
    ASSERT_EQ(state, SCT_STATE_CONNECTED);
    std::vector<uint8_t> m = sct_test::Pattern(salt, 5000);
    ASSERT_EQ(SCTSendTimeOut(pair.client.id, m.data(), 5000, 5000), 5000);
    EXPECT_EQ(sct_test::RecvMessage(pair.accepted, 5000), m);
    ASSERT_EQ(SCTSendTimeOut(pair.accepted, m.data(), 5000, 5000), 5000);
    EXPECT_EQ(sct_test::RecvMessage(pair.client.id, 5000), m);
}

TEST_F(SctMalformedTest, IllFormedDatagramsOfEveryTypeChangeNothing) {
    sct_test::SctPair pair = sct_test::ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    ExpectWorking(pair, 1);
    const uint32_t id = static_cast<uint32_t>(pair.accepted);
    const uint32_t ctrl = 0x80000000u;
    SCTCounters c;
    ASSERT_EQ(SCTTestGetCounters(pair.accepted, &c), 1);
    const int32_t far = sct::SeqAdd(c.isn, 5000);
    std::vector<std::vector<uint8_t>> junk;
    for (size_t len = 0; len < 16; ++len) junk.push_back(std::vector<uint8_t>(len, 0x80));
    for (size_t len = 16; len < 64; len += 4)
        junk.push_back(Datagram(ctrl, 0, id, len));  // short handshakes
    for (uint32_t type : {4u, 7u, 8u, 9u, 10u, 11u, 12u, 100u, 0x7fffu})
        junk.push_back(Datagram(ctrl | (type << 16), 0, id, 20));
    junk.push_back(Datagram(ctrl | (2u << 16), 5, id, 16));      // ACK without a body
    junk.push_back(Datagram(ctrl | (2u << 16), 5, id, 24));      // ACK of two words
    junk.push_back(Datagram(ctrl | (3u << 16), 0, id, 22));      // NAK cut inside a word
    junk.push_back(Datagram(ctrl | (6u << 16), 12345, id, 20));  // ACK2 for no ACK of ours
    junk.push_back(Datagram(ctrl | (1u << 16), 0, id, 16));      // keep-alive, header only
    std::vector<uint8_t> staleNak = Datagram(ctrl | (3u << 16), 0, id, 20);
    sct::PutWord(staleNak.data() + 16, static_cast<uint32_t>(sct::SeqAdd(c.isn, -5)));
    junk.push_back(staleNak);
    junk.push_back(Datagram(5, 0xc0000000u, id, 100));  // message number 0
    junk.push_back(Datagram(5, 0xc0000001u, id, 16));   // no payload
    junk.push_back(
        Datagram(static_cast<uint32_t>(far), 0xc0000001u, id, 100));  // far outside the window
    junk.push_back(Datagram(static_cast<uint32_t>(sct::SeqAdd(c.isn, -3)), 0xc0000001u, id,
                            100));  // long past
    junk.push_back(Datagram(static_cast<uint32_t>(sct::SeqAdd(c.isn, 900)), 0xc0000001u, id,
                            16 + 1400));  // above the packet size
    for (size_t len : {1449, 2000, 9000, 65000})
        junk.push_back(Datagram(5, 0xc0000001u, id, len, 0x11));
    for (size_t len : {1449, 4000}) junk.push_back(Datagram(ctrl | (2u << 16), 1, id, len));
    for (int round = 0; round < 3; ++round) {
        for (auto& d : junk) SendTo(pair.client.udp, pair.listener.port, d);
        // The pair's own traffic follows the junk on the same socket, so the
        // listener has taken all of it once this exchange is through.
        ExpectWorking(pair, 10 + round);
    }
    ExpectWorking(pair, 2);
    sct_test::ClosePair(pair);
}

TEST_F(SctMalformedTest, RandomDatagramsCrashNothing) {
    std::mt19937_64 rng(4711);
    for (int connection = 0; connection < 3; ++connection) {
        sct_test::SctPair pair = sct_test::ConnectPair();
        ASSERT_GT(pair.accepted, 0);
        const uint32_t ids[] = {0, static_cast<uint32_t>(pair.accepted),
                                static_cast<uint32_t>(pair.client.id)};
        for (int i = 0; i < 1500; ++i) {
            std::vector<uint8_t> d(rng() % 1500);
            for (auto& x : d) x = static_cast<uint8_t>(rng());
            if (d.size() >= 16 && (i % 4) != 0) sct::PutWord(d.data() + 12, ids[rng() % 3]);
            if (d.size() >= 4 && (i % 3) == 0)
                d[0] = static_cast<uint8_t>(0x80 | (rng() % 2)),
                d[1] = static_cast<uint8_t>(rng() % 8);
            SendTo(pair.client.udp, pair.listener.port, d);
            // Paced so the socket's buffer does not overflow: a random
            // datagram may end the connection, so there is no exchange to
            // wait on, and no event marks a datagram taken.
            if (i % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sct_test::ClosePair(pair);
    }
    // The transport itself is unharmed.
    sct_test::SctPair fresh = sct_test::ConnectPair();
    ASSERT_GT(fresh.accepted, 0);
    ExpectWorking(fresh, 3);
    sct_test::ClosePair(fresh);
}

}  // namespace
