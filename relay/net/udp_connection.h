// UdpConnection: a plain UDP Connection for multicast and broadcast work:
// the socket allows address and port reuse (several may bind one port) and
// loops its multicast back to this host. Nothing in the relay makes one
// today; it is kept for the stand-alone LAN search's older send path.
//
// One thread uses a connection (the Connection rule). The operations that a
// datagram socket has no use for answer -1: readData without a sender,
// waitConnected, waitData, setOption and getOption; getLocalPort answers 0.
#pragma once

#include "relay/net/connection.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class UdpConnection : public Connection {
  public:
    // peer: an IPv4 text or a host name (looked up, blocking, at open).
    UdpConnection(const sp<MyUsageEnvironment>& env, const char* remoteAddress,
                  uint16_t remotePort, uint32_t id);
    // Without a peer.
    UdpConnection(const sp<MyUsageEnvironment>& env, uint32_t id);

    void disconnect() override;
    // 1 already open; 0 opened, bound to localPort when it is not 0, and
    // non-blocking; -1 (no socket left) when a step fails, a peer that does
    // not resolve included.
    int openConnection(uint16_t localPort) override;
    // One datagram and its sender: > 0 bytes, 0 nothing waiting (or an
    // empty datagram), -1 no socket or error. The time-out is not used.
    int readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int timeoutMs) override;
    // To the peer: length, or -1 (no socket, no peer, or the send failed).
    int writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) override;
    // To a dotted IPv4 address and a port other than 0: length, or -1.
    int writeData(const char* address, uint16_t port, const uint8_t* buffer, uint32_t length,
                  int timeoutMs) override;

    int readData(uint8_t*, uint32_t, int) override { return -1; }
    int waitConnected(int) override { return -1; }
    int waitData(int) override { return -1; }
    int setOption(int, int) override { return -1; }
    int getOption(int, int*) override { return -1; }
    uint16_t getLocalPort() override { return 0; }

  protected:
    ~UdpConnection() override;

  private:
    sp<MyUsageEnvironment> env_;
    in_addr peer_{};
    bool havePeer_ = false;
};

}  // namespace mirado
