// The SCT calls: sockets, binding, connecting, listening, sending, receiving,
// options and the test hooks. Each takes the global lock for its work.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_log.h"
#include "relay/net/sct/sct_state.h"
#include "relay/net/sct/sct_test_hooks.h"

using sct::G;
using sct::kMs;
using sct::Nanos;
using sct::Now;
using sct::Running;
using sct::Socket;

namespace {

using Lock = std::unique_lock<sct::GlobalLock>;
// This is also the longest a timed receive can take to notice a new message, because an arrival
// does not end a waiting step.
constexpr Nanos kRetryStep = 70 * kMs;

// Runs `attempt` (under the lock) until it gives something other than `again`
// or `total` has passed, in steps of at most 70 ms; a freed send buffer or a
// state change ends a step early, a newly arrived message does not.
template <typename Attempt>
int Retry(Nanos total, int again, Attempt attempt) {
    // The lock is held through every attempt and let go only inside wait_for. Attempts therefore
    // use the helpers that expect the lock to be held, not the public calls that take it.
    Lock hold(G().lock);
    int result = attempt();
    // The first attempt comes before the deadline is looked at, so a total of 0 still tries once.
    // With 100 ms the waits are at most 70 ms and then 30 ms, each followed by another attempt.
    Nanos deadline = Now() + total;
    while (result == again && Running()) {
        Nanos now = Now();
        if (now >= deadline) break;
        G().callerCv.wait_for(hold, sct::RealWait(std::min(kRetryStep, deadline - now)));
        result = attempt();
    }
    // The last result may be a stale "try again" from before the transport stopped. Trying once
    // more lets the attempt see that and give, for example, 0 for a send instead of -1.
    if (!Running()) result = attempt();  // the call's own failure value
    return result;
}

// The caller must hold the lock. A non-null result also proves that the transport is running, so
// callers that fetched Running() themselves may use that pointer once this has found a socket.
std::shared_ptr<Socket> Find(int id) {
    SCTState* st = Running();
    return st ? sct::FindSocket(*st, id) : nullptr;
}

enum class SendCall { kSend, kDiscreteSend };

// The error line of `call` (the timed variants print their untimed call's line)
// when a buffer cannot be had.
void AllocFailLine(SendCall call) {
    if (call == SendCall::kSend) {
        sct::ErrorLine("SCTSend", __LINE__, "alloc fail!");
        return;
    }
    static const std::string text =
        "SCTDiscreteSend:" + std::to_string(__LINE__) + " alloc memery error!";
    sct::ErrorLine("SCTDiscreteSend", __LINE__, text.c_str());
}

// Cuts the caller's buffers into packets and appends them to the send queue; the lock must be
// held. The two failure values steer the timed variants: -1 is retried, 0 ends the wait at once.
int QueueMessage(int id, const iovec* parts, int count, SendCall call) {
    SCTState* st = Running();
    if (!st) return 0;
    std::shared_ptr<Socket> s = sct::FindSocket(*st, id);
    if (!s || !parts || count <= 0) return 0;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!parts[i].iov_base && parts[i].iov_len > 0) return 0;
        total += static_cast<int64_t>(parts[i].iov_len);
    }
    // The state is judged before the length, so a closed socket answers 0 even for an empty
    // message. A socket still connecting answers -1, which lets a timed send wait for the
    // handshake to finish.
    if (s->state < SCT_STATE_CONNECTED) return -1;
    if (s->state > SCT_STATE_CONNECTED) return 0;
    if (total <= 0) return -1;
    const int payload = s->mss - 44;
    // Rounds up. With an MSS of 1476 the payload is 1432, and 3000 bytes become three packets of
    // 1432, 1432 and 136 bytes. At that size the byte cap is reached first; at a payload of 143
    // the packet cap is, at 109824 bytes.
    int64_t packets = (total + payload - 1) / payload;
    if (total > SCT_MAX_MESSAGE_BYTES || packets > SCT_MAX_MESSAGE_PACKETS) return 0;
    // Only the present queue length counts, not the size of the new message. A queue one packet
    // short of the limit still takes a whole message and may end up well above it.
    if (static_cast<int>(s->sendQueue.size()) >= s->sendLimit) return -1;

    // Take every buffer first: the message goes in whole or not at all.
    std::vector<sct::OutPacket> fresh;
    fresh.reserve(static_cast<size_t>(packets));
    Nanos now = Now();
    for (int64_t i = 0; i < packets; ++i) {
        sct::BufferPtr b = st->pool.Take();
        if (!b) {
            // Buffers already taken go back to the pool. Neither the queue nor the socket's
            // message number has been touched yet, so a failed call leaves no gap.
            for (auto& p : fresh) st->pool.Give(std::move(p.buffer), now);
            AllocFailLine(call);
            return 0;
        }
        sct::OutPacket p;
        p.buffer = std::move(b);
        fresh.push_back(std::move(p));
    }
    int part = 0;
    size_t partOffset = 0;
    int64_t left = total;
    s->messageNumber = sct::NextMessageNumber(s->messageNumber);
    for (size_t i = 0; i < fresh.size(); ++i) {
        sct::OutPacket& p = fresh[i];
        p.payloadLen = static_cast<int>(std::min<int64_t>(payload, left));
        left -= p.payloadLen;
        int filled = 0;
        // The position in the caller's buffers carries over from packet to packet. Buffers of 10
        // and 1500 bytes at a payload of 1432 fill the first packet with 10 + 1422 bytes and the
        // second with 78. An empty buffer copies nothing and is stepped over. The index stays in
        // range because the payload lengths add up to exactly the total.
        while (filled < p.payloadLen) {
            size_t take = std::min(parts[part].iov_len - partOffset,
                                   static_cast<size_t>(p.payloadLen - filled));
            std::memcpy(p.buffer->bytes + sct::kHeaderBytes + filled,
                        static_cast<const uint8_t*>(parts[part].iov_base) + partOffset, take);
            filled += static_cast<int>(take);
            partOffset += take;
            if (partOffset == parts[part].iov_len) {
                ++part;
                partOffset = 0;
            }
        }
        // A message that fits in one packet has both marks set.
        p.first = i == 0;
        p.last = i + 1 == fresh.size();
        p.messageNumber = s->messageNumber;
    }
    // Both flags describe the queue before this message, so they must be taken before the packets
    // are appended.
    bool wasEmpty = s->sendQueue.empty();
    bool idle = s->nextSendTime == sct::kNever || !sct::HasNewData(*s);
    for (auto& p : fresh) {
        s->lastQueued = sct::SeqNext(s->lastQueued);
        p.seq = s->lastQueued;
        s->sendQueue.push_back(std::move(p));
    }
    // Nothing was waiting for an ACK until now. Restarting the clock keeps the idle time before
    // this message from counting as time without an ACK.
    if (wasEmpty) s->lastAckTime = now;
    if (idle) {
        // The minimum can only bring the next send forward; a send already due earlier keeps its
        // time.
        s->nextSendTime = std::min(s->nextSendTime, now);
        G().sendCv.notify_one();
    }
    return static_cast<int>(total);
}

