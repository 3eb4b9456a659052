// The plain UDP connection on loopback: its socket's options and binding,
// datagrams both ways, and the operations it does not offer.
#include "relay/net/udp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, level, name, &value, &len);
    return value;
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A free UDP port of 127.0.0.1 (its probe socket closed again).
uint16_t freePort() {
    uint16_t port = 0;
    close(loopbackUdpSocket(&port));
    return port;
}

TEST(UdpConnection, OpensOnceWithReuseAndMulticastLoopOnItsPort) {
    const uint16_t port = freePort();
    sp<UdpConnection> a = new UdpConnection(nullptr, 1);
    sp<UdpConnection> b = new UdpConnection(nullptr, 2);
    ASSERT_EQ(a->openConnection(port), 0);
    EXPECT_EQ(a->openConnection(port), 1);
    // Port reuse lets a second connection bind the same port.
    ASSERT_EQ(b->openConnection(port), 0);
    const int fd = a->fInputSocketNum();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(a->fOutputSocketNum(), fd);
    EXPECT_EQ(boundPort(fd), port);
    EXPECT_EQ(boundPort(b->fInputSocketNum()), port);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 1);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    a->disconnect();
    EXPECT_EQ(a->fInputSocketNum(), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_EQ(a->openConnection(0), 0);  // opens again, on no fixed port
}

TEST(UdpConnection, OpenFailsWithoutSocketWhenThePortIsTakenWithoutReuse) {
    uint16_t port = 0;
    int holder = loopbackUdpSocket(&port);  // no reuse options
    ASSERT_GE(holder, 0);
    sp<UdpConnection> c = new UdpConnection(nullptr, 1);
    EXPECT_EQ(c->openConnection(port), -1);
    EXPECT_EQ(c->fInputSocketNum(), -1);
    close(holder);
}

TEST(UdpConnection, SendsToItsPeerOrAnAddressAndReceivesWithTheSender) {
    uint16_t peerPort = 0;
    int peer = loopbackUdpSocket(&peerPort);
    ASSERT_GE(peer, 0);
    sp<UdpConnection> c = new UdpConnection(nullptr, "127.0.0.1", peerPort, 7);
    ASSERT_EQ(c->openConnection(0), 0);
    const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(c->writeData(hello, sizeof hello, 0), 5);
    EXPECT_EQ(c->writeData("127.0.0.1", peerPort, hello, 3, 0), 3);

    uint8_t in[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(recvfrom(peer, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
    EXPECT_EQ(memcmp(in, hello, 5), 0);
    ASSERT_EQ(recv(peer, in, sizeof in, 0), 3);

    // Nothing waiting yet: 0 at once; then the peer's answer and its sender.
    sockaddr_in sender{};
    EXPECT_EQ(c->readData(in, sizeof in, sender, 0), 0);
    ASSERT_EQ(sendto(peer, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), len), 3);
    int n = 0;
    ASSERT_TRUE(waitUntil([&] { return (n = c->readData(in, sizeof in, sender, 0)) != 0; }, 5s));
    EXPECT_EQ(n, 3);
    EXPECT_EQ(memcmp(in, "abc", 3), 0);
    EXPECT_EQ(ntohs(sender.sin_port), peerPort);
    EXPECT_EQ(ntohl(sender.sin_addr.s_addr), INADDR_LOOPBACK);
    close(peer);
}

TEST(UdpConnection, RefusesWhatItCannotDo) {
    sp<UdpConnection> noPeer = new UdpConnection(nullptr, 1);
    uint8_t buffer[8] = {};
    sockaddr_in from{};
    // Before open: no socket.
    EXPECT_EQ(noPeer->readData(buffer, sizeof buffer, from, 0), -1);
    EXPECT_EQ(noPeer->writeData("127.0.0.1", 9, buffer, 1, 0), -1);
    ASSERT_EQ(noPeer->openConnection(0), 0);
    EXPECT_EQ(noPeer->writeData(buffer, 1, 0), -1);                        // no peer
    EXPECT_EQ(noPeer->writeData("127.0.0.1", 0, buffer, 1, 0), -1);        // no port
    EXPECT_EQ(noPeer->writeData("not an address", 9, buffer, 1, 0), -1);  // not dotted

    // The operations a datagram socket has no use for.
    int option = 0;
    EXPECT_EQ(noPeer->readData(buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(noPeer->waitConnected(0), -1);
    EXPECT_EQ(noPeer->waitData(0), -1);
    EXPECT_EQ(noPeer->setOption(1, 1), -1);
    EXPECT_EQ(noPeer->getOption(1, &option), -1);
    EXPECT_EQ(noPeer->getLocalPort(), 0);
}

}  // namespace
}  // namespace mirado
