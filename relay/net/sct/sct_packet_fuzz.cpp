/*
 * Runs the bytes after the first through the wire decoders, then through OnDatagram against an
 * SCTState built afresh for each call. That state holds three sockets sharing one port, the
 * connected one with six packets queued. Bits of the first byte pick the starting sequence number,
 * the destination, the sender and whether the datagram arrives twice. A send step, Patrol and
 * FreeSocket then run over the sockets in the table, with later times given as offsets from one
 * Now() reading instead of by waiting.
 */
#include "relay/net/sct/sct_packet_fuzz.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "relay/net/sct/sct_state.h"

namespace sct {

namespace {
constexpr int kConnectedId = 1000, kListenerId = 1001, kConnectingId = 1002, kPeerId = 2000;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::shared_ptr<Socket> AddSocket(SCTState& st, const std::shared_ptr<Port>& port, int id,
                                  int state, int32_t isn, Nanos now) {
    auto s = std::make_shared<Socket>();
    s->id = id;
    s->created = now;
    s->port = port;
    ++port->useCount;
    s->localPort = port->localPort;
    s->peer = Loopback(4000);
    s->hasPeer = state != SCT_STATE_LISTENING;
    InitSequences(*s, isn, now);
    s->state = state;
    st.sockets[id] = s;
    return s;
}
}  // namespace

int FuzzOneDatagram(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // For selector 0x45, bit 0x40 gives isn 0x7FFFFFF0, bit 0x04 patches the destination and the
    // low two bits choose kDest[1], the connected socket. Bits 0x08 and 0x10 are clear, so the
    // datagram comes once, from port 4000.
    uint8_t selector = data[0];
    std::vector<uint8_t> datagram(data + 1, data + size);

    Packet p;
    if (DecodePacket(datagram.data(), datagram.size(), &p) == DecodeStatus::kOk && p.control) {
        if (p.type == 0) DecodeHandshake(p);
        if (p.type == 2) DecodeAck(p);
        if (p.type == 3) DecodeNak(p);
    }

    SCTState st;
    Nanos now = Now();
    auto port = std::make_shared<Port>();
    port->localPort = 5000;
    port->listenerId = kListenerId;
    st.ports.emplace(5000, port);
    int32_t isn = (selector & 0x40) ? 0x7FFFFFF0 : 100;
    auto connected = AddSocket(st, port, kConnectedId, SCT_STATE_CONNECTED, isn, now);
    connected->peerId = kPeerId;
    auto listener = AddSocket(st, port, kListenerId, SCT_STATE_LISTENING, isn, now);
    listener->backlogLimit = 4;
    auto connecting = AddSocket(st, port, kConnectingId, SCT_STATE_CONNECTING, isn, now);
    connecting->request.isn = isn;
    connecting->request.mss = connecting->mss;
    connecting->request.socketId = kConnectingId;
    // Something in flight, so ACKs and NAKs have packets to name.
    for (int i = 0; i < 6; ++i) {
        OutPacket out;
        out.buffer = st.pool.Take();
        if (!out.buffer) return 0;
        connected->lastQueued = SeqNext(connected->lastQueued);
        out.seq = connected->lastQueued;
        out.messageNumber = 1;
        out.first = i == 0;
        out.last = i == 5;
        out.payloadLen = 100;
        connected->sendQueue.push_back(std::move(out));
    }
    // No send step has run yet, so the sent mark is placed by hand: 103 when isn is 100.
    connected->lastSent = SeqAdd(isn, 3);

    if (datagram.size() >= 16) {
        static const uint32_t kDest[4] = {0, kConnectedId, kListenerId, kConnectingId};
        // The destination is the word at bytes 12 to 15, hence the 16-byte minimum. A random id
        // would seldom match a socket.
        if (selector & 0x04) PutWord(datagram.data() + 12, kDest[selector & 3]);
    }
    sockaddr_in from = (selector & 0x08) ? Loopback(4001) : Loopback(4000);
    OnDatagram(st, *port, datagram.data(), datagram.size(), from, now);
    // A second copy sees the state the first one left.
    if (selector & 0x10) OnDatagram(st, *port, datagram.data(), datagram.size(), from, now + kMs);
    for (auto& [id, s] : st.sockets) {
        ApplySendResult(*s, SendStep(st, *s, now + 2 * kMs), now + 2 * kMs);
        Patrol(st, *s, now + 200 * kMs);
    }
    for (auto& [id, s] : st.sockets) FreeSocket(st, *s);
    return 0;
}

}  // namespace sct
