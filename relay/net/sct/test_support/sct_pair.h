// Helpers for SCT's tests and benchmark: loopback UDP sockets, a listener, a
// client, and a connected client/listener pair, all on ephemeral ports.
// Call after startup(); from one thread per pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sct_test {

// A UDP socket bound to 127.0.0.1 on an ephemeral port; -1 on failure.
int BoundUdpSocket(uint16_t* port);

struct SctEnd {
    int udp = -1;  // the caller's descriptor (SCT keeps its own duplicate)
    int id = 0;    // SCT socket
    uint16_t port = 0;
};

// An SCT listener on its own UDP socket. id 0 on failure.
SctEnd OpenListener(int backlog = 8);
// An SCT socket bound to its own UDP socket with packet size 1400 (as the
// relay's connections use); sendBufferBytes > 0 sets option 1 too.
SctEnd OpenClient(int sendBufferBytes = 0);

struct SctPair {
    SctEnd listener, client;
    int accepted = 0;
};
// Connects a fresh client to a fresh listener, directly or through
// viaPort (a proxy in front of the listener) when non-zero. accepted 0 on
// failure.
SctPair ConnectPair(int sendBufferBytes = 0, uint16_t viaPort = 0, int timeoutMs = 10000);
void ClosePair(SctPair& pair);
void CloseEnd(SctEnd& end);

// Deterministic bytes for message `index` of length `len`.
std::vector<uint8_t> Pattern(uint64_t index, size_t len);
// Receives one whole message (up to 2 MiB) within timeoutMs; empty on failure.
std::vector<uint8_t> RecvMessage(int id, int timeoutMs);

}  // namespace sct_test
