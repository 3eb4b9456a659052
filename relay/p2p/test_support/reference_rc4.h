// Test helper: RC4 and Base64 written from their public descriptions, apart
// from the relay's own, so a test's expected bytes do not come from the
// code under test (a wrong key schedule or alphabet cannot cancel out).
// Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mirado {

// The RC4 keystream of key over bytes (encrypts and decrypts alike).
inline std::vector<uint8_t> referenceRc4(const std::string& key, std::vector<uint8_t> bytes) {
    uint8_t box[256];
    for (int i = 0; i < 256; ++i) box[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + box[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xff;
        std::swap(box[i], box[j]);
    }
    for (size_t n = 0, i = 0, j = 0; n < bytes.size(); ++n) {
        i = (i + 1) & 0xff;
        j = (j + box[i]) & 0xff;
        std::swap(box[i], box[j]);
        bytes[n] ^= box[(box[i] + box[j]) & 0xff];
    }
    return bytes;
}

// Base64 with the standard alphabet and '=' padding.
inline std::string referenceBase64(const std::vector<uint8_t>& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const uint32_t a = bytes[i];
        const uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const uint32_t triple = a << 16 | b << 8 | c;
        out += kAlphabet[triple >> 18 & 63];
        out += kAlphabet[triple >> 12 & 63];
        out += i + 1 < bytes.size() ? kAlphabet[triple >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=';
    }
    return out;
}

}  // namespace mirado
