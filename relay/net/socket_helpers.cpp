/*
 * Creates IPv4 and IPv6 sockets, reads and writes them once per call, and turns host names into
 * addresses. The set-up functions close the descriptor on any failure after it was opened, so a
 * caller owns one only when the result is not -1. Reads fold the transient errors into 0, which
 * leaves -1 to mean that the connection is finished. No state is kept between calls.
 */
#include "relay/net/socket_helpers.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mirado {
namespace {

// Port 0 skips the bind, so the socket has no local port until a later bind, such as the one in
// getSourcePort, or until the kernel picks one on first use.
int setupInetSocket(int type, uint16_t port, bool makeNonBlocking) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Address reuse has to be set before bind to affect it. The result is ignored, so a refusal
    // does not fail the set-up.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (port != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
    }
    if (makeNonBlocking && makeSocketNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A failed getsockopt also gives false, so readSocket then applies its stricter stream rules.
bool isDatagramSocket(int socket) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

}  // namespace

int makeSocketNonBlocking(int socket) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) return -1;
    // F_SETFL replaces the whole set of status flags, hence the read first and the OR.
    return fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0 ? -1 : 0;
}

int setupDatagramSocket(uint16_t port) {
    return setupInetSocket(SOCK_DGRAM, port, true);
}

int setupStreamSocket(uint16_t port, bool makeNonBlocking) {
    return setupInetSocket(SOCK_STREAM, port, makeNonBlocking);
}

int setupSocketIPv6(int type, bool makeNonBlocking) {
    int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (makeNonBlocking && makeSocketNonBlocking(fd) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool getSourcePort(int socket, uint16_t& port) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    // Captures local by reference, so the second call below sees the address that getsockname
    // refreshed after the bind.
    auto portOf = [&local]() -> uint16_t {
        if (local.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    };
    port = portOf();
    if (port != 0) return true;
    if (local.ss_family != AF_INET) return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(socket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
    // The first getsockname overwrote len with the size of the address it returned, so the full
    // capacity is restored.
    len = sizeof local;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    port = portOf();
    return port != 0;
}

int readSocket(int socket, uint8_t* buffer, unsigned size, sockaddr_in* from) {
    if (socket < 0 || buffer == nullptr) return -1;
    sockaddr_in source{};
    socklen_t len = sizeof source;
    ssize_t n = recvfrom(socket, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &len);
    if (n > 0) {
        // The sender is copied only when bytes arrived; on 0 or -1 the caller's from keeps its old
        // contents.
        if (from != nullptr) *from = source;
        return static_cast<int>(n);
    }
    // Zero bytes mean an empty datagram on UDP but the end of the stream on TCP.
    if (n == 0) return isDatagramSocket(socket) ? 0 : -1;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // errno is compared first because the getsockopt inside isDatagramSocket may overwrite it.
    if (errno == ECONNREFUSED && isDatagramSocket(socket)) return 0;
    return -1;
}

int writeSocket(int socket, const sockaddr_in& to, const uint8_t* buffer, unsigned len) {
    if (socket < 0 || buffer == nullptr) return -1;
    ssize_t n = sendto(socket, buffer, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    // A partial send counts as failure: 600 of 1000 bytes taken gives -1, not 600.
    return n == static_cast<ssize_t>(len) ? static_cast<int>(len) : -1;
}

bool parseIPv4(const char* text, in_addr* address) {
    in_addr parsed{};
    if (text == nullptr || inet_pton(AF_INET, text, &parsed) != 1) return false;
    if (address != nullptr) *address = parsed;
    return true;
}

bool resolveIPv4(const char* host, in_addr* address) {
    if (host == nullptr || host[0] == '\0') return false;
    // Dotted text is answered here, without the blocking resolver.
    if (parseIPv4(host, address)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

int resolveAddressText(const char* host, char* address, size_t size) {
    if (host == nullptr || *host == '\0' || address == nullptr || size == 0) return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return -1;
    int result = -1;
    const void* raw = nullptr;
    if (found->ai_family == AF_INET)
        raw = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    else if (found->ai_family == AF_INET6)
        raw = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    if (raw == nullptr) {
        address[0] = '\0';
        result = 0;
    } else if (inet_ntop(found->ai_family, raw, address, size) != nullptr) {
        result = found->ai_family;
    }
    // raw points into this list, so it is freed only after inet_ntop has written the text.
    freeaddrinfo(found);
    return result;
}

sockaddr_in makeSockaddr(in_addr address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(port);
    return to;
}

}  // namespace mirado
