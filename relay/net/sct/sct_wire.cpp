/*
 * Translates between packet fields and big-endian words, and does the sequence arithmetic that
 * wraps at 2^31. A received datagram goes through DecodePacket first, which checks its size and
 * fills a Packet; DecodeHandshake, DecodeAck and DecodeNak then read the body through BodyWord.
 * Control encoders start with EncodeControl and append their words after the header. No state is
 * kept between calls, but a decoded Packet points into the caller's buffer.
 */
#include "relay/net/sct/sct_wire.h"

#include <cstring>

namespace sct {

namespace {
// How many sequence numbers exist, 0 to kSeqMax. It is 64 bits wide because 2^31 does not fit in
// int32_t.
constexpr int64_t kSeqSpan = int64_t{1} << 31;

// Bit 31 of the first word marks a control packet and the type sits in the bits from 16 up, so a
// NAK (type 3) starts with 80030000. The timestamp word is sent as 0, and the returned size is the
// offset where the body begins.
size_t EncodeControl(uint8_t* out, CtrlType type, uint32_t additional, uint32_t destId) {
    PutWord(out, 0x80000000u | (uint32_t{static_cast<uint16_t>(type)} << 16));
    PutWord(out + 4, additional);
    PutWord(out + 8, 0);
    PutWord(out + 12, destId);
    return kHeaderBytes;
}

// Builds a 20-byte packet whose body is a single zero word; DecodePacket would accept these types
// without it.
size_t EncodeOneZeroWord(uint8_t* out, CtrlType type, uint32_t additional, uint32_t destId) {
    size_t n = EncodeControl(out, type, additional, destId);
    PutWord(out + n, 0);
    return n + 4;
}

// Whether a control body is long enough for what is read from it.
bool BodyFits(uint16_t type, size_t bodyLen) {
    // The enum has a fixed underlying type, so casting a number it does not list is well defined,
    // and types such as 4 or 7 reach the default.
    switch (static_cast<CtrlType>(type)) {
        case CtrlType::kHandshake:
            return bodyLen >= kHandshakeBytes - kHeaderBytes;
        case CtrlType::kAck:
            // One word is a light ACK and three or more carry RTT values. An 8-byte body is
            // neither, and is refused.
            return bodyLen == 4 || bodyLen >= 12;
        case CtrlType::kNak:
            return bodyLen % 4 == 0;
        default:
            return true;  // keep-alive, shutdown, ACK2 and the ignored types carry nothing we read
    }
}
}  // namespace

void PutWord(uint8_t* p, uint32_t v) {
    // Shifting out the high byte first gives the same wire order on any host and puts no alignment
    // demand on p.
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t GetWord(const uint8_t* p) {
    // Each byte is widened to unsigned before its shift, because moving a byte of 0x80 or more up
    // by 24 would overflow a signed int.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int32_t SeqNext(int32_t x) {
    return x == kSeqMax ? 0 : x + 1;
}
int32_t SeqPrev(int32_t x) {
    return x == 0 ? kSeqMax : x - 1;
}

int32_t SeqAdd(int32_t x, int32_t n) {
    // The sum is taken in 64 bits so it cannot overflow. The remainder keeps the sign of the sum,
    // so 0 + -1 gives -1, which the next line lifts to 2147483647.
    int64_t v = (int64_t{x} + n) % kSeqSpan;
    if (v < 0) v += kSeqSpan;
    return static_cast<int32_t>(v);
}

int32_t SeqOffset(int32_t a, int32_t b) {
    // A plain difference beyond 1073741822 either way is taken to have crossed the wrap: from
    // 2147483640 to 5 it is -2147483635, and adding 2^31 gives 13.
    int64_t d = int64_t{b} - a;
    if (d > kSeqThreshold - 1)
        d -= kSeqSpan;
    else if (d < -(kSeqThreshold - 1))
        d += kSeqSpan;
    return static_cast<int32_t>(d);
}

int32_t SeqLength(int32_t a, int32_t b) {
    int64_t n = int64_t{b} - a + 1;
    // When b is below a the run passes the wrap: 2147483646 to 1 first gives -2147483644, and
    // adding 2^31 gives 4.
    if (b < a) n += kSeqSpan;
    return static_cast<int32_t>(n);
}

int32_t SeqCompare(int32_t a, int32_t b) {
    int64_t d = int64_t{a} - b;
    // Close numbers give their real difference. Farther apart the sign is flipped, since the
    // smaller one has wrapped and is the later; the size of that result is not a distance.
    if (d < kSeqThreshold && d > -kSeqThreshold) return static_cast<int32_t>(d);
    return static_cast<int32_t>(int64_t{b} - a);
}

int32_t NextMessageNumber(int32_t n) {
    // Skips 0 on the way round, because DecodePacket refuses a data packet with message number 0.
    return n >= kMaxMessageNumber ? 1 : n + 1;
}

DecodeStatus DecodePacket(const uint8_t* data, size_t len, Packet* out) {
    // Must come before the header words are read, as they take up the first 16 bytes.
    if (len < kHeaderBytes) return DecodeStatus::kTooShort;
    if (len > kMaxDatagram) return DecodeStatus::kTooLong;
    // Filled locally and copied out at the end, so *out is unchanged when a check fails.
    Packet p;
    uint32_t w0 = GetWord(data), w1 = GetWord(data + 4);
    p.timestamp = GetWord(data + 8);
    p.destId = GetWord(data + 12);
    // Points into the datagram without copying, so data must outlive the use of the body.
    p.body = data + kHeaderBytes;
    p.bodyLen = len - kHeaderBytes;
    if (w0 & 0x80000000u) {
        p.control = true;
        p.type = static_cast<uint16_t>((w0 >> 16) & 0x7FFF);
        p.additional = w1;
        if (p.type > kMaxCtrlType) return DecodeStatus::kUnknownType;
        if (!BodyFits(p.type, p.bodyLen)) {
            // For type 0 BodyFits fails just when the body is short of 48 bytes, so a cut
            // handshake reports kTooShort while a bad ACK or NAK length reports kBadBody.
            return p.type == 0 && p.bodyLen < kHandshakeBytes - kHeaderBytes
                       ? DecodeStatus::kTooShort
                       : DecodeStatus::kBadBody;
        }
    } else {
        p.seq = static_cast<int32_t>(w0 & 0x7FFFFFFFu);
        // The second word holds two flags in its top bits and the number in its low 29 bits:
        // c0000005 is message 5, both first and last. Bit 29 is ignored.
        p.firstInMessage = (w1 & 0x80000000u) != 0;
        p.lastInMessage = (w1 & 0x40000000u) != 0;
        p.messageNumber = static_cast<int32_t>(w1 & 0x1FFFFFFFu);
        if (p.bodyLen == 0) return DecodeStatus::kTooShort;
        if (p.messageNumber == 0 || p.destId == 0) return DecodeStatus::kZeroMessageOrId;
    }
    *out = p;
    return DecodeStatus::kOk;
}

uint32_t BodyWord(const Packet& p, size_t index) {
    // A word not wholly inside the body reads as 0, which lets DecodeAck ask for optional words
    // without checking the length itself.
    if ((index + 1) * 4 > p.bodyLen) return 0;
    return GetWord(p.body + index * 4);
}

Handshake DecodeHandshake(const Packet& p) {
    Handshake h;
    h.version = static_cast<int32_t>(BodyWord(p, 0));
    h.socketType = static_cast<int32_t>(BodyWord(p, 1));
    h.isn = static_cast<int32_t>(BodyWord(p, 2));
    h.mss = static_cast<int32_t>(BodyWord(p, 3));
    h.flowWindow = static_cast<int32_t>(BodyWord(p, 4));
    h.requestType = static_cast<int32_t>(BodyWord(p, 5));
    h.socketId = static_cast<int32_t>(BodyWord(p, 6));
    h.cookie = BodyWord(p, 7);
    uint32_t ipWord = BodyWord(p, 8);
    // The first address byte travels as the lowest byte of the word.
    uint8_t bytes[4] = {static_cast<uint8_t>(ipWord), static_cast<uint8_t>(ipWord >> 8),
                        static_cast<uint8_t>(ipWord >> 16), static_cast<uint8_t>(ipWord >> 24)};
    // Copying the bytes in address order leaves peerIp in network order in memory, whatever the
    // host's own byte order.
    std::memcpy(&h.peerIp, bytes, 4);
    return h;
}

AckInfo DecodeAck(const Packet& p) {
    AckInfo a;
    a.ackSeq = static_cast<int32_t>(BodyWord(p, 0) & 0x7FFFFFFFu);
    a.light = p.bodyLen < 12;
    a.hasRtt = p.bodyLen >= 12;
    a.rtt = static_cast<int32_t>(BodyWord(p, 1));
    a.rttVar = static_cast<int32_t>(BodyWord(p, 2));
    a.buffer = static_cast<int32_t>(BodyWord(p, 3));
    // Six words are needed for the rate and bandwidth; in a shorter body BodyWord yields 0 for
    // them.
    a.hasRate = p.bodyLen >= 24;
    a.rate = static_cast<int32_t>(BodyWord(p, 4));
    a.bandwidth = static_cast<int32_t>(BodyWord(p, 5));
    return a;
}

std::vector<LossRange> DecodeNak(const Packet& p) {
    std::vector<LossRange> out;
    size_t words = p.bodyLen / 4;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w = BodyWord(p, i);
        int32_t first = static_cast<int32_t>(w & 0x7FFFFFFFu);
        // A flagged word takes the next one as the end of its run, and ++i skips that word. The
        // words c, 8000000e, f become {12,12} and {14,15}.
        if ((w & 0x80000000u) && i + 1 < words) {
            out.push_back({first, static_cast<int32_t>(BodyWord(p, ++i) & 0x7FFFFFFFu)});
        } else {
            out.push_back({first, first});
        }
    }
    return out;
}

size_t EncodeDataHeader(uint8_t* out, int32_t seq, bool first, bool last, int32_t messageNumber,
                        uint32_t timestamp, uint32_t destId) {
    // The mask keeps bit 31 clear; were it set, the receiver would take the packet for a control
    // packet.
    PutWord(out, static_cast<uint32_t>(seq) & 0x7FFFFFFFu);
    uint32_t w1 = static_cast<uint32_t>(messageNumber) & 0x1FFFFFFFu;
    if (first) w1 |= 0x80000000u;
    if (last) w1 |= 0x40000000u;
    PutWord(out + 4, w1);
    PutWord(out + 8, timestamp);
    PutWord(out + 12, destId);
    return kHeaderBytes;
}

size_t EncodeHandshake(uint8_t* out, uint32_t destId, const Handshake& hs) {
    size_t n = EncodeControl(out, CtrlType::kHandshake, 0, destId);
    uint8_t ip[4];
    std::memcpy(ip, &hs.peerIp, 4);
    uint32_t ipWord = uint32_t{ip[0]} | (uint32_t{ip[1]} << 8) | (uint32_t{ip[2]} << 16) |
                      (uint32_t{ip[3]} << 24);
    // The last three words are zero and DecodeHandshake does not read them, but they bring the
    // body to 12 * 4 = 48 bytes, the least BodyFits accepts.
    const uint32_t words[12] = {static_cast<uint32_t>(hs.version),
                                static_cast<uint32_t>(hs.socketType),
                                static_cast<uint32_t>(hs.isn),
                                static_cast<uint32_t>(hs.mss),
                                static_cast<uint32_t>(hs.flowWindow),
                                static_cast<uint32_t>(hs.requestType),
                                static_cast<uint32_t>(hs.socketId),
                                hs.cookie,
                                ipWord,
                                0,
                                0,
                                0};
    for (uint32_t w : words) {
        PutWord(out + n, w);
        n += 4;
    }
    return n;
}

size_t EncodeKeepAlive(uint8_t* out, uint32_t destId) {
    return EncodeOneZeroWord(out, CtrlType::kKeepAlive, 0, destId);
}

size_t EncodeShutdown(uint8_t* out, uint32_t destId) {
    return EncodeOneZeroWord(out, CtrlType::kShutdown, 0, destId);
}

size_t EncodeAck2(uint8_t* out, uint32_t destId, uint32_t ackNumber) {
    return EncodeOneZeroWord(out, CtrlType::kAck2, ackNumber, destId);
}

size_t EncodeFullAck(uint8_t* out, uint32_t destId, uint32_t ackNumber, const AckInfo& ack) {
    size_t n = EncodeControl(out, CtrlType::kAck, ackNumber, destId);
    // The flags light, hasRtt and hasRate are not consulted: six words go out, so the receiver
    // works out the flags from the length.
    const int32_t words[6] = {ack.ackSeq, ack.rtt, ack.rttVar, ack.buffer, ack.rate, ack.bandwidth};
    for (int32_t w : words) {
        PutWord(out + n, static_cast<uint32_t>(w));
        n += 4;
    }
    return n;
}

size_t EncodeLightAck(uint8_t* out, uint32_t destId, int32_t ackSeq) {
    size_t n = EncodeControl(out, CtrlType::kAck, 0, destId);
    PutWord(out + n, static_cast<uint32_t>(ackSeq));
    return n + 4;
}

size_t NakWordsFor(const LossRange& r) {
    // Has to agree with the branches of EncodeNak, so that the words counted are the words
    // written.
    return r.first == r.last ? 1 : 2;
}

// Room in out is not checked. With kMaxDatagram bytes there is space for (1448 - 16) / 4 = 358
// loss words, so the ranges must not need more.
size_t EncodeNak(uint8_t* out, uint32_t destId, const LossRange* ranges, size_t count) {
    size_t n = EncodeControl(out, CtrlType::kNak, 0, destId);
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].first == ranges[i].last) {
            PutWord(out + n, static_cast<uint32_t>(ranges[i].first));
            n += 4;
        } else {
            PutWord(out + n, static_cast<uint32_t>(ranges[i].first) | 0x80000000u);
            PutWord(out + n + 4, static_cast<uint32_t>(ranges[i].last));
            n += 8;
        }
    }
    return n;
}

}  // namespace sct
