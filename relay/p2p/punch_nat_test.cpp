// Pre-connection through real NAT: namespaces the test builds (see
// NatLab), with the location-server and P2P-server simulators on the WAN,
// the relay (this process) and the camera simulator each behind a NAT
// that masquerades and lets in only what answers a datagram from inside.
// The relay's clock runs 10 times faster; the NATs forget a UDP mapping
// after 4 quiet seconds of real time (40 s of the relay's clock).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/fast_clock.h"
#include "relay/p2p/test_support/nat_lab.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using brevalt::waitUntil;

constexpr int kLbsPort = 48600;
constexpr int kLbsControl = 48700;
constexpr int kZelPort = 28700;
constexpr int kZelControl = 28701;
constexpr int kPunchPort = 28678;
constexpr int kConntrackTimeoutS = 4;
const char* const kCameraId = "NATCAM0001";

std::pair<std::string, int> endpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return {"", 0};
    return {text.substr(0, colon), std::stoi(text.substr(colon + 1))};
}

// The last word of a line.
std::string lastWord(const std::string& line) {
    std::istringstream in(line);
    std::string word, last;
    while (in >> word) last = word;
    return last;
}

class PunchNatTest : public testing::Test {
  protected:
    void build(NatLab::Camera kind) {
        lab_ = std::make_unique<NatLab>(kind, kConntrackTimeoutS);
        ASSERT_TRUE(lab_->ok());
        lbs_.runUnder(lab_->inWan());
        zel_.runUnder(lab_->inWan());
        camera_.runUnder(lab_->inCamera());
        ASSERT_TRUE(
            lbs_.start("lbs.py",
                       {"--address", NatLab::kServer, "--port-base", std::to_string(kLbsPort),
                        "--port-count", "1", "--control", std::to_string(kLbsControl)},
                       NatLab::kServer, kLbsControl));
        ASSERT_TRUE(zel_.start(
            "p2p_server.py",
            {"--address", NatLab::kServer, "--port", std::to_string(kZelPort), "--control",
             std::to_string(kZelControl), "--udp-port", std::to_string(kPunchPort)},
            NatLab::kServer, kZelControl));
        ASSERT_EQ(lbs_.command(std::string("device ") + kCameraId + " " + NatLab::kServer + " " +
                               std::to_string(kZelPort)),
                  "ok");
        ASSERT_EQ(zel_.command(std::string("status ") + kCameraId + " 1"), "ok");
        ASSERT_TRUE(camera_.start({"--id", kCameraId, "--realtime", "--punch-server",
                                   std::string(NatLab::kServer) + ":" + std::to_string(kPunchPort),
                                   "--private-address", lab_->cameraAddress()}));
        ASSERT_TRUE(waitUntil([&] { return zel_.command("udpcount 7E01") != "0"; }, 10s));
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : camera_.lines())
                fprintf(stderr, "camera: %s\n", line.c_str());
        if (channel_ != nullptr) channel_->stop();
        channel_ = nullptr;
        if (service_ != nullptr) service_->stop();
        service_ = nullptr;
        camera_.stop();
        zel_.stop();
        lbs_.stop();
        lab_.reset();
    }

    void startService() {
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", NatLab::kServer);
        ScopedEnv base("BREVALT_LBS_PORT_BASE", std::to_string(kLbsPort).c_str());
        ScopedEnv count("BREVALT_LBS_PORT_COUNT", "1");
        ScopedEnv host("BREVALT_LBS_HOST", nullptr);
        ScopedEnv dns("BREVALT_DNS_SERVERS", nullptr);
        ScopedEnv lan("BREVALT_LAN_SEARCH_ADDRS", "10.10.1.255");
        service_ = TevoService::Create(new RecordingListener);
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->start(), 0);
        ASSERT_EQ(service_->addGID(kCameraId), 0);
    }

    struct Path {
        ConnectMode mode = CONNECT_MODE_NONE;
        std::string address;
        uint16_t port = 0;
    };
    Path path() {
        Path out;
        sp<TevoDevice> device = service_->findDevice(kCameraId);
        if (device == nullptr) return out;
        sp<Connection1> socket;
        char address[64] = {};
        if (service_->getUDPPreConnectRs(device, &socket, out.mode, address, sizeof address,
                                         out.port))
            out.address = address;
        return out;
    }

    // A data channel to the camera: it logs in and streams.
    void streamOnce(ChannelRecorder& recorder) {
        channel_ = DataChannel::Create(service_, service_->getId());
        channel_->setDataChannelListener(&recorder);
        ASSERT_EQ(channel_->setMetaData(kCameraId, static_cast<int>(strlen(kCameraId)), "admin", 5,
                                        "pw", 2, 0, 0, 2),
                  0);
        // As the client's channel object does: the device is in use while
        // the channel runs.
        channel_->incClient();
        ASSERT_EQ(channel_->start(), 0);
        ASSERT_TRUE(recorder.waitForCount("video", 20, 30000));
        channel_->stop();
        channel_->decClient();
        channel_ = nullptr;
    }

    ScaledClock& clock_ = fastClock();
    std::unique_ptr<NatLab> lab_;
    SimProcess lbs_;
    SimProcess zel_;
    CameraSim camera_;
    sp<TevoService> service_;
    sp<DataChannel> channel_;
};

