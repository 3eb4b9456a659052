// The timer step, run every 100 ms for every socket: handshake retries of a
// connecting socket, the receiver's periodic ACKs and NAKs, the kick of a
// stalled sender, keep-alives, the silence limit, and the end of a closing
// socket with its shutdown.
#include <algorithm>
#include <cstdio>

#include "relay/net/sct/sct_engine.h"
#include "relay/net/sct/sct_log.h"

namespace sct {

namespace {

constexpr Nanos kHandshakeRetry = 400 * kMs;
constexpr Nanos kAckPeriod = 150 * kMs;
constexpr Nanos kNakPeriod = 200 * kMs;
constexpr Nanos kBacklogLifetime = 30000 * kMs;
constexpr size_t kAckHistory = 1024;

void SendPeriodicAck(Socket& s, Nanos now) {
    // Nothing new since the peer confirmed our last ACK with its ACK2.
    if (SeqBefore(s.inOrderMark, s.ackAckedSeq)) return;
    ++s.ackNumber;
    if (s.ackNumber == 0) s.ackNumber = 1;
    AckInfo a;
    a.ackSeq = SeqNext(s.inOrderMark);
    a.rtt = s.srtt;
    a.rttVar = s.rttVar;
    a.buffer = std::max(2, kReceiveWindow - s.receiveCount);
    a.rate = s.arrivals.Rate(now);
    a.bandwidth = EstimateBandwidth(s.probeGaps);
    uint8_t out[64];
    size_t n = EncodeFullAck(out, static_cast<uint32_t>(s.peerId), s.ackNumber, a);
    if (SendToPeer(s, out, n, now)) ++s.counters.acksSent;
    s.lastAckSentSeq = a.ackSeq;
    if (s.ackHistory.size() >= kAckHistory) s.ackHistory.pop_front();
    s.ackHistory.push_back({s.ackNumber, a.ackSeq, now / 1000});
}

// Every gap between the in-order mark and the highest packet received.
void SendPeriodicNak(Socket& s, Nanos now) {
    std::vector<LossRange> gaps;
    int32_t span = SeqOffset(s.inOrderMark, s.highestReceived);
    int32_t runStart = 0;
    bool inRun = false;
    for (int32_t i = 1; i <= span; ++i) {
        int32_t seq = SeqAdd(s.inOrderMark, i);
        bool missing = !s.Slot(seq).buffer;
        if (missing && !inRun) {
            runStart = seq;
            inRun = true;
        } else if (!missing && inRun) {
            gaps.push_back({runStart, SeqPrev(seq)});
            inRun = false;
        }
    }
    if (!gaps.empty()) SendNakRanges(s, gaps, now);
}

// The periodic work of a socket that runs the protocol: ACKs and NAKs for
// what it receives, the kick of a stalled sender, and keep-alives.
void ProtocolTimers(SCTState& st, Socket& s, Nanos now) {
    s.arrivals.Advance(now);
    if (now >= s.nextAckTime) {
        s.nextAckTime = now + kAckPeriod;
        SendPeriodicAck(s, now);
    }
    if (now >= s.nextNakTime) {
        s.nextNakTime = now + kNakPeriod + (int64_t{s.srtt} / 2 + s.rttVar) * 1000;
        SendPeriodicNak(s, now);
    }
    if (now - s.lastAckTime > kAckStall && !s.sendQueue.empty() && s.nextSendTime == kNever) {
        s.nextSendTime = now;
        G().sendCv.notify_one();
    }
    if (now - s.lastActivity > st.settings.keepAlive) {
        uint8_t out[32];
        size_t n = EncodeKeepAlive(out, static_cast<uint32_t>(s.peerId));
        if (SendToPeer(s, out, n, now)) ++s.counters.keepAlivesSent;
        s.lastActivity = now;
    }
}

void PatrolConnected(SCTState& st, Socket& s, Nanos now) {
    if (now - s.lastReceive > st.settings.peerSilence) {
        EnterClosing(s);
        return;
    }
    ProtocolTimers(st, s, now);
}

// Data still queued when a socket closes never reached the peer (or was never
// confirmed): say so, since the caller's close returned long ago.
void ReportGivenUp(const Socket& s, const char* why) {
    if (s.sendQueue.empty()) return;
    int64_t bytes = 0;
    for (const OutPacket& p : s.sendQueue) bytes += p.payloadLen;
    char text[160];
    std::snprintf(text, sizeof text,
                  "id: %d, closed with %zu packets (%lld bytes) unacknowledged: %s", s.id,
                  s.sendQueue.size(), static_cast<long long>(bytes), why);
    SCT_ERROR_LINE(text);
}

void SendShutdownAndClose(Socket& s, Nanos now) {
    if (s.peerId != 0 && s.hasPeer) {
        uint8_t out[32];
        size_t n = EncodeShutdown(out, static_cast<uint32_t>(s.peerId));
        for (int i = 0; i < 3; ++i) SendToPeer(s, out, n, now);
    }
    s.state = SCT_STATE_CLOSED;
    NotifyCallers();
}

void PatrolClosing(SCTState& st, Socket& s, Nanos now) {
    bool silent = now - s.lastReceive > st.settings.peerSilence;
    if (s.draining) {
        // Closed by the application: the shutdown waits until the peer has
        // acknowledged everything, or has not been heard from (or has taken
        // nothing) for the whole silence period.
        if (ShutDownIfDrained(s, now)) return;
        bool stuck = now - s.lastAckTime > st.settings.peerSilence;
        if (!silent && !stuck) {
            ProtocolTimers(st, s, now);
            return;
        }
        ReportGivenUp(s, silent ? "the peer fell silent" : "the peer acknowledged nothing more");
        SendShutdownAndClose(s, now);
        return;
    }
    // Closed by the peer, the silence limit or a protocol error: what is new
    // still goes out once. A peer not heard from for the silence limit will not
    // take it either (nor will a route that fails every send ever drain it).
    if (!HasNewData(s) || silent) {
        ReportGivenUp(s, s.flushed ? "protocol error" : "the connection ended");
        SendShutdownAndClose(s, now);
    }
}

}  // namespace

bool ShutDownIfDrained(Socket& s, Nanos now) {
    if (s.state != SCT_STATE_CLOSING || !s.draining || !s.sendQueue.empty()) return false;
    SendShutdownAndClose(s, now);
    return true;
}

void Patrol(SCTState& st, Socket& s, Nanos now) {
    switch (s.state) {
        case SCT_STATE_LISTENING:
            std::erase_if(s.backlog, [&](const BacklogEntry& e) {
                return e.acceptedId == 0 && now - e.created > kBacklogLifetime;
            });
            break;
        case SCT_STATE_CONNECTING:
            if (now - s.lastReceive > st.settings.peerSilence) {
                EnterClosing(s);
            } else if (now - s.lastActivity > kHandshakeRetry) {
                SendHandshakeRequest(s, now);
            }
            break;
        case SCT_STATE_CONNECTED:
            PatrolConnected(st, s, now);
            break;
        case SCT_STATE_CLOSING:
            PatrolClosing(st, s, now);
            break;
        default:
            break;
    }
}

}  // namespace sct
