// The data channel over the forwarding path (mode 256, TCP) against the
// location-server, P2P-server and camera simulators in the test's own
// network namespace, and the login arbitration when the peer path logs in
// while the forward connection streams. The relay's clock runs ten times
// faster.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/fast_clock.h"
#include "relay/p2p/test_support/local_service.h"
#include "relay/p2p/test_support/recording_listener.h"

namespace mirado {
namespace {

using brevalt::ScopedEnv;

constexpr int kLbsPort = 48600;
constexpr int kLbsControl = 48700;
constexpr int kZelPort = 28700;
constexpr int kZelControl = 28701;
constexpr const char* kCameraId = "ab12345678";

class ForwardChannelTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lbs_.start("lbs.py",
                               {"--address", "127.0.0.2", "--port-base", std::to_string(kLbsPort),
                                "--port-count", "1", "--control", std::to_string(kLbsControl)},
                               "127.0.0.2", kLbsControl));
        ASSERT_TRUE(zel_.start("p2p_server.py",
                               {"--address", "127.0.0.3", "--port", std::to_string(kZelPort),
                                "--control", std::to_string(kZelControl)},
                               "127.0.0.3", kZelControl));
        ASSERT_TRUE(camera_.start({"--id", kCameraId, "--bind", "127.0.0.1", "--tcp-port", "34567",
                                   "--udp-port", "32108", "--no-search", "--realtime",
                                   "--expect-user", "admin", "--expect-password", "fwdpw"}));
    }

    // The servers know the camera as id (online, forwarded to the camera's
    // TCP port unless told otherwise; "": forwarding requests go
    // unanswered); then a channel starts for it.
    void startChannel(const std::string& id, const std::string& forward = "0 127.0.0.1 34567",
                      std::function<void()> beforeStart = nullptr) {
        ASSERT_EQ(lbs_.command("device " + id + " 127.0.0.3 " + std::to_string(kZelPort)), "ok");
        ASSERT_EQ(zel_.command("status " + id + " 1"), "ok");
        if (!forward.empty()) {
            ASSERT_EQ(zel_.command("forward " + id + " " + forward), "ok");
        }
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", "127.0.0.2");
        ScopedEnv base("BREVALT_LBS_PORT_BASE", std::to_string(kLbsPort).c_str());
        ScopedEnv count("BREVALT_LBS_PORT_COUNT", "1");
        ScopedEnv host("BREVALT_LBS_HOST", nullptr);
        ScopedEnv dns("BREVALT_DNS_SERVERS", nullptr);
        ScopedEnv lanAddresses("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
        ScopedEnv lanPort("BREVALT_LAN_SEARCH_PORT", "1500");
        service_ = TevoService::Create(new QuietNotify);
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->start(), 0);
        channel_ = DataChannel::Create(service_, service_->getId());
        channel_->setDataChannelListener(&recorder_);
        ASSERT_EQ(channel_->setMetaData(id.c_str(), static_cast<int>(id.size()), "admin", 5,
                                        "fwdpw", 5, 0, 0, 2),
                  0);
        if (beforeStart) beforeStart();
        ASSERT_EQ(channel_->start(), 0);
    }
    void TearDown() override {
        if (channel_ != nullptr) channel_->stop();
        channel_ = nullptr;
        if (service_ != nullptr) service_->stop();
        service_ = nullptr;
        camera_.stop();
        EXPECT_EQ(zel_.command("malformed"), "0");
    }

    ScaledClock& clock_ = fastClock();
    SimProcess lbs_;
    SimProcess zel_;
    CameraSim camera_;
    ChannelRecorder recorder_;
    sp<TevoService> service_;
    sp<DataChannel> channel_;
};

