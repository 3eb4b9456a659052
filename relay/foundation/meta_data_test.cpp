#include "relay/foundation/meta_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "relay/foundation/a_buffer.h"
#include "relay/foundation/a_message.h"
#include "relay/foundation/a_string.h"
#include "relay/foundation/esds.h"
#include "relay/foundation/hexdump.h"
#include "relay/foundation/media_conversions.h"

using namespace mirado;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the named buffer into a vector so that EXPECT_EQ can compare it whole. A missing buffer
// gives an empty vector, so the comparison with non-empty expected bytes fails instead of reading
// through a null pointer.
Bytes bufferBytes(const sp<AMessage>& msg, const char* name) {
    sp<ABuffer> buffer;
    if (!msg->findBuffer(name, &buffer)) return {};
    return Bytes(buffer->data(), buffer->data() + buffer->size());
}

// An AVC configuration record with one SPS (67 64 00 1f ac) and one PPS (68 ee 3c 80).
const Bytes kAvcc = {1,    0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x05, 0x67, 0x64,
                     0x00, 0x1f, 0xac, 0x01, 0x00, 0x04, 0x68, 0xee, 0x3c, 0x80};
// The five SPS bytes of kAvcc, with the start code 00 00 00 01 in place of their two-byte length
// 00 05.
const Bytes kSpsWithStartCode = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac};
// The four PPS bytes of kAvcc, whose length 00 04 likewise gives way to a start code.
const Bytes kPpsWithStartCode = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};

// An esds: ES descriptor (stream 1, no flags) > decoder config (AAC) > specific 12 10.
const Bytes kEsds = {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x00, 0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};

}  // namespace

TEST(MetaData, SmallValuesLiveInsideTheItemLargerOnesOnTheHeap) {
    MetaData::typed_data small;
    // The names `four` and `eight` give the sizes in bytes, not the values. Four bytes stay inside
    // the item and eight go to the heap, so the limit lies between the two.
    const int32_t four = 7;
    small.setData(TYPE_INT32, &four, sizeof four);
    EXPECT_FALSE(small.usesHeap());
    MetaData::typed_data large;
    const int64_t eight = 1;
    large.setData(TYPE_INT64, &eight, sizeof eight);
    EXPECT_TRUE(large.usesHeap());
    // The copy is made from a heap-backed item on purpose: with a shared block, both destructors
    // would own the same memory.
    MetaData::typed_data copy(large);
    uint32_t type;
    const void* a;
    const void* b;
    size_t size;
    large.getData(&type, &a, &size);
    copy.getData(&type, &b, &size);
    EXPECT_NE(a, b) << "a copy owns its own block";
    EXPECT_EQ(*static_cast<const int64_t*>(b), 1);
}

