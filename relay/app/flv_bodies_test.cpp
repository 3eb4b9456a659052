#include "relay/app/flv_bodies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// An ADTS header (no CRC) for a frame of `length` bytes, then payload bytes.
Bytes adtsFrame(size_t length) {
    Bytes frame = {0xFF,
                   0xF1,
                   0x50,
                   static_cast<uint8_t>(0x80 | ((length >> 11) & 0x03)),
                   static_cast<uint8_t>(length >> 3),
                   static_cast<uint8_t>((length & 7) << 5 | 0x1F),
                   0xFC};
    for (size_t i = frame.size(); i < length; ++i) frame.push_back(static_cast<uint8_t>(i));
    return frame;
}

Bytes resized(Bytes bytes, size_t size) {
    bytes.resize(size);
    return bytes;
}

Bytes patched(Bytes bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

}  // namespace

TEST(FlvBodies, ChunkSizeIsItsBigEndianValue) {
    EXPECT_EQ(chunkSizeBody(1024), (Bytes{0x00, 0x00, 0x04, 0x00}));
}

TEST(FlvBodies, AvcSequenceHeaderCarriesBothParameterSets) {
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0xAA};
    const Bytes pps = {0x68, 0xCE, 0x3C};
    EXPECT_EQ(*avcSequenceHeaderBody(sps, pps),
              (Bytes{0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00,
                     0x05, 0x67, 0x42, 0xC0, 0x1E, 0xAA, 0x01, 0x00, 0x03, 0x68, 0xCE, 0x3C}));
    // Parameter sets are not limited to a fixed buffer, only to 16-bit lengths.
    const Bytes bigSps(300, 0x67), bigPps(200, 0x68);
    const auto big = avcSequenceHeaderBody(bigSps, bigPps);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 16u + 300 + 200);
    EXPECT_EQ((*big)[11], 0x01);
    EXPECT_EQ((*big)[12], 0x2C);
    EXPECT_FALSE(avcSequenceHeaderBody(Bytes{0x67, 0x42, 0xC0}, pps));  // no level byte
    EXPECT_FALSE(avcSequenceHeaderBody(sps, Bytes{}));
    EXPECT_FALSE(avcSequenceHeaderBody(Bytes(0x10000, 0x67), pps));
}

TEST(FlvBodies, VideoNalUnitsAreKeyOrInterFramesWithTheirLength) {
    // The flag alone picks 17 or 27; the NAL type in the first payload byte is not consulted.
    EXPECT_EQ(videoNalBody(Bytes{0x65, 0x88, 0x84}, true),
              (Bytes{0x17, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84}));
    EXPECT_EQ(videoNalBody(Bytes{0x41, 0x9A}, false),
              (Bytes{0x27, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x41, 0x9A}));
    const Bytes large(300 * 1024, 0x41);  // bigger than any fixed work area
    const Bytes body = videoNalBody(large, false);
    EXPECT_EQ(body.size(), 9 + large.size());
    // 300 * 1024 is 307200, or 0x0004B000, which needs more than 16 bits and so exercises the
    // upper half of the length field.
    EXPECT_EQ((Bytes{body[5], body[6], body[7], body[8]}), (Bytes{0x00, 0x04, 0xB0, 0x00}));
}

TEST(FlvBodies, G711FramesGoOutWhole) {
    const Bytes frame(160, 0xD5);
    const Bytes body = g711Body(frame);
    ASSERT_EQ(body.size(), 161u);
    EXPECT_EQ(body[0], 0x7E);
    EXPECT_EQ(Bytes(body.begin() + 1, body.end()), frame);
}

TEST(FlvBodies, AacSequenceHeadersForBothRates) {
    EXPECT_EQ(aacSequenceHeaderBody(true), (Bytes{0xAF, 0x00, 0x14, 0x10}));
    EXPECT_EQ(aacSequenceHeaderBody(false), (Bytes{0xAF, 0x00, 0x15, 0x88}));
}

