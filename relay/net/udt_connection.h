// UdtConnection: a reliable-UDP stream (the SCT transport) carried over a
// Connection1's UDP socket, either its own or one that pre-connection or
// punching already opened. Results follow Connection's conventions: readData
// gives > 0 bytes, 0 when nothing arrived within the time-out, -1 once the
// stream is closed or gone.
//
// Used by one thread at a time (the data channel's looper); disconnect()
// posts the delayed release of the UDP socket to the environment's loop, so
// the transport can still send its shutdown over it.
#pragma once

#include "relay/net/connection.h"
#include "relay/net/connection1.h"
#include "relay/net/usage_environment.h"

namespace mirado {

class UdtConnection : public Connection {
  public:
    // Over a UDP connection of its own (no peer, same environment and id).
    UdtConnection(const sp<MyUsageEnvironment>& env, const char* remoteAddress, uint16_t remotePort,
                  uint32_t id);
    // Over an existing UDP connection.
    UdtConnection(const sp<MyUsageEnvironment>& env, const sp<Connection1>& udp,
                  const char* remoteAddress, uint16_t remotePort, uint32_t id);

    void disconnect() override;
    // 1 already open; 0 handshake started; -1 when the UDP socket cannot be
    // opened, the peer is not a dotted IPv4 address or the transport refuses.
    int openConnection(uint16_t localPort) override;
    int readData(uint8_t* buffer, uint32_t size, int timeoutMs) override;
    int readData(uint8_t*, uint32_t, sockaddr_in&, int) override { return -2; }
    // The transport's send result (length, 0 or -1).
    int writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) override;
    int writeData(const char*, uint16_t, const uint8_t*, uint32_t, int) override { return -2; }
    // Polls the transport's state every 20 ms at most: 0 connected,
    // kStillConnecting when not within the time-out, -1 failed.
    int waitConnected(int timeoutMs) override;
    // -1 without a stream, else 2 at once (readData itself waits).
    int waitData(int timeoutMs) override;
    int setOption(int option, int value) override;
    int getOption(int option, int* value) override;
    uint16_t getLocalPort() override;

    int streamId() const { return streamId_; }

  protected:
    ~UdtConnection() override;

  private:
    sp<MyUsageEnvironment> env_;
    sp<Connection1> udp_;
    int streamId_ = -1;
};

}  // namespace mirado
