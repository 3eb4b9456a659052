// Location-server messages: the enciphered device query the client sends,
// the location record (tagLbsMsgResp) the server answers with, and the
// parser that cuts the server's byte stream into answer records.
//
// Wire form (TCP, all integers little-endian): every record is a u32 total
// length in the clear, then length-4 bytes enciphered with RC4 under
// kLbsKey, the key stream restarted for every record.
//
// Plain functions and a parser without shared state: any thread may use
// them; one parser belongs to one connection and one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/net/fixed_text.h"

// The answer for one device: which P2P server it is registered with. Also
// the record the P2P-server client keeps per device. The layout is the wire
// layout (144 bytes); text fields are NUL-padded and need not be
// terminated, so read them with the text accessors.
struct tagLbsMsgResp {
    char zelSvrAddr[32];  // P2P-server address; empty when the server knows none
    uint16_t zelSvrPort;  // P2P-server TCP port
    char pushSvrAddr[34];
    uint16_t pushSvrPort;
    char stationAddr[32];
    uint16_t stationPort;
    uint8_t reserved[8];
    char devId[32];

    std::string zelSvrText() const;
    std::string pushSvrText() const;
    std::string stationText() const;
    std::string devIdText() const;
};
static_assert(sizeof(tagLbsMsgResp) == 144, "tagLbsMsgResp is the 144-byte wire record");

namespace mirado {

// The location servers' cipher key; a constant of the protocol.
inline constexpr std::string_view kLbsKey = "pmvrqsk-3b9d0e5a7c2f14";

constexpr size_t kLbsQuerySize = 44;
constexpr size_t kLbsMsgRespSize = 144;
constexpr uint16_t kLbsTypeLocation = 9;

// Enciphers (or deciphers) one record's len bytes in place: RC4 under
// kLbsKey, the key stream started afresh.
void lbsCipher(uint8_t* data, size_t len);

// Decodes the 144 bytes at in (ports little-endian on the wire).
tagLbsMsgResp decodeLbsMsgResp(const uint8_t* in);
// Writes the 144-byte wire form of resp to out.
void encodeLbsMsgResp(const tagLbsMsgResp& resp, uint8_t* out);

// Writes the 44-byte query for devId (cut at 32 bytes) to out. Returns
// kLbsQuerySize, or -1 (nothing written) when out is null or too short.
int packLbsPacket(std::string_view devId, uint8_t* out, size_t outLen);

// Record lengths the client accepts.
bool isAcceptedLbsRecordLength(uint32_t length);

// Cuts the server's stream into records. A record cut by the end of one
// read is kept and completed by the next; each record is skipped by its own
// length. A length other than the accepted ones cannot be framed further:
// the bytes held so far are dropped.
class LbsRecordParser {
  public:
    enum class Result { kOk, kBadLength };

    // Appends len bytes and calls onAnswer, in order, for each complete
    // record of type 9, subtype 0 that holds a whole location record.
    // Returns kBadLength when an unacceptable record length was met (what
    // was buffered is dropped; the answers before it were delivered).
    Result feed(const uint8_t* data, size_t len,
                const std::function<void(const tagLbsMsgResp&)>& onAnswer);

    // Drops what is held (a new connection starts a new stream).
    void reset() { pending_.clear(); }
    size_t pendingBytes() const { return pending_.size(); }

  private:
    std::vector<uint8_t> pending_;
};

}  // namespace mirado