TEST(FlvBodies, AacFramesLoseTheirCheckedAdtsHeader) {
    const Bytes frame = adtsFrame(100);
    const auto bodies = aacFrameBodies(frame);
    ASSERT_EQ(bodies.size(), 1u);
    ASSERT_EQ(bodies[0].size(), 95u);
    EXPECT_EQ(bodies[0][0], 0xAF);
    EXPECT_EQ(bodies[0][1], 0x01);
    EXPECT_EQ(Bytes(bodies[0].begin() + 2, bodies[0].end()), Bytes(frame.begin() + 7, frame.end()));

    // With a CRC the header is 9 bytes.
    Bytes withCrc = adtsFrame(20);
    withCrc[1] = 0xF0;
    ASSERT_EQ(aacFrameBodies(withCrc).size(), 1u);
    EXPECT_EQ(aacFrameBodies(withCrc)[0].size(), 2u + 11);
    // Bytes beyond the stated frame length that begin no header are not audio.
    Bytes trailing = adtsFrame(20);
    trailing.insert(trailing.end(), {1, 2, 3});
    ASSERT_EQ(aacFrameBodies(trailing).size(), 1u);
    EXPECT_EQ(aacFrameBodies(trailing)[0].size(), 2u + 13);

    struct Case {
        const char* what;
        Bytes frame;
    } refused[] = {
        {"empty", {}},
        {"header only", adtsFrame(7)},
        {"six bytes", resized(adtsFrame(7), 6)},
        {"layer not 0", patched(adtsFrame(50), 1, 0xF3)},
        {"length beyond the frame", resized(adtsFrame(50), 40)},
        {"length inside the header", patched(patched(adtsFrame(50), 4, 0), 5, 0xBF)},
    };
    for (const Case& c : refused) EXPECT_TRUE(aacFrameBodies(c.frame).empty()) << c.what;
}

TEST(FlvBodies, EveryAdtsFrameOfABufferIsAMessageOfItsOwn) {
    auto marked = [](size_t length, uint8_t fill) {
        Bytes f = adtsFrame(length);
        std::fill(f.begin() + 7, f.end(), fill);
        return f;
    };
    auto body = [](size_t data, uint8_t fill) {
        Bytes b = {0xAF, 0x01};
        b.resize(2 + data, fill);
        return b;
    };
    auto join = [](std::vector<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        Bytes buffer;
        std::vector<Bytes> bodies;
    } cases[] = {
        {"three frames",
         join({marked(20, 1), marked(30, 2), marked(40, 3)}),
         {body(13, 1), body(23, 2), body(33, 3)}},
        {"an empty frame between two",
         join({marked(20, 1), adtsFrame(7), marked(9, 3)}),
         {body(13, 1), body(2, 3)}},
        {"a cut second frame", join({marked(20, 1), resized(marked(30, 2), 25)}), {body(13, 1)}},
    };
    for (const Case& c : cases) EXPECT_EQ(aacFrameBodies(c.buffer), c.bodies) << c.what;
}

TEST(FlvBodies, AacWithoutAnAdtsHeaderGoesOutUnchanged) {
    struct Case {
        const char* what;
        Bytes frame;
    } raw[] = {
        {"raw AAC", Bytes(100, 0x21)},
        {"no sync word", patched(adtsFrame(50), 0, 0xFE)},
        {"one byte", Bytes{0xFF}},
        {"seven bytes", Bytes(7, 0x5A)},
    };
    for (const Case& c : raw) {
        Bytes expected = {0xAF, 0x01};
        expected.insert(expected.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(aacFrameBodies(c.frame), std::vector<Bytes>{expected}) << c.what;
    }
}

TEST(FlvBodies, TimeTagIsTheAmfOfOnMetaDataWithKeyFrameUnixTime) {
    // The byte before each text is its length: 0x0D for 13 characters, 0x0A for 10 and 0x10 for
    // 16.
    Bytes expected = {0x02, 0x00, 0x0D};
    const auto add = [&expected](const Bytes& more) {
        expected.insert(expected.end(), more.begin(), more.end());
    };
    add(bytesOf("@setDataFrame"));
    add({0x02, 0x00, 0x0A});
    add(bytesOf("onMetaData"));
    add({0x03, 0x00, 0x10});
    add(bytesOf("KeyFrameUnixTime"));
    add({0x02, 0x00, 0x0D});
    add(bytesOf("1766750401234"));
    add({0x00, 0x00, 0x09});
    EXPECT_EQ(timeTagBody(1766750401234ULL), expected);
    // Zero has one digit where the other value has 13, and the length field keeps its two bytes,
    // so the body is 12 bytes shorter.
    EXPECT_EQ(timeTagBody(0).size(), expected.size() - 12);
}
