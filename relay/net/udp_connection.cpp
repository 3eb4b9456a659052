/*
 * Opens one non-blocking UDP descriptor and uses it for both directions. openConnection makes and
 * binds the socket, resolves the peer if there is one, and only then stores the descriptor, so a
 * failed open leaves the object closed. Sending to the peer needs that resolved address; sending
 * to an explicit address needs just the socket.
 */
#include "relay/net/udp_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "relay/net/socket_helpers.h"
#include "relay/net/tevo_socket.h"

namespace mirado {
namespace {

// The socket with its options, bound when localPort is not 0; -1 when any
// step fails.
int openSocket(uint16_t localPort) {
    std::lock_guard<std::mutex> lock(tevoLock());
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    const unsigned char loop = 1;
    // Both reuse options have to be set before bind, or they would not count for it.
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 &&
              setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    if (ok && localPort != 0) {
        sockaddr_in local = makeSockaddr(in_addr{htonl(INADDR_ANY)}, localPort);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    // SIGPIPE is kept away per send (writeSocket sends with MSG_NOSIGNAL).
    if (ok) ok = makeSocketNonBlocking(fd) == 0;
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

UdpConnection::UdpConnection(const sp<MyUsageEnvironment>& env, const char* remoteAddress,
                             uint16_t remotePort, uint32_t id)
    : Connection(remoteAddress, remotePort, id), env_(env) {}

UdpConnection::UdpConnection(const sp<MyUsageEnvironment>& env, uint32_t id)
    : Connection(id), env_(env) {}

UdpConnection::~UdpConnection() {
    disconnect();
}

void UdpConnection::disconnect() {
    // The environment may be null, as in the tests; then there is no scheduler to pass on.
    closeSockets(env_ != nullptr ? &env_->taskScheduler() : nullptr);
    // The next open looks the peer up again.
    havePeer_ = false;
}

int UdpConnection::openConnection(uint16_t localPort) {
    if (inputSocket_ >= 0) return 1;
    int fd = openSocket(localPort);
    if (fd < 0) return -1;
    // Without an address or with port 0 the socket still opens, but writeData to the peer then
    // answers -1.
    if (remoteAddress_[0] != '\0' && remotePort_ != 0) {
        if (!resolveIPv4(remoteAddress_, &peer_)) {
            // fd is not stored in the object yet, so it must be closed here.
            close(fd);
            return -1;
        }
        havePeer_ = true;
    }
    inputSocket_ = outputSocket_ = fd;
    return 0;
}

int UdpConnection::readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int) {
    return readInput(buffer, size, &from);
}

int UdpConnection::writeData(const uint8_t* buffer, uint32_t length, int) {
    if (!havePeer_) return -1;
    return writeSocket(outputSocket_, makeSockaddr(peer_, remotePort_), buffer, length);
}

int UdpConnection::writeData(const char* address, uint16_t port, const uint8_t* buffer,
                             uint32_t length, int) {
    // Independent of havePeer_, so a connection without a peer can send this way.
    in_addr to{};
    if (port == 0 || !parseIPv4(address, &to)) return -1;
    return writeSocket(outputSocket_, makeSockaddr(to, port), buffer, length);
}

}  // namespace mirado
