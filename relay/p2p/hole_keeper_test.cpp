// The hole keeper's rules, run by the service's own keeper on its network
// thread and driven by a hand-moved clock: the 12 s first scan, the 8 s
// period, the 2 s read, probing at 10 s of silence and dropping after 30 s.
// The devices' paths are real UDP sockets; the camera is a socket of the
// test, and a stranger's socket answers too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/net/udt_connection.h"
#include "relay/net/zelwire/test_support/lbs_answer.h"
#include "relay/net/zelwire/test_support/sim_process.h"
#include "relay/p2p/test_support/recording_listener.h"
#include "relay/p2p/tevo_service.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;
using brevalt::waitUntil;

constexpr int64_t kSecond = 1000000;
constexpr int kZelPort = 28710;
constexpr int kZelControl = 28711;
constexpr int kPunchPort = 28712;

// A UDP socket of the test on address, any port.
struct TestSocket {
    explicit TestSocket(const char* address) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~TestSocket() { close(fd); }
    void sendTo(uint16_t to, const uint8_t* data, size_t length) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Source ports of every datagram waiting.
    std::multiset<uint16_t> drain() const {
        std::multiset<uint16_t> ports;
        uint8_t buffer[512];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        while (recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n) > 0) {
            ports.insert(ntohs(from.sin_port));
            n = sizeof from;
        }
        return ports;
    }
    int fd = -1;
    uint16_t port = 0;
};

// Whether a datagram is queued on a socket (it is left there).
bool hasDatagram(int fd) {
    int next = 0;
    return ioctl(fd, SIOCINQ, &next) == 0 && next > 0;
}

// Datagrams waiting on a socket (they are taken).
int waiting(int fd) {
    int count = 0;
    uint8_t buffer[512];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

const uint8_t kProbe[76] = {0x08, 0x10, 72, 0};

class HoleKeeperTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(
            zel_.start("p2p_server.py",
                       {"--address", "127.0.0.3", "--port", std::to_string(kZelPort), "--control",
                        std::to_string(kZelControl), "--udp-port", std::to_string(kPunchPort)},
                       "127.0.0.3", kZelControl));
        ASSERT_EQ(zel_.command("punch path-15 answer off"), "ok");
        ScopedEnv lan("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
        ScopedEnv lbsHost("BREVALT_LBS_HOST", nullptr);
        service_ = TevoService::Create(new RecordingListener);
        ASSERT_NE(service_, nullptr);
        ASSERT_EQ(service_->start(), 0);
        ASSERT_TRUE(waitUntil([&] { return service_->getHoleKeeper()->state() == 1; }, 5s));
        start_ = clock_.nowUs();
    }
    void TearDown() override {
        if (service_ != nullptr) service_->stop();
        service_ = nullptr;
    }

    // A device with a punched path to the camera socket, silent for
    // silenceUs at the keeper's first scan.
    sp<Connection1> addPath(const std::string& id, int64_t silenceUs) {
        sp<TevoDevice> device;
        service_->createDevice(&device, id.c_str());
        sp<Connection1> socket = new Connection1(service_->envir(), 0);
        EXPECT_EQ(socket->openConnection(0), 0);
        Mutex::Autolock hold(service_->lock());
        device->setUDPPreConnectRs(socket, CONNECT_MODE_PUNCH_1, "127.0.0.1", camera_.port);
        device->setLastConnectedTime(start_ + PreConnectHoleKeeper::kFirstScanUs - silenceUs);
        ports_[socket->getLocalPort()] = id;
        return socket;
    }
    bool hasPath(const std::string& id) {
        sp<TevoDevice> device = service_->findDevice(id.c_str());
        Mutex::Autolock hold(service_->lock());
        return device->haveUDPPreConnectRs2();
    }
    long long contactOf(const std::string& id) {
        return service_->findDevice(id.c_str())->getLastConnectedTime();
    }
    // Moves the clock to the keeper's next run and waits until that run is
    // over; then the keeper's state is the one expected.
    void advance(int64_t us, int expectedStateAfter) {
        const int runs = service_->getHoleKeeper()->runs();
        clock_.advanceUs(us);
        ASSERT_TRUE(waitUntil([&] { return service_->getHoleKeeper()->runs() == runs + 1; }, 5s));
        EXPECT_EQ(service_->getHoleKeeper()->state(), expectedStateAfter);
    }
    // The devices whose probes reached the camera since the last call, taken
    // once those of `expected` are in: the keeper's run has sent all its
    // probes before it ended, one after the other, so a probe of any other
    // device has arrived by then as well.
    std::set<std::string> probedDevices(const std::set<std::string>& expected) {
        std::set<std::string> ids;
        waitUntil(
            [&] {
                for (uint16_t port : camera_.drain()) ids.insert(ports_[port]);
                return std::includes(ids.begin(), ids.end(), expected.begin(), expected.end());
            },
            5s);
        return ids;
    }

    // The reliable transport's workers outlive the test and keep reading
    // the clock: it is installed for good.
    ManualClock& clock_ = *[] {
        static ManualClock* clock = new ManualClock;
        SetClock(clock);
        return clock;
    }();
    ScopedEnv punchPort_{"BREVALT_ZEL_UDP_PORT", std::to_string(kPunchPort).c_str()};
    SimProcess zel_;
    sp<TevoService> service_;
    int64_t start_ = 0;
    TestSocket camera_{"127.0.0.1"};
    TestSocket stranger_{"127.0.0.5"};
    std::map<uint16_t, std::string> ports_;
};

