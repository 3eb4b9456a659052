// Pieces the four parts of the protocol engine share: sct_handshake.cpp,
// sct_receive.cpp, sct_send.cpp and sct_timers.cpp. Internal to SCT; every
// function runs under the global lock, on a worker thread or in a call.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "relay/net/sct/sct_state.h"

namespace sct {

// A peer that has acknowledged nothing for this long while packets wait gets
// the stall resend (sender) and a kick of an idle sender (timer step).
constexpr Nanos kAckStall = 1000 * kMs;

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// One datagram out of the port's UDP socket without waiting; false when the
// kernel did not take all of it.
bool SendBytes(const Port& port, const sockaddr_in& to, const uint8_t* data, size_t len);
// To the socket's peer; a datagram that left marks the activity time (which
// paces keep-alives and handshake retries).
bool SendToPeer(Socket& s, const uint8_t* data, size_t len, Nanos now);

// Loss reports for `ranges`, split into NAK packets that fit the MSS.
void SendNakRanges(Socket& s, const std::vector<LossRange>& ranges, Nanos now);

// A handshake addressed to socket `s` (connecting, or accepted and asked for
// its final answer again).
void HandshakeForSocket(Socket& s, const Packet& p, const sockaddr_in& from, Nanos now);
// A handshake with destination 0 for the port's listener.
void ListenerHandshake(SCTState& st, Socket& listener, Port& port, const Packet& p,
                       const sockaddr_in& from, Nanos now);
// The connecting side's request of its present sub-state (first or second).
void SendHandshakeRequest(Socket& s, Nanos now);

}  // namespace sct
