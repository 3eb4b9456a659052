// The protocol engine: routing of received datagrams, handshake (both sides),
// data reception, control handling, the paced sender step and the timer step.
// Runs on the worker threads and in calls, always under the global lock.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "relay/net/sct/sct_log.h"
#include "relay/net/sct/sct_md5.h"
#include "relay/net/sct/sct_random.h"
#include "relay/net/sct/sct_state.h"

namespace sct {

namespace {

// Nanos counts nanoseconds, so each period is written as milliseconds times kMs. The periods are
// compared with timestamps passed in as now, so no function here reads a clock itself.
constexpr Nanos kHandshakeRetry = 400 * kMs;
constexpr Nanos kAckPeriod = 150 * kMs;
constexpr Nanos kNakPeriod = 200 * kMs;
constexpr Nanos kAck2Throttle = 100 * kMs;
constexpr Nanos kAckStall = 1000 * kMs;
constexpr Nanos kStallResendExtra = 40 * kMs;
// Added once the stall walk in SendStep has reached its end. It comes on top of kStallResendExtra
// and the send interval, so two walks lie at least 380 ms apart.
constexpr Nanos kStallCursorPause = 340 * kMs;
constexpr Nanos kBacklogLifetime = 30000 * kMs;
constexpr size_t kAckHistory = 1024;

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == AF_INET && b.sin_family == AF_INET &&
           a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// MSG_DONTWAIT keeps a full socket buffer from blocking the caller, which holds the global lock. A
// refused or short send returns false, and callers treat it much like a datagram lost on the way.
bool SendBytes(const Port& port, const sockaddr_in& to, const uint8_t* data, size_t len) {
    ssize_t n = sendto(port.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(len);
}

// Only a successful send moves lastActivity, which puts off the next keep-alive in
// PatrolConnected.
bool SendToPeer(Socket& s, const uint8_t* data, size_t len, Nanos now) {
    if (!s.port || !s.hasPeer) return false;
    bool ok = SendBytes(*s.port, s.peer, data, len);
    if (ok) s.lastActivity = now;
    return ok;
}

void NotifyCallers() {
    G().callerCv.notify_all();
}

// Setting flushed makes HasNewData false and SendStep return 0, so queued data no longer holds up
// the shutdown that Patrol sends for state 33.
void ProtocolError(Socket& s) {
    s.flushed = true;
    s.loss.Clear();
    EnterClosing(s);
}

// Microseconds since the socket was created, cut to 32 bits: the value wraps after about 71
// minutes.
uint32_t Timestamp(const Socket& s, Nanos now) {
    return static_cast<uint32_t>((now - s.created) / 1000);
}

// ---- receiving data ----

void SendNakRanges(Socket& s, const std::vector<LossRange>& ranges, Nanos now) {
    // Splits a long list over several NAKs, each within the peer's packet size: an mss of 1400
    // gives 1350 / 4 = 337 words. The floor of 2 leaves room for a range of two words, since the
    // outer loop moves on only if at least one range fits.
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

void ProcessData(SCTState& st, Socket& s, const Packet& p, Nanos now) {
    s.arrivals.Arrival(now);
    // Packets 0 and 1 of each 16 form a probe pair that the sender sends back to back (result 2 of
    // SendStep). The gap between their arrivals, in microseconds, goes into a ring of 16 from
    // which SendPeriodicAck estimates the bandwidth.
    if (p.seq % 16 == 0) {
        s.probeStart = now;
    } else if (p.seq % 16 == 1 && s.probeStart != 0) {
        s.probeGaps[s.probeSlot] =
            static_cast<int32_t>(std::min<Nanos>((now - s.probeStart) / 1000, INT32_MAX));
        s.probeSlot = (s.probeSlot + 1) % 16;
        s.probeStart = 0;
    }
    // d is the distance past the last packet received in order. Zero or less means the packet was
    // already taken in. The upper bound shrinks by the packets still held, and the length bound
    // keeps the copy below within one packet's payload.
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
    // The buffer is taken before the slot or the counts change, so when the pool has none the
    // packet stays unacknowledged, as if lost, and the sender has to send it again.
    BufferPtr buffer = st.pool.Take();
    if (!buffer) {
        SCT_ERROR_LINE("memery alloc error!");
        return;
    }
    // The header is copied along with the payload, which relies on p.body pointing into the
    // datagram directly behind its header.
    std::memcpy(buffer->bytes, p.body - kHeaderBytes, kHeaderBytes + p.bodyLen);
    slot.buffer = std::move(buffer);
    slot.payloadLen = static_cast<int>(p.bodyLen);
    slot.readOffset = 0;
    slot.last = p.lastInMessage;
    ++s.receiveCount;
    ++s.counters.dataPacketsReceived;
    if (SeqOffset(s.inOrderMark, s.highestReceived) < d) s.highestReceived = p.seq;

    // The packet fills the first hole, so the mark runs on over everything already waiting behind
    // it: with the mark at 9 and 11 and 12 held, the arrival of 10 moves it to 12. The
    // highestReceived test stops the walk at the newest packet. Callers are woken only when a
    // message's last packet is passed, that is, when a whole message can be read.
    if (p.seq == SeqNext(s.inOrderMark)) {
        bool newMessage = false;
        while (s.Slot(SeqNext(s.inOrderMark)).buffer &&
               SeqOffset(s.inOrderMark, s.highestReceived) > 0) {
            s.inOrderMark = SeqNext(s.inOrderMark);
            if (s.Slot(s.inOrderMark).last) {
                ++s.messagesWaiting;
                newMessage = true;
            }
        }
        s.lastActivity = now;
        if (newMessage) NotifyCallers();
        return;
    }
    // Out of order: report the gap right behind this packet, if it is new.
    int32_t before = SeqPrev(p.seq);
    // Walks back to the nearest packet held, or to the mark. With 12 held and 15 arriving, the NAK
    // names 13 to 14 only; older gaps had their own NAK and are repeated by SendPeriodicNak. If 14
    // is held, there is no new gap to report.
    int32_t previous = before;
    while (previous != s.inOrderMark && !s.Slot(previous).buffer) previous = SeqPrev(previous);
    if (previous == before) return;
    std::vector<LossRange> gap{{SeqNext(previous), before}};
    SendNakRanges(s, gap, now);
}

// ---- control ----

void HandleAck(SCTState& st, Socket& s, const Packet& p, Nanos now) {
    ++s.counters.acksReceived;
    AckInfo a = DecodeAck(p);
    // An ACK2 gives the peer its round-trip sample and lets it stop repeating the ACK. The
    // throttle of 100 ms lies below the ACK period of 150 ms, so ACKs arriving at their regular
    // pace still get their answer.
    if (!a.light && now - s.lastAck2Time > kAck2Throttle && p.additional != s.lastAck2Number) {
        uint8_t out[32];
        size_t n = EncodeAck2(out, static_cast<uint32_t>(s.peerId), p.additional);
        if (SendToPeer(s, out, n, now)) ++s.counters.ack2Sent;
        s.lastAck2Number = p.additional;
        s.lastAck2Time = now;
    }
    // ackSeq names the first packet the peer still lacks, so with lastSent at 20 the highest valid
    // value is 21.
    int32_t seq = a.ackSeq;
    // Light or full, an ACK may not acknowledge what was never sent.
    if (SeqAfter(seq, SeqNext(s.lastSent)) ||
        (!s.sendQueue.empty() && SeqAfter(seq, SeqNext(s.lastQueued)))) {
        ProtocolError(s);
        return;
    }
    // Only an ACK that moves forward restarts the stall clock. Repeats of the same number leave it
    // running, so the stall walk in SendStep can still begin.
    if (!SeqBefore(seq, s.lastAck) && seq != s.lastAck) {
        s.lastAck = seq;
        s.lastAckTime = now;
    }
    if (SeqAfter(seq, s.resendCursor)) s.resendCursor = seq;
    if (!SeqAfter(seq, s.lastProcessedAck)) return;
    // Packets stay queued until acknowledged because resends are made from the same buffers.
    // Entries of the loss list that fall behind the ACK are left there; SendStep drops them when
    // they reach the front.
    while (!s.sendQueue.empty() && SeqBefore(s.sendQueue.front().seq, seq)) {
        st.pool.Give(std::move(s.sendQueue.front().buffer), now);
        s.sendQueue.pop_front();
    }
    s.lastProcessedAck = seq;
    NotifyCallers();
    if (a.hasRtt) SmoothRtt(a.rtt, &s.srtt, &s.rttVar);
    WakeSender(s, now);
    if (a.hasRate && a.bandwidth > 0)
        s.sendIntervalNs = UpdateRate(a.bandwidth, &s.bandwidthAverage);
}

void HandleNak(Socket& s, const Packet& p, Nanos now) {
    ++s.counters.naksReceived;
    std::vector<LossRange> ranges = DecodeNak(p);
    // All ranges are checked before any is used: one that runs backwards or past the last queued
    // packet closes the connection.
    for (const LossRange& r : ranges) {
        if (SeqAfter(r.first, r.last) || SeqAfter(r.last, s.lastQueued)) {
            ProtocolError(s);
            return;
        }
    }
    for (const LossRange& r : ranges) {
        if (SeqBefore(r.last, s.lastAck)) continue;
        // Trims the part already acknowledged: with lastAck at 12, a range of 10 to 14 enters as
        // 12, 13 and 14. The loop below ends on equality because sequence numbers wrap, so a plain
        // less-than would not do.
        int32_t seq = SeqBefore(r.first, s.lastAck) ? s.lastAck : r.first;
        bool room = true;
        for (;; seq = SeqNext(seq)) {
            if (!s.loss.Insert(seq)) {
                // The loss list takes no more, so the rest of this NAK is dropped. A receiver
                // running this engine names the packets again in its periodic NAK.
                room = false;
                break;
            }
            if (seq == r.last) break;
        }
        if (!room) break;
    }
    // A sender that already has a due time needs no wake: SendStep takes losses first on its next
    // turn.
    if (s.nextSendTime == kNever) WakeSender(s, now);
}

void HandleAck2(Socket& s, const Packet& p, Nanos now) {
    int64_t nowUs = now / 1000;
    for (size_t i = 0; i < s.ackHistory.size(); ++i) {
        if (s.ackHistory[i].ackNumber != p.additional) continue;
        // Copied before the erase, which destroys the record. Older records go with it, as this
        // ACK covers what they covered; a second ACK2 with the same number then finds nothing and
        // has no effect.
        AckRecord hit = s.ackHistory[i];
        s.ackHistory.erase(s.ackHistory.begin(), s.ackHistory.begin() + static_cast<long>(i) + 1);
        SmoothRtt(static_cast<int32_t>(std::min<int64_t>(nowUs - hit.sentUs, INT32_MAX)), &s.srtt,
                  &s.rttVar);
        // Once this passes inOrderMark, SendPeriodicAck falls quiet until more data arrives in
        // order.
        if (SeqAfter(hit.ackSeq, s.ackAckedSeq)) s.ackAckedSeq = hit.ackSeq;
        return;
    }
}

// Takes the peer's id, flow window and packet size from the final answer. The histories are reset
// and the silence limit restarts here, before state 31 lets data and ACKs through.
void CompleteConnect(Socket& s, const Handshake& answer, Nanos now) {
    s.peerId = answer.socketId;
    s.peerFlowWindow = answer.flowWindow;
    s.mss = std::min(s.mss, answer.mss);
    s.step = HandshakeStep::kConnected;
    ResetHistories(s);
    s.lastReceive = now;
    s.state = 31;
    NotifyCallers();
}

void HandshakeForSocket(Socket& s, const Packet& p, const sockaddr_in& from, Nanos now) {
    Handshake hs = DecodeHandshake(p);
    if (s.state == 30) {
        const Handshake& mine = s.request;
        if (hs.requestType == 1 && p.destId == static_cast<uint32_t>(s.id) && hs.isn == mine.isn &&
            hs.mss == mine.mss && hs.flowWindow == mine.flowWindow && hs.socketId == s.id) {
            // Kept so that SendHandshakeRequest can repeat the second request, cookie included, if
            // the one sent below or its answer is lost.
            s.request.cookie = hs.cookie;
            s.step = HandshakeStep::kCookieReceived;
            Handshake second = hs;
            second.requestType = -1;
            uint8_t out[kHandshakeBytes];
            size_t n = EncodeHandshake(out, 0, second);
            if (SendBytes(*s.port, from, out, n)) s.lastActivity = now;
        } else if (hs.requestType == -1 && p.destId == static_cast<uint32_t>(s.id) &&
                   hs.version == 4 && hs.isn == mine.isn && hs.mss <= s.mss && hs.mss > 100 &&
                   hs.socketId != 0) {
            CompleteConnect(s, hs, now);
        }
    } else if (s.state == 31 && !s.finalAnswer.empty() && hs.requestType == -1 &&
               hs.socketId == s.peerId && hs.isn == s.isn) {
        // The peer is repeating its second request, so the final answer did not reach it. The
        // stored bytes go out again, with the same socket id, instead of a second socket being
        // made.
        if (SendBytes(*s.port, from, s.finalAnswer.data(), s.finalAnswer.size()))
            s.lastActivity = now;
    }
}

void ProcessCtrl(SCTState& st, Socket& s, const Packet& p, const sockaddr_in& from, Nanos now) {
    switch (static_cast<CtrlType>(p.type)) {
        case CtrlType::kHandshake:
            HandshakeForSocket(s, p, from, now);
            break;
        case CtrlType::kAck:
            if (s.state == 31) HandleAck(st, s, p, now);
            break;
        case CtrlType::kNak:
            if (s.state == 31) HandleNak(s, p, now);
            break;
        case CtrlType::kAck2:
            if (s.state == 31) HandleAck2(s, p, now);
            break;
        case CtrlType::kShutdown:
            if (s.state >= 30 && s.state <= 32) EnterClosing(s);
            break;
        default:
            break;  // keep-alive and the types we do not use
    }
}

// ---- listening ----

void ListenerHandshake(SCTState& st, Socket& listener, Port& port, const Packet& p,
                       const sockaddr_in& from, Nanos now) {
    Handshake hs = DecodeHandshake(p);
    if (hs.version != 4 || hs.socketId == 0) return;
    // An entry is known by the peer's socket id together with its address, so one host can have
    // several connections under way.
    auto entry =
        std::find_if(listener.backlog.begin(), listener.backlog.end(), [&](const BacklogEntry& e) {
            return e.peerSocketId == hs.socketId && SameAddress(e.from, from);
        });
    uint8_t out[kHandshakeBytes];
    if (hs.requestType == 1) {
        if (hs.isn == 0 || hs.mss <= 100 || hs.flowWindow <= 10 || hs.cookie != 0) return;
        if (entry == listener.backlog.end()) {
            // A full backlog drops the request without an answer. The peer's retries may find room
            // later, since Patrol removes entries that stay unfinished for 30 s.
            if (static_cast<int>(listener.backlog.size()) >= listener.backlogLimit) return;
            BacklogEntry fresh;
            fresh.peerSocketId = hs.socketId;
            fresh.from = from;
            fresh.created = now;
            listener.backlog.push_back(fresh);
            // Adding an entry may invalidate iterators, so this one is taken afresh.
            entry = listener.backlog.end() - 1;
        }
        if (entry->acceptedId != 0) return;
        entry->request = hs;
        entry->cookie = ListenerCookie(st, from);
        // The answer echoes the request and changes only the cookie: the connecting side accepts
        // it only if isn, mss, flow window and socket id are its own.
        Handshake answer = hs;
        answer.cookie = entry->cookie;
        size_t n = EncodeHandshake(out, static_cast<uint32_t>(hs.socketId), answer);
        SendBytes(port, from, out, n);
        return;
    }
    if (hs.requestType != -1 || entry == listener.backlog.end() || entry->acceptedId != 0) return;
    const Handshake& first = entry->request;
    if (hs.isn != first.isn || hs.mss != first.mss || hs.flowWindow != first.flowWindow ||
        hs.cookie != entry->cookie || hs.cookie != ListenerCookie(st, from)) {
        return;
    }
    // With no socket to be had, the entry stays unaccepted, and the peer's next repeat of this
    // request tries again.
    std::shared_ptr<Socket> accepted = NewSocket(st);
    if (!accepted) return;
    Socket& a = *accepted;
    a.localPort = listener.localPort;
    a.localAddr = listener.localAddr;
    a.peer = from;
    a.hasPeer = true;
    a.peerId = hs.socketId;
    a.peerFlowWindow = hs.flowWindow;
    a.mss = std::min(hs.mss, listener.mss);
    // Rescales the listener's limit to the agreed payload size. A payload of 1432 leaves it as it
    // is; an mss of 760 gives a payload of 716, so a limit of 100 becomes 200. It does not fall
    // below 1.
    a.sendLimit = std::max(1, listener.sendLimit * 1432 / (a.mss - 44));
    a.listenerId = listener.id;
    a.port = listener.port;
    ++a.port->useCount;
    // Both directions start from the connecting side's isn, so the listener picks no number of its
    // own.
    InitSequences(a, hs.isn, now);
    // Has to follow InitSequences, which sets it to the isn. One lower, an ACK that carries just
    // the isn still counts as new in HandleAck and delivers its round-trip time and rate.
    a.lastProcessedAck = SeqPrev(hs.isn);
    a.step = HandshakeStep::kConnected;
    a.state = 31;
    a.lastReceive = now;
    Handshake answer = hs;
    answer.requestType = -1;
    answer.socketId = a.id;
    answer.mss = a.mss;
    answer.flowWindow = kFlowWindow;
    answer.peerIp = from.sin_addr.s_addr;
    size_t n = EncodeHandshake(out, static_cast<uint32_t>(hs.socketId), answer);
    a.finalAnswer.assign(out, out + n);
    if (SendBytes(port, from, out, n)) a.lastActivity = now;
    // Marks the entry as used: further handshakes for it are ignored here, Patrol no longer
    // expires it, and OnDatagram takes repeats to the accepted socket while that is connected.
    entry->acceptedId = a.id;
    NotifyCallers();
}

// ---- sending ----

bool FindQueued(Socket& s, int32_t seq, OutPacket** out) {
    if (s.sendQueue.empty()) return false;
    // The queue holds consecutive sequence numbers, so the distance from the front is the index:
    // with 100 in front, 103 is at index 3. Whoever adds or removes packets must leave no holes.
    int32_t index = SeqOffset(s.sendQueue.front().seq, seq);
    if (index < 0 || static_cast<size_t>(index) >= s.sendQueue.size()) return false;
    *out = &s.sendQueue[static_cast<size_t>(index)];
    return true;
}

bool SendData(Socket& s, OutPacket& packet, Nanos now) {
    // The header is written into the buffer's front on each send, so a resend carries a fresh
    // timestamp and one contiguous block goes out without copying the payload.
    EncodeDataHeader(packet.buffer->bytes, packet.seq, packet.first, packet.last,
                     packet.messageNumber, Timestamp(s, now), static_cast<uint32_t>(s.peerId));
    return SendToPeer(s, packet.buffer->bytes,
                      kHeaderBytes + static_cast<size_t>(packet.payloadLen), now);
}

}  // namespace

// ---- shared helpers ----

bool HasNewData(const Socket& s) {
    // True only for packets not yet sent for the first time. Those sent but unacknowledged do not
    // count; they are the business of the loss list and the stall walk.
    return !s.flushed && !s.sendQueue.empty() && SeqAfter(s.lastQueued, s.lastSent);
}

void WakeSender(Socket& s, Nanos now) {
    // A sender with new data and a due time is left alone, so calling this on each ACK does not
    // break the pacing.
    if (s.nextSendTime == kNever || !HasNewData(s)) {
        if (s.nextSendTime > now) s.nextSendTime = now;
        G().sendCv.notify_one();
    }
}

void EnterClosing(Socket& s) {
    // States only move forward: a second call, such as for a repeated shutdown, cannot bring a
    // socket in state 34 back to 33.
    if (s.state <= 32) {
        s.state = 33;
        NotifyCallers();
    }
}

void ResetHistories(Socket& s) {
    s.ackHistory.clear();
    s.arrivals.Reset();
    // In microseconds, like the gaps ProcessData stores, so the bandwidth estimate has a full ring
    // before the first probe pair arrives.
    s.probeGaps.fill(1000);
    s.probeSlot = 0;
    s.probeStart = 0;
}

// Marks for the last packet handled start one before the isn, and marks for the next one expected
// start at it. Both directions thus begin empty and the first packet carries the isn itself.
void InitSequences(Socket& s, int32_t isn, Nanos now) {
    s.isn = isn;
    s.counters.isn = isn;
    s.lastQueued = SeqPrev(isn);
    s.lastSent = SeqPrev(isn);
    s.lastAck = isn;
    s.lastProcessedAck = isn;
    s.resendCursor = isn;
    s.lastAck2Number = static_cast<uint32_t>(isn);
    s.lastAck2Time = 0;
    s.lastAckTime = 0;
    s.inOrderMark = SeqPrev(isn);
    s.readSeq = isn;
    s.highestReceived = SeqPrev(isn);
    s.ackNumber = 0;
    s.lastAckSentSeq = isn;
    s.ackAckedSeq = isn;
    s.nextAckTime = 0;
    s.nextNakTime = 0;
    // Zero, not now: Patrol times the handshake retry from here, so the first request need not
    // wait another 400 ms.
    s.lastActivity = 0;
    s.lastReceive = now;
    s.nextSendTime = kNever;
    s.sendIntervalNs = kInitialSendIntervalNs;
    s.bandwidthAverage = kInitialBandwidthAverage;
    s.srtt = s.rttVar = 0;
    ResetHistories(s);
}

// Sends nothing itself. It fills in the request and enters state 30, from which Patrol sends it
// and repeats it until an answer comes or the silence limit passes.
void StartConnect(SCTState& st, Socket& s, const sockaddr_in& peer, Nanos now) {
    int32_t isn = st.testIsn ? *st.testIsn : RandomPositive31();
    // A preset number serves one connection only; the next draws a random one again.
    st.testIsn.reset();
    s.peer = peer;
    s.hasPeer = true;
    s.request = Handshake{};
    s.request.isn = isn;
    s.request.mss = s.mss;
    s.request.flowWindow = kFlowWindow;
    s.request.requestType = 1;
    s.request.socketId = s.id;
    s.request.cookie = 0;
    s.request.peerIp = peer.sin_addr.s_addr;
    s.step = HandshakeStep::kRequestSent;
    InitSequences(s, isn, now);
    s.state = 30;
}

// Computed from address, port and key alone, so the second request can be checked by computing it
// again. The longest text has 15 + 1 + 5 + 1 + 20 = 42 characters, so it fits the buffer and n
// stays within it.
uint32_t ListenerCookie(const SCTState& st, const sockaddr_in& from) {
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
    char text[96];
    int n = std::snprintf(text, sizeof text, "%s:%u:%llu", host, unsigned{ntohs(from.sin_port)},
                          static_cast<unsigned long long>(st.cookieKey));
    std::array<uint8_t, 16> digest = Md5(text, static_cast<size_t>(n));
    uint32_t cookie = uint32_t{digest[0]} | (uint32_t{digest[1]} << 8) |
                      (uint32_t{digest[2]} << 16) | (uint32_t{digest[3]} << 24);
    return cookie == 0 ? 1 : cookie;  // 0 marks a first request
}

// ---- routing ----

namespace {
void QueueForeign(Port& port, const uint8_t* data, size_t len, const sockaddr_in& from) {
    // Bounds the memory taken by datagrams that belong to no socket: once the queue is full,
    // newcomers are dropped.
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

void OnDatagram(SCTState& st, Port& port, const uint8_t* data, size_t len, const sockaddr_in& from,
                Nanos now) {
    // The length is checked first because the routing below reads the header up to byte 15.
    if (len < kHeaderBytes || from.sin_family != AF_INET) {
        QueueForeign(port, data, len, from);
        return;
    }
    uint32_t dest = GetWord(data + 12);
    bool control = (data[0] & 0x80) != 0;
    uint16_t type = static_cast<uint16_t>((GetWord(data) >> 16) & 0x7FFF);
    if (dest != 0) {
        // The mask only keeps the cast in range; an id with the top bit set is turned away below
        // even if the masked value matches a socket. A datagram must also come in on the socket's
        // own port and from its peer's address.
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
        // The silence limits count from here, so a datagram that fails to decode does not keep a
        // connection alive.
        s->lastReceive = now;
        if (s->state >= 30 && s->state < 32) {
            if (p.control) {
                ProcessCtrl(st, *s, p, from, now);
            } else if (s->state == 31) {
                ProcessData(st, *s, p, now);
            }
        }
        return;
    }
    if (control && type == 0) {
        Packet p;
        if (DecodePacket(data, len, &p) == DecodeStatus::kOk) {
            Handshake hs = DecodeHandshake(p);
            // Handshakes with destination 0 are tried on connected sockets first. A peer whose
            // final answer was lost still sends to 0, and its accepted socket has the answer
            // stored; only then does the listener get its turn.
            for (auto& [id, s] : st.sockets) {
                if (s->state == 31 && s->peerId == hs.socketId && s->port.get() == &port &&
                    SameAddress(s->peer, from)) {
                    s->lastReceive = now;
                    ProcessCtrl(st, *s, p, from, now);
                    return;
                }
            }
            std::shared_ptr<Socket> listener = FindSocket(st, port.listenerId);
            if (listener && listener->state == 29) {
                ListenerHandshake(st, *listener, port, p, from, now);
                return;
            }
        }
    }
    QueueForeign(port, data, len, from);
}

// ---- sender step ----

int SendStep(SCTState&, Socket& s, Nanos now) {
    if (s.flushed || !s.hasPeer || s.peerId == 0 || s.state >= 34) return 0;
    if (s.nextSendTime == kNever) s.nextSendTime = now;  // pacing counts from this step
    while (!s.loss.Empty()) {
        int32_t seq = s.loss.Front();
        OutPacket* packet = nullptr;
        if (SeqBefore(seq, s.lastAck) || !FindQueued(s, seq, &packet)) {
            // Acknowledged since it was reported, or no longer queued. Nothing was sent, so this
            // step costs no sending time.
            s.loss.PopFront();
            return -2;
        }
        // A failed send leaves the loss in front, to be tried again one interval later.
        if (!SendData(s, *packet, now)) return 1;
        ++s.counters.dataPacketsResent;
        s.loss.PopFront();
        return (!s.loss.Empty() && s.loss.Front() % 16 == 1) ? 2 : 1;
    }
    if (HasNewData(s)) {
        // Skips ahead if the ACK has overtaken lastSent: with lastSent at 10 and lastAck at 15 it
        // becomes 14, and 15 goes next.
        if (SeqOffset(s.lastSent, s.lastAck) > 1) s.lastSent = SeqPrev(s.lastAck);
        int32_t seq = SeqNext(s.lastSent);
        OutPacket* packet = nullptr;
        if (!FindQueued(s, seq, &packet)) return 0;
        if (!SendData(s, *packet, now)) return 1;
        ++s.counters.dataPacketsSent;
        s.lastSent = seq;
        // After a packet whose number divides by 16, the next one follows at once, which makes the
        // probe pair that the receiver times.
        return SeqNext(seq) % 16 == 1 ? 2 : 1;
    }
    if (!s.sendQueue.empty() && s.state <= 32 && now - s.lastAckTime > kAckStall) {
        // The peer has been quiet about our data: walk the unacknowledged packets once more.
        if (SeqBefore(s.resendCursor, s.sendQueue.front().seq))
            s.resendCursor = s.sendQueue.front().seq;
        // The cursor walks from lastAck to lastSent, one packet per step, then starts over after a
        // pause. With lastAck at 20 and lastSent at 22 it sends 20, 21, 22, rests, and begins
        // again at 20. A packet whose send fails is passed over until the next round.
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
        return 3;
    }
    return 0;
}

void ApplySendResult(Socket& s, int result, Nanos now) {
    switch (result) {
        case 0:
            s.nextSendTime = kNever;
            break;
        case 1:
            // Counted from the previous due time, not from now, so a step that ran late does not
            // lower the average rate.
            s.nextSendTime += s.sendIntervalNs;
            break;
        case 2:
            s.nextSendTime += s.sendIntervalNs;
            // Pulls a due time in the future back to just before now. One already overdue is kept,
            // so the sender does not lose the time it is owed.
            if (now < s.nextSendTime) s.nextSendTime = now - 1;
            break;
        case 3:
            s.nextSendTime += s.sendIntervalNs + kStallResendExtra;
            break;
        default:
            break;  // negative: run again at once
    }
}

// ---- timer step ----

namespace {
void SendHandshakeRequest(Socket& s, Nanos now) {
    Handshake hs = s.request;
    // With the cookie in hand, the repeat has to be the second request; the first would only fetch
    // the cookie again.
    if (s.step == HandshakeStep::kCookieReceived) hs.requestType = -1;
    uint8_t out[kHandshakeBytes];
    size_t n = EncodeHandshake(out, 0, hs);
    SendToPeer(s, out, n, now);
    s.lastActivity = now;  // paces the retries even when the send failed
}

void SendPeriodicAck(Socket& s, Nanos now) {
    // The peer has confirmed an ACK for everything up to the mark. If ACK2 confirmed 100 and the
    // mark is 99, nothing goes out until packet 100 arrives.
    if (SeqBefore(s.inOrderMark, s.ackAckedSeq)) return;
    ++s.ackNumber;
    if (s.ackNumber == 0) s.ackNumber = 1;
    AckInfo a;
    a.ackSeq = SeqNext(s.inOrderMark);
    a.rtt = s.srtt;
    a.rttVar = s.rttVar;
    // At least 2 is reported even when the window is full.
    a.buffer = std::max(2, kReceiveWindow - s.receiveCount);
    a.rate = s.arrivals.Rate(now);
    a.bandwidth = EstimateBandwidth(s.probeGaps);
    uint8_t out[64];
    size_t n = EncodeFullAck(out, static_cast<uint32_t>(s.peerId), s.ackNumber, a);
    if (SendToPeer(s, out, n, now)) ++s.counters.acksSent;
    s.lastAckSentSeq = a.ackSeq;
    if (s.ackHistory.size() >= kAckHistory) s.ackHistory.pop_front();
    // Recorded whether or not the send worked; a record without an ACK2 simply ages out. At one
    // ACK per 150 ms, 1024 records reach back about 150 s.
    s.ackHistory.push_back({s.ackNumber, a.ackSeq, now / 1000});
}

void SendPeriodicNak(Socket& s, Nanos now) {
    std::vector<LossRange> gaps;
    int32_t span = SeqOffset(s.inOrderMark, s.highestReceived);
    int32_t runStart = 0;
    bool inRun = false;
    // Collects each run of missing packets up to the highest one received. With the mark at 9, 11
    // and 14 held, it reports 10 to 10 and 12 to 13. Losses beyond the highest packet cannot be
    // seen from here; the sender's stall walk covers those.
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

void PatrolConnected(SCTState& st, Socket& s, Nanos now) {
    s.arrivals.Advance(now);
    if (now >= s.nextAckTime) {
        s.nextAckTime = now + kAckPeriod;
        SendPeriodicAck(s, now);
    }
    if (now >= s.nextNakTime) {
        // The round-trip values are in microseconds: an srtt of 40000 and a variance of 10000 give
        // 200 + 20 + 10 = 230 ms, leaving resent packets time to arrive before they are asked for
        // again.
        s.nextNakTime = now + kNakPeriod + (int64_t{s.srtt} / 2 + s.rttVar) * 1000;
        SendPeriodicNak(s, now);
    }
    // Everything queued has been sent and the sender is parked, so only this wakes it when ACKs
    // stop making progress; SendStep then begins the stall walk.
    if (now - s.lastAckTime > kAckStall && !s.sendQueue.empty() && s.nextSendTime == kNever) {
        s.nextSendTime = now;
        G().sendCv.notify_one();
    }
    if (now - s.lastReceive > st.settings.peerSilence) {
        EnterClosing(s);
        return;
    }
    if (now - s.lastActivity > st.settings.keepAlive) {
        uint8_t out[32];
        size_t n = EncodeKeepAlive(out, static_cast<uint32_t>(s.peerId));
        if (SendToPeer(s, out, n, now)) ++s.counters.keepAlivesSent;
        // Set even when the send failed, so the next try waits a full period.
        s.lastActivity = now;
    }
}
}  // namespace

void Patrol(SCTState& st, Socket& s, Nanos now) {
    switch (s.state) {
        case 29:
            // Only entries still waiting for their second request expire, which frees their place
            // under backlogLimit.
            std::erase_if(s.backlog, [&](const BacklogEntry& e) {
                return e.acceptedId == 0 && now - e.created > kBacklogLifetime;
            });
            break;
        case 30:
            if (now - s.lastReceive > st.settings.peerSilence) {
                EnterClosing(s);
            } else if (now - s.lastActivity > kHandshakeRetry) {
                SendHandshakeRequest(s, now);
            }
            break;
        case 31:
            PatrolConnected(st, s, now);
            break;
        case 33:
            // A peer not heard from for the silence limit will not take the rest of
            // the queue either (nor will a route that fails every send ever drain it).
            if (!HasNewData(s) || now - s.lastReceive > st.settings.peerSilence) {
                // A socket that closes before its handshake was complete has no peer id to
                // address, so it skips the shutdown.
                if (s.peerId != 0 && s.hasPeer) {
                    uint8_t out[32];
                    size_t n = EncodeShutdown(out, static_cast<uint32_t>(s.peerId));
                    // Nothing acknowledges a shutdown, so three copies go out: at an independent
                    // loss of 10 percent, all three vanish about once in a thousand closes. Extra
                    // copies do no harm, as EnterClosing ignores repeats.
                    for (int i = 0; i < 3; ++i) SendToPeer(s, out, n, now);
                }
                s.state = 34;
                NotifyCallers();
            }
            break;
        default:
            break;
    }
}

}  // namespace sct
