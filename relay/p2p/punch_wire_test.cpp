/*
 * Checks the punch datagrams against literal offsets and byte values, not the constants of the
 * code under test, so a layout change made alike in builders and readers still fails. Records and
 * replies are laid out by hand, then passed through the builders or readers. The cases cover byte
 * order, zero gaps, address validation and input cut short.
 */
#include "relay/p2p/punch_wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace mirado {
namespace {

// Ports are split into bytes here rather than with the production helper, so a byte-order mistake
// there cannot cancel itself out. Each text is cut at 16 bytes to keep it inside its field.
std::vector<uint8_t> recordWith(const char* relay, const char* camera, const char* priv,
                                uint16_t relayPort, uint16_t cameraPort, uint16_t privPort) {
    std::vector<uint8_t> r(kPunchRecordSize, 0);
    memcpy(r.data() + 32, relay, strnlen(relay, 16));
    memcpy(r.data() + 48, camera, strnlen(camera, 16));
    memcpy(r.data() + 64, priv, strnlen(priv, 16));
    r[80] = relayPort & 0xFF, r[81] = relayPort >> 8;
    r[82] = cameraPort & 0xFF, r[83] = cameraPort >> 8;
    r[84] = privPort & 0xFF, r[85] = privPort >> 8;
    return r;
}

TEST(PunchWire, MessagesHaveTheirSizesFramesAndFields) {
    const std::vector<uint8_t> request = buildPunchServerRequest("CAMERA-1");
    ASSERT_EQ(request.size(), 36u);
    // Type 0x2010 goes out low byte first, as 0x10 then 0x20; the body length is 36 - 4 = 32.
    EXPECT_EQ(request[0], 0x10);
    EXPECT_EQ(request[1], 0x20);
    EXPECT_EQ(request[2], 32);
    EXPECT_EQ(request[3], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 4)), "CAMERA-1");

    const std::vector<uint8_t> record =
        recordWith("198.51.100.7", "203.0.113.9", "10.0.0.5", 0x1234, 0xABCD, 40000);
    const std::vector<uint8_t> punch = buildPunchRequest("CAMERA-1", record.data());
    ASSERT_EQ(punch.size(), 76u);
    EXPECT_EQ(punch[0], 0x01);
    EXPECT_EQ(punch[1], 0x30);
    EXPECT_EQ(punch[2], 72);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(punch.data() + 40)), "203.0.113.9");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(punch.data() + 56)), "198.51.100.7");
    EXPECT_EQ(punch[72], 0xCD);
    EXPECT_EQ(punch[73], 0xAB);
    EXPECT_EQ(punch[74], 0x34);
    EXPECT_EQ(punch[75], 0x12);
    // The OR is zero only if all four bytes between the identifier and the first address are zero.
    EXPECT_EQ(punch[36] | punch[37] | punch[38] | punch[39], 0);

    const std::vector<uint8_t> probe = buildPunchProbe("CAMERA-1", "203.0.113.9", 0xABCD);
    ASSERT_EQ(probe.size(), 76u);
    EXPECT_EQ(punchMessageType(probe.data(), probe.size()), PUNCH_PROBE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(probe.data() + 40)), "203.0.113.9");
    EXPECT_EQ(probe[72], 0xCD);
    const std::vector<uint8_t> plain = buildPlainPunchProbe();
    ASSERT_EQ(plain.size(), 76u);
    // Starts at 4 because the header before it holds a non-zero type and length.
    for (size_t i = 4; i < plain.size(); ++i) ASSERT_EQ(plain[i], 0) << i;
}

TEST(PunchWire, AddressFieldsAreBoundedAndMustParse) {
    struct Row {
        const char* name;
        std::string field;  // 16 bytes are given
        std::string text;
    };
    // Sixteen ones fill the field and exceed the 15 characters of the longest dotted IPv4 text.
    // The host name is properly terminated, so only the address parse rejects it. The garbage row
    // passes its length of 16 explicitly, as the literal would otherwise end at its embedded NUL.
    const std::vector<Row> rows = {
        {"terminated", std::string("10.1.2.3") + std::string(8, '\0'), "10.1.2.3"},
        {"sixteen bytes without a terminator", "1111111111111111", ""},
        {"fifteen characters", std::string("255.255.255.255") + '\0', "255.255.255.255"},
        {"a host name", std::string("camera.example") + std::string(2, '\0'), ""},
        {"empty", std::string(16, '\0'), ""},
        {"trailing garbage after a NUL", std::string("10.0.0.1\0zzzzzzz", 16), "10.0.0.1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The call below uses the default length and may read 16 bytes, so a shorter row must stop
        // the test first.
        ASSERT_EQ(row.field.size(), 16u);
        EXPECT_EQ(punchAddressField(reinterpret_cast<const uint8_t*>(row.field.data())), row.text);
    }
    // A field cut short by the datagram's end is read only as far as it goes.
    const uint8_t shortField[3] = {'1', '.', '2'};
    // With no NUL in the array, only the length passed stops the read; "1.2" then fails to parse
    // as an address.
    EXPECT_EQ(punchAddressField(shortField, sizeof shortField), "");
}

TEST(PunchWire, RecordAndReplyReadBack) {
    const std::vector<uint8_t> record =
        recordWith("198.51.100.7", "203.0.113.9", "10.0.0.5", 1, 2, 3);
    const PunchRecordView view = readPunchRecord(record.data());
    EXPECT_EQ(view.relayPublic, "198.51.100.7");
    EXPECT_EQ(view.cameraPublic, "203.0.113.9");
    EXPECT_EQ(view.cameraPrivate, "10.0.0.5");
    EXPECT_EQ(view.relayPublicPort, 1);
    EXPECT_EQ(view.cameraPublicPort, 2);
    EXPECT_EQ(view.cameraPrivatePort, 3);

    uint8_t reply[76] = {0x02, 0x30, 72, 0};
    memcpy(reply + 56, "203.0.113.9", 11);
    // Low byte first: 0x10 + 0x27 * 256 = 10000.
    reply[74] = 0x10, reply[75] = 0x27;
    std::string address;
    uint16_t port = 0;
    readPunchReply(reply, sizeof reply, &address, &port);
    EXPECT_EQ(address, "203.0.113.9");
    EXPECT_EQ(port, 10000);
    // A short reply: the missing bytes count as zero.
    readPunchReply(reply, 60, &address, &port);
    // 60 bytes keep only "203." of the address at 56 and nothing of the port at 74. Both outputs
    // held values from the call before, so this also shows that they are overwritten.
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
}

}  // namespace
}  // namespace mirado
