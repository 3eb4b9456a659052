/*
 * Drives the data-source and device-status listeners by hand, as the camera's client would, and
 * looks at the three places where events end up: the mode file in a temporary folder, the captured
 * standard output and the messages recorded by the sink. No camera or media server takes part.
 */
#include "relay/app/relay_listeners.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_support/temp_folder.h"
#include "relay/app/mode_file.h"
#include "relay/app/test_support/recording_sink.h"

namespace {

// A data source wired to a real frame path, with the recording sink standing where the relay has
// its publisher.
struct Listeners {
    // Members are built in the order they are declared, so folder and frames must stay above
    // source, which uses both here.
    Listeners() : source("u1", "SN1", folder.path(), frames) {}
    brevalt::TempFolder folder;
    RecordingSink sink;
    KeepAliveWatchdog watchdog{60000, 0, nullptr};
    // The wall clock is fixed, so the frame path's output does not depend on when the test runs.
    FramePath frames{AudioKind::kG711, sink, watchdog, [] { return int64_t{1766750400}; }};
    RealDataSource source;
};

}  // namespace

TEST(RelayListeners, ConnectsAndModeChangesRewriteTheModeFile) {
    Listeners l;
    testing::internal::CaptureStdout();
    l.source.onConnected(2, "10.0.0.5", 34567);
    EXPECT_EQ(brevalt::readFile(l.folder / "SN1"), modeFileContent("u1", "SN1", "relay"));
    l.source.onModeChanged(1, "10.0.0.5", 32108);
    EXPECT_EQ(brevalt::readFile(l.folder / "SN1"), modeFileContent("u1", "SN1", "p2p"));
    // A mode number without a name of its own is written with the number in brackets.
    l.source.onConnected(4, "10.0.0.9", 65535);
    EXPECT_EQ(brevalt::readFile(l.folder / "SN1"),
              modeFileContent("u1", "SN1", "unknown(4)"));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[SN1]连接完成，连接模式为：2 , 设备ip：10.0.0.5, 设备端口： 34567 \n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("[SN1]连接模式更改，连接模式为：1 , 设备ip：10.0.0.5, 设备端口： 32108 \n"),
              std::string::npos)
        << printed;
    // 65535 is the largest port; read as a signed 16-bit number it would print as -1.
    EXPECT_NE(printed.find("设备端口： 65535 "), std::string::npos) << "port as unsigned";
}

TEST(RelayListeners, EventsAreLoggedWithTheSerialNumber) {
    Listeners l;
    RealDeviceStatus status("SN1");
    testing::internal::CaptureStdout();
    status.onChanged("SN1", 2);
    l.source.onConnecting();
    l.source.onDisconnected(5540);
    l.source.onReConnecting();
    l.source.onAuthorized(1, 7);
    l.source.onDataRate(123456);
    uint8_t format[40] = {};
    l.source.onAVStreamFormat(format, sizeof format);
    l.source.onAVStreamFormat(format, 12);  // a short record is not read
    const std::string printed = testing::internal::GetCapturedStdout();
    // The leading bracket closes the "(file:line)" part, so these texts also check that the
    // message follows it directly.
    for (const char* line :
         {")[SN1]SN1 状态码为：2\n", ")[SN1]开始连接设备\n", ")[SN1]连接被非主动断开，断开码:5540\n",
          ")[SN1]正在重新连接\n", ")[SN1]登录设备反馈码：1\n", ")[SN1]每秒流量为:123456\n",
          ")[SN1]此处获取音视频信息\n"}) {
        EXPECT_NE(printed.find(line), std::string::npos) << line << "\n" << printed;
    }
}

TEST(RelayListeners, FramesGoToTheFramePath) {
    Listeners l;
    const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x41, 0x9A};
    const std::vector<uint8_t> g711(160, 0xD5);
    l.source.onAudioData(g711.data(), 160, 900);  // before any video: dropped
    l.source.onVideoData(slice.data(), static_cast<unsigned>(slice.size()), 1, 1000, 0);
    l.source.onAudioData(g711.data(), 160, 1020);
    // Three frames went in and two messages came out, because the first audio frame had no video
    // before it.
    ASSERT_EQ(l.sink.messages.size(), 2u);
    EXPECT_EQ(l.sink.messages[0].type, kRtmpVideo);
    EXPECT_EQ(l.sink.messages[1].type, kRtmpAudio);
    // Time stamps count from the first video frame: 1020 - 1000 = 20.
    EXPECT_EQ(l.sink.messages[1].timestamp, 20u);
}
