/*
 * Drives the base parser through a small subclass that stores message bodies, with split, joined,
 * miscounted and exactly fitting input. The tests compare the stored bodies and the buffer's
 * counters, so delivery and the handling of the rest are both checked. feed() keeps the order an
 * owner must follow: reset when full, copy to the write pointer, then report the count.
 */
#include "relay/net/i_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay/net/zel_header.h"

namespace mirado {
namespace {

// Collects ZelWire-framed messages (4-byte header, then the body).
class ZelCollector : public IParser {
  public:
    explicit ZelCollector(unsigned size) : IParser(size) {}
    std::vector<std::string> bodies;
    // A non-zero value makes handling() return at once, playing a subclass that wants the buffer
    // left as it is.
    int handlingResult = 0;

    void feed(const std::string& bytes) {
        if (freeBytes() == 0) resetDataBuffer();
        // On failure this returns from feed() before the memcpy can run past the buffer; ASSERT
        // macros need a function returning void.
        ASSERT_LE(bytes.size(), freeBytes());
        memcpy(writePointer(), bytes.data(), bytes.size());
        lastResult = handleDataBytes(static_cast<int>(bytes.size()));
    }
    int lastResult = 0;

  protected:
    int onParse(uint8_t* data, uint32_t size) override {
        // size includes the header, so a message of 4 bytes gives an empty body.
        bodies.emplace_back(reinterpret_cast<char*>(data) + kZelHeaderSize, size - kZelHeaderSize);
        return 0;
    }
    int handling(uint32_t* consumed, uint32_t* remaining) override {
        if (handlingResult != 0) return handlingResult;
        // A size of 0 ends the loop. Both counters move by the same amount, so their sum stays
        // equal to the bytes held.
        while (size_t size = completeZelMessageSize(buffer() + *consumed, *remaining)) {
            onParse(buffer() + *consumed, static_cast<uint32_t>(size));
            *consumed += static_cast<uint32_t>(size);
            *remaining -= static_cast<uint32_t>(size);
        }
        return 0;
    }
};

std::string zelMessage(uint16_t command, const std::string& body) {
    std::string out(4, '\0');
    encodeZelHeader({command, static_cast<uint16_t>(body.size())},
                    reinterpret_cast<uint8_t*>(out.data()), 4);
    return out + body;
}

TEST(IParser, MessageSplitOverThreeReadsIsDeliveredOnceAtItsLastByte) {
    ZelCollector parser(64);
    // Header and text make 4 + 11 = 15 bytes, fed as 2, 5 and 8: the first cut falls inside the
    // header, the second inside the body.
    std::string msg = zelMessage(0xA008, "hello world");
    parser.feed(msg.substr(0, 2));
    parser.feed(msg.substr(2, 5));
    EXPECT_TRUE(parser.bodies.empty());
    EXPECT_EQ(parser.usedBytes(), 7u);
    parser.feed(msg.substr(7));
    ASSERT_EQ(parser.bodies.size(), 1u);
    EXPECT_EQ(parser.bodies[0], "hello world");
    EXPECT_EQ(parser.usedBytes(), 0u);
    EXPECT_EQ(parser.freeBytes(), 64u);
    EXPECT_EQ(parser.lastResult, 0);
}

TEST(IParser, JoinedMessagesAreAllDeliveredAndThePartialRestMovesToTheFront) {
    ZelCollector parser(64);
    std::string third = zelMessage(3, "third-body");
    // These are 7 + 4 + 6 = 17 bytes: two whole messages, then the third's header with two letters
    // of its body.
    parser.feed(zelMessage(1, "one") + zelMessage(2, "") + third.substr(0, 6));
    ASSERT_EQ(parser.bodies.size(), 2u);
    EXPECT_EQ(parser.bodies[0], "one");
    EXPECT_EQ(parser.bodies[1], "");
    EXPECT_EQ(parser.lastResult, 6);
    EXPECT_EQ(parser.usedBytes(), 6u);
    EXPECT_EQ(parser.freeBytes(), 58u);
    EXPECT_EQ(0, memcmp(parser.buffer(), third.data(), 6));
    parser.feed(third.substr(6));
    ASSERT_EQ(parser.bodies.size(), 3u);
    EXPECT_EQ(parser.bodies[2], "third-body");
}

TEST(IParser, BadCountsEmptyTheBuffer) {
    ZelCollector parser(16);
    // Three bytes are less than a header, so they stay and leave 13 free; the count of 14 reported
    // below is one too many.
    parser.feed(std::string("\x01\x00\x09", 3));
    EXPECT_EQ(parser.usedBytes(), 3u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.handleDataBytes(static_cast<int>(parser.freeBytes()) + 1), 16);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Increase \"handleDataByte\""),
              std::string::npos);
    EXPECT_EQ(parser.usedBytes(), 0u);
    parser.feed(std::string("\x01\x00", 2));
    testing::internal::CaptureStderr();
    EXPECT_EQ(parser.handleDataBytes(-1), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(parser.usedBytes(), 0u);
    EXPECT_EQ(parser.freeBytes(), 16u);
}

TEST(IParser, ZeroCountRerunsHandlingAndFullBufferIsAccepted) {
    ZelCollector parser(8);
    std::string msg = zelMessage(7, "abcd");  // exactly 8 bytes
    parser.handlingResult = 1;
    parser.feed(msg);
    EXPECT_EQ(parser.lastResult, 1);  // kept as is, nothing moved
    EXPECT_EQ(parser.usedBytes(), 8u);
    EXPECT_EQ(parser.freeBytes(), 0u);
    EXPECT_TRUE(parser.bodies.empty());
    parser.handlingResult = 0;
    // No bytes are added; the call only offers the 8 held ones to handling() again.
    EXPECT_EQ(parser.handleDataBytes(0), 0);
    ASSERT_EQ(parser.bodies.size(), 1u);
    EXPECT_EQ(parser.bodies[0], "abcd");
}

TEST(IParser, SetDataBufferDiscardsOldContent) {
    ZelCollector parser(8);
    parser.feed(std::string("\x01\x00", 2));
    EXPECT_EQ(parser.setDataBuffer(32), 0);
    EXPECT_EQ(parser.capacity(), 32u);
    EXPECT_EQ(parser.usedBytes(), 0u);
    EXPECT_EQ(parser.freeBytes(), 32u);
}

}  // namespace
}  // namespace mirado
