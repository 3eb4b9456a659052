// Connection0: a TCP client with a non-blocking connect. openConnection
// resolves the peer (a host name or an IPv4/IPv6 text; the look-up blocks),
// opens a socket of that peer's family and starts the connect; callers then
// poll waitConnected. Used by one thread at a time (its owner's).
#pragma once

#include "relay/net/connection.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class Connection0 : public Connection {
  public:
    Connection0(const sp<MyUsageEnvironment>& env, const char* remoteAddress, uint16_t remotePort,
                uint32_t id);
    // Adopts a connected descriptor as both sockets.
    Connection0(const sp<MyUsageEnvironment>& env, int socket, uint32_t id);

    void disconnect() override;
    // 1 already open; 0 connecting or connected (see waitConnected); -1 no
    // socket, no address or no usable family; minus the error number when
    // the connect failed at once (the socket stays open until disconnect).
    int openConnection(uint16_t localPort) override;
    // One receive; the time-out is not used.
    int readData(uint8_t* buffer, uint32_t size, int timeoutMs) override;
    int readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int timeoutMs) override;
    // One send of the whole buffer: the bytes sent, or -1.
    int writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) override;
    // Not for TCP: -1.
    int writeData(const char* address, uint16_t port, const uint8_t* buffer, uint32_t length,
                  int timeoutMs) override;
    int waitConnected(int timeoutMs) override;
    int waitData(int timeoutMs) override;
    int setOption(int, int) override { return 0; }
    int getOption(int, int*) override { return 0; }
    uint16_t getLocalPort() override;

  protected:
    ~Connection0() override;

  private:
    sp<MyUsageEnvironment> env_;
};

}  // namespace mirado
