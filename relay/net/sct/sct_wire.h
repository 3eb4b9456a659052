// Wire layer of SCT: 31-bit sequence arithmetic and the UDT version 4 packet
// layouts (encode and checked decode). Pure functions, safe on any thread.
// Used by the SCT engine, its tests and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sct {

constexpr int32_t kSeqMax = 0x7FFFFFFF;
constexpr int32_t kSeqThreshold = 0x3FFFFFFF;  // 1073741823
constexpr int32_t kMaxMessageNumber = 536870910;
constexpr size_t kHeaderBytes = 16;
constexpr size_t kMaxDatagram = 1448;
constexpr size_t kHandshakeBytes = 64;

int32_t SeqNext(int32_t x);
int32_t SeqPrev(int32_t x);
int32_t SeqAdd(int32_t x, int32_t n);  // n may be negative
// Signed distance from a to b, across the wrap.
int32_t SeqOffset(int32_t a, int32_t b);
// Count of numbers from a to b inclusive.
int32_t SeqLength(int32_t a, int32_t b);
// Sign tells the order of a and b across the wrap.
int32_t SeqCompare(int32_t a, int32_t b);
inline bool SeqAfter(int32_t a, int32_t b) {
    return SeqOffset(b, a) > 0;
}  // a after b
inline bool SeqBefore(int32_t a, int32_t b) {
    return SeqOffset(b, a) < 0;
}  // a before b
int32_t NextMessageNumber(int32_t n);

enum class CtrlType : uint16_t {
    kHandshake = 0,
    kKeepAlive = 1,
    kAck = 2,
    kNak = 3,
    kShutdown = 5,
    kAck2 = 6,
};
constexpr uint16_t kMaxCtrlType = 10;

struct Handshake {
    int32_t version = 4;
    int32_t socketType = 1;
    int32_t isn = 0;
    int32_t mss = 0;
    int32_t flowWindow = 1000;
    int32_t requestType = 1;
    int32_t socketId = 0;
    uint32_t cookie = 0;
    // The address as the 32-bit value whose lowest byte is its first byte:
    // exactly the in-memory s_addr of a sockaddr_in on this machine.
    uint32_t peerIp = 0;
};

struct AckInfo {
    int32_t ackSeq = 0;
    bool light = true;
    bool hasRtt = false;   // RTT, RTT variation and buffer present
    bool hasRate = false;  // receive rate and bandwidth present
    int32_t rtt = 0, rttVar = 0, buffer = 0, rate = 0, bandwidth = 0;
};

// One lost number (first == last) or a run.
struct LossRange {
    int32_t first = 0;
    int32_t last = 0;
};

// A datagram that passed the header and per-type size checks.
struct Packet {
    bool control = false;
    // data
    int32_t seq = 0;
    bool firstInMessage = false, lastInMessage = false;
    int32_t messageNumber = 0;
    // control
    uint16_t type = 0;
    uint32_t additional = 0;
    // both
    uint32_t timestamp = 0;
    uint32_t destId = 0;
    const uint8_t* body = nullptr;  // payload, or the control body as sent
    size_t bodyLen = 0;
};

enum class DecodeStatus {
    kOk,
    kTooShort,         // no room for the header or the type's body
    kTooLong,          // above 1448 bytes
    kUnknownType,      // control type above 10
    kBadBody,          // body length does not fit the type
    kZeroMessageOrId,  // data packet with message number or destination 0
};

DecodeStatus DecodePacket(const uint8_t* data, size_t len, Packet* out);
// Reads the handshake body of a decoded type-0 packet.
Handshake DecodeHandshake(const Packet& p);
// Reads an ACK body (light: one word; full: three words or more).
AckInfo DecodeAck(const Packet& p);
// Reads the loss words of a NAK; a flagged word in last place is one number.
std::vector<LossRange> DecodeNak(const Packet& p);
uint32_t BodyWord(const Packet& p, size_t index);

// Encoders write into `out` (at least kMaxDatagram bytes) and return the size.
size_t EncodeDataHeader(uint8_t* out, int32_t seq, bool first, bool last, int32_t messageNumber,
                        uint32_t timestamp, uint32_t destId);
size_t EncodeHandshake(uint8_t* out, uint32_t destId, const Handshake& hs);
size_t EncodeKeepAlive(uint8_t* out, uint32_t destId);
size_t EncodeShutdown(uint8_t* out, uint32_t destId);
size_t EncodeAck2(uint8_t* out, uint32_t destId, uint32_t ackNumber);
size_t EncodeFullAck(uint8_t* out, uint32_t destId, uint32_t ackNumber, const AckInfo& ack);
size_t EncodeLightAck(uint8_t* out, uint32_t destId, int32_t ackSeq);
// Loss words: a single number, or first with bit 31 set followed by last.
size_t EncodeNak(uint8_t* out, uint32_t destId, const LossRange* ranges, size_t count);
size_t NakWordsFor(const LossRange& r);

void PutWord(uint8_t* p, uint32_t v);
uint32_t GetWord(const uint8_t* p);

}  // namespace sct
