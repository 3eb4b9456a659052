/*
 * Encodes and decodes the fixed-size punch datagrams. Builders start from a zeroed, framed buffer
 * and fill fields at fixed offsets, so a field left unset goes out as zeros. Readers pass each
 * address through one check that turns anything but dotted IPv4 text into an empty string.
 * buildPunchRequest joins both sides: it reads a record and writes its addresses on, so an invalid
 * one leaves an empty field.
 */
#include "relay/p2p/punch_wire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "relay/net/zel_header.h"

namespace mirado {
namespace {

// Offsets inside the punch record (the answer's offsets less the header).
constexpr size_t kRelayPublicAt = 32;
constexpr size_t kCameraPublicAt = 48;
constexpr size_t kCameraPrivateAt = 64;
constexpr size_t kRelayPublicPortAt = 80;
constexpr size_t kCameraPublicPortAt = 82;
constexpr size_t kCameraPrivatePortAt = 84;
constexpr size_t kIdSize = 32;

// The length field counts the body only: a total of 76 is framed as 72. A total below the header
// size would wrap the subtraction.
std::vector<uint8_t> framed(uint16_t type, size_t total) {
    std::vector<uint8_t> out(total, 0);
    encodeZelHeader(ZelHeader{type, static_cast<uint16_t>(total - kZelHeaderSize)}, out.data(),
                    out.size());
    return out;
}

// Writes no terminator and relies on the zeroed buffer for padding; a 32-character identifier
// fills its field with no NUL. Null leaves the field zero.
void putText(uint8_t* at, size_t size, const char* text) {
    if (text == nullptr) return;
    memcpy(at, text, strnlen(text, size));
}

}  // namespace

std::string punchAddressField(const uint8_t* field, size_t available) {
    if (field == nullptr) return "";
    const size_t room = std::min(available, kPunchAddressSize);
    std::string text(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), room));
    in_addr parsed;
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return "";
    return text;
}

// Takes no length, so the record must hold at least 86 bytes: the last port starts at 84.
PunchRecordView readPunchRecord(const uint8_t* record) {
    PunchRecordView view;
    view.relayPublic = punchAddressField(record + kRelayPublicAt);
    view.cameraPublic = punchAddressField(record + kCameraPublicAt);
    view.cameraPrivate = punchAddressField(record + kCameraPrivateAt);
    view.relayPublicPort = readLe16(record + kRelayPublicPortAt);
    view.cameraPublicPort = readLe16(record + kCameraPublicPortAt);
    view.cameraPrivatePort = readLe16(record + kCameraPrivatePortAt);
    return view;
}

uint16_t punchMessageType(const uint8_t* data, size_t length) {
    ZelHeader header;
    return decodeZelHeader(data, length, &header) ? header.command : 0;
}

std::vector<uint8_t> buildPunchServerRequest(const char* deviceId) {
    std::vector<uint8_t> out = framed(PUNCH_SERVER_REQUEST, kPunchServerRequestSize);
    putText(out.data() + 4, kIdSize, deviceId);
    return out;
}

std::vector<uint8_t> buildPunchRequest(const char* deviceId, const uint8_t* record) {
    std::vector<uint8_t> out = framed(PUNCH_REQUEST, kPunchRequestSize);
    putText(out.data() + 4, kIdSize, deviceId);
    const PunchRecordView view = readPunchRecord(record);
    // The order differs from the record: there the relay's address precedes the camera's, here the
    // camera's comes first.
    putText(out.data() + 40, kPunchAddressSize, view.cameraPublic.c_str());
    putText(out.data() + 56, kPunchAddressSize, view.relayPublic.c_str());
    writeLe16(out.data() + 72, view.cameraPublicPort);
    writeLe16(out.data() + 74, view.relayPublicPort);
    return out;
}

std::vector<uint8_t> buildPunchProbe(const char* deviceId, const std::string& cameraPublic,
                                     uint16_t cameraPublicPort) {
    std::vector<uint8_t> out = framed(PUNCH_PROBE, kPunchRequestSize);
    // Returning before the address is written makes this equal to the plain probe, whatever
    // address was passed.
    if (deviceId == nullptr) return out;
    putText(out.data() + 4, kIdSize, deviceId);
    putText(out.data() + 40, kPunchAddressSize, cameraPublic.c_str());
    writeLe16(out.data() + 72, cameraPublicPort);
    return out;
}

std::vector<uint8_t> buildPlainPunchProbe() {
    return framed(PUNCH_PROBE, kPunchRequestSize);
}

void readPunchReply(const uint8_t* data, size_t length, std::string* address, uint16_t* port) {
    uint8_t whole[kPunchRequestSize] = {};
    memcpy(whole, data, std::min(length, sizeof whole));
    *address = punchAddressField(whole + 56);
    *port = readLe16(whole + 74);
}

}  // namespace mirado
