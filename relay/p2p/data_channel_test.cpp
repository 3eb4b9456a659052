// The data channel against the camera simulator, in the test's own network
// namespace: the direct address over TCP (setMetaData2, mode 16) and the
// LAN over the reliable UDP transport (mode 2): login, frames in order with
// their time stamps, the keep-alive period, the silence time-out, a camera
// that drops and comes back, the close notice, and one report per restart
// for every kind of failure. The relay's clock runs ten times faster, so
// the 20 s periods pass in 2 s.
#include "relay/p2p/data_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/test_support/scoped_env.h"
#include "relay/foundation/clock.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/fast_clock.h"
#include "relay/p2p/test_support/local_service.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/test_support/reference_rc4.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;

constexpr const char* kCameraId = "ab12345678";

class DataChannelTest : public testing::Test {
  protected:
    void TearDown() override {
        stopLocalService(service_, channel_);
        camera_.stop();
    }

    // The camera on fixed ports (the namespace is the test's own), answering
    // LAN searches on 127.0.0.1 when lan is set.
    void startCamera(std::vector<std::string> args, bool lan = false) {
        std::vector<std::string> all = {"--id",          kCameraId, "--bind",     "127.0.0.1",
                                        "--tcp-port",    "34567",   "--udp-port", "32108",
                                        "--search-port", "1500",    "--realtime"};
        if (!lan) all.push_back("--no-search");
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(camera_.start(all));
    }

    void startService() {
        service_ = startLocalService("1500");
        ASSERT_NE(service_, nullptr);
        channel_ = DataChannel::Create(service_, service_->getId());
        channel_->setDataChannelListener(&recorder_);
    }

    // A direct-address channel to the camera's TCP port.
    void startDirect(const char* password = "pw", std::function<void()> before = nullptr) {
        startService();
        ASSERT_EQ(channel_->setMetaData2("127.0.0.1", 34567, "admin", 5, password,
                                         static_cast<int>(strlen(password)), 0, 0, 2),
                  0);
        if (before) before();
        ASSERT_EQ(channel_->start(), 0);
    }

    void startLan(const char* password) {
        startService();
        ASSERT_EQ(channel_->setMetaData(kCameraId, 10, "admin", 5, password,
                                        static_cast<int>(strlen(password)), 0, 0, 2),
                  0);
        ASSERT_EQ(channel_->start(), 0);
    }

    void expectOrderedStream(size_t from = 0) {
        auto video = recorder_.named("video");
        ASSERT_GT(video.size(), from + 10);
        EXPECT_EQ(video[from].ints[3], 1) << "the stream opens with an I-frame";
        for (size_t i = from + 1; i < video.size(); ++i) {
            EXPECT_EQ(video[i].ints[1], video[i - 1].ints[1] + 1) << i;
            EXPECT_EQ(static_cast<uint32_t>(video[i].ints[2] - video[i - 1].ints[2]), 40u) << i;
        }
        EXPECT_GT(recorder_.count("audio"), 0u);
    }

    ScaledClock& clock_ = fastClock();
    CameraSim camera_;
    ChannelRecorder recorder_;
    sp<TevoService> service_;
    sp<DataChannel> channel_;
};

