// The P2P-server client against the P2P-server simulator (sim/p2p_server.py)
// on loopback addresses 127.0.0.5 and up, in the test's own network namespace.
#include "relay/net/zelwire/zel_svr_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/foundation/clock.h"
#include "relay/net/zelwire/lbs_svr_conn.h"
#include "relay/net/zelwire/test_support/client_test_util.h"
#include "relay/net/zelwire/test_support/lbs_answer.h"
#include "relay/net/zelwire/test_support/sim_client_test.h"
#include "relay/net/zelwire/test_support/sim_process.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

constexpr int kServerPort = 47000;
constexpr int kControlPort = 47001;

class ServiceRecorder : public CallBackServiceInfo {
  public:
    struct State {
        std::string id;
        int status;
        bool report;
    };
    void callBackDevState(const char* id, int status, bool report) override {
        std::lock_guard<std::mutex> hold(lock_);
        states_.push_back(State{id, status, report});
    }
    void callBackUpnpInfo(const char*, const char*, int) override {}
    void callBackDevFunInfo(const char* id, const char* text) override {
        std::lock_guard<std::mutex> hold(lock_);
        funInfo_.push_back(std::string(id) + "|" + text);
    }
    void callBackDevEncType(const char*, int) override {}

    bool saw(const std::string& id, int status, int report = -1) {
        std::lock_guard<std::mutex> hold(lock_);
        return std::any_of(states_.begin(), states_.end(), [&](const State& s) {
            return s.id == id && s.status == status && (report < 0 || s.report == (report == 1));
        });
    }
    size_t stateCount() {
        std::lock_guard<std::mutex> hold(lock_);
        return states_.size();
    }
    std::vector<std::string> funInfo() {
        std::lock_guard<std::mutex> hold(lock_);
        return funInfo_;
    }

  private:
    std::mutex lock_;
    std::vector<State> states_;
    std::vector<std::string> funInfo_;
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// A server message as the test writes it: header, then the body parts.
std::vector<uint8_t> serverMessage(uint16_t command, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out;
    out.reserve(4 + body.size());
    out.push_back(static_cast<uint8_t>(command));
    out.push_back(static_cast<uint8_t>(command >> 8));
    out.push_back(static_cast<uint8_t>(body.size()));
    out.push_back(static_cast<uint8_t>(body.size() >> 8));
    for (uint8_t b : body) out.push_back(b);
    return out;
}
std::vector<uint8_t> idField(const std::string& id) {
    std::vector<uint8_t> out(id.begin(), id.end());
    out.resize(32, 0);
    return out;
}

class ZelClientTest : public SimClientTest<ZelSvrConn> {
  protected:
    bool startSim(const std::string& address = "127.0.0.5", std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--address", address,
                                         "--port",    std::to_string(kServerPort),
                                         "--control", std::to_string(kControlPort)};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim_.start("p2p_server.py", args, address, kControlPort);
    }
    void startClient() {
        client_ = std::make_unique<ZelSvrConn>();
        client_->setCallBack(&recorder_);
        client_->startZelSvrTask();
    }
    void addCamera(const std::string& id, const std::string& server = "127.0.0.5") {
        client_->addZelInfo(lbsAnswer(id, server, kServerPort, "10.0.0.7", 555),
                            DEV_CONTINENT_DEFAULT);
    }
    size_t received(const std::string& command, const std::string& id) {
        std::string n = sim_.command("count " + command + " " + id);
        return n.empty() ? 0 : std::stoul(n);
    }
    size_t connections() {
        std::string n = sim_.command("connections");
        return n.empty() ? 0 : std::stoul(n);
    }
    void stopClient(ZelSvrConn& client) override { client.stopZelSvrTask(); }

