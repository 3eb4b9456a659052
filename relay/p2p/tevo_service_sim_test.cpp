// The service end to end against the simulators of sim/, in namespaces of
// the test's own: the location server (lbs.py) on 127.0.0.2 and the P2P
// server (p2p_server.py) on 127.0.0.3 in the relay's namespace, and the
// camera's LAN-search side (camera.py) across a veth LAN. The relay's clock
// runs 10 times faster, so the servers' periods of 26 to 41 s and the LAN
// search's 31 s age-out take a few seconds.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/net/test_support/veth_lan.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using SteadyTime = std::chrono::steady_clock;

constexpr int kLbsPort = 48600;
constexpr int kLbsControl = 48700;
constexpr int kZelPort = 28700;
constexpr int kZelControl = 28701;
constexpr int kRefusedZelPort = 28799;  // nothing listens there
const char* const kCamera = "SIMCAM0001";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t entriesOf(const char* folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

// What each open descriptor refers to, one per line, for failure messages.
std::string descriptorList() {
    std::string out;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(path.c_str(), target, sizeof target - 1) < 0) continue;
            out += std::string(entry->d_name) + " " + target;
            int domain = 0, type = 0;
            socklen_t size = sizeof domain;
            const int fd = atoi(entry->d_name);
            if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0) {
                size = sizeof type;
                getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
                out += " domain " + std::to_string(domain) + " type " + std::to_string(type);
            }
            out += "\n";
        }
        closedir(dir);
    }
    return out;
}

class ServiceSimTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lan_.ok());
        ASSERT_TRUE(lbs_.start("lbs.py",
                               {"--address", "127.0.0.2", "--port-base", std::to_string(kLbsPort),
                                "--port-count", "1", "--control", std::to_string(kLbsControl)},
                               "127.0.0.2", kLbsControl));
        ASSERT_TRUE(zel_.start("p2p_server.py",
                               {"--address", "127.0.0.3", "--port", std::to_string(kZelPort),
                                "--control", std::to_string(kZelControl)},
                               "127.0.0.3", kZelControl));
        placeCamera(kCamera, kZelPort);
    }
    void TearDown() override {
        stopService();
        lan_.stop(camera_);
        EXPECT_EQ(lbs_.command("malformed"), "0");
        EXPECT_EQ(zel_.command("malformed"), "0");
    }

    // The location server names the P2P server of id; port 0: none.
    void placeCamera(const std::string& id, int port, const std::string& server = "127.0.0.3") {
        if (port == 0)
            ASSERT_EQ(lbs_.command("forget " + id), "ok");
        else
            ASSERT_EQ(lbs_.command("device " + id + " " + server + " " + std::to_string(port)),
                      "ok");
    }

    sp<TevoService> makeService(const sp<RecordingListener>& listener) {
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", "127.0.0.2");
        ScopedEnv base("BREVALT_LBS_PORT_BASE", std::to_string(kLbsPort).c_str());
        ScopedEnv count("BREVALT_LBS_PORT_COUNT", "1");
        ScopedEnv host("BREVALT_LBS_HOST", nullptr);
        ScopedEnv dns("BREVALT_DNS_SERVERS", nullptr);
        ScopedEnv lanAddresses("BREVALT_LAN_SEARCH_ADDRS", VethLan::kBroadcast);
        ScopedEnv lanPort("BREVALT_LAN_SEARCH_PORT", "1500");
        sp<TevoService> service = TevoService::Create(listener);
        if (service != nullptr) listener->attach(service.get());
        return service;
    }
    void startService() {
        listener_ = new RecordingListener;
        service_ = makeService(listener_);
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->start(), 0);
    }
    void stopService() {
        if (service_ == nullptr) return;
        EXPECT_EQ(service_->stop(), 0);
        service_ = nullptr;
    }

    void startCamera() {
        const std::string log = "/tmp/brevalt-service-camera-" + std::to_string(getpid()) + ".log";
        unlink(log.c_str());
        camera_ = lan_.startInCamera(
            {"python3", BREVALT_SOURCE_DIR "/sim/camera.py", "--id", kCamera, "--log", log});
        ASSERT_GT(camera_, 0);
        ASSERT_TRUE(
            waitUntil([&] { return readFile(log).find("ready") != std::string::npos; }, 10s));
    }

    bool waitState(const char* id, int state, std::chrono::milliseconds limit = 20s) {
        return waitUntil([&] { return service_->getDevState(id) == state; }, limit);
    }

    // Every entry the application uses answers at once, whatever the
    // servers do.
    void expectResponsive(const char* id) {
        const auto start = SteadyTime::now();
        service_->getDevState(id);
        service_->addGID(id);
        service_->getId();
        service_->getDevZelsvrState(id);
        service_->getLbsState();
        EXPECT_LT(SteadyTime::now() - start, 200ms);
    }

    ScaledClock clock_{10};
    ScopedClock scopedClock_{&clock_};
    VethLan lan_;  // first: the simulators start inside the relay's namespace
    SimProcess lbs_;
    SimProcess zel_;
    pid_t camera_ = -1;
    sp<RecordingListener> listener_;
    sp<TevoService> service_;
};