TEST_F(ForwardChannelTest, StreamsThroughTheForwardingServerAndSwitchesToThePeerPath) {
    startChannel(kCameraId);
    ASSERT_TRUE(recorder_.waitForCount("video", 20, 40000));
    auto connected = recorder_.named("connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].ints, (std::vector<long long>{2, 34567}));
    EXPECT_EQ(channel_->getConnectMode(), CONNECT_MODE_FWD_TCP);
    EXPECT_EQ(camera_.count("login 1 user=admin password=ok"), 1u);
    EXPECT_EQ(zel_.command("count A013"), "1");
    EXPECT_EQ(recorder_.named("video")[0].ints[3], 1);
    EXPECT_TRUE(camera_.waitFor("keepalive 1"));
    // The forward connection is no client of the device: the hole keeper
    // goes on keeping a punched path meanwhile.
    sp<TevoDevice> device = service_->findDevice(kCameraId);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getClientCount(), 0);

    // Pre-connection now finds a TCP path to the camera: the peer flow logs
    // in beside the forward connection and takes over.
    {
        Mutex::Autolock hold(service_->lock());
        device->setTCPPreConnectRs(CONNECT_MODE_TCP, "127.0.0.1", 34567);
        device->setNextFlow(SEARCH_FLOW_PRECONNECTED);
    }
    ASSERT_TRUE(recorder_.waitForCount("modeChanged", 1, 20000));
    EXPECT_EQ(recorder_.named("modeChanged")[0].ints, (std::vector<long long>{1, 34567}));
    EXPECT_TRUE(camera_.waitFor("login 2 user=admin password=ok"));
    EXPECT_TRUE(camera_.waitFor("closed 1")) << "the forward connection ends";
    EXPECT_EQ(channel_->getConnectMode(), CONNECT_MODE_TCP);
    const size_t before = recorder_.count("video");
    ASSERT_TRUE(recorder_.waitForCount("video", before + 10, 20000));
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
    EXPECT_EQ(recorder_.count("authorized"), 2u);
    EXPECT_EQ(device->getClientCount(), 1);

    // The path choice runs again while the peer connection streams: a new
    // peer flow logs in and takes over, and the replaced one gives its
    // count back, so the device is idle again once the channel stops.
    channel_->postMessage(DataChannel::kWhatWaitFlow, 0);
    EXPECT_TRUE(camera_.waitFor("login 3 user=admin password=ok"));
    ASSERT_TRUE(recorder_.waitForCount("authorized", 3, 20000));
    EXPECT_TRUE(camera_.waitFor("closed 2")) << "the replaced connection ends";
    EXPECT_EQ(device->getClientCount(), 1);
    channel_->stop();
    EXPECT_EQ(device->getClientCount(), 0);
}

TEST_F(ForwardChannelTest, AForwardOnlyDeviceHearsThatReliableUdpForwardingFailed) {
    // The forwarding server refuses (result -1 in its push); the device takes
    // no other path, so the
    // failure must be reported instead of leaving the channel waiting.
    const std::string id = "80ab123456";
    startChannel(id, "4294967295 0.0.0.0 0", [&] {
        service_->setDevFwdType(id.c_str(), CONNECT_MODE_FWD_UDT);
        sp<TevoDevice> device;
        ASSERT_GE(service_->createDevice(&device, id.c_str()), 0);
        device->setSelFwdConnType(true);
    });
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 30000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_FWD_UDT);
    EXPECT_EQ(zel_.command("words A013 " + id), "1");  // asked for reliable-UDP forwarding
}

TEST_F(ForwardChannelTest, ASpecifiedTcpModeWithoutATcpPathIsReported) {
    startChannel(kCameraId, "0 127.0.0.1 34567",
                 [&] { ASSERT_EQ(channel_->setSpecifiedMode(CONNECT_MODE_TCP), 0); });
    // The search ends with a pre-connect result that is not a TCP one.
    sp<TevoDevice> device;
    brevalt::waitUntil(
        [&] {
            device = service_->findDevice(kCameraId);
            return device != nullptr;
        },
        std::chrono::seconds(5));
    ASSERT_NE(device, nullptr);
    {
        Mutex::Autolock hold(service_->lock());
        device->setNextFlow(SEARCH_FLOW_PRECONNECTED);
    }
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 20000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_MODE_UNUSABLE);
    EXPECT_EQ(camera_.count("session"), 0u);
}