// Copies from the oldest complete message and returns each packet's buffer to the pool once it is
// read to the end. The lock must be held.
int Receive(int id, void* buf, int len) {
    if (!buf) return -1;
    SCTState* st = Running();
    if (!st) return 0;
    std::shared_ptr<Socket> s = sct::FindSocket(*st, id);
    if (!s) return 0;
    if (s->state <= SCT_STATE_CONNECTING) return -1;
    // Waiting messages are handed out whatever the later state, so data that arrived before a
    // close can still be read. The end of the stream is reported only when none are left.
    if (s->messagesWaiting == 0) return s->state == SCT_STATE_CONNECTED ? -1 : 0;
    if (len <= 0) return -1;
    int copied = 0;
    Nanos now = Now();
    // Take a message of 1432 + 136 bytes read with len 1000. The first call copies 1000 bytes and
    // leaves readOffset at 1000; the second copies 432 + 136 = 568 bytes and finishes the message.
    while (copied < len) {
        sct::InPacket& slot = s->Slot(s->readSeq);
        if (!slot.buffer) break;  // cannot happen while a message is complete
        int take = std::min(len - copied, slot.payloadLen - slot.readOffset);
        std::memcpy(static_cast<uint8_t*>(buf) + copied,
                    slot.buffer->bytes + sct::kHeaderBytes + slot.readOffset,
                    static_cast<size_t>(take));
        copied += take;
        slot.readOffset += take;
        // The packet is only partly read: its buffer and offset stay in the slot for the next
        // call.
        if (slot.readOffset < slot.payloadLen) break;
        bool last = slot.last;
        st->pool.Give(std::move(slot.buffer), now);
        --s->receiveCount;
        s->readSeq = sct::SeqNext(s->readSeq);
        // Stopping here keeps two messages from being joined in one call, even when the caller's
        // buffer has room left.
        if (last) {
            --s->messagesWaiting;
            break;
        }
    }
    return copied;
}

