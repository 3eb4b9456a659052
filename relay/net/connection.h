// Connection: the socket abstraction of the P2P service and its data
// channels, one reference-counted object per socket (Connection0 TCP,
// Connection1 UDP, UdtConnection reliable UDP).
//
// Result conventions shared by every kind:
//   openConnection  1 already open; 0 opened (TCP: connecting, or connected
//                   at once, which waitConnected then reports); negative:
//                   failure.
//   waitConnected   0 connected; kStillConnecting (-36) still connecting;
//                   -1 failed (the cause in getErrno()).
//   readData        > 0 bytes read; 0 nothing waiting; -1 closed or failed.
//   waitData        1 readable (reliable UDP: 2, the read itself waits);
//                   0 time-out; -1 no socket or error.
// Time-outs are milliseconds; a negative time-out waits without limit.
// A closed connection has no socket (-1); every descriptor from 0 up is a
// socket.
//
// A connection has no lock: its owner decides which one thread uses it.
// Connections whose sockets have background handlers are disconnected on
// the network thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "relay/foundation/ref_base.h"
#include "relay/net/task_scheduler.h"

namespace mirado {

constexpr int kStillConnecting = -36;
constexpr size_t kRemoteAddressSize = 128;

class Connection : public RefBase {
  public:
    explicit Connection(uint32_t id);
    Connection(const char* remoteAddress, uint16_t remotePort, uint32_t id);

    virtual void disconnect() = 0;
    virtual int openConnection(uint16_t localPort) = 0;
    virtual int readData(uint8_t* buffer, uint32_t size, int timeoutMs) = 0;
    virtual int readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int timeoutMs) = 0;
    virtual int writeData(const uint8_t* buffer, uint32_t length, int timeoutMs) = 0;
    virtual int writeData(const char* address, uint16_t port, const uint8_t* buffer,
                          uint32_t length, int timeoutMs) = 0;
    virtual int waitConnected(int timeoutMs) = 0;
    virtual int waitData(int timeoutMs) = 0;
    virtual int setOption(int option, int value) = 0;
    virtual int getOption(int option, int* value) = 0;
    virtual int fInputSocketNum() { return inputSocket_; }
    virtual int fOutputSocketNum() { return outputSocket_; }
    virtual const char* getRemoteIP() { return remoteAddress_; }
    virtual uint16_t getRemotePort() { return remotePort_; }
    virtual uint16_t getLocalPort() = 0;
    virtual int getErrno() { return errno_; }

    uint32_t getId() const { return id_; }
    // 1 TCP, 2 reliable UDP; set by the data channel's connect flows.
    uint32_t getKind() const { return kind_; }
    void setKind(uint32_t kind) { kind_ = kind; }

  protected:
    ~Connection() override = default;
    void setRemoteAddress(const char* address);
    // One receive from the input socket (readSocket's results); -1 without one.
    int readInput(uint8_t* buffer, uint32_t size, sockaddr_in* from);
    // Switches background handling of both sockets off and closes them.
    void closeSockets(TaskScheduler* scheduler);

    uint32_t id_;
    int inputSocket_ = -1;
    int outputSocket_ = -1;
    int errno_ = 0;
    char remoteAddress_[kRemoteAddressSize] = {};
    uint16_t remotePort_ = 0;
    uint32_t kind_ = 0;
};

// -1 when socket is negative; else waits for readability: 1 readable, 0
// time-out, -1 error.
int waitData0(int socket, int timeoutMs);
// The same for writability.
int canwrite0(int socket, int timeoutMs);
// Waits for a connecting TCP socket: 0 connected, kStillConnecting when not
// ready within the time-out, -1 failed with the cause in error.
int connectionHandle(int socket, int timeoutMs, int& error);
// The socket's pending error (SO_ERROR).
int connectionHandler0(int socket);
// SIGPIPE is avoided per send (MSG_NOSIGNAL) on this platform; kept so
// callers stay as they are. Returns 0.
int ignoreSigPipeOnSocket0(int socket);
// 1 when text is a dotted IPv4 address (as inet_pton reads one), else 0;
// null gives 0. Any thread.
int is_ipv4_address(const char* text);

}  // namespace mirado