TEST_F(HoleKeeperTest, ProbesAtTenSecondsReadsTheCameraOnlyAndDropsAfterThirty) {
    addPath("quiet-9.9", 9900000);
    sp<Connection1> answered = addPath("quiet-10", 10 * kSecond);
    addPath("quiet-30.1", 30100000);
    addPath("busy", 60 * kSecond);
    service_->findDevice("busy")->incClient();
    // A path whose port the reliable-UDP transport uses (a stream on it).
    sp<Connection1> streamed = addPath("streamed", 20 * kSecond);
    sp<UdtConnection> stream = new UdtConnection(service_->envir(), streamed, "127.0.0.1", 1, 0);
    ASSERT_EQ(stream->openConnection(0), 0);
    sp<Connection1> strangers = addPath("path-15", 15 * kSecond);
    service_->callBackZelInfo(lbsAnswer("path-15", "127.0.0.3", kZelPort));

    // Nothing before 12 s.
    const int runsBefore = service_->getHoleKeeper()->runs();
    clock_.advanceUs(PreConnectHoleKeeper::kFirstScanUs - kSecond);
    EXPECT_TRUE(probedDevices({}).empty());

    // First scan: 10 s and 15 s of silence are probed, 9.9 s is not, 30.1 s
    // is dropped without a probe; the busy and the streamed paths are left.
    advance(kSecond, 2);
    EXPECT_EQ(service_->getHoleKeeper()->runs(), runsBefore + 1) << "a run before 12 s";
    const std::set<std::string> firstScan = {"quiet-10", "path-15"};
    EXPECT_EQ(probedDevices(firstScan), firstScan);
    EXPECT_FALSE(hasPath("quiet-30.1"));
    for (const char* kept : {"quiet-9.9", "busy", "streamed", "path-15"})
        EXPECT_TRUE(hasPath(kept)) << kept;
    // While the path stands, a status starts no new pre-connection.
    service_->callBackDevState("path-15", 1, false);

    // The camera answers one probe; a stranger answers the other, a flood
    // of 40 datagrams, which the read does not take all of.
    // The camera's answer goes last: once it is in, the flood sent before
    // it from this thread is in too.
    for (int i = 0; i < 40; ++i) stranger_.sendTo(strangers->getLocalPort(), kProbe, sizeof kProbe);
    camera_.sendTo(answered->getLocalPort(), kProbe, sizeof kProbe);
    ASSERT_TRUE(waitUntil([&] { return hasDatagram(answered->fInputSocketNum()); }, 5s));
    const long long before = contactOf("path-15");
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    EXPECT_EQ(contactOf("quiet-10"), clock_.nowUs());
    EXPECT_EQ(contactOf("path-15"), before);
    EXPECT_EQ(waiting(strangers->fInputSocketNum()), 40 - PreConnectHoleKeeper::kMaxDrain);

    // Second scan, 10 s after the first: the answered path is quiet for 8 s
    // only; 9.9 s has become 19.9 s.
    advance(PreConnectHoleKeeper::kScanPeriodUs, 2);
    const std::set<std::string> secondScan = {"quiet-9.9", "path-15"};
    EXPECT_EQ(probedDevices(secondScan), secondScan);
    // A data channel takes the path of quiet-9.9 before the read: the
    // camera's answer (its handshake, say) stays in the socket for it.
    service_->findDevice("quiet-9.9")->incClient();
    sp<Connection1> taken;
    {
        sp<TevoDevice> device = service_->findDevice("quiet-9.9");
        Mutex::Autolock hold(service_->lock());
        device->haveUDPPreConnection(&taken);
    }
    const uint8_t handshake[16] = {0x80, 0, 0, 0};
    camera_.sendTo(taken->getLocalPort(), handshake, sizeof handshake);
    ASSERT_TRUE(waitUntil([&] { return hasDatagram(taken->fInputSocketNum()); }, 5s));
    const long long takenContact = contactOf("quiet-9.9");
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    EXPECT_EQ(waiting(taken->fInputSocketNum()), 1);
    EXPECT_EQ(contactOf("quiet-9.9"), takenContact);

    // Third scan: path-15 has been silent for 35 s and is dropped; then a
    // status starts a new pre-connection for it. The answered path is
    // probed again, 18 s after its answer.
    EXPECT_EQ(std::stoi(zel_.command("udpcount 2010 path-15")), 0);
    advance(PreConnectHoleKeeper::kScanPeriodUs, 2);
    EXPECT_EQ(probedDevices({"quiet-10"}), (std::set<std::string>{"quiet-10"}));
    EXPECT_FALSE(hasPath("path-15"));
    EXPECT_TRUE(hasPath("busy"));
    EXPECT_TRUE(hasPath("streamed"));
    service_->callBackDevState("path-15", 1, false);
    EXPECT_TRUE(waitUntil([&] { return zel_.command("udpcount 2010 path-15") == "1"; }, 5s));
    stream->disconnect();
}

