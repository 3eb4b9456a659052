// What leaves: the paced sender step the send thread runs for each due
// socket. Reported losses go first, then first transmissions, then, when the
// peer has acknowledged nothing for a second, one walk over what is still
// unacknowledged. The step's result tells the send thread when the socket is
// due next (ApplySendResult).
#include <sys/socket.h>

#include "relay/net/sct/sct_engine.h"

namespace sct {

namespace {

constexpr Nanos kStallResendExtra = 40 * kMs;
constexpr Nanos kStallCursorPause = 340 * kMs;

// Results of SendStep.
constexpr int kIdle = 0;        // nothing to send: due never
constexpr int kSent = 1;        // one packet: due after the send interval
constexpr int kProbeFirst = 2;  // first of a probe pair: the second follows at once
constexpr int kStallSent = 3;   // a stall resend: due a little later than usual
constexpr int kDropped = -2;    // a loss entry went away: run again at once

uint32_t Timestamp(const Socket& s, Nanos now) {
    return static_cast<uint32_t>((now - s.created) / 1000);
}

// The queue runs from its front without gaps, so a packet's place is its
// distance from the front.
bool FindQueued(Socket& s, int32_t seq, OutPacket** out) {
    if (s.sendQueue.empty()) return false;
    int32_t index = SeqOffset(s.sendQueue.front().seq, seq);
    if (index < 0 || static_cast<size_t>(index) >= s.sendQueue.size()) return false;
    *out = &s.sendQueue[static_cast<size_t>(index)];
    return true;
}

bool SendData(Socket& s, OutPacket& packet, Nanos now) {
    EncodeDataHeader(packet.buffer->bytes, packet.seq, packet.first, packet.last,
                     packet.messageNumber, Timestamp(s, now), static_cast<uint32_t>(s.peerId));
    return SendToPeer(s, packet.buffer->bytes,
                      kHeaderBytes + static_cast<size_t>(packet.payloadLen), now);
}

}  // namespace

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && b.sin_family == AF_INET &&
           a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

bool SendBytes(const Port& port, const sockaddr_in& to, const uint8_t* data, size_t len) {
    ssize_t n = sendto(port.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(len);
}

bool SendToPeer(Socket& s, const uint8_t* data, size_t len, Nanos now) {
    if (!s.port || !s.hasPeer) return false;
    bool ok = SendBytes(*s.port, s.peer, data, len);
    if (ok) s.lastActivity = now;
    return ok;
}

bool HasNewData(const Socket& s) {
    return !s.flushed && !s.sendQueue.empty() && SeqAfter(s.lastQueued, s.lastSent);
}

void WakeSender(Socket& s, Nanos now) {
    if (s.nextSendTime == kNever || !HasNewData(s)) {
        if (s.nextSendTime > now) s.nextSendTime = now;
        G().sendCv.notify_one();
    }
}

int SendStep(SCTState&, Socket& s, Nanos now) {
    if (s.flushed || !s.hasPeer || s.peerId == 0 || s.state >= SCT_STATE_CLOSED) return kIdle;
    if (s.nextSendTime == kNever) s.nextSendTime = now;  // pacing counts from this step
    while (!s.loss.Empty()) {
        int32_t seq = s.loss.Front();
        OutPacket* packet = nullptr;
        if (SeqBefore(seq, s.lastAck) || !FindQueued(s, seq, &packet)) {
            s.loss.PopFront();
            return kDropped;
        }
        if (!SendData(s, *packet, now)) return kSent;  // stays listed for the next turn
        ++s.counters.dataPacketsResent;
        s.loss.PopFront();
        return (!s.loss.Empty() && s.loss.Front() % 16 == 1) ? kProbeFirst : kSent;
    }
    if (HasNewData(s)) {
        // First transmissions never restart behind what the peer acknowledged.
        if (SeqOffset(s.lastSent, s.lastAck) > 1) s.lastSent = SeqPrev(s.lastAck);
        int32_t seq = SeqNext(s.lastSent);
        OutPacket* packet = nullptr;
        if (!FindQueued(s, seq, &packet)) return kIdle;
        if (!SendData(s, *packet, now)) return kSent;
        ++s.counters.dataPacketsSent;
        s.lastSent = seq;
        return SeqNext(seq) % 16 == 1 ? kProbeFirst : kSent;
    }
    if (!s.sendQueue.empty() && RunsProtocol(s) && now - s.lastAckTime > kAckStall) {
        // The peer has been quiet about our data: walk the unacknowledged packets once more.
        if (SeqBefore(s.resendCursor, s.sendQueue.front().seq))
            s.resendCursor = s.sendQueue.front().seq;
        if (SeqAfter(s.resendCursor, s.lastSent)) s.resendCursor = s.lastAck;
        OutPacket* packet = nullptr;
        if (FindQueued(s, s.resendCursor, &packet) && SendData(s, *packet, now))
            ++s.counters.dataPacketsResent;
        if (s.resendCursor == s.lastSent || SeqAfter(s.resendCursor, s.lastSent)) {
            s.resendCursor = s.lastAck;
            s.nextSendTime += kStallCursorPause;
        } else {
            s.resendCursor = SeqNext(s.resendCursor);
        }
        return kStallSent;
    }
    return kIdle;
}

void ApplySendResult(Socket& s, int result, Nanos now) {
    switch (result) {
        case kIdle:
            s.nextSendTime = kNever;
            break;
        case kSent:
            s.nextSendTime += s.sendIntervalNs;
            break;
        case kProbeFirst:
            s.nextSendTime += s.sendIntervalNs;
            if (now < s.nextSendTime) s.nextSendTime = now - 1;
            break;
        case kStallSent:
            s.nextSendTime += s.sendIntervalNs + kStallResendExtra;
            break;
        default:
            break;  // negative (kDropped): run again at once
    }
}

}  // namespace sct
