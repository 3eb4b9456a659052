/*
 * Checks the encoder and decoders against published vectors, binary data and a small output
 * buffer. Both directions are tested separately before the round trip, so a matching error in the
 * two cannot hide. Results are compared by returned length as well as by content, because decoded
 * bytes may include NULs.
 */
#include "relay/foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Test vectors of RFC 4648, section 10.
TEST(Base64, EncodesTheRfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        char out[16];
        // Filling the buffer first means that a missing closing NUL shows up as trailing 'x'
        // characters.
        memset(out, 'x', sizeof out);
        int written = base64_enc(plain.data(), out, static_cast<int>(plain.size()));
        EXPECT_EQ(std::string(out), encoded) << plain;
        EXPECT_EQ(written, static_cast<int>(encoded.size()));
    }
}

TEST(Base64, DecodesTheRfcVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"Zg==", "f"},         {"Zm8=", "fo"},         {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"", ""},
    };
    for (const auto& [encoded, plain] : vectors) {
        char out[16];
        int n = base64_dec(encoded.c_str(), out);
        EXPECT_EQ(std::string(out, n), plain) << encoded;
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(Base64, LengthsOfTheEncodingAndBinaryRoundTrip) {
    struct Case {
        int length;
        size_t chars;
        std::string tail;
    };
    // The data starts with a NUL and has bytes above 0x7f, so it survives only if lengths are used
    // and bytes are handled as unsigned.
    const char bytes[] = "\x00\xff\x10\x80\x7f\x01\xfe";
    for (Case c :
         {Case{0, 0, ""}, Case{1, 4, "=="}, Case{2, 4, "="}, Case{3, 4, ""}, Case{7, 12, "=="}}) {
        char out[16];
        base64_enc(bytes, out, c.length);
        std::string text(out);
        EXPECT_EQ(text.size(), c.chars) << c.length;
        EXPECT_EQ(text.substr(text.size() - c.tail.size()), c.tail) << c.length;
        char back[16];
        // For 7 bytes the text has 12 characters, or three groups; the last ends in "==" and
        // yields one byte, so 3 + 3 + 1 = 7.
        EXPECT_EQ(base64_dec2(out, static_cast<int>(text.size()), back), c.length);
        EXPECT_EQ(memcmp(back, bytes, c.length), 0) << c.length;
    }
}

TEST(Base64, IndexOfAlphabetCharacters) {
    EXPECT_EQ(base64_index('A'), 0);
    EXPECT_EQ(base64_index('a'), 26);
    EXPECT_EQ(base64_index('0'), 52);
    EXPECT_EQ(base64_index('+'), 62);
    EXPECT_EQ(base64_index('/'), 63);
    // Padding is not part of the alphabet; the decoder recognises it by its position in the last
    // group.
    EXPECT_EQ(base64_index('='), -1);
    EXPECT_EQ(base64_index('\0'), -1);
}

TEST(Base64, BoundedDecodingStopsAtItsCapacity) {
    std::string long_text(400, 'Q');  // 300 bytes decoded
    char out[11];
    int n =
        base64_dec_bounded(long_text.c_str(), static_cast<int>(long_text.size()), out, sizeof out);
    // Three groups give 9 bytes and the fourth adds one more, which leaves the eleventh place for
    // the NUL.
    EXPECT_EQ(n, 10);
    EXPECT_EQ(out[10], '\0');
}
