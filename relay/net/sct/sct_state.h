// Internal records of SCT: the process-wide state, sockets, port records and
// the packet pool, and the protocol engine entry points that the calls and the
// worker threads run. Everything here is used under the global lock only
// (Globals::lock), by the SCT sources alone.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_rate.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/sct_wire.h"

namespace sct {

// Every SCT time is nanoseconds on the relay's installed clock
// (relay/foundation/clock.h), so a test on a scaled or hand-driven clock runs
// the transport's periods along with everything else.
using Nanos = int64_t;
constexpr Nanos kNever = INT64_MAX;
constexpr Nanos kMs = 1000000;
Nanos Now();
// How long to block in real time for a wait of `clockNs` on the installed
// clock (at least 1 ns, so a wait never turns into a spin of zero waits).
std::chrono::nanoseconds RealWait(Nanos clockNs);

// The default MSS makes the largest data packet exactly the largest datagram
// SCT reads (1432 payload bytes + the 16-byte header = 1448); the packet size
// option (MSS + 14) may go back up to it.
constexpr int kDefaultMss = 1476;
constexpr int kMinPacketSize = 201;
constexpr int kMaxPacketSize = kDefaultMss + 14;
constexpr int kDefaultSendLimit = 21;
constexpr int kMaxSendLimit = 7000;
constexpr int kReceiveWindow = 1000;
constexpr int kReceiveSlots = 1024;  // > kReceiveWindow, divides 2^31
constexpr int kFlowWindow = 1000;
constexpr size_t kMaxForeignDatagrams = 100;

// One datagram's worth of bytes, header included.
struct PacketBuffer {
    uint8_t bytes[kMaxDatagram];
    Nanos returnedAt = 0;  // when it last went back to the pool

    // Through the transport's accounted allocator (sct_util.h); null when
    // there is no memory.
    static void* operator new(size_t n, const std::nothrow_t&) noexcept;
    static void operator delete(void* pointer) noexcept;
};
using BufferPtr = std::unique_ptr<PacketBuffer>;

// Free packet buffers, so the data path allocates only when traffic grows.
class PacketPool {
  public:
    // A pooled buffer, else a new one; null when no memory (or when a test
    // made allocations fail).
    BufferPtr Take();
    void Give(BufferPtr buffer, Nanos now);
    // Frees the buffers that have lain unused for longer than olderThan.
    void FreeIdle(Nanos now, Nanos olderThan);
    void FreeAll() { free_.clear(); }

  private:
    std::vector<BufferPtr> free_;
};

// A queued data packet, kept until the peer acknowledges it.
struct OutPacket {
    int32_t seq = 0;
    int32_t messageNumber = 0;
    bool first = false, last = false;
    int payloadLen = 0;
    BufferPtr buffer;  // payload at kHeaderBytes, header written when sent
};

// A received data packet in the receive ring; empty slot: no buffer.
struct InPacket {
    BufferPtr buffer;  // the datagram; payload at kHeaderBytes
    int payloadLen = 0;
    int readOffset = 0;
    bool last = false;
};

// A datagram that arrived on a port but belongs to no SCT socket (the hole
// keeper's messages, for one), kept for SCTRecvMsgByPort.
struct ForeignDatagram {
    std::vector<uint8_t> bytes;
    sockaddr_in from{};
};

// One UDP socket that SCT reads, shared by the SCT sockets bound to it.
struct Port {
    int localPort = 0;
    int fd = -1;  // SCT's own duplicate, closed with the record
    // Which socket it is: the owner may bind a new one to the same port number
    // (SO_REUSEADDR) while SCT still reads the old one.
    uint64_t device = 0, inode = 0;
    int useCount = 0;      // SCT sockets on this UDP socket
    int listenerId = 0;    // 0: no listener
    bool removed = false;  // released while the receive thread still held it
    std::deque<ForeignDatagram> foreign;
    ~Port();
};

// Distinct sequence numbers to resend, oldest first.
class LossList {
  public:
    static constexpr size_t kCapacity = 7000;
    // False when the list is full.
    bool Insert(int32_t seq);
    bool Empty() const { return order_.empty(); }
    int32_t Front() const { return order_.front(); }
    void PopFront();
    void Clear();
    size_t Size() const { return order_.size(); }