    // Moves the hand-driven clock past the client's next status query of
    // `id` (due when more than 40 s have passed once a status is known) and
    // waits until that query has arrived: whatever the client sent before
    // it, on the same connection, has arrived too.
    void advancePastTheNextQuery(ManualClock& clock, const std::string& id) {
        const size_t queries = received("A005", id);
        clock.advanceUs((ZelSvrConn::kQueryPeriodS + 1) * 1'000'000LL);
        ASSERT_TRUE(waitUntil([&] { return received("A005", id) > queries; }, 5000ms));
    }

    ServiceRecorder recorder_;
};

constexpr double kArrivalJitter = 0.02;

TEST_F(ZelClientTest, ReportsQueriesAndLearnsEachState) {
    useScaledClock(20);  // 11 s pass in 0.55 s, 41 s in 2.05 s
    ASSERT_TRUE(startSim());
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
    char address[128];
    int port = 0;
    ASSERT_TRUE(client_->getDevZelInfo("cam1", address, &port));
    EXPECT_STREQ(address, "127.0.0.5");
    EXPECT_EQ(port, kServerPort);
    ASSERT_TRUE(client_->getStInfoByDevId("cam1", address, &port));
    EXPECT_STREQ(address, "10.0.0.7");
    EXPECT_EQ(port, 555);
    EXPECT_FALSE(client_->getDevZelInfo("other", address, &port));

    // No status and no acknowledgement yet: queries every 4 s, reports every 11 s.
    ASSERT_TRUE(waitUntil([&] { return received("A029", "cam1") >= 3; }, 10000ms));
    auto queries = sim_.times("times A005 cam1");
    auto reports = sim_.times("times A029 cam1");
    ASSERT_GE(queries.size(), 4u);
    // The client counts whole seconds (50 ms here), so a 4 s period lasts 3 to 4 s; the
    // simulator stamps arrivals, which may jitter by a few milliseconds.
    for (size_t n = 1; n < queries.size(); ++n) {
        EXPECT_GE(queries[n] - queries[n - 1], 0.15 - kArrivalJitter) << n;
        EXPECT_LE(queries[n] - queries[n - 1], 0.5) << n;
    }
    for (size_t n = 1; n < reports.size(); ++n) {
        EXPECT_GE(reports[n] - reports[n - 1], 0.5 - kArrivalJitter) << n;
        EXPECT_LE(reports[n] - reports[n - 1], 0.9) << n;
    }

    for (int state : {1, 3, 4, 2, 7}) {
        SCOPED_TRACE(state);
        ASSERT_EQ(sim_.command("status cam1 " + std::to_string(state)), "ok");
        EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", state, 0); }, 8000ms));
    }

    ASSERT_EQ(sim_.command("ack cam1 1"), "ok");
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 1, 0); }, 8000ms));
    // Once acknowledged, no more reports. The client sends in order: a report
    // made before it took the acknowledgement arrives before the second
    // status query from now (the first may have been under way already),
    // and between that query and the next lies a whole query period (over
    // 40 s), in which an 11 s report would fall due.
    auto nextQuery = [&] {
        const size_t asked = received("A005", "cam1");
        return waitUntil([&] { return received("A005", "cam1") > asked; }, 10000ms);
    };
    ASSERT_TRUE(nextQuery());
    ASSERT_TRUE(nextQuery());
    const size_t reportsAcked = received("A029", "cam1");
    ASSERT_TRUE(nextQuery());
    EXPECT_EQ(received("A029", "cam1"), reportsAcked);

    // An acknowledgement with the flag and online 0 reports -2 with the flag.
    std::vector<uint8_t> body = idField("cam1");
    body.insert(body.end(), {0, 0, 0, 0});
    ASSERT_EQ(sim_.command("raw " + hex(serverMessage(0xA034, body))), "ok");
    EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", -2, 1); }, 5000ms));

    ASSERT_EQ(sim_.command("funinfo cam1 {\"SDKVersion\":\"1.2\"}"), "ok");
    ASSERT_TRUE(waitUntil([&] { return !recorder_.funInfo().empty(); }, 5000ms));
    EXPECT_EQ(recorder_.funInfo()[0], "cam1|{\"SDKVersion\":\"1.2\"}");
}

