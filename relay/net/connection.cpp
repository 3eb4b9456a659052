#include "relay/net/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "relay/net/fixed_text.h"
#include "relay/net/socket_helpers.h"

namespace mirado {

Connection::Connection(uint32_t id) : id_(id) {}

Connection::Connection(const char* remoteAddress, uint16_t remotePort, uint32_t id)
    : id_(id), remotePort_(remotePort) {
    setRemoteAddress(remoteAddress);
}

void Connection::setRemoteAddress(const char* address) {
    copyTextField(remoteAddress_, sizeof remoteAddress_, address);
}

int Connection::readInput(uint8_t* buffer, uint32_t size, sockaddr_in* from) {
    if (inputSocket_ < 0) return -1;
    return readSocket(inputSocket_, buffer, size, from);
}

void Connection::closeSockets(TaskScheduler* scheduler) {
    for (int fd : {inputSocket_, outputSocket_}) {
        if (fd < 0) continue;
        // Comes before close, because the system may hand the freed number to a new socket while
        // the scheduler still watches it.
        if (scheduler != nullptr) scheduler->disableBackgroundHandling(fd);
        close(fd);
        // When one descriptor serves both directions, a second close could hit an unrelated socket
        // that had just received the number.
        if (outputSocket_ == inputSocket_) break;
    }
    inputSocket_ = outputSocket_ = -1;
}

namespace {

int pollOne(int socket, short events, int timeoutMs, short* revents) {
    pollfd fd{socket, events, 0};
    int n;
    // A signal is not an error: the wait starts again with the full time-out.
    do {
        n = poll(&fd, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (n < 0 && errno == EINTR);
    if (revents != nullptr) *revents = fd.revents;
    return n;
}

}  // namespace

int waitData0(int socket, int timeoutMs) {
    if (socket < 0) return -1;
    int n = pollOne(socket, POLLIN, timeoutMs, nullptr);
    // Poll also reports hang-ups and errors, so 1 means a read won't block, not that data is
    // there.
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

int canwrite0(int socket, int timeoutMs) {
    if (socket < 0) return -1;
    int n = pollOne(socket, POLLOUT, timeoutMs, nullptr);
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

int connectionHandler0(int socket) {
    int error = 0;
    socklen_t len = sizeof error;
    // Reading SO_ERROR also clears it, so a second call no longer sees the same failure.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

int connectionHandle(int socket, int timeoutMs, int& error) {
    int n = pollOne(socket, POLLIN | POLLOUT, timeoutMs, nullptr);
    if (n == 0) return kStillConnecting;
    if (n < 0) {
        error = errno;
        return -1;
    }
    // A failed connect makes the socket ready too, so readiness alone doesn't prove success.
    int pending = connectionHandler0(socket);
    if (pending == 0) return 0;
    error = pending;
    return -1;
}

int ignoreSigPipeOnSocket0(int) {
    return 0;
}

int is_ipv4_address(const char* text) {
    return parseIPv4(text, nullptr) ? 1 : 0;
}

}  // namespace mirado
