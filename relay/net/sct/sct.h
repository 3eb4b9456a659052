// SCT: the relay's reliable, message-oriented transport over UDP, speaking the
// UDT version 4 wire protocol. Callers hand it a bound UDP socket; SCT keeps a
// duplicate of that descriptor, runs the handshake, packetises, retransmits and
// delivers whole messages.
//
// All state lives in one process-wide record guarded by one lock and served by
// three worker threads (receive, send, timers). Every call may be made from any
// thread once startup() has run; each takes the transport's lock for its work.
// Calls made before startup() or after cleanup() fail at once with the failure
// value listed for them. SCT never calls back into its callers.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>

struct SCTState;

// Socket states, as returned by SCTGetOption(id, SCT_OPT_STATE, &out). They
// only ever move upwards, so "still open" is a comparison with
// SCT_STATE_OPEN_LAST.
enum : int {
    SCT_STATE_OPENED = 27,
    SCT_STATE_BOUND = 28,
    SCT_STATE_LISTENING = 29,
    SCT_STATE_CONNECTING = 30,
    SCT_STATE_CONNECTED = 31,
    // Never entered: the highest value that still counts as open.
    SCT_STATE_OPEN_LAST = 32,
    // Closing: a socket the application closed while connected goes on
    // acknowledging, resending and answering until the peer has everything
    // (or falls silent); the shutdown follows.
    SCT_STATE_CLOSING = 33,
    SCT_STATE_CLOSED = 34,  // shutdown sent, or the connect gave up
};

// Options of SCTSetOption / SCTGetOption.
enum : int {
    SCT_OPT_SEND_BUFFER = 1,       // bytes: (MSS - 44) x packet limit
    SCT_OPT_PACKET_SIZE = 3,       // MSS + 14; settable 201..1490 before connecting
    SCT_OPT_STATE = 4,             // read only
    SCT_OPT_MESSAGES_WAITING = 5,  // read only
};

// The largest message one SCTSend / SCTDiscreteSend call accepts. A message is
// delivered only once all of it sits in the peer's 1000-packet receive window,
// so it must fit there with room to spare: at most SCT_MAX_MESSAGE_BYTES bytes
// and at most SCT_MAX_MESSAGE_PACKETS packets at the socket's packet size.
// Larger messages are refused with 0.
constexpr int SCT_MAX_MESSAGE_BYTES = 1 << 20;
constexpr int SCT_MAX_MESSAGE_PACKETS = 768;

// Starts the transport (lock, tables, three worker threads). Returns 1; a
// second call while running changes nothing and returns 1.
int startup();
// Stops the worker threads, frees every socket, port record and buffer and
// clears the state; startup() may be called again. Calls running on other
// threads finish safely (they fail once the state is gone). Returns 1.
int cleanup();
// 10 start, 12 stop, 11 hand out the state record (while running) in *out.
// 1 on success, 0 otherwise.
int SCTGlobalOperate(int kind, SCTState** out);

// New socket in state 27; its id (a random positive 31-bit value), 0 on failure.
int SCTOpen();
// Binds socket `id` (state 27) to a UDP socket with a non-zero local port. The
// descriptor is made non-blocking and SCT keeps a duplicate of its own, so the
// caller may close its descriptor whenever it likes. 1, or -1 on failure.
int SCTBind(int id, int udpSocket);
// Starts the handshake towards ipv4Text:port (state 28 -> 30). Always -1;
// callers watch SCT_OPT_STATE for 31 (connected) or above (failed).
int SCTConnectNoBlock(int id, const char* ipv4Text, int port);
// As SCTConnectNoBlock, then waits up to ms: 1 connected, -1 failed or timed
// out (the socket is then in state 34).
int SCTConnectTimeOut(int id, const char* ipv4Text, int port, int ms);
// Bound socket (28) becomes the listener of its UDP port (29). 1, or -1.
int SCTListen(int id, int backlog);
// Id of the oldest accepted connection of listener `id`, with the peer
// address (16 bytes) in *peer and 16 in *len when both are given; -1 when
// none is ready; 0 when `id` is not a listening socket.
int SCTAccept(int id, sockaddr* peer, int* len);
int SCTAcceptTimeOut(int id, sockaddr* peer, int* len, int ms);

// Queues one message. 0: no such socket, no data, message above the cap, or
// no memory (nothing of the message is queued then); -1: not connected yet,
// send buffer full or len <= 0; else len. In a state after 31: 0.
int SCTSend(int id, const void* data, int len);
// SCTSend, retried while it returns -1 until ms have passed.
int SCTSendTimeOut(int id, const void* data, int len, int ms);
// Several buffers sent as one message; results as SCTSend.
int SCTDiscreteSend(int id, const iovec* buffers, int count);
int SCTDiscreteSendTimeOut(int id, const iovec* buffers, int count, int ms);

// Copies at most len bytes of the oldest complete message (the rest of a
// longer message stays for the next call). Bytes copied; -1 nothing waiting
// while connected (or still connecting, or buf null); 0 no such socket, not
// started, or end of stream (closed and nothing left).
int SCTRecv(int id, void* buf, int len);
// SCTRecv; when it yields -1 and ms >= 70, keeps trying for ms - 70 more
// milliseconds. Returns the first result other than -1, else -1.
int SCTRecvTimeOut(int id, void* buf, int len, int ms);
// Oldest datagram that arrived on the UDP port `localPort` but belongs to no
// SCT socket, byte for byte as it arrived: min(len, size) bytes and the
// sender's address (16 bytes) into *from when given. 0: no port record for
// that port; -1: nothing queued or len 0. At most 100 are kept per UDP
// socket; when several UDP sockets hold the port, the newest one's come first.
int SCTRecvMsgByPort(int localPort, void* buf, int len, sockaddr* from);
// 1 when a connected socket has this peer (address in network byte order).
int SCTCheckConnection(uint32_t peerIPv4, int port);
// Marks the socket closed by the application and stores 0 in *id; false
// when the id names no socket. Returns at once: a connected socket then
// keeps running the protocol until every packet it sent is acknowledged and
// sends its shutdown with the last ACK (at once, from this call, when nothing
// is unacknowledged). When the peer falls silent for the silence
// period (or stops acknowledging for as long) first, the rest is given up
// and an error line says how much.
bool SCTClose(int* id);
int SCTSetOption(int id, int option, int value);
int SCTGetOption(int id, int option, int* out);