TEST_F(HoleKeeperTest, ADatagramThatIsNoProbeAnswerNeitherKeepsThePathNorBlocksTheAnswers) {
    sp<Connection1> path = addPath("stale", 10 * kSecond);
    const uint8_t handshake[16] = {0x80, 0, 0, 0};
    const int fd = path->fInputSocketNum();
    const long long silentSince = contactOf("stale");

    // First scan probes; the camera sends something that is not an answer.
    advance(PreConnectHoleKeeper::kFirstScanUs, 2);
    camera_.sendTo(path->getLocalPort(), handshake, sizeof handshake);
    ASSERT_TRUE(waitUntil([&] { return hasDatagram(fd); }, 5s));
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    EXPECT_EQ(contactOf("stale"), silentSince) << "only a probe answer is a sign of life";
    EXPECT_FALSE(hasDatagram(fd)) << "the read takes it";

    // Next scan (20 s of silence): an answer behind such a datagram counts.
    advance(PreConnectHoleKeeper::kScanPeriodUs, 2);
    camera_.sendTo(path->getLocalPort(), handshake, sizeof handshake);
    camera_.sendTo(path->getLocalPort(), kProbe, sizeof kProbe);
    ASSERT_TRUE(waitUntil([&] { return hasDatagram(fd); }, 5s));
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    const long long answeredAt = clock_.nowUs();
    EXPECT_EQ(contactOf("stale"), answeredAt);

    // Then the camera falls silent with such a datagram waiting: the path
    // is probed at 10 s and 20 s of silence and dropped after 30 s.
    camera_.sendTo(path->getLocalPort(), handshake, sizeof handshake);
    ASSERT_TRUE(waitUntil([&] { return hasDatagram(fd); }, 5s));
    advance(PreConnectHoleKeeper::kScanPeriodUs, 1);  // 8 s
    advance(PreConnectHoleKeeper::kScanPeriodUs, 2);  // 16 s: probed
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    advance(PreConnectHoleKeeper::kScanPeriodUs, 2);  // 26 s: probed
    advance(PreConnectHoleKeeper::kReadDelayUs, 1);
    EXPECT_TRUE(hasPath("stale"));
    advance(PreConnectHoleKeeper::kScanPeriodUs, 1);  // 36 s: dropped
    EXPECT_GT(clock_.nowUs() - answeredAt, PreConnectHoleKeeper::kDropSilenceUs);
    EXPECT_FALSE(hasPath("stale"));
}

}  // namespace
}  // namespace mirado
