/*
 * Runs a TCP connection over one descriptor used for both input and output. Opening resolves the
 * peer, creates a socket of the matching family and starts the connect; waitConnected then reports
 * how it ended. Reads and writes make a single attempt and leave waiting to waitData. An object
 * built around an existing socket skips the opening steps.
 */
#include "relay/net/connection0.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "relay/net/print_flag.h"
#include "relay/net/socket_helpers.h"
#include "relay/net/tevo_socket.h"

namespace mirado {
namespace {

// The first address of host (any family). Returns false when there is none.
bool resolvePeer(const char* host, uint16_t port, sockaddr_storage* peer, socklen_t* peerLen) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    // No service is passed, so the resolved address carries no port; it is filled in below, at the
    // place its family keeps it.
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        netLog("Connection0", "resolveIP error num:%d -> %s ", rc, gai_strerror(rc));
        return false;
    }
    bool ok = false;
    if (result->ai_family == AF_INET || result->ai_family == AF_INET6) {
        // Copied out because the result list is freed before returning; sockaddr_storage has room
        // for either family.
        memcpy(peer, result->ai_addr, result->ai_addrlen);
        *peerLen = result->ai_addrlen;
        if (result->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(peer)->sin_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in6*>(peer)->sin6_port = htons(port);
        }
        ok = true;
    } else {
        netLog("Connection0", "unknow family!!!");
    }
    freeaddrinfo(result);
    return ok;
}

}  // namespace

Connection0::Connection0(const sp<MyUsageEnvironment>& env, const char* remoteAddress,
                         uint16_t remotePort, uint32_t id)
    : Connection(remoteAddress, remotePort, id), env_(env) {}

// Takes over a socket that already exists: openConnection then answers 1, and disconnect closes
// the descriptor. The remote address stays empty and the remote port 0.
Connection0::Connection0(const sp<MyUsageEnvironment>& env, int socket, uint32_t id)
    : Connection(id), env_(env) {
    inputSocket_ = outputSocket_ = socket;
}

Connection0::~Connection0() {
    // Harmless after an earlier disconnect, which left both descriptors at -1.
    disconnect();
}

void Connection0::disconnect() {
    closeSockets(env_ != nullptr ? &env_->taskScheduler() : nullptr);
}

int Connection0::openConnection(uint16_t localPort) {
    if (inputSocket_ >= 0) {
        netLog("Connection0", "id: %d, Connection0 had opened.", id_);
        return 1;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    if (!resolvePeer(remoteAddress_, remotePort_, &peer, &peerLen)) {
        netLog("Connection0", "mEnv->getSocketVer error ,ip: %s", remoteAddress_);
        disconnect();
        return -1;
    }
    // Each connection follows its own peer's family.
    if (env_ != nullptr) env_->setSocketVer(peer.ss_family);
    if (peer.ss_family == AF_INET6) {
        // The peer is named by its numeric IPv6 text from now on.
        char text[INET6_ADDRSTRLEN];
        // If the conversion fails, the name given earlier stays. On success getRemoteIP returns
        // the numeric text, and a later open resolves that instead of the name.
        if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                      sizeof text) != nullptr) {
            setRemoteAddress(text);
        }
    }
    int fd = peer.ss_family == AF_INET6 ? tevoSetupStreamSocketByIPv6(env_.get(), localPort, true)
                                        : tevoSetupStreamSocket(env_.get(), localPort, true);
    if (fd < 0) {
        disconnect();
        return -1;
    }
    // Stored before connecting, so that disconnect can close the socket whatever connect returns.
    inputSocket_ = outputSocket_ = fd;
    ignoreSigPipeOnSocket0(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLen) == 0) {
        return 0;  // connected at once; waitConnected reports it
    }
    // These codes mean the connect is not finished yet, which counts as opened.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // Kept for getErrno, and returned negated: a refused connect gives -ECONNREFUSED.
    errno_ = errno;
    return -errno_;
}

// The time-out is ignored; a caller that wants to wait calls waitData first.
int Connection0::readData(uint8_t* buffer, uint32_t size, int) {
    return readInput(buffer, size, nullptr);
}

int Connection0::readData(uint8_t* buffer, uint32_t size, sockaddr_in& from, int) {
    return readInput(buffer, size, &from);
}

int Connection0::writeData(const uint8_t* buffer, uint32_t length, int) {
    if (buffer == nullptr || outputSocket_ < 0) return -1;
    ssize_t n = send(outputSocket_, buffer, length, MSG_NOSIGNAL);
    // The result may be less than length, and the caller has to send the rest. On a non-blocking
    // socket a full send buffer also gives -1.
    return n < 0 ? -1 : static_cast<int>(n);
}

int Connection0::writeData(const char*, uint16_t, const uint8_t*, uint32_t, int) {
    // A connected stream has a fixed peer, so sending to a named address always fails.
    return -1;
}

int Connection0::waitConnected(int timeoutMs) {
    if (inputSocket_ < 0) return -1;
    // errno_ is written only on failure; while still connecting it keeps its old value.
    return connectionHandle(inputSocket_, timeoutMs, errno_);
}

int Connection0::waitData(int timeoutMs) {
    return waitData0(inputSocket_, timeoutMs);
}

uint16_t Connection0::getLocalPort() {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Asks the socket itself, so a port picked by the system is reported too; 0 means no socket or
    // a failed query.
    if (inputSocket_ < 0 ||
        getsockname(inputSocket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

}  // namespace mirado