  private:
    std::deque<int32_t> order_;
    std::unordered_set<int32_t> members_;
};

// An ACK we sent, until the peer's ACK2 for it gives a round-trip sample.
struct AckRecord {
    uint32_t ackNumber;
    int32_t ackSeq;
    int64_t sentUs;
};

// A requester a listener has answered with a cookie (and, once the second
// request came, the socket it was given).
struct BacklogEntry {
    int32_t peerSocketId = 0;
    sockaddr_in from{};
    Handshake request;
    uint32_t cookie = 0;
    Nanos created = 0;
    int acceptedId = 0;  // 0 while only the cookie was issued
};

enum class HandshakeStep { kRequestSent, kCookieReceived, kConnected };

// One SCT socket: the record the calls and the engine share. Sequence
// variables follow the 31-bit arithmetic of sct_wire.h.
struct Socket {
    int state = SCT_STATE_OPENED;
    int id = 0;
    int fd = -1;  // own duplicate of the bound UDP socket
    int localPort = 0;
    sockaddr_in localAddr{};
    sockaddr_in peer{};
    bool hasPeer = false;
    int32_t peerId = 0;
    int mss = kDefaultMss;
    int sendLimit = kDefaultSendLimit;
    std::shared_ptr<Port> port;
    bool closedByApp = false;
    // Closed by the application while connected: in the closing state the
    // protocol keeps running until everything sent is acknowledged.
    bool draining = false;
    Nanos created = 0;

    // handshake
    Handshake request;
    HandshakeStep step = HandshakeStep::kRequestSent;
    int32_t peerFlowWindow = kFlowWindow;
    std::vector<uint8_t> finalAnswer;  // kept by an accepted socket to repeat it

    // listener
    int backlogLimit = 0;
    std::deque<BacklogEntry> backlog;
    int listenerId = 0;  // of an accepted socket

    // sending: the queue holds every packet from the oldest unacknowledged
    // one to the last queued, in sequence order without gaps
    int32_t isn = 0;
    std::deque<OutPacket> sendQueue;
    int32_t lastQueued = 0;
    int32_t messageNumber = 0;
    int32_t lastSent = 0, lastAck = 0, lastProcessedAck = 0, resendCursor = 0;
    uint32_t lastAck2Number = 0;
    Nanos lastAck2Time = 0, lastAckTime = 0;
    LossList loss;
    Nanos nextSendTime = kNever;
    int64_t sendIntervalNs = kInitialSendIntervalNs;
    int32_t bandwidthAverage = kInitialBandwidthAverage;
    bool flushed = false;  // protocol error: nothing more leaves the queue

    // receiving: a ring indexed by sequence number; a slot holds a packet
    // from readSeq up to the receive window beyond the in-order mark
    std::vector<InPacket> receive = std::vector<InPacket>(kReceiveSlots);
    int receiveCount = 0;
    int32_t inOrderMark = 0;  // highest number received without a gap
    int32_t readSeq = 0;      // oldest unread packet
    int32_t highestReceived = 0;
    int messagesWaiting = 0;
    uint32_t ackNumber = 0;
    int32_t lastAckSentSeq = 0, ackAckedSeq = 0;
    Nanos nextAckTime = 0, nextNakTime = 0;
    std::deque<AckRecord> ackHistory;
    ArrivalHistory arrivals;
    std::array<int32_t, 16> probeGaps{};
    int probeSlot = 0;
    Nanos probeStart = 0;
    int32_t srtt = 0, rttVar = 0;

    Nanos lastActivity = 0, lastReceive = 0;
    SCTCounters counters;

    InPacket& Slot(int32_t seq) { return receive[static_cast<size_t>(seq) % kReceiveSlots]; }
};

// Periods tests shorten through BREVALT_SCT_KEEPALIVE_MS and
// BREVALT_SCT_PEER_SILENCE_MS.
struct Settings {
    Nanos keepAlive = 3000 * kMs;
    Nanos peerSilence = 30000 * kMs;
};

}  // namespace sct

