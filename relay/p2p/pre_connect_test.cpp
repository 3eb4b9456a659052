// Pre-connection and punching through the service's real entry points (a
// location answer naming the P2P server, then the server's online status),
// against the P2P-server simulator's punching side and the camera
// simulator on loopback. The simulator's control channel chooses what the
// server answers, so each row reaches one course of the step table. The
// relay's clock runs 10 times faster: a 10 s punch phase takes a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/stderr_capture.h"
#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/net/zelwire/test_support/lbs_answer.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/punch_helper.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/fast_clock.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using brevalt::waitUntil;

constexpr int kZelPort = 28700;
constexpr int kZelControl = 28701;
constexpr int kPunchPort = 28690;
const char* const kServer = "127.0.0.3";
const char* const kCameraId = "PUNCHCAM01";

struct Outcome {
    ConnectMode mode = CONNECT_MODE_NONE;
    std::string address;
    uint16_t port = 0;
};

class PreConnectTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            zel_.start("p2p_server.py",
                       {"--address", kServer, "--port", std::to_string(kZelPort), "--control",
                        std::to_string(kZelControl), "--udp-port", std::to_string(kPunchPort)},
                       kServer, kZelControl));
        ASSERT_TRUE(camera_.start({"--id", kCameraId, "--punch-server",
                                   std::string(kServer) + ":" + std::to_string(kPunchPort),
                                   "--private-address", "127.0.0.1"}));
        ScopedEnv lan("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
        ScopedEnv lbsHost("BREVALT_LBS_HOST", nullptr);
        listener_ = new RecordingListener;
        service_ = TevoService::Create(listener_);
        ASSERT_NE(service_, nullptr);
        listener_->attach(service_.get());
        ASSERT_EQ(service_->start(), 0);
    }
    void TearDown() override {
        if (service_ != nullptr) service_->stop();
        service_ = nullptr;
    }

    // The server knows the device, and reports it online: the service's
    // start rule begins a pre-connection.
    void announce(const std::string& id, const std::string& server = kServer) {
        service_->addGID(id.c_str());
        service_->callBackZelInfo(lbsAnswer(id, server, kZelPort));
        service_->callBackDevState(id.c_str(), 1, false);
    }

    int udpCount(const char* type, const std::string& id) {
        return std::stoi(zel_.command(std::string("udpcount ") + type + " " + id));
    }

    Outcome outcomeOf(const std::string& id) {
        Outcome out;
        sp<TevoDevice> device = service_->findDevice(id.c_str());
        if (device == nullptr) return out;
        sp<Connection1> socket;
        char address[64] = {};
        if (service_->getUDPPreConnectRs(device, &socket, out.mode, address, sizeof address,
                                         out.port))
            out.address = address;
        return out;
    }

    ScaledClock& clock_ = fastClock();
    ScopedEnv punchPort_{"BREVALT_ZEL_UDP_PORT", std::to_string(kPunchPort).c_str()};
    SimProcess zel_;
    CameraSim camera_;
    sp<RecordingListener> listener_;
    sp<TevoService> service_;
};

struct PunchRow {
    const char* name;
    // Control lines for the row's device (see substitute).
    std::vector<std::string> setup;
    ConnectMode mode;  // the stored result, CONNECT_MODE_NONE: none
    std::vector<ConnectMode> disabled;
    int serverRounds;  // 0x2010 requests the task sent
};

// ID: the row's device; CAMEP and DEADEP: "address:port" of the camera's
// real endpoint and of one where nothing listens; CAM and DEAD: the same as
// "address port".
std::string substitute(std::string line, const std::string& id, uint16_t cameraPort) {
    const std::string port = std::to_string(cameraPort);
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"CAMEP", "127.0.0.1:" + port},
                                                          {"DEADEP", "127.0.0.1:1"},
                                                          {"CAM", "127.0.0.1 " + port},
                                                          {"DEAD", "127.0.0.1 1"},
                                                          {"ID", id}})
        for (size_t at; (at = line.find(from)) != std::string::npos;)
            line.replace(at, from.size(), to);
    return line;
}