TEST_F(ZelClientTest, ObtainsForwardAddressesWithinTheWaits) {
    ASSERT_TRUE(startSim());
    ASSERT_EQ(sim_.command("forward cam1 0 127.0.0.9 9000"), "ok");
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));

    tagFwdRespInfo answer;
    int tcp = client_->reqFwdInfo("cam1", FWD_TYPE_TCP);
    EXPECT_EQ(tcp, 1);
    ASSERT_TRUE(waitUntil([&] { return client_->popDevFwdResp(tcp, &answer); }, 3000ms));
    EXPECT_STREQ(answer.address, "127.0.0.9");
    EXPECT_EQ(answer.port, 9000);
    EXPECT_EQ(answer.type, FWD_TYPE_TCP);
    EXPECT_EQ(answer.result, 0u);
    EXPECT_STREQ(answer.devId, "cam1");
    EXPECT_TRUE(recorder_.saw("cam1", 1, 0));  // a forward reply with result 0 means online
    EXPECT_FALSE(client_->popDevFwdResp(tcp, &answer));  // collected once

    int udt = client_->reqFwdInfo("cam1", FWD_TYPE_UDT);
    EXPECT_EQ(udt, 2);
    ASSERT_TRUE(waitUntil([&] { return client_->popDevFwdResp(udt, &answer); }, 3000ms));
    EXPECT_STREQ(answer.address, "127.0.0.9");
    EXPECT_EQ(answer.type, FWD_TYPE_UDT);
    EXPECT_EQ(sim_.command("words A013 cam1"), "0 1");

    EXPECT_EQ(client_->reqFwdInfo("", FWD_TYPE_TCP), -1);
    EXPECT_EQ(client_->reqFwdInfo(nullptr, FWD_TYPE_TCP), -1);
    // A refusing server: status 3, the request stays open until cancelled.
    ASSERT_EQ(sim_.command("forward cam1 1 0.0.0.0 0"), "ok");
    int refused = client_->reqFwdInfo("cam1", FWD_TYPE_TCP);
    EXPECT_EQ(refused, 3);
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 3, 0); }, 3000ms));
    EXPECT_FALSE(client_->popDevFwdResp(refused, &answer));
    client_->cancelReqFwdInfo(refused, "cam1");
    EXPECT_FALSE(client_->popDevFwdResp(refused, &answer));

    client_->sendtoWakeUpDev("cam1");
    EXPECT_TRUE(waitUntil([&] { return received("A031", "cam1") == 1; }, 3000ms));

    // Asked at once with the location answer, the answer still comes well
    // within the 10 s a data channel waits for it.
    ASSERT_EQ(sim_.command("forward cam2 0 127.0.0.10 9100"), "ok");
    addCamera("cam2");
    int early = client_->reqFwdInfo("cam2", FWD_TYPE_TCP);
    ASSERT_TRUE(waitUntil([&] { return client_->popDevFwdResp(early, &answer); }, 10000ms));
    EXPECT_STREQ(answer.address, "127.0.0.10");
    EXPECT_EQ(answer.port, 9100);
}

