/*
 * Checks the search messages byte by byte, without a socket or loop. The request table compares
 * packed bytes with expected ones, and the reply table feeds hand-built buffers to the parser.
 * Those buffers are assembled here rather than by the code under test, so a wrong offset or byte
 * order cannot cancel itself out.
 */
#include "relay/net/lan_search_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mirado {
namespace {

TEST(LanSearchMessage, RequestBytes) {
    struct Case {
        const char* id;
        std::string idField;
    } cases[] = {
        {nullptr, std::string(32, '\0')},
        {"", std::string(32, '\0')},
        {"CAM123", "CAM123" + std::string(26, '\0')},
        {"0123456789abcdef0123456789abcdefXYZ", "0123456789abcdef0123456789abcdef"},
    };
    for (const Case& c : cases) {
        uint8_t out[40];
        // A non-zero fill shows that the packer clears the id field itself and leaves byte 36
        // onwards alone.
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(packLanSearchRequest(out, sizeof out, c.id), 36);
        // Little-endian: command 0xA007 gives 07 A0, and body length 36 - 4 = 32 gives 20 00.
        const uint8_t header[] = {0x07, 0xA0, 0x20, 0x00};
        EXPECT_EQ(0, memcmp(out, header, 4));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 4, 32), c.idField);
        EXPECT_EQ(out[36], 0xEE);  // nothing written past the request
    }
    uint8_t small[35];
    EXPECT_EQ(packLanSearchRequest(small, sizeof small, "x"), -1);
    EXPECT_EQ(packLanSearchRequest(nullptr, 36, "x"), -1);
}

// length is what the header claims and size is what the buffer holds, so a case can make them
// disagree. Port 34567 is 0x8707, stored as 07 87.
std::vector<uint8_t> reply(uint16_t command, uint16_t length, const char* id, uint16_t udp,
                           uint16_t tcp, size_t size = 72) {
    std::vector<uint8_t> b(size, 0);
    b[0] = command & 0xFF;
    b[1] = command >> 8;
    b[2] = length & 0xFF;
    b[3] = length >> 8;
    // The ports end at byte 39, so a shorter buffer gets a header only.
    if (size >= 40) {
        memcpy(b.data() + 4, id, strnlen(id, 32));
        b[36] = udp & 0xFF;
        b[37] = udp >> 8;
        b[38] = tcp & 0xFF;
        b[39] = tcp >> 8;
    }
    return b;
}

TEST(LanSearchMessage, ReplyTable) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool accepted;
        const char* id;
        uint16_t udp, tcp;
    } cases[] = {
        {reply(0xA008, 68, "CAM1", 0x1234, 34567), true, "CAM1", 0x1234, 34567},
        {reply(0xA008, 68, "0123456789abcdef0123456789abcdef", 1, 2), true,
         "0123456789abcdef0123456789abcdef", 1, 2},
        {reply(0xA008, 67, "CAM1", 1, 2), false, "", 0, 0},
        {reply(0xA007, 68, "CAM1", 1, 2), false, "", 0, 0},
        {reply(0xA008, 68, "CAM1", 1, 2, 40), false, "", 0, 0},
        {reply(0xA008, 68, "CAM1", 1, 2, 71), false, "", 0, 0},
        {{}, false, "", 0, 0},
    };
    for (const Case& c : cases) {
        LanSearchReply parsed;
        EXPECT_EQ(parseLanSearchReply(c.bytes.data(), c.bytes.size(), &parsed), c.accepted);
        // A rejected reply has no parsed fields to compare.
        if (!c.accepted) continue;
        EXPECT_STREQ(parsed.deviceId, c.id);
        EXPECT_EQ(parsed.udpPort, c.udp);
        EXPECT_EQ(parsed.tcpPort, c.tcp);
    }
}

}  // namespace
}  // namespace mirado
