// P2P-server messages on the ZelWire framing (u16 command, u16 body length,
// both little-endian, then the body; see relay/net/zel_header.h): builders
// for what the client sends, and a stream parser that turns the server's
// bytes into decoded messages.
//
// Builders are plain functions; a parser belongs to one connection and is
// used by one thread. Nothing here blocks or fails loudly: a message whose
// body is too short for its layout is skipped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirado {

enum ZelCommand : uint16_t {
    // Sent by the client.
    kZelStatusQuery = 0xA005,     // device id
    kZelReport = 0xA029,          // device id
    kZelForwardRequest = 0xA013,  // device id, u32 kind
    kZelWakeUp = 0xA031,          // device id
    kZelDeviceA020 = 0xA020,      // device id
    kZelAddressA024 = 0xA024,     // 548 bytes: device id at 0, IPv4 text at 36
    kZelTimeRequest = 0xB010,     // empty
    // Sent by the server.
    kZelForwardReply = 0xA002,
    kZelStatus = 0xA006,
    kZelForwardPush = 0xA025,
    kZelReportAck = 0xA030,
    kZelReportAckFlag = 0xA034,
    kZelFunInfo = 0xA033,
    kZelTime = 0xB011,
};

constexpr size_t kZelIdSize = 32;
constexpr size_t kZelFwdAddrSize = 36;
constexpr size_t kZelA024BodySize = 548;
constexpr size_t kZelA024AddressAt = 36;
constexpr size_t kZelA024AddressSize = 16;
constexpr size_t kZelFunInfoMinBody = 32;
constexpr size_t kZelFunInfoMaxBody = 1055;
// No message the client reads has a longer body: a message of a known
// command with a longer one means the stream carries garbage and cannot be
// framed. A message of another command may be longer; it is skipped by its
// length without being held.
constexpr size_t kZelMaxBodyLength = 4096;
// The IPv4 text the 0xA024 builder writes; nothing in the relay sends it.
inline constexpr std::string_view kZelA024Address = "0.0.0.0";

// The whole message for command: kZelStatusQuery, kZelReport, kZelWakeUp
// and kZelDeviceA020 carry devId; kZelForwardRequest devId and word;
// kZelAddressA024 devId and kZelA024Address; kZelTimeRequest nothing.
// devId is cut at 32 bytes. Empty for any other command.
std::vector<uint8_t> packetZelMsg(uint16_t command, std::string_view devId, uint32_t word = 0);
std::vector<uint8_t> packetWakeUp(std::string_view devId);

// One decoded server message. Which fields are set depends on command:
//   kZelForwardReply  word (result), devId, address, port
//   kZelStatus        devId, status
//   kZelForwardPush   word (value), devId, address, port
//   kZelReportAck(Flag) devId, word (online)
//   kZelFunInfo       devId, text
//   other commands    command and bodyLength only
struct ZelMessage {
    uint16_t command = 0;
    uint16_t bodyLength = 0;
    std::string devId;
    uint32_t word = 0;
    uint8_t status = 0;
    std::string address;
    uint16_t port = 0;
    std::string text;
};

// Cuts a TCP byte stream into messages. A message cut by the end of one
// read is held and completed by the next; each message is skipped by its
// own body length, except the time message (kZelTime), which is always
// header-only: its length word is not read. Every field is checked against
// the body length.
class ZelStreamParser {
  public:
    enum class Result { kOk, kUnframed };

    // Appends len bytes and calls onMessage for every complete message, in
    // order. Known commands whose body is too short for their layout are
    // skipped (see skipped()). A message of an unknown command whose body
    // exceeds kZelMaxBodyLength is not delivered: its bytes are dropped as
    // they arrive, so the parser never holds more than one read and one
    // message of kZelMaxBodyLength. A known command with a longer body, or a
    // function-information message whose length lies outside 32..1055, stops
    // the parse: the held bytes are dropped and kUnframed returned, and the
    // caller should drop the connection.
    Result feed(const uint8_t* data, size_t len,
                const std::function<void(const ZelMessage&)>& onMessage);

    void reset() {
        pending_.clear();
        skipping_ = 0;
    }
    // Bytes held of a message not yet complete.
    size_t pendingBytes() const { return pending_.size(); }
    // True while a message is incomplete: bytes are held, or a long body is
    // still being skipped.
    bool midMessage() const { return !pending_.empty() || skipping_ > 0; }
    size_t skipped() const { return skipped_; }

  private:
    std::vector<uint8_t> pending_;
    size_t skipped_ = 0;
    size_t skipping_ = 0;  // bytes of a long unknown body still to drop
};

// Decodes the body of one message (exposed for tests). Returns false when
// the body is too short for the command's layout.
bool decodeZelBody(uint16_t command, const uint8_t* body, size_t len, ZelMessage* out);
// Whether the client reads fields from a message of this command.
bool hasZelLayout(uint16_t command);

}  // namespace mirado
