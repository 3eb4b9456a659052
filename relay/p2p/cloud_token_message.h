// The cloud-token server's messages: a request (0x0314, enciphered, or
// 0x030d plain) naming the requester and the device, and the 2320-byte reply
// (0x0315 enciphered, 0x030e plain) with a result and the storage
// credential. ZelWire TCP framing (u16 command, u16 body length,
// little-endian); every message is enciphered with RC4 under a fresh key
// state. Plain functions without state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirado {

constexpr uint16_t kCloudTokenRequest = 0x0314;
constexpr uint16_t kCloudTokenRequestPlain = 0x030d;
constexpr uint16_t kCloudTokenReply = 0x0315;
constexpr uint16_t kCloudTokenReplyPlain = 0x030e;
constexpr size_t kCloudTokenRequestBody = 68;
constexpr size_t kCloudTokenReplyBody = 2320;
constexpr size_t kCloudIdSize = 32;

// The RC4 key of the messages: BREVALT_CLOUD_TOKEN_KEY, by default the
// servers' built-in one.
std::string cloudTokenKey();

// The 72-byte request: request id, then the requester and device texts (cut
// at 32 bytes, NUL-padded); enciphered under key unless plain.
std::vector<uint8_t> packCloudTokenRequest(uint32_t requestId, const std::string& comid,
                                           const std::string& gid, bool plain,
                                           const std::string& key);

// The reply's fields. Texts are kept as their fixed fields arrived (they may
// lack a terminator); text() reads one bounded by its field.
struct CloudTokenReply {
    uint32_t result = 0;
    uint32_t requestId = 0;
    char host[32] = {};
    char domain[64] = {};
    char texts[4][16] = {};
    char text32[32] = {};
    char text64[64] = {};
    char credential[2048] = {};

    template <size_t N>
    static std::string text(const char (&field)[N]) {
        size_t n = 0;
        while (n < N && field[n] != '\0') ++n;
        return std::string(field, n);
    }
    // "host.domain", at most 63 characters.
    std::string storageHost() const;
};

// One whole message (header and body). False for another command or a body
// that is not exactly 2320 bytes; else the reply is deciphered (0x0315) or
// read as it is (0x030e).
bool parseCloudTokenReply(const uint8_t* message, size_t length, const std::string& key,
                          CloudTokenReply* reply);

}  // namespace mirado
