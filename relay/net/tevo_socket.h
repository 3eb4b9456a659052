// Socket creation of the network code: every socket the P2P layer makes is
// created under one process-wide lock, tevoLock, on whatever thread. Each
// wrapper returns the new descriptor, or -1. Any thread may call them.
#pragma once

#include <cstdint>
#include <mutex>

namespace mirado {

class MyUsageEnvironment;

std::mutex& tevoLock();

// A UDP socket with address reuse, non-blocking; bound when port is not 0.
int tevoSetupDatagramSocket(MyUsageEnvironment* env, uint16_t port);
// A TCP socket, bound when port is not 0, non-blocking when asked.
int tevoSetupStreamSocket(MyUsageEnvironment* env, uint16_t port, bool makeNonBlocking);
// An unbound AF_INET6 datagram socket.
int tevoSetupDatagramSocketByIPv6(MyUsageEnvironment* env, uint16_t port);
// An unbound AF_INET6 stream socket, non-blocking when asked.
int tevoSetupStreamSocketByIPv6(MyUsageEnvironment* env, uint16_t port, bool makeNonBlocking);

}  // namespace mirado