TEST_F(ZelClientTest, ForwardRequestsFiledAnsweredAndRemovedDirectly) {
    startClient();
    EXPECT_EQ(client_->reqFwdInfo("cam1", FWD_TYPE_TCP), 1);
    EXPECT_EQ(client_->getFwdIndex(), 2);  // one counter for every id

    tagFwdRespInfo given;
    EXPECT_EQ(client_->pushDevFwdReq(given), -1);  // no device identifier
    std::strcpy(given.devId, "cam1");
    given.type = FWD_TYPE_UDT;
    given.answered = 1;
    std::strcpy(given.address, "127.0.0.9");
    given.port = 9000;
    const int filed = client_->pushDevFwdReq(given);
    EXPECT_EQ(filed, 3);
    tagFwdRespInfo out;
    ASSERT_TRUE(client_->popDevFwdResp(filed, &out));
    EXPECT_STREQ(out.address, "127.0.0.9");
    EXPECT_EQ(out.type, FWD_TYPE_UDT);

    tagFwdRespInfo answer;
    answer.result = 7;
    std::strcpy(answer.address, "127.0.0.10");
    answer.port = 9100;
    EXPECT_FALSE(client_->respDevFwdReq(99, answer));
    EXPECT_FALSE(client_->popDevFwdResp(1, &out));
    EXPECT_TRUE(client_->respDevFwdReq(1, answer));
    EXPECT_FALSE(client_->respDevFwdReq(1, answer));  // answered once
    ASSERT_TRUE(client_->popDevFwdResp(1, &out));
    EXPECT_STREQ(out.address, "127.0.0.10");
    EXPECT_EQ(out.port, 9100);
    EXPECT_EQ(out.result, 7u);
    EXPECT_STREQ(out.devId, "cam1");

    const int dropped = client_->reqFwdInfo("cam1", FWD_TYPE_TCP);
    client_->cancelFwdReq(dropped);
    EXPECT_FALSE(client_->respDevFwdReq(dropped, answer));
}

TEST_F(ZelClientTest, AResetServerIsReportedToAgainAndATimeRequestIsSentOnce) {
    ManualClock& clock = useManualClock();
    ASSERT_TRUE(startSim());
    ASSERT_EQ(sim_.command("ack cam1 1"), "ok");
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 1, 0); }, 10000ms));
    advancePastTheNextQuery(clock, "cam1");  // acknowledged, quiet for 41 s
    ASSERT_EQ(received("A029", "cam1"), 1u);

    client_->resetDevZelState("127.0.0.9", kServerPort);  // another server: nothing
    client_->resetDevZelState("127.0.0.5", kServerPort + 1);
    advancePastTheNextQuery(clock, "cam1");
    EXPECT_EQ(received("A029", "cam1"), 1u);
    const size_t queries = received("A005", "cam1");
    client_->resetDevZelState("127.0.0.5", kServerPort);
    EXPECT_TRUE(waitUntil([&] { return received("A029", "cam1") == 2; }, 3000ms));
    EXPECT_TRUE(waitUntil([&] { return received("A005", "cam1") > queries; }, 3000ms));

    client_->getDevSvrTime("cam1");
    EXPECT_TRUE(waitUntil([&] { return received("B010", "") == 1; }, 3000ms));
    advancePastTheNextQuery(clock, "cam1");  // no second one
    EXPECT_EQ(received("B010", ""), 1u);
}

