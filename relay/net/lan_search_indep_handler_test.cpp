// The stand-alone LAN search over loopback: a scripted camera on the test's
// own socket receives the requests and answers with datagrams built here by
// hand, from addresses of 127.0.0.0/8 it picks. The relay's clock runs five
// times faster, so a search of 3 s takes well under a second.
#include "relay/net/lan_search_indep_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/stderr_capture.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/udp_connection.h"

namespace mirado {
namespace {

using brevalt::ScopedEnv;
using brevalt::StderrCapture;
using namespace std::chrono_literals;

using Bytes = std::vector<uint8_t>;

// A reply as a camera writes it: command, body length, the id field of 32
// bytes, UDP and TCP port, 32 bytes of zero; little-endian.
Bytes replyBytes(const std::string& id, uint16_t udp, uint16_t tcp, uint16_t command = 0xA008,
                 uint16_t length = 68, size_t size = 72) {
    Bytes b(72, 0);
    b[0] = command & 0xFF;
    b[1] = command >> 8;
    b[2] = length & 0xFF;
    b[3] = length >> 8;
    for (size_t i = 0; i < id.size() && i < 32; ++i) b[4 + i] = static_cast<uint8_t>(id[i]);
    b[36] = udp & 0xFF;
    b[37] = udp >> 8;
    b[38] = tcp & 0xFF;
    b[39] = tcp >> 8;
    b.resize(size, 0);
    return b;
}

struct Datagram {
    std::string from;  // a loopback address to send it from
    Bytes bytes;
};

// The camera side: counts the search requests it receives (36 bytes,
// 0xA007, length 32, id all zero) and answers request n (from 0) with
// answer(n).
class ScriptedCamera {
  public:
    using Answer = std::function<std::vector<Datagram>(int request)>;

    explicit ScriptedCamera(Answer answer = nullptr) : answer_(std::move(answer)) {
        socket_ = loopbackUdpSocket(&port_);
        timeval tick{0, 20000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedCamera() {
        stop_ = true;
        thread_.join();
        close(socket_);
    }

    uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    int malformed() const { return malformed_.load(); }

  private:
    void run() {
        while (!stop_) {
            uint8_t in[256];
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ssize_t n = recvfrom(socket_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer),
                                 &len);
            if (n < 0) continue;
            Bytes expected(36, 0);
            expected[0] = 0x07;
            expected[1] = 0xA0;
            expected[2] = 32;
            if (Bytes(in, in + n) != expected) {
                ++malformed_;
                continue;
            }
            const int request = requests_++;
            if (answer_ == nullptr) continue;
            for (const Datagram& d : answer_(request)) {
                int out = socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in from{};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, d.from.c_str(), &from.sin_addr);
                bind(out, reinterpret_cast<sockaddr*>(&from), sizeof from);
                sendto(out, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                       len);
                close(out);
            }
        }
    }

    Answer answer_;
    int socket_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<int> malformed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the handler reported, in order, with the relay clock's time of each
// finish. The table is reported in the order of the device ids. Hooks run inside the callbacks, on the handler's thread.
class Recorder : public LanSearchListener {
  public:
    void onSearched(const char* gid, const sp<LanDevice>& d) override {
        add("searched " + describe(gid, d));
    }
    void onSearched2(const char* gid, const sp<LanDevice>& d) override {
        add("new " + describe(gid, d));
        if (onNew) onNew();
    }
    void onSearchFinish() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishedAtUs_.push_back(GetClock().nowUs());
        }
        add("finish");
        if (onFinish) onFinish();
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<int64_t> finishedAtUs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishedAtUs_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        finishedAtUs_.clear();
    }

    std::function<void()> onNew;
    std::function<void()> onFinish;

  private:
    static std::string describe(const char* gid, const sp<LanDevice>& d) {
        return std::string(gid) + " " + d->address + " " + std::to_string(d->udpPort) + "/" +
               std::to_string(d->tcpPort);
    }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<int64_t> finishedAtUs_;
};

class LanSearchIndepTest : public testing::Test {
  protected:
    // The handler sends only to the scripted camera.
    sp<LanSearchIndepHandler> makeHandler(const ScriptedCamera& camera) {
        ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
        ScopedEnv port("BREVALT_LAN_SEARCH_PORT", std::to_string(camera.port()).c_str());
        handler_ = LanSearchIndepHandler::Create(recorder_);
        return handler_;
    }
    void TearDown() override {
        if (handler_ != nullptr) handler_->requestExit();
        handler_ = nullptr;
    }

    bool waitForFinishes(size_t n) {
        return waitUntil([&] { return recorder_->finishedAtUs().size() >= n; }, 10s);
    }
    // Lets `clockUs` of the relay's clock pass.
    void passClock(int64_t clockUs) {
        const int64_t until = GetClock().nowUs() + clockUs;
        while (GetClock().nowUs() < until) std::this_thread::sleep_for(1ms);
    }