TEST_F(PreConnectTest, EveryReachableCourseOfTheStepTable) {
    const std::vector<PunchRow> rows = {
        {"same public address: the private path, mode 8", {}, CONNECT_MODE_UDP_PRIVATE, {}, 1},
        {"private port 0: no private path, and no punch either",
         {"punch ID private 127.0.0.1 0"},
         CONNECT_MODE_NONE,
         {},
         1},
        {"public addresses differ: punch kind 1, the camera's probe (result 1), mode 64",
         {"punch ID relay 127.0.0.9 5000"},
         CONNECT_MODE_PUNCH_1,
         {},
         1},
        {"the private path fails: step 4 punches, mode 64",
         {"punch ID private DEAD"},
         CONNECT_MODE_PUNCH_1,
         {CONNECT_MODE_UDP_PRIVATE},
         1},
        {"only the server's reply (result 2): its peer, mode 64",
         {"punch ID relay 127.0.0.9 5000", "punch ID camera DEAD", "punch ID peer CAM"},
         CONNECT_MODE_PUNCH_1,
         {},
         1},
        {"step 4 fails: the server again (step 5), then kind 2 (step 6), mode 128",
         {"punch ID relay 127.0.0.9 5000", "punch ID camera DEAD", "punch ID rounds DEADEP,CAMEP"},
         CONNECT_MODE_PUNCH_2,
         {CONNECT_MODE_PUNCH_1},
         2},
        {"step 6 fails as well: the task ends",
         {"punch ID relay 127.0.0.9 5000", "punch ID camera DEAD", "punch ID peer DEAD"},
         CONNECT_MODE_NONE,
         {CONNECT_MODE_PUNCH_1, CONNECT_MODE_PUNCH_2},
         2},
        {"the server never answers: phase 1 gives up after 20 resends",
         {"punch ID answer off"},
         CONNECT_MODE_NONE,
         {},
         21},
        {"neither a probe nor a reply (result -1): the task ends",
         {"punch ID relay 127.0.0.9 5000", "punch ID camera DEAD", "punch ID reply off"},
         CONNECT_MODE_NONE,
         {},
         1},
    };
    int n = 0;
    for (const PunchRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "punch-row-" + std::to_string(++n);
        // Unless a row says otherwise the server names the camera's real
        // endpoints, as the camera's own registration would.
        for (const std::string& line :
             {std::string("punch ID camera CAM"), std::string("punch ID private CAM")})
            ASSERT_EQ(zel_.command(substitute(line, id, camera_.udpPort())), "ok");
        for (const std::string& line : row.setup)
            ASSERT_EQ(zel_.command(substitute(line, id, camera_.udpPort())), "ok");
        announce(id);
        sp<TevoDevice> device = service_->findDevice(id.c_str());
        ASSERT_NE(device, nullptr);
        if (row.mode != CONNECT_MODE_NONE) {
            ASSERT_TRUE(waitUntil([&] { return outcomeOf(id).mode != CONNECT_MODE_NONE; }, 20s));
            const Outcome out = outcomeOf(id);
            EXPECT_EQ(out.mode, row.mode);
            EXPECT_EQ(out.address, "127.0.0.1");
            EXPECT_EQ(out.port, camera_.udpPort());
            EXPECT_EQ(device->getCurrentFlow(), SEARCH_FLOW_PRECONNECTED);
            EXPECT_GT(device->getLastConnectedTime(), 0);
        } else {
            // The task's end shows as the next status starting a new one.
            ASSERT_TRUE(waitUntil(
                [&] {
                    service_->callBackDevState(id.c_str(), 1, false);
                    return udpCount("2010", id) > row.serverRounds;
                },
                30s));
            EXPECT_EQ(outcomeOf(id).mode, CONNECT_MODE_NONE);
        }
        for (ConnectMode mode : row.disabled) {
            EXPECT_FALSE(device->enableConnMode(mode)) << mode;
        }
        if (row.disabled.empty()) {
            EXPECT_TRUE(device->enableConnMode(CONNECT_MODE_PUNCH_1));
        }
        if (row.mode != CONNECT_MODE_NONE) {
            EXPECT_EQ(udpCount("2010", id), row.serverRounds);
        }
    }
}

TEST_F(PreConnectTest, ASilentServerGetsTwentyResendsBeforeThePhaseGivesUp) {
    ASSERT_EQ(zel_.command("punch silent answer off"), "ok");
    announce("silent");
    ASSERT_TRUE(waitUntil([&] { return udpCount("2010", "silent") >= 21; }, 20s));
    // Give-up: a new status starts a new round, not before.
    // 6 s of the relay's scaled clock: no further resend. A resend not made
    // has no event.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(udpCount("2010", "silent"), 21);
}

// What the network thread does next with a punch helper of the test.
enum class PunchStep { Start, NextServer, NextPunch, Stop };
std::atomic<PunchStep> gPunchStep{PunchStep::Start};

void runPunchStep(const sp<RefBase>& helper, const sp<RefBase>& device) {
    auto* punch = static_cast<PunchHelper*>(helper.get());
    switch (gPunchStep.load()) {
        case PunchStep::Start:
            punch->start(static_cast<TevoDevice*>(device.get()), 0);
            break;
        case PunchStep::NextServer:
            punch->punchNextFlow(PUNCH_FLOW_SERVER, 0);
            break;
        case PunchStep::NextPunch:
            punch->punchNextFlow(PUNCH_FLOW_PUNCH, 0);
            break;
        case PunchStep::Stop:
            punch->stop(0);
            break;
    }
}

