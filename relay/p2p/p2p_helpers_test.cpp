// The P2P layer's small helpers: address text, HTTP date, the key-frame
// test and text splitting, each as a table of cases.
#include "relay/p2p/p2p_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace mirado {
namespace {

TEST(P2PHelpers, AddressesAreWrittenLowestByteFirst) {
    // Copying the bytes in memory order builds a network-order address on hosts of either
    // endianness, so the expected text is the same everywhere.
    const uint8_t bytes[4] = {192, 168, 0, 1};
    uint32_t address;
    memcpy(&address, bytes, 4);
    char text[16];
    EXPECT_EQ(intToInetAddress(text, sizeof text, address), 0);
    EXPECT_STREQ(text, "192.168.0.1");
    // Eight bytes hold seven characters and the terminator, so the address is cut right after
    // "192.168".
    char small[8];
    intToInetAddress(small, sizeof small, address);
    EXPECT_STREQ(small, "192.168");
}

TEST(P2PHelpers, DatesAreInGmt) {
    char text[64];
    getGMTDate(text, sizeof text, 0);
    EXPECT_STREQ(text, "Thu, 01 Jan 1970 00:00:00 GMT");
    // The epoch alone would pass even if the time of day were stuck at zero; this value has
    // nonzero hours, minutes and seconds.
    getGMTDate(text, sizeof text, 1700000000);
    EXPECT_STREQ(text, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(P2PHelpers, KeyFramesAreIdrSpsOrPps) {
    struct Row {
        std::vector<unsigned char> data;
        bool key;
    };
    // The rows that pass have eight bytes, the smallest length accepted, and the last row has
    // seven. 0x41 & 0x1F is 1, a slice that is not a key frame.
    const Row rows[] = {
        {{0, 0, 0, 1, 0x65, 1, 2, 3}, true},   // IDR slice
        {{0, 0, 0, 1, 0x67, 1, 2, 3}, true},   // SPS
        {{0, 0, 0, 1, 0x68, 1, 2, 3}, true},   // PPS
        {{0, 0, 0, 1, 0x41, 1, 2, 3}, false},  // other slice
        {{0, 0, 1, 0x65, 1, 2, 3, 4}, false},  // three-byte start code
        {{0, 0, 0, 1, 0x65, 1, 2}, false},     // too short
    };
    for (const Row& r : rows) EXPECT_EQ(isIframe(r.data.data(), r.data.size()), r.key);
    // The claimed length of 10 would pass the length test, so the null check alone must stop the
    // read.
    EXPECT_FALSE(isIframe(nullptr, 10));
}

TEST(P2PHelpers, SplittingKeepsEmptyPiecesButNoTrailingOne) {
    struct Row {
        const char* text;
        const char* separator;
        std::vector<std::string> parts;
    };
    const Row rows[] = {
        {"", ",", {}},
        {"a", ",", {"a"}},
        {"a,b", ",", {"a", "b"}},
        {"a,b,", ",", {"a", "b"}},
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a--b--c", "--", {"a", "b", "c"}},
    };
    for (const Row& r : rows) {
        Vector<AString> parts;
        // The old entry must be gone in every row, including the empty text, where splitString
        // returns early but after clearing.
        parts.push(AString("stale"));
        splitString(AString(r.text), r.separator, &parts);
        std::vector<std::string> got;
        for (size_t i = 0; i < parts.size(); ++i) got.push_back(parts[i].c_str());
        EXPECT_EQ(got, r.parts) << r.text;
    }
}

TEST(P2PHelpers, WaitsLastAtLeastTheirTime) {
    // Both functions share one signature, so one loop covers them. Just the lower bound is
    // checked, since a busy machine may wake a thread late.
    for (auto wait : {delay, sleepMs}) {
        auto start = std::chrono::steady_clock::now();
        wait(30);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    }
}

}  // namespace
}  // namespace mirado
