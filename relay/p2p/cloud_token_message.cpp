/*
 * Builds cloud-token requests and takes replies apart, working on whole messages held in memory.
 * In both directions the ZelWire header stays in the clear and tells by its command whether the
 * body is enciphered, so a reply's header is checked before its body is touched.
 */
#include "relay/p2p/cloud_token_message.h"

#include <cstring>

#include "common/settings.h"
#include "relay/foundation/rc4.h"
#include "relay/net/zel_header.h"

namespace mirado {
namespace {

constexpr const char* kBuiltInKey = "vodmeriku83925467";

// RC4 combines the bytes with a key stream, so this one function both enciphers and deciphers, in
// place. The state is set up anew on each call because a continued key stream would not match the
// other side's.
void crypt(const std::string& key, uint8_t* bytes, size_t length) {
    rc4_state state;
    rc4_init(&state, key.data(), static_cast<int>(key.size()));
    rc4_crypt(&state, bytes, bytes, static_cast<int>(length));
}

// Writes no terminator and no padding: a 32-byte text fills its field, and a shorter one relies on
// the zero-filled buffer behind it.
void putText(uint8_t* out, const std::string& text, size_t size) {
    memcpy(out, text.data(), text.size() < size ? text.size() : size);
}

}  // namespace

std::string cloudTokenKey() {
    return brevalt::settingString("BREVALT_CLOUD_TOKEN_KEY", kBuiltInKey);
}

std::vector<uint8_t> packCloudTokenRequest(uint32_t requestId, const std::string& comid,
                                           const std::string& gid, bool plain,
                                           const std::string& key) {
    std::vector<uint8_t> out(kZelHeaderSize + kCloudTokenRequestBody, 0);
    ZelHeader header;
    header.command = plain ? kCloudTokenRequestPlain : kCloudTokenRequest;
    header.bodyLength = kCloudTokenRequestBody;
    encodeZelHeader(header, out.data(), out.size());
    uint8_t* body = out.data() + kZelHeaderSize;
    writeLe32(body, requestId);
    putText(body + 4, comid, kCloudIdSize);
    putText(body + 4 + kCloudIdSize, gid, kCloudIdSize);
    if (!plain && !key.empty()) crypt(key, body, kCloudTokenRequestBody);
    return out;
}

// The fields allow up to 32 + 1 + 64 = 97 characters, so the end of a long domain is cut off here.
std::string CloudTokenReply::storageHost() const {
    std::string name = text(host) + "." + text(domain);
    if (name.size() > 63) name.resize(63);
    return name;
}

bool parseCloudTokenReply(const uint8_t* message, size_t length, const std::string& key,
                          CloudTokenReply* reply) {
    ZelHeader header;
    if (reply == nullptr || !decodeZelHeader(message, length, &header)) return false;
    if (header.command != kCloudTokenReply && header.command != kCloudTokenReplyPlain) {
        return false;
    }
    // The header must announce the exact body size and the bytes must really be there; bytes after
    // the body are ignored.
    if (header.bodyLength != kCloudTokenReplyBody ||
        length < kZelHeaderSize + kCloudTokenReplyBody) {
        return false;
    }
    // Deciphering works in place, so it is done on a copy and the caller's message stays as it
    // was.
    std::vector<uint8_t> body(message + kZelHeaderSize,
                              message + kZelHeaderSize + kCloudTokenReplyBody);
    if (header.command == kCloudTokenReply && !key.empty()) crypt(key, body.data(), body.size());
    // Filled locally and assigned at the end, so a false return leaves *reply untouched.
    CloudTokenReply out;
    out.result = readLe32(body.data());
    out.requestId = readLe32(body.data() + 4);
    // The fields follow one another from offset 16: 16 + 32 = 48, + 64 = 112, + 64 = 176, + 32 =
    // 208, + 64 = 272, and + 2048 = 2320, the body's end. Bytes 8 to 15 are not read.
    memcpy(out.host, body.data() + 16, sizeof out.host);
    memcpy(out.domain, body.data() + 48, sizeof out.domain);
    memcpy(out.texts, body.data() + 112, sizeof out.texts);
    memcpy(out.text32, body.data() + 176, sizeof out.text32);
    memcpy(out.text64, body.data() + 208, sizeof out.text64);
    memcpy(out.credential, body.data() + 272, sizeof out.credential);
    *reply = out;
    return true;
}

}  // namespace mirado