TEST(MetaData, TypedSettersAndFinders) {
    sp<MetaData> meta = new MetaData;
    // The setter's result tells whether the key already had an entry: false on the first set, true
    // on a replacement.
    EXPECT_FALSE(meta->setInt32(kKeyWidth, 640));
    EXPECT_TRUE(meta->setInt32(kKeyWidth, 1280)) << "a second set replaces";
    meta->setInt64(kKeyDuration, 5000000);
    meta->setCString(kKeyMIMEType, "video/avc");
    // A key is not bound to one type. Here kKeyBitRate holds a float and kKeyRotation a pointer,
    // while the conversion test below stores kKeyRotation as an int32; the finder has to match the
    // setter that was used.
    meta->setFloat(kKeyBitRate, 1.5f);
    meta->setRect(kKeyCropRect, 1, 2, 3, 4);
    int x = 0;
    meta->setPointer(kKeyRotation, &x);

    int32_t width;
    ASSERT_TRUE(meta->findInt32(kKeyWidth, &width));
    EXPECT_EQ(width, 1280);
    int64_t duration;
    ASSERT_TRUE(meta->findInt64(kKeyDuration, &duration));
    EXPECT_EQ(duration, 5000000);
    const char* mime;
    ASSERT_TRUE(meta->findCString(kKeyMIMEType, &mime));
    EXPECT_STREQ(mime, "video/avc");
    float rate;
    ASSERT_TRUE(meta->findFloat(kKeyBitRate, &rate));
    EXPECT_EQ(rate, 1.5f);
    int32_t l, t, r, b;
    ASSERT_TRUE(meta->findRect(kKeyCropRect, &l, &t, &r, &b));
    EXPECT_EQ(l + t + r + b, 10);
    void* p;
    ASSERT_TRUE(meta->findPointer(kKeyRotation, &p));
    EXPECT_EQ(p, &x);

    // kKeyWidth is present here but holds an int32, so the 64-bit finder gives false just as it
    // would for an absent key.
    EXPECT_FALSE(meta->findInt64(kKeyWidth, &duration)) << "the type must match";
    EXPECT_FALSE(meta->findInt32(kKeyHeight, &width));
    // remove() reports whether there was something to remove, so repeating it gives false and does
    // no harm.
    EXPECT_TRUE(meta->remove(kKeyWidth));
    EXPECT_FALSE(meta->remove(kKeyWidth));
    EXPECT_FALSE(meta->hasData(kKeyWidth));
}

TEST(MetaData, ASizeMismatchIsReportedAndFindsNothing) {
    sp<MetaData> meta = new MetaData;
    const int16_t two = 2;
    meta->setData(kKeyWidth, TYPE_INT32, &two, sizeof two);
    int32_t width = -1;
    CaptureStderr();
    EXPECT_FALSE(meta->findInt32(kKeyWidth, &width));
    const std::string err = GetCapturedStderr();
    EXPECT_NE(
        err.find("libstagefright/MetaData:117 CHECK_EQ( size,sizeof(*value)) failed: 2 vs. 4"),
        std::string::npos)
        << err;
    EXPECT_EQ(width, -1);
}

TEST(MetaData, DumpListsLastKeyFirst) {
    sp<MetaData> meta = new MetaData;
    meta->setInt32(kKeyWidth, 640);
    meta->setCString(kKeyMIMEType, "audio/raw");
    const uint8_t odd[3] = {1, 2, 3};
    // Type 42 has no printed form of its own, so the dump falls back to the type number, the size
    // and a hexdump of the three bytes.
    meta->setData(kKeyHeight, 42, odd, sizeof odd);
    CaptureStdout();
    meta->dumpToLog();
    const std::string out = GetCapturedStdout();
    const size_t widt = out.find("[MetaData] widt: (int32_t) 640");
    const size_t mime = out.find("[MetaData] mime: (char*) audio/raw");
    const size_t heig = out.find("[MetaData] heig: (unknown type 42, size 3)\n00000000:  01 02 03");
    // These have to be ASSERTs and come before the order checks: npos is the largest size_t, so a
    // missing last line would otherwise satisfy EXPECT_LT.
    ASSERT_NE(widt, std::string::npos) << out;
    ASSERT_NE(mime, std::string::npos) << out;
    ASSERT_NE(heig, std::string::npos) << out;
    EXPECT_LT(widt, mime) << "keys in descending order: 'widt' > 'mime' > 'heig'";
    EXPECT_LT(mime, heig);
}

TEST(MetaData, DumpReadsFixedSizeTypesOnlyAtTheirSize) {
    struct Case {
        uint32_t type;
        size_t size;  // below the type's own: the bytes held are dumped, no more read
    };
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c :
         {Case{TYPE_INT64, 5}, Case{TYPE_INT64, 7}, Case{TYPE_INT32, 3}, Case{TYPE_FLOAT, 2}}) {
        SCOPED_TRACE(c.size);
        sp<MetaData> meta = new MetaData;
        meta->setData(kKeyDuration, c.type, bytes, c.size);
        CaptureStdout();
        meta->dumpToLog();
        const std::string out = GetCapturedStdout();
        const std::string dump = "size " + std::to_string(c.size) + ")\n00000000:  01 02 ";
        EXPECT_NE(out.find(dump), std::string::npos) << out;
    }
}

