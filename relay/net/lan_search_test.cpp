// The LAN search over loopback: the test's own socket stands in for the
// network, receiving the requests and sending replies built by hand. The
// relay's clock runs 10 times faster so ageing takes seconds, not minutes.
#include "relay/net/lan_search.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

// Logs the search's callbacks in order as "in <id>" and "out <id>". The mutex is there because the
// test thread reads the log while the loop thread may be adding to it, and the getters return
// copies for the same reason.
class RecordingOwner : public LanSearchOwner {
  public:
    explicit RecordingOwner(const sp<MyUsageEnvironment>& env) : env_(env) {}
    sp<MyUsageEnvironment> getEnv() override { return env_; }
    uint32_t newId() override { return ++lastId_; }
    void inLanDevState(const char* id) override { add("in " + std::string(id)); }
    void removeLanDevState(const char* id) override {
        // add() takes and releases the mutex itself, so it has to run before the lock below;
        // std::mutex is not recursive. It also means that a test which sees a time in leftAt()
        // will find the matching "out" event already logged.
        add("out " + std::string(id));
        std::lock_guard<std::mutex> lock(mutex_);
        leftAtUs_.push_back(GetClock().nowUs());
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<int64_t> leftAt() {
        std::lock_guard<std::mutex> lock(mutex_);
        return leftAtUs_;
    }

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    sp<MyUsageEnvironment> env_;
    uint32_t lastId_ = 0;
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<int64_t> leftAtUs_;
};

// Builds a 0xA008 reply by hand. The defaults agree with each other (4 header bytes + 68 = 72);
// passing another length or size makes a header that lies or a datagram that is cut short.
std::vector<uint8_t> replyBytes(const std::string& id, uint16_t udp, uint16_t tcp,
                                uint16_t length = 68, size_t size = 72) {
    std::vector<uint8_t> b(size, 0);
    b[0] = 0x08;
    b[1] = 0xA0;
    b[2] = length & 0xFF;
    b[3] = length >> 8;
    // An id of 32 bytes or more fills the field without a NUL; a shorter one is padded by the
    // zeros already there.
    memcpy(b.data() + 4, id.data(), std::min<size_t>(id.size(), 32));
    if (size >= 40) {
        b[36] = udp & 0xFF;
        b[37] = udp >> 8;
        b[38] = tcp & 0xFF;
        b[39] = tcp >> 8;
    }
    return b;
}

// Runs a real search on a loop thread against network_, a loopback socket that plays every camera.
// The search is started and stopped through loop_->run, while the test thread sends datagrams and
// polls the table.
class LanSearchTest : public testing::Test {
  protected:
    void SetUp() override {
        uint16_t port = 0;
        network_ = loopbackUdpSocket(&port);
        ASSERT_GE(network_, 0);
        // A receive gives up after 200 ms of real time, so a test that expects a request cannot
        // hang.
        timeval tv{0, 200000};
        setsockopt(network_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // The search takes its destination and port when it is constructed, so both variables must
        // be set before that. They are removed straight afterwards to keep them from reaching
        // other tests in this process.
        setenv("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1", 1);
        setenv("BREVALT_LAN_SEARCH_PORT", std::to_string(port).c_str(), 1);
        loop_ = std::make_unique<TestLoop>(env_);
        search_ = new SearchHandler(&owner_);
        unsetenv("BREVALT_LAN_SEARCH_ADDRS");
        unsetenv("BREVALT_LAN_SEARCH_PORT");
        loop_->run([this] { EXPECT_EQ(search_->start(), 0); });
    }
    void TearDown() override {
        // The search is stopped on its loop while that loop still runs; only then is the thread
        // joined, the reference dropped and the environment stopped.
        loop_->run([this] { search_->stop(); });
        loop_->join();
        search_ = nullptr;
        env_->stop();
        close(network_);
    }

    // Receives one request; returns its bytes (empty on time-out).
    std::vector<uint8_t> receiveRequest() {
        std::vector<uint8_t> b(128);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            recvfrom(network_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A time-out arrives here as -1. An empty datagram would also give an empty vector, so
        // callers cannot tell the two apart.
        if (n < 0) return {};
        searcher_ = from;
        b.resize(n);
        return b;
    }
    void sendToSearch(const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Replies go to the port the search itself is bound to, not to the one it sends requests
        // to.
        to.sin_port = htons(search_->getLocalPort());
        ASSERT_EQ(sendto(network_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(bytes.size()));
    }
    sp<LanDevice> entry(const std::string& id) {
        sp<LanDevice> d;
        search_->inLan(id.c_str(), &d);
        return d;
    }

    // Declaration order matters: scoped_ installs the fast clock before the environment is
    // created, and owner_ is built from env_. Destruction runs the other way round.
    ScaledClock clock_{10};
    ScopedClock scoped_{&clock_};
    sp<MyUsageEnvironment> env_ = MyUsageEnvironment::Create();
    RecordingOwner owner_{env_};
    std::unique_ptr<TestLoop> loop_;
    sp<SearchHandler> search_;
    int network_ = -1;
    sockaddr_in searcher_{};
};

TEST_F(LanSearchTest, SendsTheRequestEveryPeriodAndAStartMoreChangesNothing) {
    std::vector<uint8_t> request = receiveRequest();
    ASSERT_EQ(request.size(), 36u);
    const std::vector<uint8_t> header = {0x07, 0xA0, 0x20, 0x00};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), request.begin()));
    EXPECT_TRUE(std::all_of(request.begin() + 4, request.end(), [](uint8_t b) { return b == 0; }));
    // A second start reports 1. Had it begun another series of passes, the count below would be
    // about 10 instead of 5.
    loop_->run([this] { EXPECT_EQ(search_->start(), 1); });
    // 2 s apart on the relay's clock: about 5 passes in the next second.
    int requests = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        if (!receiveRequest().empty()) ++requests;
    }
    // The margin of two either way allows for scheduling delays and for a last receive that runs
    // up to 200 ms past the end.
    EXPECT_GE(requests, 3);
    EXPECT_LE(requests, 7);
}