TEST_F(DataChannelTest, DirectAddressLogsInAndStreamsInOrderWithKeepAlives) {
    startCamera({"--expect-user", "admin", "--expect-password", "pw", "--expect-channel", "0",
                 "--expect-stream", "0", "--expect-data", "2"});
    startDirect();
    ASSERT_TRUE(recorder_.waitForCount("video", 40, 20000));
    const int64_t loggedInAt = clock_.nowUs();
    auto connected = recorder_.named("connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].ints, (std::vector<long long>{1, 34567}));
    ASSERT_EQ(recorder_.count("authorized"), 1u);
    EXPECT_EQ(recorder_.named("authorized")[0].ints, (std::vector<long long>{1, 3}));
    EXPECT_GE(recorder_.count("format"), 1u);
    EXPECT_EQ(camera_.count("login 1 user=admin password=ok channel=0 stream=0 data=2 "
                            "result=accept"),
              1u);
    expectOrderedStream();

    // The keep-alive goes out every 2 s of the channel's clock.
    const size_t before = camera_.count("keepalive");
    ASSERT_TRUE(camera_.waitFor("keepalive", before + 5, 20000));
    const double seconds = (clock_.nowUs() - loggedInAt) / 1e6;
    const size_t sent = camera_.count("keepalive") - before;
    // One per 2 s at most; the loop may fall behind on a loaded machine.
    EXPECT_GE(sent, static_cast<size_t>(seconds / 2 * 0.5));
    EXPECT_LE(sent, static_cast<size_t>(seconds / 2) + 2);
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
    EXPECT_GE(recorder_.count("dataRate"), 1u);

    // Stop tells the camera first.
    channel_->stop();
    EXPECT_TRUE(camera_.waitFor("stop 1"));
}

TEST_F(DataChannelTest, LanOverTheReliableTransport) {
    startCamera({"--expect-user", "admin", "--expect-password", "lanpw"}, true);
    startLan("lanpw");
    ASSERT_TRUE(recorder_.waitForCount("video", 30, 30000));
    EXPECT_EQ(camera_.count("session 1 udt"), 1u);
    ASSERT_EQ(recorder_.count("connected"), 1u);
    EXPECT_EQ(recorder_.named("connected")[0].ints, (std::vector<long long>{1, 32108}));
    EXPECT_EQ(channel_->getConnectMode(), CONNECT_MODE_LAN_UDT);
    expectOrderedStream();
    EXPECT_TRUE(camera_.waitFor("keepalive 1"));
}

TEST_F(DataChannelTest, ALanCameraThatDoesNotAnswerIsReportedAndTriedAgain) {
    startCamera({"--refuse"}, true);
    // Meanwhile another thread reads the device's path under the service
    // mutex, as the hole keeper does: the failed attempt's clearing of it
    // outside that mutex is a race the thread checker reports.
    startLan("lanpw");
    std::atomic<bool> reading{true};
    std::thread reader([&reading, service = service_] {
        while (reading) {
            if (sp<TevoDevice> device = service->findDevice(kCameraId)) {
                Mutex::Autolock hold(service->lock());
                (void)device->getPreConnectMode();
            }
        }
    });
    const bool failed = recorder_.waitForCount("disconnected", 1, 20000);
    reading = false;
    reader.join();
    ASSERT_TRUE(failed);
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_LAN_FAILED);
    // The camera comes back: the next attempt finds it and logs in.
    ASSERT_EQ(camera_.command("refuse off"), "ok");
    ASSERT_TRUE(recorder_.waitForCount("video", 5, 30000));
    EXPECT_EQ(recorder_.count("connected"), 1u);
}

TEST_F(DataChannelTest, WithoutALocationServerASearchNotOverAfterSixteenSecondsIsReported) {
    // No camera answers the LAN search and no location server is set.
    const int64_t started = clock_.nowUs();
    startLan("lanpw");
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 20000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_NO_LBS);
    // The start time is kept in whole seconds.
    EXPECT_GE(clock_.nowUs() - started, 15'000'000);
}

TEST_F(DataChannelTest, AnotherThreadMayAskForTheEncryptionTypeWhileTheChannelStarts) {
    // The looper sets the channel's device at start; a caller asks on its
    // own thread, taking no other lock that could order the two.
    startService();
    ASSERT_EQ(channel_->setMetaData(kCameraId, 10, "admin", 5, "pw", 2, 0, 0, 2), 0);
    std::atomic<bool> asking{true};
    std::thread caller([&asking, channel = channel_] {
        while (asking) EXPECT_EQ(channel->getDevEncType(), 0);
    });
    ASSERT_EQ(channel_->start(), 0);
    const bool started = recorder_.waitForCount("connecting", 1, 5000);
    asking = false;
    caller.join();
    EXPECT_TRUE(started);
}

TEST_F(DataChannelTest, SilenceEndsTheReadAndTheChannelReconnects) {
    startCamera({});
    startDirect();
    ASSERT_TRUE(recorder_.waitForCount("video", 10, 20000));
    // 3 s of real silence are 30 s on the channel's clock: past the 20 s
    // read time-out.
    ASSERT_EQ(camera_.command("stall 3"), "ok");
    ASSERT_TRUE(recorder_.waitForCount("reconnecting", 1, 10000));
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
    EXPECT_TRUE(camera_.waitFor("login 2", 1, 15000));
}