TEST_F(ForwardChannelTest, APeerLoginFailureWhileTheForwardStreamRunsIsNotReported) {
    startChannel(kCameraId);
    ASSERT_TRUE(recorder_.waitForCount("video", 20, 40000));
    // The next login, the peer flow's, gets a reply of a bad length (-3).
    ASSERT_EQ(camera_.command("login malformed big"), "ok");
    sp<TevoDevice> device = service_->findDevice(kCameraId);
    ASSERT_NE(device, nullptr);
    {
        Mutex::Autolock hold(service_->lock());
        device->setTCPPreConnectRs(CONNECT_MODE_TCP, "127.0.0.1", 34567);
        device->setNextFlow(SEARCH_FLOW_PRECONNECTED);
    }
    ASSERT_TRUE(camera_.waitFor("login 2 "));
    const size_t before = recorder_.count("video");
    ASSERT_TRUE(recorder_.waitForCount("video", before + 20, 20000));
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
    EXPECT_EQ(recorder_.count("modeChanged"), 0u);
    EXPECT_EQ(channel_->getConnectMode(), CONNECT_MODE_FWD_TCP);
}

TEST_F(ForwardChannelTest, AForwardLoginReplyOfABadLengthIsReportedAsMinusEight) {
    ASSERT_EQ(camera_.command("login malformed big"), "ok");
    startChannel(kCameraId, "0 127.0.0.1 34567", [&] {
        sp<TevoDevice> device;
        ASSERT_GE(service_->createDevice(&device, kCameraId), 0);
        device->setSelFwdConnType(true);
    });
    ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 30000));
    EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_LOGIN_BAD_LENGTH);
    EXPECT_EQ(camera_.count("session 1 tcp"), 1u);
}

TEST_F(ForwardChannelTest, AnEightyDeviceAlternatesItsForwardingKindStartingWithTcp) {
    const std::string id = "80ab123457";
    // No forwarding request is answered, so each attempt times out after
    // 10 s and the channel starts over with the next.
    startChannel(id, "", [&] {
        sp<TevoDevice> device;
        ASSERT_GE(service_->createDevice(&device, id.c_str()), 0);
        device->setSelFwdConnType(true);
    });
    // The kinds of the attempts, in order; the P2P-server client may send
    // one attempt's request more than once (again on a new connection).
    auto attempts = [&] {
        std::istringstream words(zel_.command("words A013 " + id));
        std::vector<int> kinds;
        for (int kind; words >> kind;)
            if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
        return kinds;
    };
    ASSERT_TRUE(
        brevalt::waitUntil([&] { return attempts().size() >= 4; }, std::chrono::seconds(40)));
    const std::vector<int> kinds = attempts();
    EXPECT_EQ(std::vector<int>(kinds.begin(), kinds.begin() + 4), (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(ForwardChannelTest, TheWakeUpDeviceIsWokenEverySixSecondsAndNoPathIsTried) {
    const std::string id = "wk00000001";  // the built-in wake-up device
    startChannel(id);
    ASSERT_TRUE(brevalt::waitUntil([&] { return std::stoi(zel_.command("count A031 " + id)) >= 3; },
                                   std::chrono::seconds(20)));
    // "N t1 t2 ...": the server's real seconds; the relay's clock runs ten
    // times faster, so 6 s of it are 0.6 s.
    std::istringstream times(zel_.command("times A031 " + id));
    int count = 0;
    times >> count;
    std::vector<double> at(count);
    for (double& t : at) times >> t;
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 0.55) << i;
    EXPECT_EQ(zel_.command("count A013 " + id), "0");
    EXPECT_EQ(camera_.count("session"), 0u);
    EXPECT_EQ(recorder_.count("disconnected"), 0u);
}

TEST_F(ForwardChannelTest, ASearchNotOverAfterSixteenSecondsReportsWhatIsMissing) {
    struct Row {
        const char* name;
        const char* server;  // the P2P server the location server names
        int code;
    } rows[] = {
        {"no connection to the P2P server", "127.0.0.3 28799", DC_ERR_NO_P2P_SERVER},
        {"the P2P server says nothing of the device", "127.0.0.3 28700", DC_ERR_SEARCH_ENDED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        recorder_.clear();
        const int64_t started = clock_.nowUs();
        startChannel(kCameraId, "0 127.0.0.1 34567", [&] {
            ASSERT_EQ(lbs_.command(std::string("device ") + kCameraId + " " + row.server), "ok");
            ASSERT_EQ(zel_.command(std::string("status ") + kCameraId + " none"), "ok");
        });
        ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 20000));
        EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], row.code);
        // The start time is kept in whole seconds.
        EXPECT_GE(clock_.nowUs() - started, 15'000'000);
        EXPECT_EQ(camera_.count("session"), 0u);
        stopLocalService(service_, channel_);
    }
}

}  // namespace
}  // namespace mirado
