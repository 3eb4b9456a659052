// Connection1: a UDP socket with an optional stored peer. Used by the DNS
// resolver, the LAN search, pre-connection, punching and the hole keeper on
// the network thread, and by data channels on their looper thread (one
// thread per connection).
#pragma once

#include "relay/net/connection.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class Connection1 : public Connection {
  public:
    // peer: an IPv4 text or a host name (looked up, blocking, at open).
    Connection1(const sp<MyUsageEnvironment>& env, const char* remoteAddress, uint16_t remotePort,
                uint32_t id);
    // Without a peer.
    Connection1(const sp<MyUsageEnvironment>& env, uint32_t id);

    void disconnect() override;
    // 1 already open; 0 opened on localPort (0: any free port); -1 no socket.
    // A peer that does not resolve leaves no stored peer (sends to it fail).
    int openConnection(uint16_t localPort) override;
    // One receive: > 0 bytes, 0 nothing waiting (or an empty datagram), -1
    // error. The time-out is not used.
    int readData(uint8_t* buffer, uint32_t size, int timeoutMs) override;
    int readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int timeoutMs) override;
    // To the stored peer: length, or -1.
    int writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) override;
    // To a dotted IPv4 address and a port other than 0: length, or -1.
    int writeData(const char* address, uint16_t port, const uint8_t* buffer, uint32_t length,
                  int timeoutMs) override;
    int waitConnected(int) override { return 0; }
    int waitData(int timeoutMs) override;
    int setOption(int, int) override { return 0; }
    int getOption(int, int*) override { return 0; }
    uint16_t getLocalPort() override { return localPort_; }

    // The peer's IPv4 address (network byte order), INADDR_NONE without one.
    uint32_t peerAddress() const { return peerAddress_; }
    // Hands the socket over: returns it and forgets it (no longer closed here).
    int outOfControl();

  protected:
    ~Connection1() override;

  private:
    uint32_t peerAddress_ = INADDR_NONE;
    sp<MyUsageEnvironment> env_;
    uint16_t localPort_ = 0;
};

}  // namespace mirado
