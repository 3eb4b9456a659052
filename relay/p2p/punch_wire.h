// The hole-punching datagrams between the relay, a camera's P2P server and
// the camera: the server request and its answer, the punch request and its
// reply, and the probe. Every one is ZelWire-framed (u16 type, u16 body
// length, little-endian). Addresses travel as dotted IPv4 texts NUL-padded
// to 16 bytes, ports as little-endian u16.
//
// Plain functions without state; any thread may call them. Builders return
// the whole datagram; readers never read past the bytes they are given
// (missing bytes count as zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirado {

enum PunchMessage : uint16_t {
    PUNCH_SERVER_REQUEST = 0x2010,
    PUNCH_SERVER_ANSWER = 0x2011,
    PUNCH_REQUEST = 0x3001,
    PUNCH_REPLY = 0x3002,
    PUNCH_PROBE = 0x1008,
};

// The part of the server's answer kept in the device record: bytes 4 to 91
// of the answer.
constexpr size_t kPunchRecordSize = 88;
constexpr size_t kPunchServerRequestSize = 36;
constexpr size_t kPunchRequestSize = 76;
constexpr size_t kPunchAddressSize = 16;

// The fields of a punch record; addresses come back "" unless they are a
// valid dotted IPv4 address within their 16 bytes.
struct PunchRecordView {
    std::string relayPublic;
    std::string cameraPublic;
    std::string cameraPrivate;
    uint16_t relayPublicPort = 0;
    uint16_t cameraPublicPort = 0;
    uint16_t cameraPrivatePort = 0;
};
PunchRecordView readPunchRecord(const uint8_t* record88);

// A 16-byte address field as text: cut at the first NUL or after 16 bytes,
// and "" unless what is left parses as a dotted IPv4 address.
std::string punchAddressField(const uint8_t* field, size_t available = kPunchAddressSize);

// The type of a datagram; 0 when it is shorter than its header.
uint16_t punchMessageType(const uint8_t* data, size_t length);

std::vector<uint8_t> buildPunchServerRequest(const char* deviceId);
// The punch request from a punch record.
std::vector<uint8_t> buildPunchRequest(const char* deviceId, const uint8_t* record88);
// The probe of punch kind 1 (device identifier, camera's public address and
// port); with a null device identifier the plain probe (body all zero).
std::vector<uint8_t> buildPunchProbe(const char* deviceId, const std::string& cameraPublic,
                                     uint16_t cameraPublicPort);
std::vector<uint8_t> buildPlainPunchProbe();

// The peer a punch reply names (address "" unless valid).
void readPunchReply(const uint8_t* data, size_t length, std::string* address, uint16_t* port);

}  // namespace mirado
