/*
 * Checks the header codec and the little-endian helpers against literal bytes, so a mistake shared
 * by encoder and decoder still shows. The table runs in both directions. The other tests cover
 * buffers that are too short, messages that are cut or followed by more bytes, and the 16- and
 * 32-bit fields.
 */
#include "relay/net/zel_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace mirado {
namespace {

struct HeaderCase {
    uint16_t command;
    uint16_t bodyLength;
    uint8_t bytes[4];
};

const HeaderCase kHeaderCases[] = {
    {0xA007, 32, {0x07, 0xA0, 0x20, 0x00}},      // LAN search request
    {0xA008, 68, {0x08, 0xA0, 0x44, 0x00}},      // LAN search reply
    {0xB010, 0, {0x10, 0xB0, 0x00, 0x00}},       // empty body
    {0x0001, 0xFFFF, {0x01, 0x00, 0xFF, 0xFF}},  // largest body
    {0x1234, 0x0548, {0x34, 0x12, 0x48, 0x05}},
};

TEST(ZelHeader, EncodesAndDecodesLittleEndianTable) {
    for (const HeaderCase& c : kHeaderCases) {
        uint8_t out[4] = {};
        ASSERT_EQ(encodeZelHeader({c.command, c.bodyLength}, out, sizeof out), 4);
        EXPECT_EQ(0, memcmp(out, c.bytes, 4)) << std::hex << c.command;
        ZelHeader decoded;
        ASSERT_TRUE(decodeZelHeader(c.bytes, 4, &decoded));
        EXPECT_EQ(decoded.command, c.command);
        EXPECT_EQ(decoded.bodyLength, c.bodyLength);
    }
}

TEST(ZelHeader, RefusesShortBuffers) {
    // The 0xAA fill shows that a refused encode leaves the buffer alone.
    uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_EQ(encodeZelHeader({1, 2}, out, sizeof out), -1);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(encodeZelHeader({1, 2}, nullptr, 4), -1);
    // Values other than the default 0, so that a failed decode writing to the header would be
    // noticed.
    ZelHeader h{7, 9};
    EXPECT_FALSE(decodeZelHeader(out, 3, &h));
    EXPECT_EQ(h.command, 7);
    EXPECT_FALSE(decodeZelHeader(nullptr, 4, &h));
}

TEST(ZelHeader, CompleteMessageSizeNeedsWholeBody) {
    // Body length 3 makes the message 4 + 3 = 7 bytes: 8 held bytes still give 7, 6 lack the last
    // body byte, and 3 do not even hold the header.
    std::vector<uint8_t> msg = {0x08, 0xA0, 0x03, 0x00, 'a', 'b', 'c', 0x99};
    EXPECT_EQ(completeZelMessageSize(msg.data(), 8), 7u);  // trailing byte of the next one
    EXPECT_EQ(completeZelMessageSize(msg.data(), 7), 7u);
    EXPECT_EQ(completeZelMessageSize(msg.data(), 6), 0u);
    EXPECT_EQ(completeZelMessageSize(msg.data(), 3), 0u);
    const uint8_t empty[] = {0x10, 0xB0, 0x00, 0x00};
    EXPECT_EQ(completeZelMessageSize(empty, 4), 4u);
}

TEST(ZelHeader, Le32Fields) {
    uint8_t b[4];
    writeLe32(b, 0x01020304u);
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(readLe32(b), 0x01020304u);
    writeLe16(b, 0xBEEF);
    EXPECT_EQ(readLe16(b), 0xBEEF);
}

}  // namespace
}  // namespace mirado
