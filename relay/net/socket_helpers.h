// Socket helpers of the network layer: socket set-up, source port, one read
// and one write with the results the connections rely on, and the blocking
// IPv4 name look-up. Plain functions on descriptors; any thread may call
// them (the look-up blocks, so the network thread calls it only for dotted
// addresses or where a short block is accepted).
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace mirado {

// A UDP socket with address reuse, non-blocking, close-on-exec; bound to
// port on all interfaces when port is not 0. Returns it, or -1.
int setupDatagramSocket(uint16_t port);

// A TCP socket with address reuse, close-on-exec; bound to port on all
// interfaces when port is not 0; non-blocking when asked. Returns it, or -1.
int setupStreamSocket(uint16_t port, bool makeNonBlocking);

// An unbound AF_INET6 socket of the given type, close-on-exec, non-blocking
// when asked. Returns it, or -1.
int setupSocketIPv6(int type, bool makeNonBlocking);

// The local port of socket in host byte order. A socket without a port yet
// is first bound to a free one. Returns false when neither works.
bool getSourcePort(int socket, uint16_t& port);

// One receive of at most size bytes. Returns the number of bytes (> 0);
// 0 when nothing is waiting, the call was interrupted, an empty datagram
// arrived or a datagram socket reports an earlier send refused; -1 when a
// stream peer closed or on any other error. from (may be null) gets the
// sender.
int readSocket(int socket, uint8_t* buffer, unsigned size, sockaddr_in* from);

// Sends one datagram to the IPv4 address and port. Returns len or -1.
int writeSocket(int socket, const sockaddr_in& to, const uint8_t* buffer, unsigned len);

// Blocking IPv4 look-up of a dotted address or a host name: the first
// address, network byte order. Returns false when there is none.
bool resolveIPv4(const char* host, in_addr* address);

// Blocking look-up of a host name or address text, any family: its first
// address as numeric text into address (at most size bytes with the NUL).
// Returns AF_INET or AF_INET6, 0 when the first address is of another family
// (address then empty), -1 when there is none.
int resolveAddressText(const char* host, char* address, size_t size);

// Parses a dotted IPv4 text (inet_pton). Returns false for anything else.
bool parseIPv4(const char* text, in_addr* address);

// address:port as a sockaddr_in; port in host byte order.
sockaddr_in makeSockaddr(in_addr address, uint16_t port);

int makeSocketNonBlocking(int socket);

}  // namespace mirado
