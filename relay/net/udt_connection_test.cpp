// UdtConnection's result conventions against an SCT listener on loopback.
#include "relay/net/udt_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "relay/net/sct/sct.h"
#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

// The peer in these tests is a bare SCT listener on a loopback UDP socket, while the connection
// under test uses env_, whose loop is run by loop_. A test that needs the far end of the stream
// calls accept().
class UdtConnectionTest : public testing::Test {
  protected:
    void SetUp() override {
        // The transport has to be started before SCTOpen; the connection's own startup() would
        // come too late for the listener.
        startup();
        udp_ = loopbackUdpSocket(&port_);
        ASSERT_GE(udp_, 0);
        listener_ = SCTOpen();
        ASSERT_GT(listener_, 0);
        SCTSetOption(listener_, SCT_OPT_PACKET_SIZE, 1400);
        ASSERT_EQ(SCTBind(listener_, udp_), 1);
        ASSERT_EQ(SCTListen(listener_, 4), 1);
    }
    void TearDown() override {
        // The streams are closed before the UDP socket that carries them.
        if (accepted_ > 0) SCTClose(&accepted_);
        SCTClose(&listener_);
        close(udp_);
    }
    int accept(int timeoutMs = 5000) {
        // Kept in the fixture so TearDown closes it even if the test stops early.
        accepted_ = SCTAcceptTimeOut(listener_, nullptr, nullptr, timeoutMs);
        return accepted_;
    }

    // Declared before loop_, which is built from it and destroyed first.
    sp<MyUsageEnvironment> env_ = MyUsageEnvironment::Create();
    TestLoop loop_{env_};
    int udp_ = -1;
    uint16_t port_ = 0;
    int listener_ = 0;
    int accepted_ = 0;
};

TEST_F(UdtConnectionTest, ConnectsExchangesMessagesAndSeesTheClose) {
    sp<UdtConnection> c = new UdtConnection(env_, "127.0.0.1", port_, 5);
    EXPECT_EQ(c->waitData(0), -1);  // no stream yet
    uint8_t buf[64];
    EXPECT_EQ(c->readData(buf, sizeof buf, 0), -1);
    ASSERT_EQ(c->openConnection(0), 0);
    EXPECT_EQ(c->openConnection(0), 1);
    EXPECT_NE(c->getLocalPort(), 0);
    ASSERT_EQ(c->waitConnected(5000), 0);
    ASSERT_GT(accept(), 0);
    EXPECT_EQ(c->waitData(0), 2);

    EXPECT_EQ(c->readData(buf, sizeof buf, 100), 0);  // nothing arrived
    EXPECT_EQ(SCTSend(accepted_, "hello", 5), 5);
    int n = 0;
    // Up to 50 reads of 100 ms, about 5 s; a result of -1 ends the loop too, and the check below
    // then fails.
    for (int i = 0; i < 50 && n == 0; ++i) n = c->readData(buf, sizeof buf, 100);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(c->writeData(reinterpret_cast<const uint8_t*>("world!"), 6, 1000), 6);
    int got = -1;
    // The raw call gives -1 for nothing yet, where readData gives 0, hence the different loop
    // condition.
    for (int i = 0; i < 50 && got < 0; ++i) got = SCTRecvTimeOut(accepted_, buf, sizeof buf, 100);
    EXPECT_EQ(got, 6);
    sockaddr_in from{};
    EXPECT_EQ(c->readData(buf, sizeof buf, from, 0), -2);
    EXPECT_EQ(c->writeData("127.0.0.1", port_, buf, 1, 0), -2);
    int state = 0;
    EXPECT_EQ(c->getOption(SCT_OPT_STATE, &state), 0);
    EXPECT_EQ(state, SCT_STATE_CONNECTED);

    SCTClose(&accepted_);
    // Back to 0 from the 5 bytes read before, or the loop would not start.
    n = 0;
    for (int i = 0; i < 100 && n == 0; ++i) n = c->readData(buf, sizeof buf, 100);
    EXPECT_EQ(n, -1);  // closed by the peer
    c->disconnect();
    EXPECT_EQ(c->waitData(0), -1);
    // Without a stream the state cannot be read, so this is a failure and not kStillConnecting.
    EXPECT_EQ(c->waitConnected(0), -1);
}

TEST_F(UdtConnectionTest, WaitConnectedGivesUpWithStillConnecting) {
    // A UDP port where nobody speaks the transport.
    uint16_t silentPort = 0;
    int silent = loopbackUdpSocket(&silentPort);
    sp<UdtConnection> c = new UdtConnection(env_, "127.0.0.1", silentPort, 6);
    // Succeeds although nobody answers, because opening only starts the handshake.
    ASSERT_EQ(c->openConnection(0), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->waitConnected(1), kStillConnecting);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15ms);  // no sleep below 2 ms
    start = std::chrono::steady_clock::now();
    // Sleeps 20, 20 and 10 ms; the check below allows 5 ms of slack.
    EXPECT_EQ(c->waitConnected(50), kStillConnecting);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    c->disconnect();
    close(silent);
}

TEST_F(UdtConnectionTest, RefusesAPeerThatIsNotAnIPv4Address) {
    // A host name is refused because the address is only parsed, not looked up.
    sp<UdtConnection> c = new UdtConnection(env_, "localhost", port_, 7);
    EXPECT_EQ(c->openConnection(0), -1);
    EXPECT_EQ(c->waitData(0), -1);
}

TEST_F(UdtConnectionTest, RunsOverAnExistingUdpConnection) {
    sp<Connection1> udp = new Connection1(env_, 8);
    ASSERT_EQ(udp->openConnection(0), 0);
    sp<UdtConnection> c = new UdtConnection(env_, udp, "127.0.0.1", port_, 8);
    // Opens the shared UDP connection a second time, which must not count as a failure.
    ASSERT_EQ(c->openConnection(0), 0);
    EXPECT_EQ(c->getLocalPort(), udp->getLocalPort());
    EXPECT_EQ(c->fInputSocketNum(), udp->fInputSocketNum());
    ASSERT_EQ(c->waitConnected(5000), 0);
    ASSERT_GT(accept(), 0);
    udp = nullptr;
    // The last reference goes, so the destructor's disconnect() posts the delayed release; the
    // count below becomes 1 once the loop has taken that task.
    c = nullptr;  // the loop holds the UDP socket 2 s longer
    EXPECT_TRUE(waitUntil([&] { return env_->delayedCallCount() == 1; }, 2000ms));
}

}  // namespace
}  // namespace mirado