TEST(Hexdump, RowsOfSixteenWithTheirCharacters) {
    Bytes data(17);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i);
    data[1] = 0x07;
    AString out;
    hexdump(data.data(), data.size(), 2, &out);
    const std::string text = out.c_str();
    EXPECT_EQ(text,
              "  00000000:  41 07 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  A.CDEFGHIJKLMNOP\n"
              "  00000010:  51 " +
                  std::string(15 * 3 + 1, ' ') + " Q\n");
    AString none;
    hexdump(data.data(), 0, 0, &none);
    EXPECT_EQ(none.size(), 0u);
}

TEST(Hexdump, AnIndentAboveEightyIsReportedAndCut) {
    const uint8_t byte = 0x41;
    AString out;
    CaptureStderr();
    hexdump(&byte, 1, 500, &out);
    EXPECT_NE(GetCapturedStderr().find("hexdump:37 CHECK_LT"), std::string::npos);
    const std::string text = out.c_str();
    // The dump goes on after the report. With the indent cut from 500 to 80, the first character
    // that is not a space is the offset's first digit, at position 80.
    EXPECT_EQ(text.find_first_not_of(' '), 80u);
}

TEST(Esds, ParsesTheCodecSpecificInformation) {
    ESDS esds(kEsds.data(), kEsds.size());
    ASSERT_EQ(esds.InitCheck(), OK);
    uint8_t objectType = 0;
    ASSERT_EQ(esds.getObjectTypeIndication(&objectType), OK);
    EXPECT_EQ(objectType, 0x40);
    const void* csd;
    size_t size;
    ASSERT_EQ(esds.getCodecSpecificInfo(&csd, &size), OK);
    // kEsds holds 05 02 12 10: tag 5, length 2, then the two payload bytes. The descriptor 06 01
    // 02 behind them must not be counted in.
    ASSERT_EQ(size, 2u);
    EXPECT_EQ(static_cast<const uint8_t*>(csd)[0], 0x12);
}

TEST(Esds, MalformedShapesAreRefused) {
    // Each row breaks one rule of the layout. For example, 0x7f announces 127 bytes where three
    // follow, 0x80 has the bit that says another size byte comes, and the URL length 0x20 claims
    // 32 bytes where one is left. The empty row passes size 0 with a data pointer that may be
    // null.
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"no bytes", {}},
        {"does not start with tag 3", {0x04, 0x01, 0x00}},
        {"size past the data", {0x03, 0x7f, 0x00, 0x01, 0x00}},
        {"size bytes never end", {0x03, 0x80, 0x80}},
        {"decoder config too short", {0x03, 0x08, 0x00, 0x01, 0x00, 0x04, 0x03, 0x40, 0x15, 0x00}},
        {"URL longer than the descriptor", {0x03, 0x05, 0x00, 0x01, 0x40, 0x20, 0x61}},
        {"tag 6 where tag 4 belongs", {0x03, 0x05, 0x00, 0x01, 0x00, 0x06, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ESDS esds(c.data.data(), c.data.size());
        EXPECT_EQ(esds.InitCheck(), ERROR_MALFORMED);
        // The getter must return the error of the failed parse and leave its output untouched, so
        // the marker 0xAA has to survive.
        uint8_t untouched = 0xAA;
        EXPECT_EQ(esds.getObjectTypeIndication(&untouched), ERROR_MALFORMED);
        EXPECT_EQ(untouched, 0xAA);
    }
}

