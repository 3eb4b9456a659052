// What arrives: routing of each datagram read from a port, data reception
// into the receive ring with loss reports for new gaps, and the control
// packets (ACK, NAK, ACK2, shutdown, handshake). Anything that belongs to no
// SCT socket is kept, as it came, for SCTRecvMsgByPort.
#include <algorithm>
#include <cstring>

#include "relay/net/sct/sct_engine.h"
#include "relay/net/sct/sct_log.h"

namespace sct {

namespace {

constexpr Nanos kAck2Throttle = 100 * kMs;

// ACKs or NAKs that do not fit what was sent: the peer and we disagree on the
// stream, so nothing more leaves the queue and the connection closes.
void ProtocolError(Socket& s) {
    s.flushed = true;
    s.draining = false;
    s.loss.Clear();
    EnterClosing(s);
}

void ProcessData(SCTState& st, Socket& s, const Packet& p, Nanos now) {
    s.arrivals.Arrival(now);
    // Packets numbered 16k and 16k + 1 leave back to back: their gap measures
    // the link's capacity.
    if (p.seq % 16 == 0) {
        s.probeStart = now;
    } else if (p.seq % 16 == 1 && s.probeStart != 0) {
        s.probeGaps[s.probeSlot] =
            static_cast<int32_t>(std::min<Nanos>((now - s.probeStart) / 1000, INT32_MAX));
        s.probeSlot = (s.probeSlot + 1) % 16;
        s.probeStart = 0;
    }
    int32_t d = SeqOffset(s.inOrderMark, p.seq);
    if (d <= 0 || d > kReceiveWindow - s.receiveCount ||
        p.bodyLen > static_cast<size_t>(s.mss - 44)) {
        ++s.counters.dataPacketsDropped;
        return;
    }
    InPacket& slot = s.Slot(p.seq);
    if (slot.buffer) {
        ++s.counters.dataPacketsDropped;  // duplicate
        return;
    }
    BufferPtr buffer = st.pool.Take();
    if (!buffer) {
        SCT_ERROR_LINE("memery alloc error!");
        return;
    }
    std::memcpy(buffer->bytes, p.body - kHeaderBytes, kHeaderBytes + p.bodyLen);
    slot.buffer = std::move(buffer);
    slot.payloadLen = static_cast<int>(p.bodyLen);
    slot.readOffset = 0;
    slot.last = p.lastInMessage;
    ++s.receiveCount;
    ++s.counters.dataPacketsReceived;
    if (SeqOffset(s.inOrderMark, s.highestReceived) < d) s.highestReceived = p.seq;

    if (p.seq == SeqNext(s.inOrderMark)) {
        // No wake-up for a new message: a reader picks it up at its next
        // 70 ms retry. Waking it per message doubled the thread switches of
        // a stream for a few tens of milliseconds of latency.
        while (s.Slot(SeqNext(s.inOrderMark)).buffer &&
               SeqOffset(s.inOrderMark, s.highestReceived) > 0) {
            s.inOrderMark = SeqNext(s.inOrderMark);
            if (s.Slot(s.inOrderMark).last) ++s.messagesWaiting;
        }
        s.lastActivity = now;
        return;
    }
    // Out of order: report the gap right behind this packet, if it is new.
    int32_t before = SeqPrev(p.seq);
    int32_t previous = before;
    while (previous != s.inOrderMark && !s.Slot(previous).buffer) previous = SeqPrev(previous);
    if (previous == before) return;
    std::vector<LossRange> gap{{SeqNext(previous), before}};
    SendNakRanges(s, gap, now);
}

void HandleAck(SCTState& st, Socket& s, const Packet& p, Nanos now) {
    ++s.counters.acksReceived;
    AckInfo a = DecodeAck(p);
    // The ACK2 lets the peer measure the round trip and stop repeating this ACK.
    if (!a.light && now - s.lastAck2Time > kAck2Throttle && p.additional != s.lastAck2Number) {
        uint8_t out[32];
        size_t n = EncodeAck2(out, static_cast<uint32_t>(s.peerId), p.additional);
        if (SendToPeer(s, out, n, now)) ++s.counters.ack2Sent;
        s.lastAck2Number = p.additional;
        s.lastAck2Time = now;
    }
    int32_t seq = a.ackSeq;
    // Light or full, an ACK may not acknowledge what was never sent.
    if (SeqAfter(seq, SeqNext(s.lastSent)) ||
        (!s.sendQueue.empty() && SeqAfter(seq, SeqNext(s.lastQueued)))) {
        ProtocolError(s);
        return;
    }
    if (!SeqBefore(seq, s.lastAck) && seq != s.lastAck) {
        s.lastAck = seq;
        s.lastAckTime = now;
    }
    if (SeqAfter(seq, s.resendCursor)) s.resendCursor = seq;
    if (!SeqAfter(seq, s.lastProcessedAck)) return;
    while (!s.sendQueue.empty() && SeqBefore(s.sendQueue.front().seq, seq)) {
        st.pool.Give(std::move(s.sendQueue.front().buffer), now);
        s.sendQueue.pop_front();
    }
    s.lastProcessedAck = seq;
    // The last of what a closed socket owed: it is done.
    if (ShutDownIfDrained(s, now)) return;
    NotifyCallers();  // room in the send buffer
    if (a.hasRtt) SmoothRtt(a.rtt, &s.srtt, &s.rttVar);
    WakeSender(s, now);
    if (a.hasRate && a.bandwidth > 0)
        s.sendIntervalNs = UpdateRate(a.bandwidth, &s.bandwidthAverage);
}

void HandleNak(Socket& s, const Packet& p, Nanos now) {
    ++s.counters.naksReceived;
    std::vector<LossRange> ranges = DecodeNak(p);
    for (const LossRange& r : ranges) {
        if (SeqAfter(r.first, r.last) || SeqAfter(r.last, s.lastQueued)) {
            ProtocolError(s);
            return;
        }
    }
    for (const LossRange& r : ranges) {
        if (SeqBefore(r.last, s.lastAck)) continue;  // acknowledged since
        int32_t seq = SeqBefore(r.first, s.lastAck) ? s.lastAck : r.first;
        bool room = true;
        for (;; seq = SeqNext(seq)) {
            if (!s.loss.Insert(seq)) {
                room = false;
                break;
            }
            if (seq == r.last) break;
        }
        if (!room) break;
    }
    if (s.nextSendTime == kNever) WakeSender(s, now);
}

void HandleAck2(Socket& s, const Packet& p, Nanos now) {
    int64_t nowUs = now / 1000;
    for (size_t i = 0; i < s.ackHistory.size(); ++i) {
        if (s.ackHistory[i].ackNumber != p.additional) continue;
        AckRecord hit = s.ackHistory[i];
        // Older ACKs will not be answered any more.
        s.ackHistory.erase(s.ackHistory.begin(), s.ackHistory.begin() + static_cast<long>(i) + 1);
        SmoothRtt(static_cast<int32_t>(std::min<int64_t>(nowUs - hit.sentUs, INT32_MAX)), &s.srtt,
                  &s.rttVar);
        if (SeqAfter(hit.ackSeq, s.ackAckedSeq)) s.ackAckedSeq = hit.ackSeq;
        return;
    }
}

void ProcessCtrl(SCTState& st, Socket& s, const Packet& p, const sockaddr_in& from, Nanos now) {
    switch (static_cast<CtrlType>(p.type)) {
        case CtrlType::kHandshake:
            HandshakeForSocket(s, p, from, now);
            break;
        case CtrlType::kAck:
            if (RunsProtocol(s)) HandleAck(st, s, p, now);
            break;
        case CtrlType::kNak:
            if (RunsProtocol(s)) HandleNak(s, p, now);
            break;
        case CtrlType::kAck2:
            if (RunsProtocol(s)) HandleAck2(s, p, now);
            break;
        case CtrlType::kShutdown:
            // A peer that has shut down takes nothing more: a closing socket
            // stops waiting for it (the timer step reports what was left).
            s.draining = false;
            if (s.state >= SCT_STATE_CONNECTING && s.state <= SCT_STATE_OPEN_LAST) EnterClosing(s);
            break;
        default:
            break;  // keep-alive and the types we do not use
    }
}

void QueueForeign(Port& port, const uint8_t* data, size_t len, const sockaddr_in& from) {
    if (port.foreign.size() >= kMaxForeignDatagrams) return;
    try {
        ForeignDatagram f;
        f.bytes.assign(data, data + len);
        f.from = from;
        port.foreign.push_back(std::move(f));
    } catch (const std::bad_alloc&) {
        SCT_ERROR_LINE("memery alloc error!");
    }
}

}  // namespace

void SendNakRanges(Socket& s, const std::vector<LossRange>& ranges, Nanos now) {
    size_t maxWords = std::max(2, (s.mss - 50) / 4);
    uint8_t out[kMaxDatagram];
    size_t begin = 0;
    while (begin < ranges.size()) {
        size_t words = 0, end = begin;
        while (end < ranges.size() && words + NakWordsFor(ranges[end]) <= maxWords) {
            words += NakWordsFor(ranges[end]);
            ++end;
        }
        size_t n = EncodeNak(out, static_cast<uint32_t>(s.peerId), &ranges[begin], end - begin);
        if (SendToPeer(s, out, n, now)) ++s.counters.naksSent;
        begin = end;
    }
}

void OnDatagram(SCTState& st, Port& port, const uint8_t* data, size_t len, const sockaddr_in& from,
                Nanos now) {
    if (len < kHeaderBytes || from.sin_family != AF_INET) {
        QueueForeign(port, data, len, from);
        return;
    }
    uint32_t dest = GetWord(data + 12);
    bool control = (data[0] & 0x80) != 0;
    uint16_t type = static_cast<uint16_t>((GetWord(data) >> 16) & 0x7FFF);
    if (dest != 0) {
        // Ours only when the id, the UDP socket and the peer's address all match;
        // anything else on a shared port is someone else's datagram.
        std::shared_ptr<Socket> s = FindSocket(st, static_cast<int>(dest & 0x7FFFFFFFu));
        if (!s || dest > 0x7FFFFFFFu || s->port.get() != &port || !s->hasPeer ||
            !SameAddress(s->peer, from)) {
            QueueForeign(port, data, len, from);
            return;
        }
        Packet p;
        if (DecodePacket(data, len, &p) != DecodeStatus::kOk) {
            ++s->counters.dataPacketsDropped;
            return;
        }
        s->lastReceive = now;
        if ((s->state >= SCT_STATE_CONNECTING && s->state <= SCT_STATE_OPEN_LAST) ||
            RunsProtocol(*s)) {
            if (p.control) {
                ProcessCtrl(st, *s, p, from, now);
            } else if (RunsProtocol(*s)) {
                ProcessData(st, *s, p, now);
            }
        }
        return;
    }
    if (control && type == static_cast<uint16_t>(CtrlType::kHandshake)) {
        Packet p;
        if (DecodePacket(data, len, &p) == DecodeStatus::kOk) {
            // A repeated second request of a connection already accepted, else
            // a request for the port's listener.
            Handshake hs = DecodeHandshake(p);
            for (auto& [id, s] : st.sockets) {
                if (s->state == SCT_STATE_CONNECTED && s->peerId == hs.socketId &&
                    s->port.get() == &port && SameAddress(s->peer, from)) {
                    s->lastReceive = now;
                    ProcessCtrl(st, *s, p, from, now);
                    return;
                }
            }
            std::shared_ptr<Socket> listener = FindSocket(st, port.listenerId);
            if (listener && listener->state == SCT_STATE_LISTENING) {
                ListenerHandshake(st, *listener, port, p, from, now);
                return;
            }
        }
    }
    QueueForeign(port, data, len, from);
}

}  // namespace sct