TEST_F(LanSearchTest, RepliesFillTheTableAndOnlyNewDevicesAreAnnounced) {
    sendToSearch({});  // an empty datagram from anyone changes nothing
    sendToSearch(replyBytes("CAM-A", 32108, 34567));
    ASSERT_TRUE(waitUntil([&] { return search_->deviceCount() == 1; }, 2s));
    sp<LanDevice> a = entry("CAM-A");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->address, "127.0.0.1");
    EXPECT_EQ(a->udpPort, 32108);
    EXPECT_EQ(a->tcpPort, 34567);

    // The same id with new ports updates the entry in place: the ports change, but no second "in"
    // event follows.
    sendToSearch(replyBytes("CAM-A", 1111, 2222));
    ASSERT_TRUE(waitUntil([&] { return entry("CAM-A")->udpPort == 1111; }, 2s));
    EXPECT_EQ(entry("CAM-A")->tcpPort, 2222);
    EXPECT_EQ(owner_.events(), (std::vector<std::string>{"in CAM-A"}));

    // Not complete replies: ignored.
    sendToSearch(replyBytes("CAM-B", 1, 2, 67));
    sendToSearch(replyBytes("CAM-C", 1, 2, 68, 40));
    sendToSearch({});
    // A valid reply sent last serves as a marker: once it has raised the count to 2, the bad ones
    // before it have been handled, and their absence means they were refused.
    sendToSearch(replyBytes("CAM-D", 1, 2));
    ASSERT_TRUE(waitUntil([&] { return search_->deviceCount() == 2; }, 2s));
    EXPECT_EQ(entry("CAM-B"), nullptr);
    EXPECT_EQ(entry("CAM-C"), nullptr);

    search_->removeInList("C");  // too short: nothing
    EXPECT_EQ(search_->deviceCount(), 2u);
    search_->removeInList("CAM-D");
    EXPECT_FALSE(search_->inLan("CAM-D", nullptr));
    EXPECT_TRUE(search_->inLan("CAM-A", nullptr));
}

