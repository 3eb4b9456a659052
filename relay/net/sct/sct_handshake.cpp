// The handshake, both sides. The connecting side sends a first request, gets
// the listener's cookie back, repeats the request with it and is connected by
// the final answer. The listener answers a first request with a cookie made
// from the requester's address, so it keeps nothing but a backlog entry until
// the second request proves the requester can receive at that address.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "relay/net/sct/sct_engine.h"
#include "relay/net/sct/sct_md5.h"
#include "relay/net/sct/sct_random.h"

namespace sct {

namespace {

constexpr int32_t kMinHandshakeMss = 101;
constexpr int32_t kMinHandshakeFlowWindow = 11;

// The fields of a handshake by their ranges. Sequence numbers and socket ids
// are 31 bits on the wire and every field is read as a signed word, so a word
// above 2^31 - 1 reads negative and is refused like 0. An MSS above our own
// is fine: both sides use the smaller one.
bool RequestInRange(const Handshake& hs) {
    return hs.version == 4 && hs.isn > 0 && hs.socketId > 0 && hs.mss >= kMinHandshakeMss &&
           hs.flowWindow >= kMinHandshakeFlowWindow;
}

void CompleteConnect(Socket& s, const Handshake& answer, Nanos now) {
    s.peerId = answer.socketId;
    s.peerFlowWindow = answer.flowWindow;
    s.mss = std::min(s.mss, answer.mss);
    s.step = HandshakeStep::kConnected;
    ResetHistories(s);
    s.lastReceive = now;
    s.state = SCT_STATE_CONNECTED;
    NotifyCallers();
}

}  // namespace

void ResetHistories(Socket& s) {
    s.ackHistory.clear();
    s.arrivals.Reset();
    s.probeGaps.fill(1000);
    s.probeSlot = 0;
    s.probeStart = 0;
}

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
    s.lastActivity = 0;
    s.lastReceive = now;
    s.nextSendTime = kNever;
    s.sendIntervalNs = kInitialSendIntervalNs;
    s.bandwidthAverage = kInitialBandwidthAverage;
    s.srtt = s.rttVar = 0;
    ResetHistories(s);
}

void StartConnect(SCTState& st, Socket& s, const sockaddr_in& peer, Nanos now) {
    int32_t isn = st.testIsn ? *st.testIsn : RandomPositive31();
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
    s.state = SCT_STATE_CONNECTING;
}

void SendHandshakeRequest(Socket& s, Nanos now) {
    Handshake hs = s.request;
    if (s.step == HandshakeStep::kCookieReceived) hs.requestType = -1;
    uint8_t out[kHandshakeBytes];
    size_t n = EncodeHandshake(out, 0, hs);
    SendToPeer(s, out, n, now);
    s.lastActivity = now;  // paces the retries even when the send failed
}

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

void HandshakeForSocket(Socket& s, const Packet& p, const sockaddr_in& from, Nanos now) {
    Handshake hs = DecodeHandshake(p);
    if (s.state == SCT_STATE_CONNECTING) {
        const Handshake& mine = s.request;
        if (hs.requestType == 1 && p.destId == static_cast<uint32_t>(s.id) && hs.isn == mine.isn &&
            hs.mss == mine.mss && hs.flowWindow == mine.flowWindow && hs.socketId == s.id) {
            // The listener's cookie: ask again with it, straight back to whoever answered.
            s.request.cookie = hs.cookie;
            s.step = HandshakeStep::kCookieReceived;
            Handshake second = hs;
            second.requestType = -1;
            uint8_t out[kHandshakeBytes];
            size_t n = EncodeHandshake(out, 0, second);
            if (SendBytes(*s.port, from, out, n)) s.lastActivity = now;
        } else if (hs.requestType == -1 && p.destId == static_cast<uint32_t>(s.id) &&
                   RequestInRange(hs) && hs.isn == mine.isn && hs.mss <= s.mss) {
            CompleteConnect(s, hs, now);
        }
    } else if (s.state == SCT_STATE_CONNECTED && !s.finalAnswer.empty() &&
               hs.requestType == -1 && hs.socketId == s.peerId && hs.isn == s.isn) {
        // Our final answer was lost: the requester asks again.
        if (SendBytes(*s.port, from, s.finalAnswer.data(), s.finalAnswer.size()))
            s.lastActivity = now;
    }
}

void ListenerHandshake(SCTState& st, Socket& listener, Port& port, const Packet& p,
                       const sockaddr_in& from, Nanos now) {
    Handshake hs = DecodeHandshake(p);
    if (!RequestInRange(hs)) return;
    auto entry =
        std::find_if(listener.backlog.begin(), listener.backlog.end(), [&](const BacklogEntry& e) {
            return e.peerSocketId == hs.socketId && SameAddress(e.from, from);
        });
    uint8_t out[kHandshakeBytes];
    if (hs.requestType == 1) {
        if (hs.cookie != 0) return;
        if (entry == listener.backlog.end()) {
            if (static_cast<int>(listener.backlog.size()) >= listener.backlogLimit) return;
            BacklogEntry fresh;
            fresh.peerSocketId = hs.socketId;
            fresh.from = from;
            fresh.created = now;
            listener.backlog.push_back(fresh);
            entry = listener.backlog.end() - 1;
        }
        if (entry->acceptedId != 0) return;
        entry->request = hs;
        entry->cookie = ListenerCookie(st, from);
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
    // The listener's buffer in bytes, counted in the accepted socket's packets.
    a.sendLimit = std::max(1, listener.sendLimit * 1432 / (a.mss - 44));
    a.listenerId = listener.id;
    a.port = listener.port;
    ++a.port->useCount;
    InitSequences(a, hs.isn, now);
    a.lastProcessedAck = SeqPrev(hs.isn);
    a.step = HandshakeStep::kConnected;
    a.state = SCT_STATE_CONNECTED;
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
    entry->acceptedId = a.id;
    NotifyCallers();
}

}  // namespace sct