    ScaledClock clock_{5};
    ScopedClock scoped_{&clock_};
    sp<Recorder> recorder_ = new Recorder;
    sp<LanSearchIndepHandler> handler_;
};

TEST_F(LanSearchIndepTest, DurationRulesDecideWhenTheSearchEnds) {
    ScriptedCamera camera;  // silent
    sp<LanSearchIndepHandler> handler = makeHandler(camera);
    ASSERT_NE(handler, nullptr);
    // Passes start 1.6 s apart (0.5 s of waiting, 1.1 s until the next); the
    // search ends after the first pass that finds its time up.
    struct Case {
        int durationMs;
        int64_t lastsUs;
        int passes;
    } cases[] = {{0, 3'000'000, 3}, {5000, 5'000'000, 4}, {3'600'001, 3'000'000, 3}, {-5, 3'000'000, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.durationMs);
        recorder_->clear();
        const int before = camera.requests();
        const int64_t startUs = GetClock().nowUs();
        ASSERT_EQ(handler->start(c.durationMs, 0, nullptr), 0);
        ASSERT_TRUE(waitForFinishes(1));
        const int64_t lastedUs = recorder_->finishedAtUs()[0] - startUs;
        EXPECT_GE(lastedUs, c.lastsUs);
        EXPECT_LT(lastedUs, c.lastsUs + 1'700'000);
        EXPECT_EQ(camera.requests() - before, c.passes);
        EXPECT_EQ(recorder_->events(), std::vector<std::string>{"finish"});
    }
    EXPECT_EQ(camera.malformed(), 0);
}

TEST_F(LanSearchIndepTest, ForeignAndShortRepliesAreDropped) {
    const std::string fullId(32, 'F');  // fills its field: no terminator
    ScriptedCamera camera([&](int) {
        return std::vector<Datagram>{
            {"127.0.0.2", replyBytes("FOREIGN", 1, 2, 0x1234)},
            {"127.0.0.2", replyBytes("BADLEN", 1, 2, 0xA008, 60)},
            {"127.0.0.2", replyBytes("SHORT", 1, 2, 0xA008, 68, 71)},
            {"127.0.0.2", Bytes{0x08, 0xA0, 68}},
            {"127.0.0.2", {}},
            {"127.0.0.3", replyBytes("GOODCAM", 32108, 34567)},
            {"127.0.0.4", replyBytes(fullId, 7, 8, 0xA008, 68, 100)},
        };
    });
    StderrCapture errors;
    sp<LanSearchIndepHandler> handler = makeHandler(camera);
    ASSERT_EQ(handler->start(1, 0, nullptr), 0);  // one pass
    ASSERT_TRUE(waitForFinishes(1));
    EXPECT_EQ(recorder_->events(),
              (std::vector<std::string>{"new GOODCAM 127.0.0.3 32108/34567",
                                        "new " + fullId + " 127.0.0.4 7/8",
                                        "searched " + fullId + " 127.0.0.4 7/8",
                                        "searched GOODCAM 127.0.0.3 32108/34567", "finish"}));
    EXPECT_NE(errors.text().find("unknow pkt type = 1234"), std::string::npos) << errors.text();
    EXPECT_NE(errors.text().find("unknow pkt type = a008"), std::string::npos);
    EXPECT_EQ(errors.text().find("SHORT"), std::string::npos);
}

TEST_F(LanSearchIndepTest, CameraAnsweringEveryPassIsEnteredOnceWithItsLastReply) {
    ScriptedCamera camera([](int request) {
        const uint16_t n = static_cast<uint16_t>(request);
        return std::vector<Datagram>{{"127.0.0." + std::to_string(10 + n),
                                      replyBytes("LANCAM01", 1000 + n, 2000 + n)}};
    });
    sp<LanSearchIndepHandler> handler = makeHandler(camera);
    ASSERT_EQ(handler->start(0, 0, nullptr), 0);
    ASSERT_TRUE(waitForFinishes(1));
    // Answered passes are shorter (the wait ends with the first reply):
    // four, unless the machine is slow.
    const int passes = camera.requests();
    ASSERT_GE(passes, 3);
    auto reply = [](int n) {
        return "LANCAM01 127.0.0." + std::to_string(10 + n) + " " + std::to_string(1000 + n) +
               "/" + std::to_string(2000 + n);
    };
    EXPECT_EQ(recorder_->events(),
              (std::vector<std::string>{"new " + reply(0), "searched " + reply(passes - 1),
                                        "finish"}));

    // A new search starts with an empty table.
    recorder_->clear();
    ASSERT_EQ(handler->start(1, 0, nullptr), 0);
    ASSERT_TRUE(waitForFinishes(1));
    EXPECT_EQ(recorder_->events(), (std::vector<std::string>{"new " + reply(passes),
                                                             "searched " + reply(passes),
                                                             "finish"}));
}

TEST_F(LanSearchIndepTest, StopEndsTheSearchAndNothingOfItReachesTheNext) {
    ScriptedCamera camera([](int) {
        return std::vector<Datagram>{{"127.0.0.2", replyBytes("LANCAM01", 1, 2)}};
    });
    sp<LanSearchIndepHandler> handler = makeHandler(camera);

    // Stopped while the first pass waits for replies.
    ASSERT_EQ(handler->start(5000, 0, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return camera.requests() == 1; }, 10s));
    EXPECT_EQ(handler->stop(), 0);
    passClock(6'000'000);
    EXPECT_EQ(camera.requests(), 1);
    EXPECT_TRUE(recorder_->finishedAtUs().empty());
    for (const std::string& e : recorder_->events()) EXPECT_EQ(e.rfind("searched", 0), std::string::npos);