TEST_F(ZelClientTest, CallersAreAnsweredWhileAServerNameIsLookedUp) {
    ASSERT_TRUE(startSim());
    // The look-up of the server's name takes until the test lets it end.
    struct LookUp {
        std::mutex lock;
        std::condition_variable changed;
        bool running = false, release = false;
    };
    auto lookUp = std::make_shared<LookUp>();
    client_ = std::make_unique<ZelSvrConn>();
    client_->setCallBack(&recorder_);
    client_->setConnectRoutine([lookUp](const char* host, int port, int* socket) {
        {
            std::unique_lock<std::mutex> hold(lookUp->lock);
            lookUp->running = true;
            lookUp->changed.notify_all();
            lookUp->changed.wait_for(hold, 10s, [&] { return lookUp->release; });
        }
        return LbsSvrConn::connToSvr(host, port, socket, false);
    });
    client_->startZelSvrTask();
    addCamera("cam1");
    {
        std::unique_lock<std::mutex> hold(lookUp->lock);
        ASSERT_TRUE(lookUp->changed.wait_for(hold, 5s, [&] { return lookUp->running; }));
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread caller([this, answered] {
        char address[128] = {};
        int port = 0;
        EXPECT_TRUE(client_->getDevZelInfo("cam1", address, &port));
        EXPECT_STREQ(address, "127.0.0.5");
        EXPECT_FALSE(client_->getDevZelsvrState("cam1"));
        *answered = true;
    });
    EXPECT_TRUE(waitUntil([&] { return answered->load(); }, 3000ms));
    {
        std::lock_guard<std::mutex> hold(lookUp->lock);
        lookUp->release = true;
        lookUp->changed.notify_all();
    }
    caller.join();
    EXPECT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
}

TEST_F(ZelClientTest, AWakeUpAskedForWhileTheServerIsDownGoesOutOnceItIsUp) {
    ManualClock& clock = useManualClock();
    auto attempts = std::make_shared<std::atomic<int>>(0);
    client_ = std::make_unique<ZelSvrConn>();
    client_->setCallBack(&recorder_);
    client_->setConnectRoutine([attempts](const char* host, int port, int* socket) {
        ++*attempts;
        return LbsSvrConn::connToSvr(host, port, socket, false);
    });
    client_->startZelSvrTask();
    addCamera("cam1");  // nothing listens there yet
    ASSERT_TRUE(waitUntil([&] { return attempts->load() >= 1; }, 5000ms));
    client_->sendtoWakeUpDev("cam1");
    client_->getDevSvrTime("cam1");
    // Two more refused connects after their back-offs (1 s, then 2 s): the
    // client went round with the requests waiting and no connection.
    for (int64_t backOffS : {1, 2}) {
        const int before = attempts->load();
        clock.advanceUs(backOffS * 1'000'000);
        ASSERT_TRUE(waitUntil([&] { return attempts->load() > before; }, 5000ms));
        EXPECT_FALSE(client_->getDevZelsvrState("cam1"));
    }
    ASSERT_TRUE(startSim());
    clock.advanceUs(4'000'000);
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
    EXPECT_TRUE(waitUntil([&] { return received("A031", "cam1") == 1; }, 3000ms));
    EXPECT_TRUE(waitUntil([&] { return received("B010", "") == 1; }, 3000ms));
    advancePastTheNextQuery(clock, "cam1");  // each went once
    EXPECT_EQ(received("A031", "cam1"), 1u);
    EXPECT_EQ(received("B010", ""), 1u);
}

TEST_F(ZelClientTest, WakeUpsAndTimeRequestsWaitABoundedTimeAndNumber) {
    ManualClock& clock = useManualClock();
    ASSERT_TRUE(startSim());
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));

    // For a device the client does not know yet: they wait 30 s, no longer.
    client_->sendtoWakeUpDev("late");
    client_->getDevSvrTime("late");
    clock.advanceUs((ZelSvrConn::kQueuedLifeS + 1) * 1'000'000LL);
    addCamera("late");
    client_->sendtoWakeUpDev("late");  // a fresh one goes out
    ASSERT_TRUE(waitUntil([&] { return received("A031", "late") >= 1; }, 3000ms));
    advancePastTheNextQuery(clock, "late");
    EXPECT_EQ(received("A031", "late"), 1u);
    EXPECT_EQ(received("B010", ""), 0u);

    // The newest 64 wait; an older one makes room.
    client_->sendtoWakeUpDev("crowded");
    for (size_t n = 0; n < ZelSvrConn::kMaxQueued; ++n)
        client_->sendtoWakeUpDev(("other" + std::to_string(n)).c_str());
    addCamera("crowded");
    addCamera("other0");
    ASSERT_TRUE(waitUntil([&] { return received("A031", "other0") == 1; }, 3000ms));
    advancePastTheNextQuery(clock, "crowded");
    EXPECT_EQ(received("A031", "crowded"), 0u);
}

