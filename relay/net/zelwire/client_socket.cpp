/*
 * Wraps single socket calls for the clients so that errors come back as return values.
 */
#include "relay/net/zelwire/client_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mirado {

bool sendWholeMessage(int socket, const uint8_t* data, size_t len) {
    if (socket < 0) return false;
    ssize_t sent;
    // EINTR means nothing was sent yet, so repeating cannot duplicate bytes.
    do {
        sent = send(socket, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0 && static_cast<size_t>(sent) == len;
}

int connectOutcome(int socket) {
    int error = 0;
    socklen_t size = sizeof error;
    // Reading SO_ERROR also clears it, so a second call may report 0.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno != 0 ? errno : -1;
    return error;
}

void closeSocket(int& socket) {
    if (socket >= 0) close(socket);
    socket = -1;
}

}  // namespace mirado