TEST_F(ServiceSimTest, ACameraGoesOnlineInLanOfflineAndLostAsTheServersSay) {
    ASSERT_EQ(zel_.command(std::string("status ") + kCamera + " 1"), "ok");
    startService();
    // A listener that calls back into the service from every client thread.
    listener_->onNotify([this](const Notification& n) {
        if (n.what == TEVO_NOTIFY_DEV_STATE && n.text == kCamera) service_->addGID("other-camera");
    });
    ASSERT_EQ(service_->addGID(kCamera), 0);
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_ONLINE)) << service_->getDevState(kCamera);

    startCamera();
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_ONLINE_AND_LAN));
    sp<TevoDevice> device = service_->findDevice(kCamera);
    char address[64] = {};
    uint16_t port = 0;
    ASSERT_EQ(device->getLanDeviceAddr(CONNECT_MODE_LAN_UDT, address, sizeof address, port), 0);
    EXPECT_STREQ(address, VethLan::kCameraAddress);

    // Out of the LAN while online: still online; then the server's verdicts.
    lan_.stop(camera_);
    ASSERT_TRUE(
        waitUntil([&] { return !service_->getSearchHandler()->inLan(kCamera, nullptr); }, 20s));
    EXPECT_EQ(service_->getDevState(kCamera), TEVO_STATE_ONLINE_AND_LAN);
    ASSERT_EQ(zel_.command(std::string("status ") + kCamera + " 2"), "ok");
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_OFFLINE));
    ASSERT_EQ(zel_.command(std::string("status ") + kCamera + " 4"), "ok");
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_LOST));
    EXPECT_EQ(device->getCurrentFlow(), SEARCH_FLOW_ENDED);

    // Each change reached the listener once, in order, and the service held
    // it already when the listener asked from inside notify.
    EXPECT_EQ(listener_->states(kCamera), (std::vector<int>{2, 1, 3, -1, -2}));
    for (const Notification& n : listener_->about(kCamera)) EXPECT_EQ(n.stateInside, n.value1);
    EXPECT_GE(std::stoi(zel_.command(std::string("count A005 ") + kCamera)), 4);
}

TEST_F(ServiceSimTest, ALocationServerWithoutAServerOrWithLoopbackLosesTheCamera) {
    placeCamera(kCamera, 0);
    placeCamera("LOOPCAM", 9000, "127.0.0.1");
    startService();
    ASSERT_EQ(service_->addGID(kCamera), 0);
    ASSERT_EQ(service_->addGID("LOOPCAM"), 0);
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_OFFLINE));
    ASSERT_TRUE(waitState("LOOPCAM", TEVO_STATE_LOST));
    // The location server learns of it again later: now online.
    ASSERT_EQ(zel_.command(std::string("status ") + kCamera + " 1"), "ok");
    placeCamera(kCamera, kZelPort);
    ASSERT_TRUE(waitState(kCamera, TEVO_STATE_ONLINE, 30s));
    EXPECT_EQ(listener_->states(kCamera), (std::vector<int>{-1, 2}));
    EXPECT_EQ(listener_->states("LOOPCAM"), std::vector<int>{-2});
}