// The transport while it runs: made by startup(), freed by cleanup().
struct SCTState {
    bool running = false;
    std::map<int, std::shared_ptr<sct::Socket>> sockets;  // by id
    // By local port; more than one UDP socket may hold one port number.
    std::multimap<int, std::shared_ptr<sct::Port>> ports;
    // Sockets closed and done with, and when they got here: freed a little
    // later, so a call that still holds one finishes safely.
    std::vector<std::pair<std::shared_ptr<sct::Socket>, sct::Nanos>> trash;
    sct::PacketPool pool;
    std::thread receiveThread, sendThread, patrolThread;
    int wakeFd = -1;  // eventfd: new port for the receive thread
    sct::Settings settings;
    uint64_t cookieKey = 0;  // per process, so cookies cannot be made elsewhere
    std::optional<int32_t> testIsn;
    // The receive thread's read buffer: large enough to tell an oversized
    // datagram from one that fits.
    std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);
};

namespace sct {

// The transport's one lock. Every take and release, the waits' included,
// goes through sctmutexdebug (sct_util.h), so a debugging build sees each
// one. Meets BasicLockable: for lock_guard, unique_lock and
// condition_variable_any.
class GlobalLock {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
};

// What outlives each start of the transport: the one lock and the waits.
struct Globals {
    GlobalLock lock;                       // guards everything in SCTState and every Socket
    std::condition_variable_any sendCv;    // the send thread's wait
    std::condition_variable_any patrolCv;  // the timer thread's wait
    std::condition_variable_any callerCv;  // callers waiting for data, room or a state
    std::mutex lifecycle;                  // serialises startup and cleanup
    SCTState* state = nullptr;
    int allocFailAfter = -1;  // test hook: buffer takes left before they fail
};
// Never destroyed, so calls racing with process exit or cleanup stay safe.
Globals& G();
// The running state, or null; caller holds G().lock.
SCTState* Running();

// Null when no socket has that id.
std::shared_ptr<Socket> FindSocket(SCTState& st, int id);
// A socket in state 27 with a fresh random id, in the socket table; null
// (and an error line) when no memory.
std::shared_ptr<Socket> NewSocket(SCTState& st);
// Sequence variables and timers of a connection starting at `isn`.
void InitSequences(Socket& s, int32_t isn, Nanos now);
void ResetHistories(Socket& s);
// Takes an initial sequence number and enters the connecting state; the
// timer step sends the first request.
void StartConnect(SCTState& st, Socket& s, const sockaddr_in& peer, Nanos now);
// Puts the socket's UDP socket among those the receive thread reads (shared
// with other SCT sockets on the same one). False when no record can be made.
bool RegisterPort(SCTState& st, Socket& s);
// Drops the socket's use of its port; the last one frees the port record.
void ReleasePort(SCTState& st, Socket& s);
// Moves an open socket (state up to SCT_STATE_OPEN_LAST) to closing.
void EnterClosing(Socket& s);
// Connected, or closed by the application and still waiting for the peer to
// acknowledge what it was sent: the socket takes ACKs, NAKs and data, resends
// and answers.
inline bool RunsProtocol(const Socket& s) {
    return s.state == SCT_STATE_CONNECTED || (s.state == SCT_STATE_CLOSING && s.draining);
}
// The caller's lock is held: wakes every caller waiting for room in a send
// buffer or a state change (new data wakes no one, see Retry).
void NotifyCallers();
// True while queued packets wait for their first transmission.
bool HasNewData(const Socket& s);
// Makes an idle sender due now and wakes the send thread.
void WakeSender(Socket& s, Nanos now);
void FreeSocket(SCTState& st, Socket& s);

// Engine steps (sct_receive.cpp, sct_send.cpp, sct_timers.cpp, sct_handshake.cpp).
// Routes one datagram read from `port`.
void OnDatagram(SCTState& st, Port& port, const uint8_t* data, size_t len, const sockaddr_in& from,
                Nanos now);
// The paced sender step of one due socket; the result feeds ApplySendResult.
int SendStep(SCTState& st, Socket& s, Nanos now);
void ApplySendResult(Socket& s, int result, Nanos now);
// The 100 ms timer step of one socket.
void Patrol(SCTState& st, Socket& s, Nanos now);
// A socket the application closed while connected, once the peer has
// acknowledged everything it was sent: the shutdown goes out now rather than
// at the next timer step, and the socket is closed. False, and nothing done,
// while the socket is not such a one or something is unacknowledged.
bool ShutDownIfDrained(Socket& s, Nanos now);
uint32_t ListenerCookie(const SCTState& st, const sockaddr_in& from);

}  // namespace sct
