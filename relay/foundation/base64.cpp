/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit group and cutting it
 * into four 6-bit indexes, or the reverse. The three decoders share one loop: `base64_dec`
 * measures its input and calls `base64_dec2`, which works out a sufficient capacity and calls
 * `base64_dec_bounded`.
 */
#include "relay/foundation/base64.h"

#include <cstdint>
#include <cstring>

const char base64_code[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_enc(const char* input, char* output, int length) {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(input);
    int out = 0;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        output[out++] = base64_code[(group >> 18) & 0x3f];
        output[out++] = base64_code[(group >> 12) & 0x3f];
        output[out++] = base64_code[(group >> 6) & 0x3f];
        output[out++] = base64_code[group & 0x3f];
    }
    const int rest = length - i;
    if (rest > 0) {
        // The absent bytes stay zero in the group. For "fo" the group is 0x666f00, giving indexes
        // 25, 38 and 60, hence "Zm8=".
        uint32_t group = in[i] << 16;
        if (rest == 2) group |= in[i + 1] << 8;
        output[out++] = base64_code[(group >> 18) & 0x3f];
        output[out++] = base64_code[(group >> 12) & 0x3f];
        output[out++] = rest == 2 ? base64_code[(group >> 6) & 0x3f] : '=';
        output[out++] = '=';
    }
    output[out] = '\0';
    return out;
}

int base64_index(char c) {
    // strchr also matches the terminator, so without this test a NUL would get index 64.
    const char* hit = c ? strchr(base64_code, c) : nullptr;
    return hit ? static_cast<int>(hit - base64_code) : -1;
}

int base64_dec_bounded(const char* input, int length, char* output, size_t capacity) {
    if (capacity == 0) return 0;
    size_t out = 0;
    const int groups = length > 0 ? length / 4 : 0;
    for (int g = 0; g < groups; ++g) {
        const char* c = input + g * 4;
        uint8_t v[4];
        // A '=' becomes 255 here, but the bytes it spoils are the ones that the shortened count
        // `n` drops below.
        for (int k = 0; k < 4; ++k) v[k] = static_cast<uint8_t>(base64_index(c[k]));
        uint8_t bytes[3] = {static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4)),
                            static_cast<uint8_t>((v[1] << 4) | (v[2] >> 2)),
                            static_cast<uint8_t>((v[2] << 6) | v[3])};
        int n = 3;
        if (g == groups - 1) {
            if (c[2] == '=') {
                n = 1;
            } else if (c[3] == '=') {
                n = 2;
            }
        }
        // `out + 1` keeps one place free for the closing NUL.
        for (int k = 0; k < n && out + 1 < capacity; ++k)
            output[out++] = static_cast<char>(bytes[k]);
        if (out + 1 >= capacity) break;
    }
    output[out] = '\0';
    return static_cast<int>(out);
}

int base64_dec2(const char* input, int length, char* output) {
    const size_t capacity = 3 * static_cast<size_t>(length > 0 ? length / 4 : 0) + 1;
    return base64_dec_bounded(input, length, output, capacity);
}

int base64_dec(const char* input, char* output) {
    return base64_dec2(input, static_cast<int>(strlen(input)), output);
}