TEST_F(ZelClientTest, ForwardReplyResultsGiveTheirStatus) {
    ASSERT_TRUE(startSim());
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
    struct Case {
        int result;
        int status;
    } cases[] = {{1, 3}, {255, 4}, {2, -2}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        ASSERT_EQ(sim_.command("forward cam1 " + std::to_string(c.result) + " 127.0.0.9 9000"),
                  "ok");
        int request = client_->reqFwdInfo("cam1", FWD_TYPE_TCP);
        EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", c.status, 0); }, 5000ms));
        tagFwdRespInfo answer;
        // Only a reply with result 0 answers the request.
        EXPECT_EQ(client_->popDevFwdResp(request, &answer), c.result == 0);
        client_->cancelReqFwdInfo(request, "cam1");
    }
}

TEST_F(ZelClientTest, StatusQueriesSlowDownOnceAStatusIsKnown) {
    useScaledClock(20);  // 4 s pass in 0.2 s, 41 s in 2.05 s
    ASSERT_TRUE(startSim());
    ASSERT_EQ(sim_.command("status cam1 1"), "ok");
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return received("A005", "cam1") >= 3; }, 15000ms));
    auto queries = sim_.times("times A005 cam1");
    ASSERT_GE(queries.size(), 3u);
    for (size_t n = 1; n < queries.size(); ++n) {
        EXPECT_GE(queries[n] - queries[n - 1], 1.9) << n;
        EXPECT_LE(queries[n] - queries[n - 1], 3.5) << n;
    }
}

TEST_F(ZelClientTest, ForwardAnswersFillTheOldestRecentRequest) {
    useScaledClock(20);
    ASSERT_TRUE(startSim());
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
    std::vector<uint8_t> push = {7, 0, 0, 0};
    auto id = idField("cam1");
    push.insert(push.end(), id.begin(), id.end());
    std::vector<uint8_t> addr(36, 0);
    memcpy(addr.data(), "10.9.9.9", 8);
    push.insert(push.end(), addr.begin(), addr.end());
    push.insert(push.end(), {0x28, 0x23});
    const std::string pushHex = hex(serverMessage(0xA025, push));

    int older = client_->reqFwdInfo("cam1", FWD_TYPE_UDT);
    // 2 s later on the client's scaled clock: the requests' ages differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int newer = client_->reqFwdInfo("cam1", FWD_TYPE_UDT);
    ASSERT_EQ(sim_.command("raw " + pushHex), "ok");
    tagFwdRespInfo answer;
    ASSERT_TRUE(waitUntil([&] { return client_->popDevFwdResp(older, &answer); }, 3000ms));
    EXPECT_EQ(answer.result, 7u);
    EXPECT_EQ(answer.port, 0x2328);
    EXPECT_FALSE(client_->popDevFwdResp(newer, &answer));

    // A request older than 60 s is not filled.
    // 64 s of the client's scaled clock, which runs its resends and the
    // recycling of the connection checked below.
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    ASSERT_EQ(sim_.command("raw " + pushHex), "ok");
    // A request not filled has no event: the push is given the time.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(client_->popDevFwdResp(newer, &answer));
    // Unanswered, it fell due every 6 s, and from its third time on the
    // connection was recycled.
    EXPECT_GE(received("A013", "cam1"), 4u);
    EXPECT_GE(connections(), 2u);
}