TEST_F(PunchNatTest, PunchesThroughTwoNatsStreamsAndKeepsTheMappingAlive) {
    build(NatLab::Camera::OwnNat);
    startService();
    ASSERT_TRUE(waitUntil([&] { return path().mode != CONNECT_MODE_NONE; }, 60s));
    const Path punched = path();
    EXPECT_EQ(punched.mode, CONNECT_MODE_PUNCH_1);
    // The camera's public endpoint, as its NAT maps it towards the server.
    const auto camera = endpoint(lastWord(zel_.command("udpsources 7E01")));
    EXPECT_EQ(camera.first, NatLab::kCameraPublic);
    EXPECT_EQ(punched.address, NatLab::kCameraPublic);
    EXPECT_EQ(punched.port, camera.second);
    // The server saw the relay's real mapping, not its private address; the
    // camera's probes went there on the server's word.
    const auto relay = endpoint(lastWord(zel_.command("udpsources 2010")));
    EXPECT_EQ(relay.first, NatLab::kRelayPublic);
    const std::string relayText = relay.first + ":" + std::to_string(relay.second);
    EXPECT_TRUE(camera_.waitFor("punch order towards " + relayText));

    // A data channel streams over that very path: the camera sees its
    // session come from the relay's punched mapping.
    ChannelRecorder first;
    streamOnce(first);
    ASSERT_FALSE(first.named("connected").empty());
    EXPECT_EQ(first.named("connected")[0].ints[1], punched.port);
    // One session for the pre-connection's proof, one for the channel.
    size_t sessions = 0;
    for (const std::string& line : camera_.lines())
        sessions += line.find("udt " + relayText) != std::string::npos;
    EXPECT_EQ(sessions, 2u);

    // Quiet for three conntrack time-outs: the keeper's probes, answered by
    // the camera through both NATs, keep the path (without answers it would
    // be dropped after 30 s of the relay's clock, 3 s here). The kernel's
    // connection tracking runs on real time, so the wait does too.
    const size_t probes = camera_.count("probe from " + relayText);
    std::this_thread::sleep_for(std::chrono::seconds(3 * kConntrackTimeoutS));
    EXPECT_GT(camera_.count("probe from " + relayText), probes + 3);
    const Path kept = path();
    EXPECT_EQ(kept.mode, CONNECT_MODE_PUNCH_1);
    EXPECT_EQ(kept.port, punched.port);
    // And it still carries a stream.
    ChannelRecorder second;
    streamOnce(second);
    EXPECT_EQ(lastWord(zel_.command("udpsources 2010")), relayText) << "no new pre-connection";
}

TEST_F(PunchNatTest, BehindOneNatTheCameraIsReachedAtItsPrivateAddress) {
    build(NatLab::Camera::SameNat);
    startService();
    ASSERT_TRUE(waitUntil([&] { return path().mode != CONNECT_MODE_NONE; }, 60s));
    const Path direct = path();
    EXPECT_EQ(direct.mode, CONNECT_MODE_UDP_PRIVATE);
    EXPECT_EQ(direct.address, lab_->cameraAddress());
    EXPECT_EQ(direct.port, camera_.udpPort());
    EXPECT_EQ(zel_.command("udpcount 3001"), "0");
}

