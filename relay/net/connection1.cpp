/*
 * Keeps one UDP descriptor as both input and output socket. Opening sets up the socket, records
 * its local port and resolves the peer once, so that later sends to the peer need no look-up.
 * Sends fail with -1 until then, and disconnect clears the sockets and the port.
 */
#include "relay/net/connection1.h"

#include <unistd.h>

#include "relay/net/socket_helpers.h"
#include "relay/net/tevo_socket.h"

namespace mirado {

Connection1::Connection1(const sp<MyUsageEnvironment>& env, const char* remoteAddress,
                         uint16_t remotePort, uint32_t id)
    : Connection(remoteAddress, remotePort, id), env_(env) {}

Connection1::Connection1(const sp<MyUsageEnvironment>& env, uint32_t id)
    : Connection(id), env_(env) {}

Connection1::~Connection1() {
    disconnect();
}

void Connection1::disconnect() {
    closeSockets(env_ != nullptr ? &env_->taskScheduler() : nullptr);
    localPort_ = 0;
}

int Connection1::openConnection(uint16_t localPort) {
    // Descriptor 0 is valid, so only negative numbers mean closed.
    if (inputSocket_ >= 0) return 1;
    int fd = tevoSetupDatagramSocket(env_.get(), localPort);
    if (fd < 0) return -1;
    inputSocket_ = outputSocket_ = fd;
    uint16_t port = 0;
    localPort_ = getSourcePort(fd, port) ? port : 0;
    // A failed look-up does not fail the open: the socket still receives and sends to explicit
    // addresses.
    if (remoteAddress_[0] != '\0' && remotePort_ != 0) {
        in_addr peer{};
        peerAddress_ = resolveIPv4(remoteAddress_, &peer) ? peer.s_addr : INADDR_NONE;
    }
    return 0;
}

int Connection1::readData(uint8_t* buffer, uint32_t size, int) {
    return readInput(buffer, size, nullptr);
}

int Connection1::readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int) {
    return readInput(buffer, size, &from);
}

int Connection1::writeData(const uint8_t* buffer, uint32_t length, int) {
    if (buffer == nullptr || outputSocket_ < 0 || peerAddress_ == INADDR_NONE) return -1;
    in_addr peer{};
    peer.s_addr = peerAddress_;
    return writeSocket(outputSocket_, makeSockaddr(peer, remotePort_), buffer, length);
}

int Connection1::writeData(const char* address, uint16_t port, const uint8_t* buffer,
                           uint32_t length, int) {
    in_addr to{};
    // Only address text passes here; "localhost" is refused, so no send blocks on a look-up.
    if (buffer == nullptr || outputSocket_ < 0 || port == 0 || !parseIPv4(address, &to)) {
        return -1;
    }
    return writeSocket(outputSocket_, makeSockaddr(to, port), buffer, length);
}

int Connection1::waitData(int timeoutMs) {
    return waitData0(inputSocket_, timeoutMs);
}

// With both fields at -1 the destructor has nothing left to close; the caller owns the result, -1
// when nothing was open. localPort_ keeps its value.
int Connection1::outOfControl() {
    int fd = inputSocket_;
    inputSocket_ = outputSocket_ = -1;
    return fd;
}

}  // namespace mirado
