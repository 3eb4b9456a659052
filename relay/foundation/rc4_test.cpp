/*
 * Compares the RC4 functions with published results and then checks the rules of this
 * implementation: indices that restart, the need for a fresh key schedule, and the limits of the
 * Base64 form. Small helpers produce a bare keystream and turn hex text into bytes.
 */
#include "relay/foundation/rc4.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Enciphering zeros gives the keystream itself, since x ^ 0 = x.
std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, size_t length) {
    rc4_state state;
    rc4_init(&state, reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
    std::vector<uint8_t> zeros(length, 0), out(length);
    rc4_crypt(&state, zeros.data(), out.data(), static_cast<int>(length));
    return out;
}

// Reads two digits at a time and skips spaces, so "0102" and "01 02" give the same bytes. A single
// digit left at the end is ignored.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

}  // namespace

// Keystream vectors of RFC 6229 (key, offset, 16 bytes at that offset).
TEST(Rc4, ReproducesThePublishedKeystreams) {
    struct Vector {
        std::string key;
        size_t offset;
        std::string bytes;
    };
    const Vector vectors[] = {
        {"0102030405", 0, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"},
        {"0102030405", 16, "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
        {"0102030405", 240, "28 cb 11 32 c9 6c e2 86 42 1d ca ad b8 b6 9e ae"},
        {"0102030405", 256, "1c fc f6 2b 03 ed db 64 1d 77 df cf 7f 8d 8c 93"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
    };
    for (const Vector& v : vectors) {
        // The stream has no way to seek, so it is generated from the start and the front part
        // dropped. Offset 240 takes 256 bytes, and the last of them is drawn with index1 wrapped
        // round to 0.
        std::vector<uint8_t> stream = keystream(hex(v.key), v.offset + 16);
        std::vector<uint8_t> window(stream.begin() + v.offset, stream.end());
        EXPECT_EQ(window, hex(v.bytes)) << v.key << " at " << v.offset;
    }
}

TEST(Rc4, EachCallRestartsTheIndicesButKeepsThePermutation) {
    rc4_state state;
    rc4_init(&state, "Key", 3);
    const uint8_t plain[] = "Plaintext";
    // Room for the nine letters only; the closing NUL is not enciphered.
    uint8_t first[9], second[9];
    rc4_crypt(&state, plain, first, 9);
    EXPECT_EQ(std::vector<uint8_t>(first, first + 9), hex("bb f3 16 e8 d9 40 af 0a d3"));
    rc4_crypt(&state, plain, second, 9);
    EXPECT_NE(std::vector<uint8_t>(second, second + 9), std::vector<uint8_t>(first, first + 9))
        << "a second call without rc4_init is neither the same nor the continued stream";
    // Two calls of nine bytes leave 9 and not 18, which shows that the second one began at 0
    // again.
    EXPECT_EQ(state.index1, 9);
}

TEST(Rc4, DecipheringWithAFreshKeyScheduleGivesTheTextBack) {
    uint8_t buffer[] = "camera request body";
    const std::string original(reinterpret_cast<char*>(buffer));
    rc4_state state;
    rc4_init(&state, "secret", 6);
    // Works in place and leaves out the closing NUL, so the buffer still ends as a C string.
    rc4_crypt(&state, buffer, buffer, sizeof buffer - 1);
    EXPECT_NE(std::string(reinterpret_cast<char*>(buffer)), original);
    // The first pass has changed the permutation; without this call the second pass would draw a
    // different keystream and not restore the text.
    rc4_init(&state, "secret", 6);
    rc4_crypt(&state, buffer, buffer, sizeof buffer - 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), original);
}

TEST(Rc4, Base64FormOfSevenBytesAndItsInverse) {
    rc4_state state;
    rc4_init(&state, "Key", 3);
    const uint8_t word[] = "Passwrd";
    uint8_t out[16];
    // The filler makes the strlen below depend on the NUL that the encoder has to write.
    memset(out, 'x', sizeof out);
    rc4_base64_encrypt(&state, word, out, 7);
    // Seven bytes fill three groups of three, so 12 characters result; the last group holds a
    // single byte and ends in "==".
    EXPECT_EQ(strlen(reinterpret_cast<char*>(out)), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)).substr(10), "==");

    // Zeroed because the decryption writes just the seven bytes and no NUL after them.
    uint8_t back[16] = {};
    rc4_init(&state, "Key", 3);
    EXPECT_EQ(base64_rc4_decrypt(&state, out, back), 7);
    EXPECT_STREQ(reinterpret_cast<char*>(back), "Passwrd");
}

TEST(Rc4, Base64FormRefusesInputLargerThanItsWorkBuffer) {
    std::vector<uint8_t> input(kRc4Base64MaxInput + 1, 'a');
    std::vector<uint8_t> out(2000, 'x');
    rc4_state state;
    rc4_init(&state, "k", 1);
    CaptureStderr();
    rc4_base64_encrypt(&state, input.data(), out.data(), static_cast<int>(input.size()));
    EXPECT_NE(GetCapturedStderr().find("refused"), std::string::npos);
    EXPECT_EQ(out[0], '\0');
    // A refusal writes only the first byte of the output; the rest keeps its filler.
    EXPECT_EQ(out[1], 'x');

    rc4_init(&state, "k", 1);
    rc4_base64_encrypt(&state, input.data(), out.data(), kRc4Base64MaxInput);
    // 1024 bytes need 342 groups of three, and 342 * 4 = 1368 characters.
    EXPECT_EQ(strlen(reinterpret_cast<char*>(out.data())), 1368u) << "the largest input works";
}