TEST(Esds, AMissingClockReferenceIdIsTolerated) {
    // Flags say a clock-reference id follows, but the decoder config starts right there.
    Bytes data = {0x03, 0x00, 0x00, 0x01, 0x20, 0x04, 0x0d, 0x40, 0x15, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    data[1] = static_cast<uint8_t>(data.size() - 2);
    CaptureStdout();
    ESDS esds(data.data(), data.size());
    EXPECT_NE(GetCapturedStdout().find("ignoring missing OCR_ES_Id"), std::string::npos);
    ASSERT_EQ(esds.InitCheck(), OK);
    const void* csd;
    size_t size = 99;
    ASSERT_EQ(esds.getCodecSpecificInfo(&csd, &size), OK);
    EXPECT_EQ(size, 0u) << "a 13-byte decoder config carries no specific information";
}

TEST(MediaConversions, VideoMetaDataToMessageAndBack) {
    sp<MetaData> meta = new MetaData;
    meta->setCString(kKeyMIMEType, "video/avc");
    meta->setInt32(kKeyWidth, 1920);
    meta->setInt32(kKeyHeight, 1080);
    meta->setInt64(kKeyDuration, 42);
    meta->setInt32(kKeyRotation, 90);
    meta->setInt32(kKeyMaxInputSize, 65536);
    // Right and bottom name the last column and row, one less than the width and the height.
    meta->setRect(kKeyCropRect, 0, 0, 1919, 1079);
    // The key constant is passed twice: once as the key and once as the type tag of the raw bytes.
    meta->setData(kKeyAVCC, kKeyAVCC, kAvcc.data(), kAvcc.size());

    sp<AMessage> msg;
    ASSERT_EQ(convertMetaDataToMessage(meta, &msg), OK);
    AString mime;
    ASSERT_TRUE(msg->findString("mime", &mime));
    EXPECT_STREQ(mime.c_str(), "video/avc");
    int32_t value;
    ASSERT_TRUE(msg->findInt32("width", &value));
    EXPECT_EQ(value, 1920);
    ASSERT_TRUE(msg->findInt32("rotation-degrees", &value));
    EXPECT_EQ(value, 90);
    // Each parameter set arrives in a buffer of its own, SPS first, with a start code where the
    // record had a length.
    EXPECT_EQ(bufferBytes(msg, "csd-0"), kSpsWithStartCode);
    EXPECT_EQ(bufferBytes(msg, "csd-1"), kPpsWithStartCode);

    sp<MetaData> back = new MetaData;
    convertMessageToMetaData(msg, back);
    uint32_t type;
    const void* data;
    size_t size;
    ASSERT_TRUE(back->findData(kKeyAVCC, &type, &data, &size));
    // The record must come back byte for byte, including the header and the counts that neither
    // csd buffer shows.
    EXPECT_EQ(Bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size),
              kAvcc);
    int32_t l, t, r, b;
    ASSERT_TRUE(back->findRect(kKeyCropRect, &l, &t, &r, &b));
    EXPECT_EQ(r, 1919);
    int64_t duration;
    ASSERT_TRUE(back->findInt64(kKeyDuration, &duration));
    EXPECT_EQ(duration, 42);
}