TEST_F(PreConnectTest, ANextFlowSendsThatPhaseAgainWithAFreshBudget) {
    const std::string id = "nextflow";
    ASSERT_EQ(zel_.command("punch " + id + " answer off"), "ok");
    sp<TevoDevice> device;
    ASSERT_EQ(service_->createDevice(&device, id.c_str()), 0);
    service_->callBackZelInfo(lbsAnswer(id, kServer, kZelPort));
    char address[128] = {};
    int port = 0;
    ASSERT_TRUE(
        waitUntil([&] { return service_->getZelInfoByDevId(id.c_str(), address, port); }, 5s));
    sp<PunchHelper> punch =
        new PunchHelper(service_.get(), service_->getPreConnectHelper().get(), service_->getId());
    auto step = [&](PunchStep next) {
        gPunchStep = next;
        service_->envir()->triggerTask2_l(&runPunchStep, punch, device);
    };
    step(PunchStep::Start);
    ASSERT_TRUE(waitUntil([&] { return udpCount("2010", id) >= 21; }, 20s));
    // The phase gives up one resend period (50 ms here) after the last one.
    std::this_thread::sleep_for(200ms);

    // The server request again: once, as the phase is over already.
    step(PunchStep::NextServer);
    ASSERT_TRUE(waitUntil([&] { return udpCount("2010", id) == 22; }, 5s));
    // The punch phase: its request and 20 resends in 10 s, as from punch().
    step(PunchStep::NextPunch);
    ASSERT_TRUE(waitUntil([&] { return udpCount("3001", id) >= 21; }, 20s));
    // 6 s of the relay's scaled clock: no further resend. A resend not made
    // has no event.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(udpCount("3001", id), 21);
    EXPECT_EQ(udpCount("2010", id), 22);
    step(PunchStep::Stop);
}

TEST_F(PreConnectTest, RepliesAndProbesFromStrangersAndEmptyDatagramsAreNotTaken) {
    // Replies from a stranger's socket and probes from a stranger's address
    // come first; the genuine reply of the server later.
    const std::string id = "spoofed";
    ASSERT_EQ(zel_.command("punch spoofed camera 127.0.0.1 1"), "ok");
    ASSERT_EQ(zel_.command("punch spoofed private 127.0.0.1 1"), "ok");
    ASSERT_EQ(zel_.command("punch spoofed relay 127.0.0.9 5000"), "ok");
    ASSERT_EQ(zel_.command("punch spoofed reply off"), "ok");
    announce(id);
    ASSERT_TRUE(waitUntil([&] { return udpCount("3001", id) >= 1; }, 10s));
    const std::string relay = zel_.command("udpsources 3001");
    const std::string endpoint = relay.substr(0, relay.find(' '));
    const std::string host = endpoint.substr(0, endpoint.find(':'));
    const int port = std::stoi(endpoint.substr(endpoint.find(':') + 1));
    // A probe from 127.0.0.5, and a reply from the server's address but
    // another port.
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &from.sin_addr);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    uint8_t probe[76] = {0x08, 0x10, 72, 0};
    uint8_t reply[76] = {0x02, 0x30, 72, 0};
    const std::string camera = "127.0.0.1";
    memcpy(reply + 56, camera.data(), camera.size());
    reply[74] = 1;  // port 1, where nothing listens: a taken reply would spoil the path
    int fromServer = socket(AF_INET, SOCK_DGRAM, 0);
    inet_pton(AF_INET, kServer, &from.sin_addr);
    ASSERT_EQ(bind(fromServer, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    for (int i = 0; i < 20; ++i) {
        sendto(stranger, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sendto(fromServer, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // An empty datagram, which must not close the punch socket.
        sendto(stranger, probe, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // Spread over the punch phase, as strangers' datagrams would be.
        std::this_thread::sleep_for(10ms);
    }
    close(stranger);
    close(fromServer);
    EXPECT_EQ(outcomeOf(id).mode, CONNECT_MODE_NONE);
    // Now the server itself replies, naming the camera: the socket still
    // listens, and that reply makes the path (result 2).
    ASSERT_EQ(zel_.command("punch spoofed peer 127.0.0.1 " + std::to_string(camera_.udpPort())),
              "ok");
    ASSERT_EQ(zel_.command("punch spoofed reply on"), "ok");
    ASSERT_TRUE(waitUntil([&] { return outcomeOf(id).mode != CONNECT_MODE_NONE; }, 20s));
    EXPECT_EQ(outcomeOf(id).mode, CONNECT_MODE_PUNCH_1);
    EXPECT_EQ(outcomeOf(id).port, camera_.udpPort());
    EXPECT_EQ(udpCount("2010", id), 1);
}

TEST_F(PreConnectTest, AServerNamedByAHostNameFailsAtOnceAndSaysSo) {
    brevalt::StderrCapture log;
    announce("named", "p2p.example.invalid");
    ASSERT_TRUE(waitUntil(
        [&] { return log.text().find("\"p2p.example.invalid\"") != std::string::npos; }, 10s));
    EXPECT_NE(log.text().find("not an IPv4 address"), std::string::npos);
    EXPECT_EQ(outcomeOf("named").mode, CONNECT_MODE_NONE);
}

}  // namespace
}  // namespace mirado