TEST_F(ZelClientTest, RefusedConnectIsNotConnected) {
    startClient();
    addCamera("cam1", "127.0.0.6");
    // Refused connects report nothing; the checks span the first retries.
    for (int n = 0; n < 30; ++n) {
        ASSERT_FALSE(client_->getDevZelsvrState("cam1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(startSim("127.0.0.6"));
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 15000ms));
    EXPECT_TRUE(waitUntil([&] { return received("A029", "cam1") >= 1; }, 5000ms));
}

// Counts the TCP connect attempts (SYN without ACK) to address:port seen on
// loopback during `duration`; -1 when the capture socket cannot be made.
int countConnectAttempts(const char* address, int port, std::chrono::milliseconds duration) {
    int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    if (fd < 0) return -1;
    timeval tick{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    in_addr target{};
    inet_pton(AF_INET, address, &target);
    int attempts = 0;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        uint8_t p[256];
        sockaddr_ll from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Loopback shows each packet twice: going out and coming in.
        if (n < 20 || from.sll_pkttype == PACKET_OUTGOING) continue;
        const size_t ipLen = (p[0] & 15) * 4u;
        if (p[9] != IPPROTO_TCP || n < static_cast<ssize_t>(ipLen + 14)) continue;
        if (memcmp(p + 16, &target, 4) != 0) continue;
        const uint8_t* tcp = p + ipLen;
        const int dstPort = tcp[2] << 8 | tcp[3];
        if (dstPort == port && (tcp[13] & 0x12) == 0x02) ++attempts;
    }
    close(fd);
    return attempts;
}

TEST_F(ZelClientTest, RefusedServerIsRetriedAfterABackOff) {
    // A working server keeps the client's loop busy, so only the back-off
    // holds the next attempt back.
    ASSERT_TRUE(startSim("127.0.0.5"));
    startClient();
    addCamera("cam2", "127.0.0.5");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam2"); }, 10000ms));
    addCamera("cam1", "127.0.0.6");  // nothing listens there
    const int attempts = countConnectAttempts("127.0.0.6", kServerPort, std::chrono::seconds(3));
    ASSERT_GE(attempts, 0) << "no capture socket";
    // At least a second between attempts: four at most in three seconds.
    EXPECT_GE(attempts, 1);
    EXPECT_LE(attempts, 5);
    EXPECT_FALSE(client_->getDevZelsvrState("cam1"));
}

TEST_F(ZelClientTest, ClosingServerIsRetriedAfterABackOff) {
    ASSERT_TRUE(startSim("127.0.0.5", {"--mode", "close"}));
    ASSERT_EQ(sim_.command("status cam1 1"), "ok");
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return sim_.times("conntimes").size() >= 3; }, 15000ms));
    auto times = sim_.times("conntimes");
    for (size_t n = 1; n < times.size(); ++n) EXPECT_GE(times[n] - times[n - 1], 0.95) << n;
    ASSERT_EQ(sim_.command("mode normal"), "ok");
    EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 1, 0); }, 15000ms));
}

TEST_F(ZelClientTest, SurvivesStallingAndGarbage) {
    useScaledClock(20);
    ASSERT_TRUE(startSim());
    ASSERT_EQ(sim_.command("status cam1 1"), "ok");
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 1); }, 10000ms));

    ASSERT_EQ(sim_.command("mode stall"), "ok");
    // 20 s of the client's scaled clock against a server that stalls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(sim_.command("status cam1 5"), "ok");
    ASSERT_EQ(sim_.command("mode normal"), "ok");
    EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 5); }, 10000ms));

    ASSERT_EQ(sim_.command("mode garbage"), "ok");
    ASSERT_EQ(sim_.command("raw " + std::string(600, 'e')), "ok");  // 300 bytes of 0xEE
    // 50 s of the client's scaled clock with the garbage on the wire.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(sim_.command("status cam1 6"), "ok");
    ASSERT_EQ(sim_.command("mode normal"), "ok");
    EXPECT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 6); }, 10000ms));
}

TEST_F(ZelClientTest, SplitAndJoinedRepliesAreReadWhole) {
    ASSERT_TRUE(startSim());
    for (const char* line : {"split on", "joined on", "status cam1 4", "ack cam1 1"})
        ASSERT_EQ(sim_.command(line), "ok") << line;
    startClient();
    addCamera("cam1");
    // The status reply arrives in two pieces and carries a time message and
    // an acknowledgement after it.
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 4, 0); }, 10000ms));
    ASSERT_TRUE(waitUntil([&] { return recorder_.saw("cam1", 1, 0); }, 5000ms));
    EXPECT_EQ(connections(), 1u);  // nothing was taken for garbage
}