TEST_F(LanSearchTest, TableIsBounded) {
    // Sends 40 more distinct ids than the table may hold.
    for (size_t i = 0; i < SearchHandler::kMaxLanDevices + 40; ++i) {
        sendToSearch(replyBytes("CAM-" + std::to_string(i), 1, 2));
        // Let the loop drain the socket before its buffer overflows.
        if (i % 32 == 31) {
            // After i = 31 the count must reach 32, after i = 63 it must reach 64, and so on until
            // min() holds it at the limit. From there the count no longer shows whether the socket
            // has been drained.
            ASSERT_TRUE(waitUntil([&] {
                return search_->deviceCount() == std::min(i + 1, SearchHandler::kMaxLanDevices);
            }));
        }
    }
    ASSERT_TRUE(
        waitUntil([&] { return search_->deviceCount() == SearchHandler::kMaxLanDevices; }, 3s));
    // A known camera's new ports, sent last, are taken only after every
    // reply before them has been.
    sendToSearch(replyBytes("CAM-0", 7, 8));
    ASSERT_TRUE(waitUntil([&] {
        sp<LanDevice> first = entry("CAM-0");
        return first != nullptr && first->udpPort == 7;
    }));
    EXPECT_EQ(search_->deviceCount(), SearchHandler::kMaxLanDevices);
}

TEST_F(LanSearchTest, SilentCamerasAgeOutOnePerPass) {
    sendToSearch(replyBytes("CAM-A", 1, 2));
    sendToSearch(replyBytes("CAM-B", 1, 2));
    ASSERT_TRUE(waitUntil([&] { return search_->deviceCount() == 2; }, 2s));
    // Taken once both entries are visible, so slightly after the real answers; the measured
    // silence can come out a little short.
    const int64_t lastAnswerUs = GetClock().nowUs();
    // 31 s of silence on the relay's clock is 3.1 s here.
    ASSERT_TRUE(waitUntil([&] { return owner_.leftAt().size() == 2; }, 8s));
    std::vector<int64_t> left = owner_.leftAt();
    EXPECT_GE(left[0] - lastAnswerUs, 30000000);  // seconds are whole on the table
    EXPECT_LE(left[0] - lastAnswerUs, 36000000);
    // Passes are 2 s apart on the relay's clock, so 1.5 s leaves room for jitter yet fails if both
    // cameras leave in the same pass.
    EXPECT_GE(left[1] - left[0], 1500000);  // the second at a later pass
    EXPECT_EQ(owner_.events(),
              (std::vector<std::string>{"in CAM-A", "in CAM-B", "out CAM-A", "out CAM-B"}));
    EXPECT_EQ(search_->deviceCount(), 0u);
}

TEST(LanSearchRestart, AStopAndAStartInOneTurnRunOneChainOfPasses) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    uint16_t port = 0;
    const int network = loopbackUdpSocket(&port);
    ASSERT_GE(network, 0);
    setenv("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1", 1);
    setenv("BREVALT_LAN_SEARCH_PORT", std::to_string(port).c_str(), 1);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    RecordingOwner owner(env);
    TestLoop loop(env);
    sp<SearchHandler> search = new SearchHandler(&owner);
    unsetenv("BREVALT_LAN_SEARCH_ADDRS");
    unsetenv("BREVALT_LAN_SEARCH_PORT");
    auto requestsSent = [&] {
        loop.finishPass();
        int n = 0;
        uint8_t b[128];
        while (recv(network, b, sizeof b, MSG_DONTWAIT) > 0) ++n;
        return n;
    };
    // The first pass of the first start is posted, not yet run, when the stop comes.
    loop.run([&] {
        EXPECT_EQ(search->start(), 0);
        search->stop();
        EXPECT_EQ(search->start(), 0);
    });
    EXPECT_EQ(requestsSent(), 1);
    for (int period = 1; period <= 3; ++period) {
        clock.advanceUs(2'000'000);
        EXPECT_EQ(requestsSent(), 1) << "period " << period;
    }
    loop.run([&] { search->stop(); });
    loop.join();
    close(network);
}

TEST(LanSearchRelease, AFirstPassDroppedByAStoppingLoopDoesNotKeepTheSearch) {
    setenv("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1", 1);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    RecordingOwner owner(env);
    TestLoop loop(env);
    sp<SearchHandler> search = new SearchHandler(&owner);
    unsetenv("BREVALT_LAN_SEARCH_ADDRS");
    // Watches the search without keeping it alive, so it shows whether anything else still holds a
    // reference at the end.
    WeakPtr<SearchHandler> weak(search);
    // Started and stopped before the loop takes the first pass, which the
    // stopping environment then drops.
    loop.run([&] {
        EXPECT_EQ(search->start(), 0);
        search->stop();
        env->stop();
    });
    loop.join();
    // This drops the test's own reference. If the dropped pass had left one behind, toStrong()
    // would still return the search.
    search = nullptr;
    EXPECT_EQ(weak.toStrong(), nullptr);
}

}  // namespace
}  // namespace mirado
