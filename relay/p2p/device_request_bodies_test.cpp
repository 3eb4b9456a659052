/*
 * Holds each builder's output against a table of expected fields. A case carries a finished body,
 * its size and the fields that are set; expectLayout reads those back as little-endian numbers and
 * requires 0 everywhere else, so a stray write fails as well as a missing one. The second test
 * gives over-long names to the three builders that take one.
 */
#include "relay/p2p/device_request_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirado {
namespace {

// A field may be narrower than the integer the builder wrote. The file control case lists
// 0x44332211 as single bytes, since its bytes 1 and 2 are replaced by 2 and 0x05.
struct Field {
    size_t at;
    size_t width;  // bytes, little-endian
    uint64_t value;
};

// Checks the body's size, each listed field, and that every other byte is 0.
void expectLayout(const RequestBody& body, size_t size, const std::vector<Field>& fields,
                  const std::string& what) {
    // A wrong size ends this call here, before the loops index the body; the caller goes on with
    // its next case. Fields must lie within size, as nothing below checks their offsets.
    ASSERT_EQ(body.size(), size) << what;
    std::vector<bool> named(size, false);
    for (const Field& f : fields) {
        uint64_t value = 0;
        for (size_t i = 0; i < f.width; ++i) {
            // Widened before the shift: the 5-byte field in the "file control by time" case shifts
            // its last byte by 32, too far for an int.
            value |= static_cast<uint64_t>(body[f.at + i]) << (8 * i);
            named[f.at + i] = true;
        }
        EXPECT_EQ(value, f.value) << what << " at " << f.at;
    }
    for (size_t i = 0; i < size; ++i) {
        if (!named[i]) {
            EXPECT_EQ(body[i], 0) << what << " byte " << i;
        }
    }
}

// Each value equals the number in its member's name, so a misplaced argument shows itself: the 2
// expected at 64 in the "search" case is a2.
const FileSearchArgs kArgs = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

}  // namespace

