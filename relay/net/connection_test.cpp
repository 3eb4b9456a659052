#include "relay/net/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "relay/net/connection0.h"
#include "relay/net/connection1.h"
#include "relay/net/device_records.h"
#include "relay/net/test_support/empty_netns.h"

namespace mirado {
namespace {

// A listening TCP socket on a free loopback port.
struct Listener {
    // The bind address keeps port 0, so the kernel picks a free port, and getsockname can read it
    // back only after the bind.
    explicit Listener(int family = AF_INET, int backlog = 8) {
        fd = socket(family, SOCK_STREAM, 0);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        listen(fd, backlog);
        // sockaddr_storage is large enough for either family; the cast below picks the view that
        // matches.
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
    }
    ~Listener() { close(fd); }
    int fd;
    uint16_t port;
};

// A port on loopback with no listener.
uint16_t closedPort() {
    Listener l;
    return l.port;  // closed when l goes
}

class ConnectionTest : public testing::Test {
  protected:
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
};

TEST_F(ConnectionTest, TcpConnectsReadsWritesAndSeesThePeerClose) {
    Listener listener;
    sp<Connection0> c = new Connection0(env, "127.0.0.1", listener.port, 7);
    EXPECT_EQ(c->waitConnected(0), -1);  // not opened
    EXPECT_EQ(c->readData(nullptr, 0, 0), -1);
    ASSERT_EQ(c->openConnection(0), 0);
    // The kernel completes the handshake from the listen queue, so the connect finishes before
    // accept is called.
    EXPECT_EQ(c->waitConnected(2000), 0);
    EXPECT_EQ(c->openConnection(0), 1);  // already open: nothing changes
    EXPECT_NE(c->getLocalPort(), 0);
    int peer = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    uint8_t buf[16];
    EXPECT_EQ(c->readData(buf, sizeof buf, 100), 0);  // nothing waiting
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->waitData(50), 0);
    // The limit is 45 ms for a 50 ms wait, which leaves room for timer rounding but still shows
    // that the call blocked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    ASSERT_EQ(write(peer, "hello", 5), 5);
    EXPECT_EQ(c->waitData(2000), 1);
    EXPECT_EQ(c->readData(buf, sizeof buf, 0), 5);
    EXPECT_EQ(c->writeData(reinterpret_cast<const uint8_t*>("abc"), 3, 0), 3);
    EXPECT_EQ(read(peer, buf, sizeof buf), 3);
    EXPECT_EQ(c->writeData("127.0.0.1", listener.port, buf, 3, 0), -1);
    close(peer);
    // A close by the peer makes the socket readable, so waitData answers 1 as it does for data;
    // only the read tells them apart, with -1 instead of a byte count.
    EXPECT_EQ(c->waitData(2000), 1);
    EXPECT_EQ(c->readData(buf, sizeof buf, 0), -1);  // closed
    c->disconnect();
    EXPECT_EQ(c->fInputSocketNum(), -1);
    EXPECT_EQ(c->writeData(buf, 1, 0), -1);
}

TEST_F(ConnectionTest, TcpRefusedIsReportedByWaitConnected) {
    sp<Connection0> c = new Connection0(env, "127.0.0.1", closedPort(), 1);
    // A loopback refusal can arrive during the connect call or just after it, so both ways of
    // reporting it are accepted.
    int open = c->openConnection(0);
    if (open == 0) {
        EXPECT_EQ(c->waitConnected(2000), -1);
        EXPECT_EQ(c->getErrno(), ECONNREFUSED);
    } else {
        EXPECT_EQ(open, -ECONNREFUSED);  // refused at once
    }
}

TEST_F(ConnectionTest, TcpFailuresAtOpen) {
    // Without any route the connect fails at once, and no packet can leave
    // the machine whatever network the test runs on.
    int unreachable = 0;
    ASSERT_TRUE(runInEmptyNetworkNamespace([&] {
        sp<Connection0> connection = new Connection0(env, "10.1.2.3", 80, 1);
        unreachable = connection->openConnection(0);
    }));
    EXPECT_EQ(unreachable, -ENETUNREACH);
    sp<Connection0> noName = new Connection0(env, "no-such-host.invalid", 80, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(noName->openConnection(0), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(noName->fInputSocketNum(), -1);
    EXPECT_NE(log.find("[Connection0] resolveIP error num:"), std::string::npos) << log;
    EXPECT_NE(log.find("[Connection0] mEnv->getSocketVer error ,ip: no-such-host.invalid\n"),
              std::string::npos)
        << log;
}

TEST(ConnectionHelpers, OnlyDottedIpv4TextIsAnIpv4Address) {
    struct Case {
        const char* text;
        int expected;
    };
    for (const Case& c : {Case{"127.0.0.1", 1}, Case{"255.255.255.255", 1}, Case{"0.0.0.0", 1},
                          Case{"256.1.1.1", 0}, Case{"1.2.3", 0}, Case{"1.2.3.4 ", 0},
                          Case{"::1", 0}, Case{"localhost", 0}, Case{"", 0}, Case{nullptr, 0}}) {
        EXPECT_EQ(is_ipv4_address(c.text), c.expected) << (c.text ? c.text : "null");
    }
}

TEST_F(ConnectionTest, TcpStillConnectingWhileTheListenerQueueIsFull) {
    // A backlog of 0 still lets a connect finish on Linux, so the loop makes up to 8 attempts and
    // keeps the first one that is not done within 200 ms.
    Listener listener(AF_INET, 0);
    std::vector<sp<Connection0>> fillers;
    sp<Connection0> last;
    // Fill the accept queue; then a connect stays in progress (its SYN is dropped).
    for (int i = 0; i < 8; ++i) {
        sp<Connection0> c = new Connection0(env, "127.0.0.1", listener.port, i);
        ASSERT_EQ(c->openConnection(0), 0);
        if (c->waitConnected(200) == kStillConnecting) {
            last = c;
            break;
        }
        // Holding the finished connections keeps them open while later ones are tried.
        fillers.push_back(c);
    }
    ASSERT_NE(last, nullptr) << "accept queue never filled";
    // Asking again without waiting gives the same answer: a poll does not end the attempt.
    EXPECT_EQ(last->waitConnected(0), kStillConnecting);
}

TEST_F(ConnectionTest, EachTcpConnectionUsesItsOwnPeersFamily) {
    Listener v6(AF_INET6);
    Listener v4(AF_INET);
    // The address is written in its long form so that the "::1" read back below can only come from
    // the resolved text.
    sp<Connection0> first = new Connection0(env, "0:0:0:0:0:0:0:1", v6.port, 1);
    ASSERT_EQ(first->openConnection(0), 0);
    ASSERT_EQ(first->waitConnected(2000), 0);
    EXPECT_EQ(env->getSocketVer(), AF_INET6);
    EXPECT_STREQ(first->getRemoteIP(), "::1");  // the resolved text replaces the given one
    // The environment still holds AF_INET6 from the first open; the IPv4 peer must replace it
    // rather than inherit it.
    sp<Connection0> second = new Connection0(env, "127.0.0.1", v4.port, 2);
    ASSERT_EQ(second->openConnection(0), 0);
    EXPECT_EQ(second->waitConnected(2000), 0);
    EXPECT_EQ(env->getSocketVer(), AF_INET);
}

TEST_F(ConnectionTest, UdpSendsToPeerOrAddressAndReadsWithTheSource) {
    sp<Connection1> a = new Connection1(env, 1);
    ASSERT_EQ(a->openConnection(0), 0);
    EXPECT_EQ(a->openConnection(0), 1);
    ASSERT_NE(a->getLocalPort(), 0);
    sp<Connection1> b = new Connection1(env, "127.0.0.1", a->getLocalPort(), 2);
    ASSERT_EQ(b->openConnection(0), 0);
    EXPECT_EQ(b->waitConnected(0), 0);

    uint8_t buf[64];
    sockaddr_in from{};
    EXPECT_EQ(a->readData(buf, sizeof buf, from, 0), 0);  // nothing waiting
    EXPECT_EQ(b->writeData(reinterpret_cast<const uint8_t*>("ping"), 4, 0), 4);
    ASSERT_EQ(a->waitData(2000), 1);
    ASSERT_EQ(a->readData(buf, sizeof buf, from, 0), 4);
    // The source is filled in network byte order, so the port is converted before it is compared
    // with the host-order local port.
    EXPECT_EQ(ntohs(from.sin_port), b->getLocalPort());
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // An empty datagram is nothing to read, not a failure.
    EXPECT_EQ(b->writeData(buf, 0, 0), 0);
    // The empty datagram still wakes the wait, so a 1 from waitData does not promise that the next
    // read returns more than 0.
    ASSERT_EQ(a->waitData(2000), 1);
    EXPECT_EQ(a->readData(buf, sizeof buf, from, 0), 0);
    EXPECT_EQ(a->writeData("127.0.0.1", b->getLocalPort(), buf, 3, 0), 3);
    ASSERT_EQ(b->waitData(2000), 1);
    EXPECT_EQ(b->readData(buf, sizeof buf, 0), 3);

    // Each entry breaks one rule: a host name, a dotted text with three parts, port 0, and no
    // address at all.
    struct Bad {
        const char* address;
        uint16_t port;
    } bad[] = {{"localhost", 5000}, {"1.2.3", 5000}, {"127.0.0.1", 0}, {nullptr, 5000}};
    for (const Bad& c : bad) EXPECT_EQ(a->writeData(c.address, c.port, buf, 3, 0), -1);
    EXPECT_EQ(a->writeData(buf, 3, 0), -1);  // no stored peer
    a->disconnect();
    EXPECT_EQ(a->getLocalPort(), 0);
    EXPECT_EQ(a->waitData(0), -1);
}

TEST_F(ConnectionTest, UdpPeerThatDoesNotResolveLeavesNoPeer) {
    sp<Connection1> c = new Connection1(env, "no-such-host.invalid", 53, 1);
    // The open succeeds although the look-up fails; the loss shows only in peerAddress and in
    // sends to the stored peer.
    ASSERT_EQ(c->openConnection(0), 0);
    EXPECT_EQ(c->peerAddress(), INADDR_NONE);
    uint8_t b = 0;
    EXPECT_EQ(c->writeData(&b, 1, 0), -1);
}

TEST_F(ConnectionTest, DescriptorZeroIsASocket) {
    // A new descriptor takes the lowest free number, so closing standard input makes the next
    // socket 0. The copy lets the test put standard input back for the tests that follow.
    int savedStdin = dup(0);
    close(0);
    sp<Connection1> a = new Connection1(env, 1);
    ASSERT_EQ(a->openConnection(0), 0);
    EXPECT_EQ(a->fInputSocketNum(), 0);
    sp<Connection1> b = new Connection1(env, "127.0.0.1", a->getLocalPort(), 2);
    ASSERT_EQ(b->openConnection(0), 0);
    ASSERT_EQ(b->writeData(reinterpret_cast<const uint8_t*>("x"), 1, 0), 1);
    EXPECT_EQ(a->waitData(2000), 1);
    uint8_t buf[4];
    EXPECT_EQ(a->readData(buf, sizeof buf, 0), 1);
    EXPECT_EQ(a->writeData("127.0.0.1", b->getLocalPort(), buf, 1, 0), 1);
    a->disconnect();
    // F_GETFD fails on a number that is not open, which shows that disconnect treated 0 as a
    // socket to close.
    EXPECT_EQ(fcntl(0, F_GETFD), -1);  // closed by disconnect
    dup2(savedStdin, 0);
    close(savedStdin);
}

// The fields hold 128 and 64 bytes including the final zero, so 200 characters become 127 and 63.
TEST_F(ConnectionTest, LongRemoteAddressIsCutTo127Characters) {
    const std::string longName(200, 'a');
    sp<Connection1> c = new Connection1(env, longName.c_str(), 1, 1);
    EXPECT_EQ(std::string(c->getRemoteIP()), longName.substr(0, 127));
    sp<LanDevice> d = new LanDevice();
    d->setParams(longName.c_str(), 1, 2);
    EXPECT_EQ(strlen(d->address), 127u);
    sp<ZelSvrInfo> s = new ZelSvrInfo();
    s->setZelSvrAddr("10.0.0.1", 8000);
    EXPECT_EQ(s->kind, 1u);
    // The same record is filled twice, so kind must follow the latest text, from 1 for the dotted
    // address to 2 for the name.
    s->setZelSvrAddr(longName.c_str(), 8000);
    EXPECT_EQ(s->kind, 2u);
    EXPECT_EQ(strlen(s->serverHost), 63u);
}

}  // namespace
}  // namespace mirado
