#include "relay/p2p/other_data_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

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

TEST(OtherDataAdapter, WithoutAListenerGoesNowhere) {
    // Every kind of callback, each with data that a listener would read.
    const int32_t seven = 7;
    char text[] = "x";
    const std::vector<std::function<void(OtherDataAdapter&)>> calls = {
        [](OtherDataAdapter& a) { a.onConnecting(nullptr); },
        [](OtherDataAdapter& a) { a.onConnected(1, "10.0.0.5", 1); },
        [](OtherDataAdapter& a) { a.onModeChanged(2, "10.0.0.6", 2); },
        [](OtherDataAdapter& a) { a.onDisconnected(5540); },
        [](OtherDataAdapter& a) { a.onAuthorized(1, 3); },
        [](OtherDataAdapter& a) { a.onDataRate(100); },
        [](OtherDataAdapter& a) { a.onReConnecting(); },
        [&](OtherDataAdapter& a) { a.onAVStreamFormat(text, 2); },
        [&](OtherDataAdapter& a) { a.onVideoData(text, 2, 9, 1000, 1); },
        [&](OtherDataAdapter& a) { a.onAudioData(text, 2, 1020); },
        [&](OtherDataAdapter& a) { a.onIOCtrl(1072, &seven, 4); },
        [&](OtherDataAdapter& a) { a.onIOCtrl(437, &seven, 4); },
        [](OtherDataAdapter& a) { a.onKeepliveResp(1); },
        [](OtherDataAdapter& a) { a.onTalkingResp(1, 31257, 1, 8000, 16, 1); },
        [&](OtherDataAdapter& a) { a.onVideoDataManu(text, 2, text, 2, 4, 500, 1); },
        [&](OtherDataAdapter& a) { a.onAudioDataManu(text, 2, text, 2, 520); },
        [&](OtherDataAdapter& a) { a.onIOCtrlByManu(text, 2); },
        [](OtherDataAdapter& a) { a.onRemoteFileSearchResp2(0, 3); },
        [](OtherDataAdapter& a) {
            a.onRemoteFileSearchItem2(100, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
        },
        [](OtherDataAdapter& a) { a.onEndofPlaybackRequest2(9); },
        [&](OtherDataAdapter& a) { a.onDownloadData(text, 2); },
        [&](OtherDataAdapter& a) { a.onSwitchStreamResp(text, 2); },
        [&](OtherDataAdapter& a) { a.onCallBackJson(text); },
    };
    // Run where a call through a missing listener cannot take the other
    // tests down: every call returns and the process ends normally.
    EXPECT_EXIT(
        {
            OtherDataAdapter adapter(nullptr);
            for (const auto& call : calls) call(adapter);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}