    // Stopped between passes, with the next pass queued, and started again
    // at once: the queued pass and its successors belong to the old search.
    recorder_->clear();
    ASSERT_EQ(handler->start(0, 0, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return camera.requests() == 2; }, 10s));
    passClock(800'000);
    EXPECT_EQ(handler->stop(), 0);
    const int before = camera.requests();
    ASSERT_EQ(handler->start(0, 0, nullptr), 0);
    ASSERT_TRUE(waitForFinishes(1));
    passClock(3'000'000);
    EXPECT_EQ(recorder_->finishedAtUs().size(), 1u);
    // Answered passes: four, or three on a slow machine; never those of
    // two searches.
    EXPECT_GE(camera.requests() - before, 3);
    EXPECT_LE(camera.requests() - before, 4);
    const std::vector<std::string> events = recorder_->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "finish");
}

TEST_F(LanSearchIndepTest, StartWhileRunningAndAfterExit) {
    ScriptedCamera camera;
    sp<LanSearchIndepHandler> handler = makeHandler(camera);
    EXPECT_EQ(handler->start(0, 0, nullptr), 0);
    EXPECT_EQ(handler->start(0, 0, nullptr), 1);
    handler->requestExit();
    handler->requestExit();
    EXPECT_EQ(handler->start(0, 0, nullptr), -1);
    EXPECT_EQ(handler->stop(), -1);
    passClock(4'000'000);
    EXPECT_TRUE(recorder_->events().empty());
}

TEST_F(LanSearchIndepTest, ListenerMayStopOrRestartTheSearchFromItsCallbacks) {
    ScriptedCamera camera([](int) {
        return std::vector<Datagram>{{"127.0.0.2", replyBytes("LANCAM01", 1, 2)}};
    });
    sp<LanSearchIndepHandler> handler = makeHandler(camera);
    LanSearchIndepHandler* raw = handler.get();

    std::atomic<int> stopResult{99};
    recorder_->onNew = [&] { stopResult = raw->stop(); };
    ASSERT_EQ(handler->start(0, 0, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return stopResult != 99; }, 10s));
    EXPECT_EQ(stopResult, 0);
    passClock(4'000'000);
    EXPECT_EQ(recorder_->events(), std::vector<std::string>{"new LANCAM01 127.0.0.2 1/2"});
    EXPECT_EQ(camera.requests(), 1);

    // A listener that starts the next search when one ends.
    recorder_->onNew = nullptr;
    recorder_->clear();
    std::atomic<int> restarts{0};
    recorder_->onFinish = [&] {
        if (restarts++ == 0) {
            EXPECT_EQ(raw->start(1, 0, nullptr), 0);
        }
    };
    ASSERT_EQ(handler->start(1, 0, nullptr), 0);
    ASSERT_TRUE(waitUntil([&] { return restarts == 2; }, 10s));
    EXPECT_EQ(recorder_->finishedAtUs().size(), 2u);
}

TEST_F(LanSearchIndepTest, OlderPassSendsThroughAConnectionAndLogsWhatItCannotReach) {
    ScriptedCamera camera;
    // Loopback-only: the multicast group has no route, and the two
    // broadcasts need a broadcast-enabled socket, which this one is not.
    ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS",
                        "127.0.0.1,235.10.10.10,127.255.255.255,255.255.255.255");
    ScopedEnv port("BREVALT_LAN_SEARCH_PORT", std::to_string(camera.port()).c_str());
    handler_ = LanSearchIndepHandler::Create(recorder_);
    EXPECT_EQ(handler_->onSearching(nullptr), -1);

    sp<UdpConnection> connection = new UdpConnection(nullptr, 1);
    ASSERT_EQ(connection->openConnection(0), 0);
    StderrCapture errors;
    EXPECT_EQ(handler_->onSearching(connection), 1);
    ASSERT_TRUE(waitUntil([&] { return camera.requests() == 1; }, 5s));
    EXPECT_EQ(camera.malformed(), 0);
    const std::string text = errors.text();
    EXPECT_NE(text.find("group send error -- "), std::string::npos) << text;
    EXPECT_NE(text.find("subnet broadcast send error -- 13 --  err str : "), std::string::npos);
    EXPECT_NE(text.find("broad send error"), std::string::npos);
    EXPECT_TRUE(recorder_->events().empty());
}

}  // namespace
}  // namespace mirado