TEST(DeviceRequestBodies, EachCommandHasItsLayout) {
    // PTZ codes 12 and 13 straddle the end of the range whose value goes to 16 instead of 8. The
    // time 0x1122334455667788 is split into 0x55667788 at 4 and 0x11223344, at 76 in one search
    // and at 8 in the other. The 999 and 255 come from the builders, not from kArgs. A -1 is
    // expected as 0xFFFFFFFF because fields are read back without sign extension.
    struct Case {
        std::string what;
        RequestBody body;
        size_t size;
        std::vector<Field> fields;
    } cases[] = {
        {"ptz code 10 (value at 16)",
         ptzBody(2, 10, 5),
         24,
         {{4, 1, 3}, {5, 1, 10}, {6, 2, 16}, {16, 4, 5}}},
        {"ptz code 3 (value at 8)",
         ptzBody(2, 3, 5),
         24,
         {{4, 1, 3}, {5, 1, 3}, {6, 2, 16}, {8, 4, 5}}},
        {"ptz code 12",
         ptzBody(0, 12, 0x01020304),
         24,
         {{4, 1, 1}, {5, 1, 12}, {6, 2, 16}, {16, 4, 0x01020304}}},
        {"ptz code 13", ptzBody(0, 13, 7), 24, {{4, 1, 1}, {5, 1, 13}, {6, 2, 16}, {8, 4, 7}}},
        {"ptz four values",
         ptzBody(1, 20, 11, 12, 13, 14),
         24,
         {{4, 1, 2}, {5, 1, 20}, {6, 2, 16}, {8, 4, 11}, {12, 4, 12}, {16, 4, 13}, {20, 4, 14}}},
        {"talk start", talkBody(1), 8, {{4, 1, 1}}},
        {"talk stop", talkBody(2), 8, {{4, 1, 2}}},
        {"search",
         searchFileBody(0x1122334455667788ULL, kArgs),
         80,
         {{4, 4, 0x55667788},
          {12, 4, 3},
          {16, 4, 4},
          {20, 4, 5},
          {24, 4, 6},
          {28, 4, 7},
          {32, 4, 8},
          {36, 4, 999},
          {40, 4, 9},
          {44, 4, 10},
          {48, 4, 11},
          {52, 4, 12},
          {56, 4, 13},
          {60, 4, 14},
          {64, 4, 2},
          {72, 4, 255},
          {76, 4, 0x11223344}}},
        {"search by time",
         searchFile2Body(0x1122334455667788ULL, kArgs),
         76,
         {{4, 4, 0x55667788},
          {8, 4, 0x11223344},
          {16, 4, 3},
          {20, 4, 4},
          {24, 4, 5},
          {28, 4, 6},
          {32, 4, 7},
          {36, 4, 8},
          {40, 4, 999},
          {44, 4, 9},
          {48, 4, 10},
          {52, 4, 11},
          {56, 4, 12},
          {60, 4, 13},
          {64, 4, 14},
          {68, 4, 2}}},
        {"file request",
         fileRequestBody(5, "ab"),
         296,
         {{4, 1, 'a'}, {5, 1, 'b'}, {292, 1, 5}, {293, 1, 1}, {294, 1, 1}}},
        {"download",
         downloadFileBody("x", 3, 0x0A0B0C0D, 6, 7),
         272,
         {{4, 1, 'x'}, {264, 1, 7}, {265, 1, 3}, {266, 1, 6}, {268, 4, 0x0A0B0C0D}}},
        {"switch stream", switchStreamBody(0x1234, 3), 12, {{4, 2, 0x1234}, {8, 4, 3}}},
        {"file control",
         fileCtrlBody(2, 0x44332211, 0x0105, 7, 8),
         16,
         {{0, 1, 0x11},
          {1, 1, 2},
          {2, 1, 0x05},
          {3, 1, 0x44},
          {4, 4, 0x0105},
          {8, 4, 7},
          {12, 4, 8}}},
        {"file request by time",
         fileRequest2Body(9, 1, 2, 3, 4, 5, 6),
         40,
         {{0, 1, 9}, {12, 4, 1}, {16, 4, 2}, {20, 4, 3}, {24, 4, 4}, {28, 4, 5}, {32, 4, 6}}},
        {"file control by time",
         fileCtrl2Body(4, 0x7766554433221100LL, 0x1AB, 0x0A0B0C, 0x0D0E0F),
         36,
         {{0, 1, 0x00},
          {1, 1, 0xAB},
          {2, 1, 4},
          {3, 5, 0x7766554433},
          {8, 4, 0x0A},
          {12, 4, 0x0B},
          {16, 4, 0x0C},
          {20, 4, 0x0D},
          {24, 4, 0x0E},
          {28, 4, 0x0F}}},
        {"panorama download",
         panoFileDownloadBody("pano1"),
         36,
         {{0, 1, 'p'}, {1, 1, 'a'}, {2, 1, 'n'}, {3, 1, 'o'}, {4, 1, '1'}}},
        {"change stream mode", changeStreamModeBody(1, -1), 8, {{0, 4, 1}, {4, 4, 0xFFFFFFFF}}},
        {"talk audio info", talkAudioInfoBody(0, 0x00C0FFEE), 8, {{0, 1, 1}, {4, 4, 0x00C0FFEE}}},
    };
    for (const Case& c : cases) expectLayout(c.body, c.size, c.fields, c.what);
}

TEST(DeviceRequestBodies, FileNamesAreCutToTheirFields) {
    const std::string name(300, 'n');
    const RequestBody request = fileRequestBody(0, name);
    // The 260 kept characters fill bytes 4 to 263, so byte 264 is the first that must be 0 again.
    EXPECT_EQ(std::string(request.begin() + 4, request.begin() + 264), std::string(260, 'n'));
    EXPECT_EQ(request[264], 0);
    // The last argument is 0 because it is stored at byte 264, right behind the full name.
    const RequestBody download = downloadFileBody(name, 1, 0, 0, 0);
    EXPECT_EQ(std::string(download.begin() + 4, download.begin() + 264), std::string(260, 'n'));
    EXPECT_EQ(download[264], 0);
    const RequestBody pano = panoFileDownloadBody(std::string(40, 'p'));
    EXPECT_EQ(std::string(pano.begin(), pano.begin() + 32), std::string(32, 'p'));
    EXPECT_EQ(pano[32], 0);
}

}  // namespace mirado