TEST_F(PunchNatTest, ANatThatMapsPerDestinationDefeatsBothPunchKinds) {
    build(NatLab::Camera::OwnNatPerDestination);
    startService();
    sp<TevoDevice> device = service_->findDevice(kCameraId);
    ASSERT_NE(device, nullptr);
    // Step 4 fails, the server is asked again (step 5), step 6 fails too.
    ASSERT_TRUE(waitUntil([&] { return !device->enableConnMode(CONNECT_MODE_PUNCH_2); }, 90s));
    EXPECT_FALSE(device->enableConnMode(CONNECT_MODE_PUNCH_1));
    EXPECT_EQ(path().mode, CONNECT_MODE_NONE);
    EXPECT_GE(std::stoi(zel_.command(std::string("udpcount 2010 ") + kCameraId)), 2);
    // The camera did probe the relay, from a port its NAT chose anew.
    EXPECT_TRUE(camera_.waitFor("punch order towards "));
}

TEST_F(PunchNatTest, AStrangerOnTheWanCannotCaptureThePath) {
    build(NatLab::Camera::OwnNat);
    // The camera's NAT lets nothing of the relay in and the server sends no
    // reply: the only answers the relay can see are the stranger's. The
    // stranger runs a camera of its own on port 40000, which would take the
    // relay's handshake, and a login with the password, if the relay
    // followed it.
    CameraSim intruder;
    intruder.runUnder(lab_->inStranger());
    ASSERT_TRUE(intruder.start(
        {"--id", kCameraId, "--udp-port", "40000", "--tcp-port", "40001", "--no-search"}));
    ASSERT_EQ(zel_.command(std::string("punch ") + kCameraId + " reply off"), "ok");
    ASSERT_EQ(zel_.command(std::string("punch ") + kCameraId + " order off"), "ok");
    startService();
    ASSERT_TRUE(waitUntil([&] { return zel_.command("udpcount 3001") != "0"; }, 60s));
    const auto relay = endpoint(lastWord(zel_.command("udpsources 3001")));
    // The relay's NAT forwards the punch port from anyone (a cone NAT), so
    // the stranger's datagrams do reach the relay's socket.
    const std::string port = std::to_string(relay.second);
    NatLab::run(lab_->inRelayNat(),
                "nft add chain ip nat prerouting { type nat hook prerouting priority -100 \\; } && "
                "nft add rule ip nat prerouting iifname wan0 udp dport " +
                    port + " dnat to " + NatLab::kRelay + ":" + port +
                    " && nft insert rule ip filter forward ct status dnat counter accept");
    // From the stranger's camera port: a probe, and a reply naming the
    // stranger, five times each, paced as a camera would send them.
    const std::string send =
        "python3 -c \"import socket,struct,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "s.bind(('0.0.0.0',40000))\n"
        "probe=struct.pack('<HH',0x1008,72)+bytes(72)\n"
        "reply=bytearray(struct.pack('<HH',0x3002,72)+bytes(72))\n"
        "reply[56:70]=b'198.51.100.66\\0'\n"
        "reply[74:76]=struct.pack('<H',40000)\n"
        "for _ in range(5):\n"
        " s.sendto(probe,('" +
        std::string(NatLab::kRelayPublic) + "'," + port +
        "))\n"
        " s.sendto(bytes(reply),('" +
        std::string(NatLab::kRelayPublic) + "'," + port +
        "))\n"
        " time.sleep(0.02)\"";
    NatLab::run(lab_->inStranger(), send);
    const std::string counted = NatLab::run(lab_->inRelayNat(), "nft list chain ip filter forward");
    EXPECT_NE(counted.find("counter packets 10 "), std::string::npos) << counted;
    // The phase ends without a result: no path, and a new round begins.
    ASSERT_TRUE(waitUntil(
        [&] {
            service_->callBackDevState(kCameraId, 1, false);
            return std::stoi(zel_.command(std::string("udpcount 2010 ") + kCameraId)) >= 2;
        },
        60s));
    EXPECT_EQ(path().mode, CONNECT_MODE_NONE);
    EXPECT_EQ(intruder.count("session "), 0u);
}

}  // namespace
}  // namespace mirado