TEST_F(ServiceSimTest, AForwardRequestIsAnsweredWithinTheChannelsWaitWhenTheServerGetsStuck) {
    for (const char* line :
         {"status SIMCAM0001 1", "forward SIMCAM0001 0 127.0.0.9 9000", "mute 1"})
        ASSERT_EQ(zel_.command(line), "ok");
    startService();
    ASSERT_EQ(service_->addGID(kCamera), 0);
    ASSERT_TRUE(waitUntil([&] { return service_->getDevZelsvrState(kCamera); }, 10s));
    const int64_t asked = clock_.nowUs();
    const int request = service_->reqDevFwdInfo(kCamera, 0);
    tagFwdRespInfo answer;
    ASSERT_TRUE(waitUntil([&] { return service_->chkDevFwdReq(request, &answer); }, 3s));
    EXPECT_LT(clock_.nowUs() - asked, 10'000'000);  // a data channel waits 10 s
    EXPECT_STREQ(answer.address, "127.0.0.9");
    EXPECT_EQ(answer.port, 9000);
}

struct FaultRow {
    const char* name;
    std::vector<std::string> lbs;  // control lines for the location server
    std::vector<std::string> zel;  // control lines for the P2P server
    int zelPort;                   // where the location server places the camera
    int state;                     // the camera's state while the fault lasts
};

TEST_F(ServiceSimTest, ServersThatRefuseStallOrFloodNeverStallTheService) {
    const std::string status = std::string("status ") + kCamera + " 1";
    const std::vector<FaultRow> rows = {
        {"p2p-refused", {}, {status}, kRefusedZelPort, 0},
        {"p2p-closes", {}, {status, "mode close"}, kZelPort, 0},
        {"p2p-stalls", {}, {status, "mode stall"}, kZelPort, 0},
        {"p2p-silent", {}, {status, "mode silent"}, kZelPort, 0},
        {"p2p-garbage", {}, {status, "mode garbage"}, kZelPort, 0},
        {"p2p-floods", {}, {status, "flood on"}, kZelPort, TEVO_STATE_ONLINE},
        {"lbs-hangs-up", {"hangup on"}, {status}, kZelPort, 0},
        {"lbs-silent", {"mode silent"}, {status}, kZelPort, 0},
        {"lbs-garbage", {"mode garbage"}, {status}, kZelPort, 0},
        {"lbs-bad-length", {"mode badlen"}, {status}, kZelPort, 0},
        {"lbs-floods", {"flood on"}, {status}, kZelPort, TEVO_STATE_ONLINE},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (const char* reset : {"mode answer", "hangup off", "flood off"})
            ASSERT_EQ(lbs_.command(reset), "ok");
        for (const char* reset : {"mode normal", "flood off"}) ASSERT_EQ(zel_.command(reset), "ok");
        placeCamera(kCamera, row.zelPort);
        for (const std::string& line : row.lbs) ASSERT_EQ(lbs_.command(line), "ok");
        for (const std::string& line : row.zel) ASSERT_EQ(zel_.command(line), "ok");

        startService();
        ASSERT_EQ(service_->addGID(kCamera), 0);
        if (row.state != 0) {
            EXPECT_TRUE(waitState(kCamera, row.state));
        } else {
            // 15 s of the relay's scaled clock: every period of both clients
            // has run. A state that does not change has no event.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(service_->getDevState(kCamera), 0);
        }
        expectResponsive(kCamera);
        const auto stopping = SteadyTime::now();
        stopService();
        EXPECT_LT(SteadyTime::now() - stopping, 1s);
    }
}

TEST_F(ServiceSimTest, FiftyLifeCyclesWhileTheServersKeepSendingLeaveNothingBehind) {
    ASSERT_EQ(zel_.command(std::string("status ") + kCamera + " 1"), "ok");
    ASSERT_EQ(zel_.command("flood on"), "ok");
    ASSERT_EQ(lbs_.command("flood on"), "ok");
    startCamera();
    const size_t threads = entriesOf("/proc/self/task");
    const size_t descriptors = entriesOf("/proc/self/fd");
    const std::string before = descriptorList();
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE(cycle);
        const auto begin = SteadyTime::now();
        sp<RecordingListener> listener = new RecordingListener;
        sp<TevoService> service = makeService(listener);
        ASSERT_NE(service, nullptr);
        ASSERT_EQ(service->start(), 0);
        service->addGID(kCamera);
        // Stop at different points of the work: before the first answer,
        // while connecting, and once the camera is known.
        std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 5 * 40));
        EXPECT_EQ(service->stop(), 0);
        service = nullptr;
        EXPECT_LT(SteadyTime::now() - begin, 2s);
    }
    EXPECT_EQ(entriesOf("/proc/self/task"), threads);
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << before << "--\n" << descriptorList();
    EXPECT_GT(std::stoi(zel_.command("connections")), 0);
}

}  // namespace
}  // namespace mirado
