/*
 * Each wrapper holds tevoLock while a helper makes the socket. The lock is not recursive, so a
 * caller that already holds it must not call a wrapper.
 */
#include "relay/net/tevo_socket.h"

#include <sys/socket.h>

#include "relay/net/socket_helpers.h"

namespace mirado {

std::mutex& tevoLock() {
    // Built on first use, which C++ makes thread-safe, so it exists before any caller locks it.
    static std::mutex lock;
    return lock;
}

int tevoSetupDatagramSocket(MyUsageEnvironment*, uint16_t port) {
    std::lock_guard<std::mutex> lock(tevoLock());
    return setupDatagramSocket(port);
}

int tevoSetupStreamSocket(MyUsageEnvironment*, uint16_t port, bool makeNonBlocking) {
    std::lock_guard<std::mutex> lock(tevoLock());
    return setupStreamSocket(port, makeNonBlocking);
}

int tevoSetupDatagramSocketByIPv6(MyUsageEnvironment*, uint16_t) {
    std::lock_guard<std::mutex> lock(tevoLock());
    return setupSocketIPv6(SOCK_DGRAM, false);
}

int tevoSetupStreamSocketByIPv6(MyUsageEnvironment*, uint16_t, bool makeNonBlocking) {
    std::lock_guard<std::mutex> lock(tevoLock());
    return setupSocketIPv6(SOCK_STREAM, makeNonBlocking);
}

}  // namespace mirado
