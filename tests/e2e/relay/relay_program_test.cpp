// brtpservice as the agent starts it: the bundle's agent and media server,
// the simulated camera on the LAN (over the reliable UDP transport), the
// page's start request, and the stream read back with ffprobe and played by
// headless Chromium. In namespaces of its own (see isolated_main.cpp).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "relay/app/device_password.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "tests/e2e/agent/test_support.h"

namespace brevalt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kAgentPort = 8080;
constexpr int kSearchPort = 15000;
constexpr const char* kUid = "u1";
// Each camera answers the LAN search on an address of its own (one port
// cannot be shared by several on one address); the relay searches them all.
constexpr int kCameraAddresses = 20;

std::string cameraAddress(size_t index) {
    return "127.0.0." + std::to_string(10 + index);
}

std::string searchAddresses() {
    std::string list;
    for (size_t i = 0; i < kCameraAddresses; ++i) list += (i ? "," : "") + cameraAddress(i);
    return list;
}

class RelayProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resources_ = std::make_unique<TempFolder>("relay_program_test");
        installBundle(BREVALT_BUNDLE_DIR, folder());
        fs::copy_file(BREVALT_RELAY_PROGRAM, folder() / "brtpservice",
                      fs::copy_options::overwrite_existing);
    }

    void TearDown() override {
        agent_.reset();
        cameras_.clear();
        runShell("killall -q -9 brrtmpsrv brtpservice ffprobe 2>/dev/null");
        resources_.reset();
    }

    const fs::path& folder() const { return resources_->path(); }
    std::string agentLog() const { return readFile(folder() / "agent.stderr"); }

    // A camera that answers the LAN search on loopback.
    mirado::CameraSim& startCamera(const std::string& sn, std::vector<std::string> extra = {}) {
        auto camera = std::make_unique<mirado::CameraSim>();
        std::vector<std::string> args = {"--id", sn, "--tcp-port", "0", "--udp-port", "0",
                                         "--search-port", std::to_string(kSearchPort),
                                         "--bind", cameraAddress(cameras_.size()), "--realtime",
                                         "--audio-kind", "auto", "--expect-uid", kUid};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(camera->start(args)) << sn;
        cameras_.push_back(std::move(camera));
        return *cameras_.back();
    }

    void startAgent(std::vector<std::string> environment = {}) {
        // No servers unless the test names them: the LAN alone.
        bool servers = false;
        for (const auto& entry : environment) servers |= entry.rfind("BREVALT_LBS_ADDRESS=", 0) == 0;
        if (!servers) environment.push_back("BREVALT_LBS_ADDRESS=");
        environment.insert(environment.end(),
                           {"BREVALT_LAN_SEARCH_ADDRS=" + searchAddresses(),
                            "BREVALT_LAN_SEARCH_PORT=" + std::to_string(kSearchPort),
                            "BREVALT_LBS_HOST=", "BREVALT_DNS_SERVERS="});
        agent_ = startAgentProgram(folder(), environment);
        httplib::Client client("127.0.0.1", kAgentPort);
        ASSERT_TRUE(waitUntil([&] {
            auto reply = client.Get("/agent");
            return reply && reply->status == 200;
        })) << agentLog();
    }

    nlohmann::json agent(const std::string& query) {
        httplib::Client client("127.0.0.1", kAgentPort);
        auto reply = client.Get("/agent?" + query);
        if (!reply) return nullptr;
        return nlohmann::json::parse(reply->body, nullptr, false);
    }
    void startRelay(const std::string& sn) {
        const auto answer = agent(std::string("action=start&uid=") + kUid + "&sn=" + sn);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["errmsg"], "ok") << answer.dump();
    }
    void keepAlive(const std::string& sn) { agent("action=livesn&sn=" + sn); }

    // The streams ffprobe reads from live/<sn> ("video h264", ...), with the
    // time tag in `tag` when asked.
    std::set<std::string> probe(const std::string& sn, std::string* tag = nullptr) {
        const std::string out = runShell(
            "timeout 30 ffprobe -v error -show_entries "
            "stream=codec_type,codec_name:format_tags=KeyFrameUnixTime -of json "
            "rtmp://127.0.0.1:1935/live/" + sn);
        const auto parsed = nlohmann::json::parse(out, nullptr, false);
        std::set<std::string> found;
        if (!parsed.is_object()) return found;
        for (const auto& s : parsed.value("streams", nlohmann::json::array())) {
            found.insert(s.value("codec_type", "") + " " + s.value("codec_name", ""));
        }
        if (tag != nullptr && parsed.contains("format") && parsed["format"].contains("tags")) {
            *tag = parsed["format"]["tags"].value("KeyFrameUnixTime", "");
        }
        return found;
    }
    bool plays(const std::string& sn, const std::string& audio) {
        const auto found = probe(sn);
        return found.count("video h264") == 1 && found.count("audio " + audio) == 1;
    }

    // Opens the page for `sn` in headless Chromium, which starts the relay
    // and keeps it alive, until the video has played 3 s; what it saw.
    nlohmann::json pagePlays(const std::string& sn, const std::string& screenshot) {
        const std::string output = runShell(
            std::string("timeout 150 python3 " BREVALT_CDP_DRIVER " --timeout 120 --url "
                        "'http://127.0.0.1:8080/index.html?uid=") +
            kUid + "&sn=" + sn +
            "&keepalive_ms=1000' --wait-js 'document.getElementById(\"video\")."
            "currentTime > 3' --result-js '({time: document.getElementById(\"video\").currentTime,"
            " width: document.getElementById(\"video\").videoWidth,"
            " mode: document.getElementById(\"mode\").textContent})' --screenshot '" +
            screenshot + "'");
        auto played = nlohmann::json::parse(output, nullptr, false);
        EXPECT_TRUE(played.is_object()) << output;
        return played;
    }

    std::vector<pid_t> relayPids() {
        std::vector<pid_t> pids;
        std::istringstream out(runShell("pgrep -x brtpservice"));
        pid_t pid;
        while (out >> pid) {
            if (processAlive(pid)) pids.push_back(pid);
        }
        return pids;
    }
    std::string relayLog(const std::string& sn) {
        std::string all;
        for (const auto& entry : fs::directory_iterator(folder() / "logs")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(sn + "-", 0) == 0 && name.size() > 4 &&
                name.substr(name.size() - 4) == ".log") {
                all += readFile(entry.path());
            }
        }
        return all;
    }

    // Keeps the relay of `sn` alive, once a second, while it lives.
    class KeepAlives {
      public:
        KeepAlives(RelayProgramTest* test, std::string sn)
            : thread_([this, test, sn] {
                  while (!stop_) {
                      test->keepAlive(sn);
                      // A playing page's pace.
                      std::this_thread::sleep_for(1s);
                  }
              }) {}
        ~KeepAlives() {
            stop_ = true;
            thread_.join();
        }

      private:
        std::atomic<bool> stop_{false};
        std::thread thread_;
    };

    std::unique_ptr<TempFolder> resources_;
    std::unique_ptr<ChildProgram> agent_;
    std::vector<std::unique_ptr<mirado::CameraSim>> cameras_;
};