TEST_F(DataChannelTest, SilenceIsReportedWhenTheChannelMayNotReconnect) {
    startCamera({});
    startDirect("pw", [this] { channel_->setReconnectable(false); });
    ASSERT_TRUE(recorder_.waitForCount("video", 10, 20000));
    ASSERT_EQ(camera_.command("stall 3"), "ok");
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 10000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_READ_TIMEOUT);
    EXPECT_EQ(recorder_.count("reconnecting"), 0u);
}

TEST_F(DataChannelTest, ACameraThatDropsTenTimesResumesEachTimeWithAnIFrame) {
    // Every session starts inside a group of pictures, with P-frames first.
    startCamera({"--session-start-frame", "5"});
    startDirect();
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(camera_.waitFor("login " + std::to_string(round), 1, 20000));
        const size_t from = recorder_.count("video");
        const size_t audioFrom = recorder_.count("audio");
        ASSERT_TRUE(recorder_.waitFor(
            [&](const std::vector<ListenerEvent>& events) {
                size_t video = 0, audio = 0;
                for (const auto& e : events) {
                    video += e.name == "video";
                    audio += e.name == "audio";
                }
                return video > from + 3 && audio > audioFrom;
            },
            20000));
        auto video = recorder_.named("video");
        EXPECT_EQ(video[from].ints[3], 1) << "first frame after the reconnect";
        ASSERT_EQ(camera_.command("drop"), "ok");
        ASSERT_TRUE(recorder_.waitForCount("reconnecting", static_cast<size_t>(round), 10000));
    }
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
    EXPECT_EQ(recorder_.count("connected"), 10u);
}

TEST_F(DataChannelTest, CloseNoticeEndsTheChannelWithoutAReconnect) {
    startCamera({});
    startDirect();
    ASSERT_TRUE(recorder_.waitForCount("video", 5, 20000));
    ASSERT_EQ(camera_.command("close 1228"), "ok");
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 10000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], 1228);
    // 15 s on the channel's scaled clock, past its reconnect delay; a
    // reconnect not made has no event.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recorder_.count("reconnecting"), 0u);
    EXPECT_EQ(camera_.count("session 2"), 0u);
    EXPECT_EQ(recorder_.count("disconnected"), 1u);
}

TEST_F(DataChannelTest, EachFailureIsReportedOncePerRestart) {
    struct Case {
        const char* name;
        std::vector<std::string> camera;
        bool cameraUp;
        int code;
    } cases[] = {
        {"refused with 2", {"--login", "refuse 2"}, true, DC_ERR_LOGIN_REFUSED},
        {"refused with 7", {"--login", "refuse 7"}, true, 7},
        {"bad reply length", {"--login", "malformed big"}, true, DC_ERR_LOGIN_BAD_LENGTH},
        {"no reply", {"--login", "silent"}, true, DC_ERR_LOGIN_NO_REPLY},
        {"encrypted login wanted", {"--login", "encrypt"}, true, DC_ERR_LOGIN_FAILED},
        {"nobody listening", {}, false, DC_ERR_MODE_CONNECT_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.clear();
        if (c.cameraUp) startCamera(c.camera);
        startDirect();
        ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 15000));
        // 5 s on the channel's scaled clock: a second report would come in
        // it; one not made has no event.
        std::this_thread::sleep_for(500ms);
        auto reports = recorder_.named("disconnected");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].ints[0], c.code);
        TearDown();
    }
}

