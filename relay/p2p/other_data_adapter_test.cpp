/*
 * Checks the adapter by calling its callbacks directly and comparing what reaches a mocked
 * listener, so no channel or thread is involved. The cases cover plain forwarding, the IOCtrl
 * types treated specially, the changed argument orders and records, and an adapter without a
 * listener. Expectations are set before the calls and verified when the mock is destroyed at the
 * end of each test.
 */
#include "relay/p2p/other_data_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

using testing::_;
using testing::StrictMock;

namespace {

// Under StrictMock, an unexpected call to a method mocked here fails the test. Callbacks not
// listed, such as onDataRate, run the inherited body instead and go unnoticed, so a test for one
// of them has to mock it first.
class MockSource : public DataSourceListener {
  public:
    MOCK_METHOD(void, onConnecting, (), (override));
    MOCK_METHOD(void, onConnected, (int, const char*, unsigned short), (override));
    MOCK_METHOD(void, onModeChanged, (int, const char*, unsigned short), (override));
    MOCK_METHOD(void, onDisconnected, (int), (override));
    MOCK_METHOD(void, onAuthorized, (int, int), (override));
    MOCK_METHOD(void, onVideoData, (const void*, unsigned, unsigned, unsigned, int), (override));
    MOCK_METHOD(void, onAudioData, (const void*, unsigned, unsigned), (override));
    MOCK_METHOD(void, onIOCtrl, (unsigned short, const void*, unsigned short), (override));
    MOCK_METHOD(void, onOperatorResp, (int, int, void*), (override));
    MOCK_METHOD(void, onVideoDataManu,
                (const void*, unsigned, unsigned, unsigned, int, const void*, unsigned),
                (override));
    MOCK_METHOD(void, onAudioDataManu, (const void*, unsigned, unsigned, const void*, unsigned),
                (override));
    MOCK_METHOD(void, onRemoteFileSearchRespByTime, (int, int), (override));
    MOCK_METHOD(void, onRemoteFileSearchItemByTime, (int, _TevoDateTime, _TevoDateTime),
                (override));
    MOCK_METHOD(void, onEndofPlaybackRequestByTime, (int), (override));
};

// Compares the record's whole array as raw bytes, so values must hold at least as many; seven
// int32_t make 28.
MATCHER_P(DateTimeIs, values, "") {
    return std::memcmp(arg.values, values.data(), sizeof arg.values) == 0;
}

}  // namespace

TEST(OtherDataAdapter, PassesEventsAndFramesOnAsTheyCome) {
    StrictMock<MockSource> source;
    OtherDataAdapter adapter(&source);
    const char frame[] = "frame";
    EXPECT_CALL(source, onConnecting());
    // StrEq compares the text; a bare const char* would be compared by address.
    EXPECT_CALL(source, onConnected(2, testing::StrEq("10.0.0.5"), 34567));
    EXPECT_CALL(source, onModeChanged(1, testing::StrEq("10.0.0.6"), 32108));
    EXPECT_CALL(source, onDisconnected(5540));
    EXPECT_CALL(source, onAuthorized(1, 3));
    // Here the address itself is expected, which shows that the frame is passed on without a copy.
    // No sequence is set up, so the order of the calls is not checked.
    EXPECT_CALL(source, onVideoData(frame, 5u, 9u, 1000u, 1));
    EXPECT_CALL(source, onAudioData(frame, 5u, 1020u));
    adapter.onConnecting(nullptr);
    adapter.onConnected(2, "10.0.0.5", 34567);
    adapter.onModeChanged(1, "10.0.0.6", 32108);
    adapter.onDisconnected(5540);
    adapter.onAuthorized(1, 3);
    adapter.onVideoData(frame, 5, 9, 1000, 1);
    adapter.onAudioData(frame, 5, 1020);
}

TEST(OtherDataAdapter, KeepsTheChannelsOwnIoCtrlsAndTurnsTheOperatorReplyIntoItsCall) {
    StrictMock<MockSource> source;
    OtherDataAdapter adapter(&source);
    const int32_t one = 1, seven = 7;
    EXPECT_CALL(source, onOperatorResp(1, 7, nullptr));
    EXPECT_CALL(source, onIOCtrl(437, &one, 4));
    // Nothing is expected for this type or the next; the strict mock fails the test if either gets
    // through.
    adapter.onIOCtrl(1229, &one, 4);
    adapter.onIOCtrl(1230, &one, 4);
    adapter.onIOCtrl(1072, &seven, 4);
    adapter.onIOCtrl(437, &one, 4);
}

TEST(OtherDataAdapter, ReordersManufacturerDataAndBuildsTheByTimeRecords) {
    StrictMock<MockSource> source;
    OtherDataAdapter adapter(&source);
    const char video[] = "v", manu[] = "m";
    // Lengths 1 and 2, index 4 and timestamp 500 all differ, so a swap among them shows up.
    EXPECT_CALL(source, onVideoDataManu(video, 1u, 4u, 500u, 1, manu, 2u));
    EXPECT_CALL(source, onAudioDataManu(video, 1u, 520u, manu, 2u));
    EXPECT_CALL(source, onRemoteFileSearchRespByTime(0, 3));
    EXPECT_CALL(source, onEndofPlaybackRequestByTime(9));
    // Running numbers give each value its own place: 100 stays alone, 1 to 7 must land in the
    // first record and 8 to 14 in the second.
    EXPECT_CALL(source, onRemoteFileSearchItemByTime(
                            100, DateTimeIs(std::array<int32_t, 7>{1, 2, 3, 4, 5, 6, 7}),
                            DateTimeIs(std::array<int32_t, 7>{8, 9, 10, 11, 12, 13, 14})));
    adapter.onVideoDataManu(video, 1, manu, 2, 4, 500, 1);
    adapter.onAudioDataManu(video, 1, manu, 2, 520);
    adapter.onRemoteFileSearchResp2(0, 3);
    adapter.onEndofPlaybackRequest2(9);
    adapter.onRemoteFileSearchItem2(100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
}

// There is nothing to compare; the test passes if both calls return. The second also takes the
// operator reply path with a null payload of length 0.
TEST(OtherDataAdapter, WithoutAListenerGoesNowhere) {
    OtherDataAdapter adapter(nullptr);
    adapter.onConnected(1, "x", 1);
    adapter.onIOCtrl(1072, nullptr, 0);
}
