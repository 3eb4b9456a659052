// Socket steps shared by the two server clients: whole-message writes on
// non-blocking sockets, the result of a non-blocking connect, and closing.
// Plain functions on descriptors; the client thread that owns a socket
// calls them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirado {

// Writes the whole message without blocking (and without SIGPIPE). Returns
// false when the socket took only part of it or none: the framing of the
// stream is then lost, and the caller drops the connection.
bool sendWholeMessage(int socket, const uint8_t* data, size_t len);

// The outcome of a non-blocking connect that reported writable: 0 when it
// connected, else the error number (also when it cannot be read).
int connectOutcome(int socket);

// Closes socket when it is open and sets it to -1.
void closeSocket(int& socket);

}  // namespace mirado