TEST_F(DataChannelTest, ALoginOfAnEncryptedDeviceLeavesItsEncryptionConfigurationZero) {
    startCamera({"--login", "encrypt"});
    startDirect("pw", [&] {
        channel_->setEncCfg(1, 2, 4, 1);
        int a = 0, b = 0, c = 0, d = 0;
        channel_->getEncCfg(a, b, c, d);
        EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{1, 2, 4, 1}));
    });
    // The camera wants the encrypted login, which this relay cannot make:
    // the second login's result ends the attempt.
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 15000));
    EXPECT_EQ(channel_->getDevEncType(), 1);
    int a = -1, b = -1, c = -1, d = -1;
    channel_->getEncCfg(a, b, c, d);
    EXPECT_EQ((std::vector<int>{a, b, c, d}), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(DataChannelTest, ACallbackMayStopItsOwnChannel) {
    startCamera({});
    startDirect();
    std::atomic<int> stops{0};
    recorder_.setHook("video", [&](const ListenerEvent&) {
        if (stops++ == 0) {
            EXPECT_EQ(channel_->sendAliveReq(), 0);
        }
        if (stops == 3) channel_->stop();
    });
    ASSERT_TRUE(camera_.waitFor("stop 1", 1, 20000));
    const size_t frames = recorder_.count("video");
    // The camera streams on real time: a channel not stopped would hand on
    // several frames in this while; none left has no event.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(recorder_.count("video"), frames + 1);
}

TEST_F(DataChannelTest, RequestsAndTalkBackFramesReachTheCameraAsTheirCommands) {
    startCamera({});
    startDirect();
    ASSERT_TRUE(recorder_.waitForCount("video", 3, 20000));
    const uint8_t body[12] = {0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(channel_->sendData2(431, body, sizeof body), 0);
    EXPECT_TRUE(camera_.waitFor("received 1 tlv=431 len=12"));
    // A length field holds 16 bits: longer requests are refused, not cut.
    std::vector<uint8_t> big(70000, 1);
    EXPECT_EQ(channel_->sendData2(431, big.data(), big.size()), -1);
    EXPECT_EQ(channel_->sendData3(14929, big.data(), big.size()), -1);

    sp<DataChannelIOCtrl> io = channel_->getIOCtrl();
    const char frame[100] = {1, 2, 3};
    io->sendTalkOfVideoData(channel_, 0, 0, frame, sizeof frame);  // no I-frame yet: dropped
    io->sendTalkOfVideoData(channel_, 0, 1, frame, sizeof frame);
    io->sendTalkOfVideoData(channel_, 0, 0, frame, sizeof frame);
    io->sendTalkOfAudioData(channel_, frame, 40);
    EXPECT_TRUE(camera_.waitFor("received 1 tlv=14930 len=108"));
    EXPECT_TRUE(camera_.waitFor("received 1 tlv=14931 len=108"));
    EXPECT_TRUE(camera_.waitFor("received 1 tlv=14929 len=48"));
    EXPECT_EQ(camera_.count("received 1 tlv=14931"), 1u);  // the early P-frame never went
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 0u);
}

TEST_F(DataChannelTest, PanoramaUploadSendsTheFileInSteps) {
    char folder[] = "/tmp/brevalt-pano-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder), 0);
    FILE* file = fopen("pano.tem", "wb");
    ASSERT_NE(file, nullptr);
    std::vector<uint8_t> bytes(1500, 7);
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    startCamera({});
    startDirect();
    ASSERT_TRUE(recorder_.waitForCount("video", 3, 20000));
    channel_->postMessage(DataChannel::kWhatPanoUpload, 0);
    // Head only, 1024 bytes, the other 476, then the closing head.
    EXPECT_TRUE(camera_.waitFor("received 1 tlv=1241 len=44", 2));
    EXPECT_EQ(camera_.count("received 1 tlv=1241 len=1068"), 1u);
    EXPECT_EQ(camera_.count("received 1 tlv=1241 len=520"), 1u);
    unlink("pano.tem");
    ASSERT_EQ(chdir(previous), 0);
    rmdir(folder);
}

TEST_F(DataChannelTest, TalkBackQueueHoldsFiftyVideoFramesAndStartsOverAtTheNext) {
    startService();
    const uint8_t frame[10] = {};
    channel_->sendVideoToBuff(1, false, 0, frame, sizeof frame);
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 0u);
    for (uint32_t i = 0; i < 50; ++i) channel_->sendVideoToBuff(i, i == 0, 0, frame, sizeof frame);
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 50u);
    channel_->sendVideoToBuff(51, false, 0, frame, sizeof frame);
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 0u);
    // After the reset video waits for an I-frame again.
    channel_->sendVideoToBuff(52, false, 0, frame, sizeof frame);
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 0u);
    channel_->sendVideoToBuff(53, true, 0, frame, sizeof frame);
    EXPECT_EQ(channel_->queuedAppVideoFrames(), 1u);
}