TEST(MediaConversions, AudioEsdsRoundTrip) {
    sp<MetaData> meta = new MetaData;
    meta->setCString(kKeyMIMEType, "audio/mp4a-latm");
    meta->setInt32(kKeyChannelCount, 2);
    meta->setInt32(kKeySampleRate, 44100);
    meta->setInt32(kKeyIsADTS, 1);
    meta->setInt32(kKeyAACProfile, 2);
    meta->setData(kKeyESDS, kKeyESDS, kEsds.data(), kEsds.size());
    sp<AMessage> msg;
    ASSERT_EQ(convertMetaDataToMessage(meta, &msg), OK);
    // Only the two payload bytes of the esds reach the message, and unlike the AVC buffers they
    // get no start code.
    EXPECT_EQ(bufferBytes(msg, "csd-0"), (Bytes{0x12, 0x10}));
    int32_t value;
    ASSERT_TRUE(msg->findInt32("aac-profile", &value));

    sp<MetaData> back = new MetaData;
    convertMessageToMetaData(msg, back);
    EXPECT_FALSE(back->hasData(kKeyAACProfile)) << "the profile does not travel back";
    uint32_t type;
    const void* data;
    size_t size;
    ASSERT_TRUE(back->findData(kKeyESDS, &type, &data, &size));
    // The esds is built anew on the way back and need not equal kEsds, so the test parses it and
    // compares the payload instead of the raw bytes.
    ESDS rebuilt(data, size);
    const void* csd;
    size_t csdSize;
    ASSERT_EQ(rebuilt.getCodecSpecificInfo(&csd, &csdSize), OK);
    ASSERT_EQ(csdSize, 2u);
    EXPECT_EQ(static_cast<const uint8_t*>(csd)[1], 0x10);
    ASSERT_TRUE(back->findInt32(kKeySampleRate, &value));
    EXPECT_EQ(value, 44100);
}

TEST(MediaConversions, MissingAndMalformedValues) {
    sp<MetaData> vorbis = new MetaData;
    vorbis->setCString(kKeyMIMEType, "audio/vorbis");
    vorbis->setInt32(kKeyChannelCount, 1);
    vorbis->setInt32(kKeySampleRate, 8000);
    const uint8_t header[] = {1, 'v', 'o', 'r'};
    vorbis->setData(kKeyVorbisInfo, 0, header, sizeof header);
    sp<AMessage> msg;
    EXPECT_EQ(convertMetaDataToMessage(vorbis, &msg), ERR_BAD_VALUE)
        << "Vorbis without its setup header";

    sp<MetaData> noSize = new MetaData;
    noSize->setCString(kKeyMIMEType, "video/avc");
    const Bytes truncated(kAvcc.begin(), kAvcc.begin() + 10);
    noSize->setData(kKeyAVCC, kKeyAVCC, truncated.data(), truncated.size());
    CaptureStderr();
    ASSERT_EQ(convertMetaDataToMessage(noSize, &msg), OK);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("libstagefright/Utils"), std::string::npos) << "missing width is reported";
    EXPECT_NE(err.find("malformed AVC configuration record"), std::string::npos);
    EXPECT_FALSE(msg->contains("csd-0")) << "a record shorter than its counts gives nothing";

    // Buffer items stored without a buffer are missing ones, for video and audio alike.
    for (const char* mimeType : {"video/avc", "audio/mp4a-latm"}) {
        SCOPED_TRACE(mimeType);
        sp<AMessage> noBuffers = new AMessage;
        noBuffers->setString("mime", mimeType);
        sp<ABuffer> csd0 = new ABuffer(kSpsWithStartCode.size());
        memcpy(csd0->data(), kSpsWithStartCode.data(), kSpsWithStartCode.size());
        for (const sp<ABuffer>& first : {sp<ABuffer>(), csd0}) {
            noBuffers->setBuffer("csd-0", first);
            noBuffers->setBuffer("csd-1", sp<ABuffer>());
            sp<MetaData> meta = new MetaData;
            CaptureStderr();
            CaptureStdout();
            convertMessageToMetaData(noBuffers, meta);
            GetCapturedStdout();
            GetCapturedStderr();
            uint32_t type;
            const void* data;
            size_t size;
            EXPECT_FALSE(meta->findData(kKeyAVCC, &type, &data, &size));
            if (first == nullptr) {
                EXPECT_FALSE(meta->findData(kKeyESDS, &type, &data, &size));
            }
        }
    }

    sp<AMessage> empty = new AMessage;
    sp<MetaData> back = new MetaData;
    CaptureStdout();
    convertMessageToMetaData(empty, back);
    EXPECT_NE(GetCapturedStdout().find("did not find mime type"), std::string::npos);
}