int AcceptOne(int id, sockaddr* peer, int* len) {
    SCTState* st = Running();
    if (!st) return 0;
    std::shared_ptr<Socket> s = sct::FindSocket(*st, id);
    if (!s || s->state != SCT_STATE_LISTENING) return 0;
    for (auto it = s->backlog.begin(); it != s->backlog.end(); ++it) {
        // An entry without an accepted id is not ready; it keeps its place while later entries are
        // looked at.
        if (it->acceptedId == 0) continue;
        int accepted = it->acceptedId;
        // Copied out first, because erasing the entry invalidates the iterator.
        sockaddr_in from = it->from;
        s->backlog.erase(it);
        std::shared_ptr<Socket> a = sct::FindSocket(*st, accepted);
        // The connection vanished before anyone took it. Its entry is already gone, so the timed
        // variant's next attempt moves on to the one behind it.
        if (!a) return -1;
        a->listenerId = 0;
        if (peer) std::memcpy(peer, &from, sizeof from);
        if (len) *len = static_cast<int>(sizeof from);
        return accepted;
    }
    return -1;
}

}  // namespace

int SCTOpen() {
    Lock hold(G().lock);
    SCTState* st = Running();
    if (!st) return 0;
    std::shared_ptr<Socket> s = sct::NewSocket(*st);
    return s ? s->id : 0;
}