TEST_F(DataChannelTest, MetadataAndOptionRules) {
    startService();
    EXPECT_EQ(channel_->start(), -1);  // no metadata
    EXPECT_EQ(channel_->setMetaData("abcde", 5, "u", 1, "p", 1, 0, 0, 2), -1);
    EXPECT_EQ(
        channel_->setMetaData("a23456789012345678901234567890123", 33, "u", 1, "p", 1, 0, 0, 2),
        -1);
    EXPECT_EQ(channel_->setMetaData2("1.2.3", 80, "u", 1, "p", 1, 0, 0, 2), -1);
    EXPECT_EQ(channel_->setMetaData(kCameraId, 10, "u", 1, "p", 1, 0, 0x10002, 2), 0);
    EXPECT_EQ(channel_->setMetaData(kCameraId, 10, "u", 1, "p", 1, 0, 0, 2), 1);
    EXPECT_EQ(channel_->getStreamType(), 2);      // cut to 16 bits
    EXPECT_EQ(channel_->getModeValue(512), 512);  // raw mode values
    sp<DataChannel> other = DataChannel::Create(service_, service_->getId());
    struct Mode {
        int mode, value;
    } modes[] = {{2, 1}, {128, 1}, {256, 2}, {512, 4}, {1024, 3}, {300, 300}};
    for (const Mode& m : modes) EXPECT_EQ(other->getModeValue(m.mode), m.value) << m.mode;
    EXPECT_EQ(channel_->start(), 0);
    EXPECT_EQ(channel_->start(), 0);
    EXPECT_EQ(channel_->setSpecifiedMode(CONNECT_MODE_TCP), -1);
    EXPECT_EQ(channel_->setAliveInterval(3), -1);
    EXPECT_EQ(recorder_.waitForCount("connecting", 1, 5000), true);
    // The control request comes after the connect it follows: a second
    // connect begun by the second start would have been reported by then.
    ASSERT_TRUE(recorder_.waitForCount("ioctrl", 1, 5000));
    EXPECT_EQ(recorder_.count("connecting"), 1u);
    ASSERT_FALSE(recorder_.named("ioctrl").empty());
    EXPECT_EQ(recorder_.named("ioctrl")[0].ints, (std::vector<long long>{1229, 4}));
}

TEST_F(DataChannelTest, HsCamerasGetBuiltCredentials) {
    startService();
    const char* id = "hs00000042";
    sp<DataChannel> hs = DataChannel::Create(service_, service_->getId());
    ChannelRecorder hsRecorder;
    hs->setDataChannelListener(&hsRecorder);
    ASSERT_EQ(hs->setMetaData(id, 10, "given", 5, "given", 5, 0, 0, 2), 0);
    // RC4 keyed with "zw" and the id over the two words, in Base64.
    auto built = [&](const std::string& word) {
        return referenceBase64(
            referenceRc4(std::string("zw") + id, std::vector<uint8_t>(word.begin(), word.end())));
    };
    EXPECT_EQ(hs->user(), built("service"));
    EXPECT_EQ(hs->password(), built("monitor"));
    EXPECT_EQ(strlen(hs->user()), 12u);
    ScopedEnv word("BREVALT_HS_USER_WORD", "anything");
    sp<DataChannel> hs2 = DataChannel::Create(service_, service_->getId());
    ASSERT_EQ(hs2->setMetaData(id, 10, "given", 5, "given", 5, 0, 0, 2), 0);
    EXPECT_EQ(hs2->user(), built("anything"));
    EXPECT_STREQ(hs2->password(), hs->password());
}

TEST_F(DataChannelTest, AThirtyTwoCharacterUserNameStaysTerminated) {
    startService();
    const std::string user(40, 'u');
    ASSERT_EQ(channel_->setMetaData(kCameraId, 10, user.c_str(), 40, "p", 1, 0, 0, 2), 0);
    EXPECT_EQ(strlen(channel_->user()), 32u);
}

}  // namespace
}  // namespace mirado