TEST_F(RelayProgramTest, StartRequestPublishesTheLanCameraWithItsAudioKind) {
    startCamera("SIMCAM0001");  // an AAC camera at 8 kHz
    startCamera("GSC0002");     // a G.711 camera
    startAgent();
    KeepAlives first(this, "SIMCAM0001"), second(this, "GSC0002");
    startRelay("SIMCAM0001");
    startRelay("GSC0002");
    EXPECT_TRUE(waitUntil([&] { return plays("SIMCAM0001", "aac"); }, 60s))
        << agentLog() << relayLog("SIMCAM0001");
    EXPECT_TRUE(waitUntil([&] { return plays("GSC0002", "pcm_alaw"); }, 60s))
        << relayLog("GSC0002");
    std::string tag;
    probe("SIMCAM0001", &tag);
    ASSERT_FALSE(tag.empty()) << "KeyFrameUnixTime reaches a player";
    const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
    EXPECT_NEAR(static_cast<double>(std::stoll(tag)), static_cast<double>(now), 120000.0);

    // The mode file is named after the serial number; livesn reports it.
    const auto alive = agent("action=livesn&sn=SIMCAM0001");
    EXPECT_EQ(alive["mode"], "p2p") << alive.dump();
    EXPECT_TRUE(fs::exists(folder() / "logs" / "SIMCAM0001"));
    const std::string log = relayLog("SIMCAM0001");
    EXPECT_NE(log.find("this is aac 8k model"), std::string::npos) << log;
    EXPECT_NE(relayLog("GSC0002").find("this is g711 model"), std::string::npos);
    // The user identifier is not printed; the camera's password never.
    EXPECT_NE(agentLog().find("input sn:SIMCAM0001"), std::string::npos) << agentLog();
    EXPECT_EQ(agentLog().find("input uid"), std::string::npos);
    const std::string password = deriveDevicePassword(kUid, "SIMCAM0001");
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(agentLog().find(password), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
}

// The other road: the camera is not on the LAN; the location server names
// its P2P server, which names the forwarding address (the camera's TCP port).
TEST_F(RelayProgramTest, ForwardedCameraOverTcpPlaysWithTheRelayMode) {
    mirado::SimProcess lbs, zel;
    ASSERT_TRUE(lbs.start("lbs.py",
                          {"--address", "127.0.0.2", "--port-base", "48500", "--port-count", "4",
                           "--control", "48700", "--device", "SIMCAMF001=127.0.0.3:28700"},
                          "127.0.0.2", 48700));
    ASSERT_TRUE(zel.start("p2p_server.py",
                          {"--address", "127.0.0.3", "--port", "28700", "--control", "28701"},
                          "127.0.0.3", 28701));
    mirado::CameraSim camera;
    ASSERT_TRUE(camera.start({"--id", "SIMCAMF001", "--no-search", "--bind", "127.0.0.4",
                              "--tcp-port", "34567", "--udp-port", "32108", "--realtime",
                              "--audio-kind", "auto", "--expect-uid", kUid}));
    ASSERT_EQ(zel.command("status SIMCAMF001 1"), "ok");
    ASSERT_EQ(zel.command("forward SIMCAMF001 0 127.0.0.4 34567"), "ok");
    startAgent({"BREVALT_LBS_ADDRESS=127.0.0.2", "BREVALT_LBS_PORT_BASE=48500",
                "BREVALT_LBS_PORT_COUNT=4"});
    KeepAlives kept(this, "SIMCAMF001");
    startRelay("SIMCAMF001");
    EXPECT_TRUE(waitUntil([&] { return plays("SIMCAMF001", "aac"); }, 60s))
        << relayLog("SIMCAMF001");
    EXPECT_EQ(agent("action=livesn&sn=SIMCAMF001")["mode"], "relay");
    EXPECT_GE(camera.count("session "), 1u);
}

TEST_F(RelayProgramTest, PagePlaysTheCamera) {
    startCamera("SIMCAM0003");
    startAgent();
    const std::string screenshot = BREVALT_TEST_OUTPUT_DIR "/relay_page_playing.png";
    const auto played = pagePlays("SIMCAM0003", screenshot);
    ASSERT_TRUE(played.is_object()) << relayLog("SIMCAM0003");
    EXPECT_GT(played["time"].get<double>(), 3.0);
    EXPECT_EQ(played["width"], 320);
    EXPECT_EQ(played["mode"], "p2p");
    EXPECT_TRUE(fs::exists(screenshot));
}

TEST_F(RelayProgramTest, RelayWithoutKeepAlivesEndsItselfAndOneWithThemRuns) {
    startCamera("SIMCAM0004");
    startCamera("SIMCAM0005");
    startAgent({"BREVALT_RELAY_KEEPALIVE_TIMEOUT_MS=6000"});
    startRelay("SIMCAM0004");
    {
        KeepAlives kept(this, "SIMCAM0005");
        startRelay("SIMCAM0005");
        ASSERT_TRUE(waitUntil([&] { return plays("SIMCAM0005", "aac"); }, 60s));
        // Both have been up for a while; only the one kept alive remains.
        EXPECT_TRUE(waitUntil([&] { return relayPids().size() == 1; }, 40s)) << agentLog();
        // Longer than the 6 s the relay's own watchdog allows, in a process
        // of its own on real time; a relay that stays gives no sign.
        std::this_thread::sleep_for(8s);
        EXPECT_EQ(relayPids().size(), 1u);
        EXPECT_NE(relayLog("SIMCAM0004").find("no livesn for 60 seconds,exit program"),
                  std::string::npos);
    }
    EXPECT_TRUE(waitUntil([&] { return relayPids().empty(); }, 30s));
}

TEST_F(RelayProgramTest, CameraThatNeverSendsVideoDoesNotLeaveItsRelayBehind) {
    startCamera("SIMCAM0006", {"--login", "silent"});
    startAgent({"BREVALT_RELAY_KEEPALIVE_TIMEOUT_MS=5000"});
    startRelay("SIMCAM0006");
    ASSERT_TRUE(waitUntil([&] { return relayPids().size() == 1; }, 10s));
    EXPECT_TRUE(waitUntil([&] { return relayPids().empty(); }, 30s)) << relayLog("SIMCAM0006");
}

TEST_F(RelayProgramTest, MediaServerKilledMidStreamLeavesTheRelayRunningUntilItIsBack) {
    startCamera("SIMCAM0007");
    startAgent();
    KeepAlives kept(this, "SIMCAM0007");
    startRelay("SIMCAM0007");
    ASSERT_TRUE(waitUntil([&] { return plays("SIMCAM0007", "aac"); }, 60s));
    const auto relays = relayPids();
    ASSERT_EQ(relays.size(), 1u);
    runShell("killall -q -9 brrtmpsrv");
    EXPECT_TRUE(waitUntil([&] {
        return agentLog().find("media server stopped while the service is on") != std::string::npos;
    })) << agentLog();
    EXPECT_EQ(relayPids(), relays);
    // The agent starts its media server again; the relay publishes once more.
    EXPECT_TRUE(waitUntil([&] { return plays("SIMCAM0007", "aac"); }, 90s)) << relayLog("SIMCAM0007");
    EXPECT_EQ(relayPids(), relays);
}

TEST_F(RelayProgramTest, CameraThatDropsAndComesBackPlaysAgainEachTime) {
    mirado::CameraSim& camera = startCamera("SIMCAM0008");
    startAgent();
    KeepAlives kept(this, "SIMCAM0008");
    startRelay("SIMCAM0008");
    ASSERT_TRUE(waitUntil([&] { return plays("SIMCAM0008", "aac"); }, 60s));
    for (int round = 1; round <= 10; ++round) {
        EXPECT_EQ(camera.command("drop"), "ok");
        EXPECT_TRUE(waitUntil([&] { return camera.count("session ") > static_cast<size_t>(round); },
                            60s))
            << "round " << round << relayLog("SIMCAM0008");
        EXPECT_TRUE(waitUntil([&] { return plays("SIMCAM0008", "aac"); }, 60s)) << "round " << round;
    }
    EXPECT_EQ(relayPids().size(), 1u);
    // What the page plays, the media server's HLS stream, goes on in time
    // across the camera's sessions (a page would start a new relay, so the
    // stream is read here as the page's player reads it).
    const std::string pts = runShell(
        "timeout 60 ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "
        "http://127.0.0.1:8081/hls/SIMCAM0008.m3u8 | tr , ' '");
    std::istringstream times(pts);
    std::vector<double> seen;
    for (double t; times >> t;) seen.push_back(t);
    ASSERT_GT(seen.size(), 50u) << pts;
    for (size_t i = 1; i < seen.size(); ++i) {
        ASSERT_GE(seen[i], seen[i - 1]) << "packet " << i << " of\n" << pts;
    }
}

TEST_F(RelayProgramTest, HundredStartsOverTenCamerasLeaveTenRelays) {
    std::vector<std::string> sns;
    for (int i = 0; i < 10; ++i) {
        sns.push_back("SIMCAM01" + std::to_string(10 + i));
        startCamera(sns.back());
    }
    startAgent({"BREVALT_RELAY_KEEPALIVE_TIMEOUT_MS=5000"});
    for (int round = 0; round < 10; ++round) {
        for (const auto& sn : sns) startRelay(sn);
    }
    EXPECT_TRUE(waitUntil([&] { return relayPids().size() == 10; }, 30s));
    // Neither a late extra relay nor an early end gives a sign of its own.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(relayPids().size(), 10u);
    EXPECT_TRUE(waitUntil([&] { return relayPids().empty(); }, 60s));
}

TEST_F(RelayProgramTest, RefusedArgumentsEndWithTheUsageStatus) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"./brtpservice"}, {"./brtpservice", "u1"},
          {"./brtpservice", "u1", "../x"}, {"./brtpservice", "u1", "SN 1"},
          {"./brtpservice", "u1", "SN1", "extra"}}) {
        ChildProgram relay(argv, folder(), {}, folder() / "usage.out");
        EXPECT_EQ(relay.wait(10s), 2);
        EXPECT_NE(readFile(folder() / "usage.out").find("usage: brtpservice <uid> <sn>"),
                  std::string::npos);
    }
}

TEST_F(RelayProgramTest, WithoutAMediaServerTheRelayEndsBeforeAnyP2pTraffic) {
    mirado::CameraSim& camera = startCamera("SIMCAM0009");
    ChildProgram relay({"./brtpservice", kUid, "SIMCAM0009"}, folder(),
                       {"BREVALT_LAN_SEARCH_ADDRS=" + searchAddresses(),
                        "BREVALT_LAN_SEARCH_PORT=" + std::to_string(kSearchPort)},
                       folder() / "relay.out");
    EXPECT_EQ(relay.wait(20s), 4) << readFile(folder() / "relay.out");
    EXPECT_NE(readFile(folder() / "relay.out").find("Brevalt::Connect, RTMP_Connect failed !!"),
              std::string::npos);
    EXPECT_EQ(camera.count("answered"), 0u);
    EXPECT_EQ(camera.count("session"), 0u);
}

}  // namespace
}  // namespace brevalt::test