int SCTBind(int id, int udpSocket) {
    Lock hold(G().lock);
    std::shared_ptr<Socket> s = Find(id);
    if (!s || s->state != SCT_STATE_OPENED || udpSocket < 0) return -1;
    int type = 0;
    socklen_t typeLen = sizeof type;
    if (getsockopt(udpSocket, SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_DGRAM)
        return -1;
    sockaddr_in local{};
    socklen_t localLen = sizeof local;
    // Only IPv4 sockets with a local port pass, since the port is the key under which the
    // transport files its port records.
    if (getsockname(udpSocket, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        local.sin_family != AF_INET || local.sin_port == 0) {
        return -1;
    }
    // The flag belongs to the open socket, not to the descriptor, so it holds for the caller's
    // descriptor and for the duplicate made next.
    if (fcntl(udpSocket, F_SETFL, O_NONBLOCK) != 0) return -1;
    int own = fcntl(udpSocket, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return -1;
    // The socket is changed only after every check has passed, so a failed bind leaves it in state
    // 27 and it can be bound again.
    s->fd = own;
    s->localPort = ntohs(local.sin_port);
    s->localAddr = local;
    s->state = SCT_STATE_BOUND;
    return 1;
}

int SCTConnectNoBlock(int id, const char* ipv4Text, int port) {
    Lock hold(G().lock);
    SCTState* st = Running();
    std::shared_ptr<Socket> s = Find(id);
    if (!s || s->state != SCT_STATE_BOUND || !ipv4Text || port <= 0 || port > 65535) return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a dotted IPv4 address only; host names are not resolved.
    if (inet_pton(AF_INET, ipv4Text, &peer.sin_addr) != 1) return -1;
    sct::StartConnect(*st, *s, peer, Now());
    sct::RegisterPort(*st, *s);
    G().patrolCv.notify_one();
    return -1;
}

int SCTConnectTimeOut(int id, const char* ipv4Text, int port, int ms) {
    SCTConnectNoBlock(id, ipv4Text, port);
    // Here 0 means "still in progress" and is the value retried; 1 and -1 end the wait.
    int result = Retry(std::max(ms, 0) * kMs, 0, [&] {
        std::shared_ptr<Socket> s = Find(id);
        if (!s || s->state > SCT_STATE_CONNECTED) return -1;
        return s->state == SCT_STATE_CONNECTED ? 1 : 0;
    });
    if (result != 0) return result;
    // The lock was released when the wait ended, so the socket is looked up afresh instead of
    // being assumed to exist.
    Lock hold(G().lock);
    if (std::shared_ptr<Socket> s = Find(id)) {
        s->state = SCT_STATE_CLOSED;
        sct::NotifyCallers();
    }
    return -1;
}

int SCTListen(int id, int backlog) {
    Lock hold(G().lock);
    SCTState* st = Running();
    std::shared_ptr<Socket> s = Find(id);
    if (!s || s->state != SCT_STATE_BOUND) return -1;
    if (!sct::RegisterPort(*st, *s)) return -1;
    // The first listener of a port record keeps it; a later one does not replace it. A backlog of
    // 0 or less counts as 1.
    if (s->port->listenerId == 0) {
        s->port->listenerId = s->id;
        s->backlogLimit = std::max(backlog, 1);
    }
    s->state = SCT_STATE_LISTENING;
    return 1;
}

int SCTAccept(int id, sockaddr* peer, int* len) {
    Lock hold(G().lock);
    return AcceptOne(id, peer, len);
}

int SCTAcceptTimeOut(int id, sockaddr* peer, int* len, int ms) {
    // Only -1 is retried, so a socket that is not listening ends the wait at once with 0.
    return Retry(std::max(ms, 0) * kMs, -1, [&] { return AcceptOne(id, peer, len); });
}

int SCTSend(int id, const void* data, int len) {
    if (!data) return 0;
    Lock hold(G().lock);
    // A negative length becomes 0 here; converted directly to size_t it would turn into a huge
    // one.
    iovec part{const_cast<void*>(data), static_cast<size_t>(std::max(len, 0))};
    return QueueMessage(id, &part, 1, SendCall::kSend);
}

int SCTSendTimeOut(int id, const void* data, int len, int ms) {
    if (!data) return 0;
    // Each attempt reads the caller's data again, so it must stay unchanged until the call
    // returns. After that it may be reused, as the packets hold copies.
    iovec part{const_cast<void*>(data), static_cast<size_t>(std::max(len, 0))};
    return Retry(std::max(ms, 0) * kMs, -1,
                 [&] { return QueueMessage(id, &part, 1, SendCall::kSend); });
}

int SCTDiscreteSend(int id, const iovec* buffers, int count) {
    Lock hold(G().lock);
    return QueueMessage(id, buffers, count, SendCall::kDiscreteSend);
}

int SCTDiscreteSendTimeOut(int id, const iovec* buffers, int count, int ms) {
    return Retry(std::max(ms, 0) * kMs, -1,
                 [&] { return QueueMessage(id, buffers, count, SendCall::kDiscreteSend); });
}

int SCTRecv(int id, void* buf, int len) {
    Lock hold(G().lock);
    return Receive(id, buf, len);
}

int SCTRecvTimeOut(int id, void* buf, int len, int ms) {
    // With ms at 100 the retries last 30 ms; with 70 or less there is a single attempt.
    Nanos extra = ms >= 70 ? (ms - 70) * kMs : 0;
    return Retry(extra, -1, [&] { return Receive(id, buf, len); });
}

int SCTRecvMsgByPort(int localPort, void* buf, int len, sockaddr* from) {
    Lock hold(G().lock);
    SCTState* st = Running();
    if (!st) return 0;
    auto [begin, end] = st->ports.equal_range(localPort);
    if (begin == end) return 0;
    if (len <= 0 || !buf) return -1;
    // Newest UDP socket on that port first: the kernel hands new datagrams to it.
    sct::Port* holder = nullptr;
    // Records with the same port stand in the order they were added, so the walk runs backwards
    // from the end. It passes over records with nothing queued.
    for (auto it = end; it != begin && !holder;) {
        --it;
        if (!it->second->foreign.empty()) holder = it->second.get();
    }
    if (!holder) return -1;
    sct::Port& port = *holder;
    sct::ForeignDatagram& f = port.foreign.front();
    // Unlike a message, a datagram is removed whole: reading one of 1200 bytes with len 500
    // returns 500 and drops the other 700.
    size_t n = std::min(static_cast<size_t>(len), f.bytes.size());
    std::memcpy(buf, f.bytes.data(), n);
    if (from) std::memcpy(from, &f.from, sizeof f.from);
    port.foreign.pop_front();
    return static_cast<int>(n);
}

int SCTCheckConnection(uint32_t peerIPv4, int port) {
    Lock hold(G().lock);
    SCTState* st = Running();
    if (!st) return 0;
    for (auto& [id, s] : st->sockets) {
        if (s->state == SCT_STATE_CONNECTED && s->peer.sin_addr.s_addr == peerIPv4 &&
            ntohs(s->peer.sin_port) == port)
            return 1;
    }
    return 0;
}

bool SCTClose(int* id) {
    if (!id) return false;
    Lock hold(G().lock);
    SCTState* st = Running();
    std::shared_ptr<Socket> s = Find(*id);
    if (!s) return false;
    s->closedByApp = true;
    // What was sent still needs the peer's ACKs: the protocol keeps running.
    if (s->state == SCT_STATE_CONNECTED && s->peerId != 0) s->draining = true;
    sct::EnterClosing(*s);
    // A socket that mostly received owes nothing: the peer learns of the
    // close within its round trip.
    sct::ShutDownIfDrained(*s, Now());
    if (s->state == SCT_STATE_CLOSING && !s->hasPeer)
        s->state = SCT_STATE_CLOSED;  // nothing to tell a peer
    // Connections a closed listener accepted but nobody took go with it.
    for (auto& entry : s->backlog) {
        // Entries that never became a connection carry id 0, which no socket has, and are passed
        // over.
        if (std::shared_ptr<Socket> a = sct::FindSocket(*st, entry.acceptedId)) {
            a->closedByApp = true;
            sct::EnterClosing(*a);
        }
    }
    s->backlog.clear();
    *id = 0;
    return true;
}

int SCTSetOption(int id, int option, int value) {
    Lock hold(G().lock);
    std::shared_ptr<Socket> s = Find(id);
    if (!s) return 0;
    const int payload = s->mss - 44;
    switch (option) {
        case SCT_OPT_SEND_BUFFER: {
            // Rounds down to whole packets. At a payload of 1432 a value of 100000 gives 69
            // packets, read back as 98808 bytes; the smallest accepted setting is 22 packets,
            // 31504 bytes.
            int packets = value / payload;
            if (packets <= 30720 / payload || packets >= sct::kMaxSendLimit) return 0;
            s->sendLimit = packets;
            return 1;
        }
        case SCT_OPT_PACKET_SIZE: {
            if (value < sct::kMinPacketSize || value > sct::kMaxPacketSize ||
                (s->state != SCT_STATE_OPENED && s->state != SCT_STATE_BOUND))
                return 0;
            // Keeps the buffer's size in bytes about the same: value - 58 is the new payload,
            // value - 14 being the MSS. With 100 packets of 1432 bytes and a value of 558, the
            // limit becomes 143200 / 500 + 1 = 287.
            s->sendLimit = payload * s->sendLimit / (value - 58) + 1;
            s->mss = value - 14;
            return 1;
        }
        default:
            return 0;
    }
}

int SCTGetOption(int id, int option, int* out) {
    // Cleared ahead of every check, so the caller reads 0 after any failure.
    if (out) *out = 0;
    Lock hold(G().lock);
    std::shared_ptr<Socket> s = Find(id);
    if (!s || !out) return 0;
    switch (option) {
        case SCT_OPT_SEND_BUFFER:
            *out = (s->mss - 44) * s->sendLimit;
            return 1;
        case SCT_OPT_PACKET_SIZE:
            *out = s->mss + 14;
            return 1;
        case SCT_OPT_STATE:
            *out = s->state;
            return 1;
        case SCT_OPT_MESSAGES_WAITING:
            *out = s->messagesWaiting;
            return 1;
        default:
            return 0;
    }
}

void SCTTestSetNextIsn(int32_t isn) {
    Lock hold(G().lock);
    if (SCTState* st = Running()) st->testIsn = isn;
}

int SCTTestGetCounters(int id, SCTCounters* out) {
    Lock hold(G().lock);
    std::shared_ptr<Socket> s = Find(id);
    if (!s || !out) return 0;
    *out = s->counters;
    // These live values go in after the counters have been copied as a whole, since that copy
    // would overwrite them.
    out->mss = s->mss;
    out->sendLimit = s->sendLimit;
    out->peerId = s->peerId;
    out->srttUs = s->srtt;
    out->rttVarUs = s->rttVar;
    out->sendIntervalNs = s->sendIntervalNs;
    return 1;
}

void SCTTestFailAllocationsAfter(int successes) {
    Lock hold(G().lock);
    // Kept outside the state record, so it can be set while the transport is not running. Every
    // negative argument is stored as -1.
    G().allocFailAfter = successes < 0 ? -1 : successes;
}