TEST_F(ZelClientTest, CallersMayCallInWhileTheClientStopsAndStartsAgain) {
    ASSERT_TRUE(startSim());
    startClient();
    char address[128];
    int port = 0;
    tagFwdRespInfo answer;
    callWhileStoppingAndStarting(
        [&](int i) {
            const std::string id = "cam" + std::to_string(i % 4);
            addCamera(id);
            client_->getDevZelsvrState(id.c_str());
            client_->getDevZelInfo(id.c_str(), address, &port);
            const int request = client_->reqFwdInfo(id.c_str(), FWD_TYPE_TCP);
            client_->popDevFwdResp(request, &answer);
            client_->cancelReqFwdInfo(request, id.c_str());
        },
        [&] { client_->stopZelSvrTask(); }, [&] { client_->startZelSvrTask(); });
    // Still a working client after all that.
    addCamera("cam9");
    EXPECT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam9"); }, 10000ms));
}

TEST_F(ZelClientTest, StopIsPromptWhileTheServerFloods) {
    ASSERT_TRUE(startSim());
    startClient();
    addCamera("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms));
    ASSERT_EQ(sim_.command("flood on"), "ok");
    // The flood reports nothing: the client reads it for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(connections(), 1u);  // a stream of time messages is framed, not taken for garbage
    double before = steadySeconds();
    client_->stopZelSvrTask();
    EXPECT_LT(steadySeconds() - before, 1.0);
    EXPECT_FALSE(client_->getDevZelsvrState("cam1"));
    size_t states = recorder_.stateCount();
    // The stopped client has no event left to give; a flood still read
    // would be counted in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder_.stateCount(), states);
}

// A forward request to a server whose first connection is stuck (it takes
// everything and answers nothing; with flood set it keeps sending time
// messages): the relay seconds until the answer, or -1 when none came
// within limitMs of real time.
class StuckServerTest : public ZelClientTest {
  protected:
    double answerAfterAStuckConnection(int64_t scale, bool flood, int limitMs) {
        useScaledClock(scale);
        if (!startSim()) return -1;
        for (const char* line : {"forward cam1 0 127.0.0.9 9000", "mute 1"}) {
            EXPECT_EQ(sim_.command(line), "ok");
        }
        if (flood) {
            EXPECT_EQ(sim_.command("flood on"), "ok");
        }
        startClient();
        addCamera("cam1");
        if (!waitUntil([&] { return client_->getDevZelsvrState("cam1"); }, 10000ms)) return -1;
        const int64_t asked = clock_->nowUs();
        const int request = client_->reqFwdInfo("cam1", FWD_TYPE_TCP);
        tagFwdRespInfo answer;
        if (!waitUntil([&] { return client_->popDevFwdResp(request, &answer); },
                       std::chrono::milliseconds(limitMs)))
            return -1;
        EXPECT_STREQ(answer.address, "127.0.0.9");
        return static_cast<double>(clock_->nowUs() - asked) / 1e6;
    }
};

TEST_F(StuckServerTest, AServerThatAcceptsAndAnswersNothingIsLeftForOneThatAnswers) {
    // Answered on a new connection within the 10 s a data channel waits.
    const double seconds = answerAfterAStuckConnection(5, false, 4000);
    EXPECT_GT(seconds, 0.0);
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(connections(), 2u);
}

TEST_F(StuckServerTest, ARequestDueAThirdTimeGoesOutOnTheNewConnection) {
    // Sent at 0 and 6 s on the stuck connection, which is never quiet; due a
    // third time at 12 s, it goes out on the new connection at once instead
    // of 6 s later.
    const double seconds = answerAfterAStuckConnection(10, true, 5000);
    EXPECT_GE(seconds, 11.5);
    EXPECT_LT(seconds, 16.0);
    EXPECT_EQ(connections(), 2u);
    EXPECT_EQ(received("A013", "cam1"), 3u);
}

}  // namespace
}  // namespace mirado
