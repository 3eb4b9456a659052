// The location client against the location-server simulator (sim/lbs.py) on
// loopback addresses 127.0.0.2 and up, in the test's own network namespace.
#include "relay/net/zelwire/lbs_svr_conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/foundation/clock.h"
#include "relay/net/zelwire/test_support/client_test_util.h"
#include "relay/net/zelwire/test_support/sim_client_test.h"
#include "relay/net/zelwire/test_support/sim_process.h"

// Only the service knows the cloud record; this test never passes one.
struct tagNewCloud4Resp {};

namespace mirado {
namespace {

using namespace std::chrono_literals;

// Lies outside the default server ports, 48500 to 48503, so the control connection cannot collide
// with them.
constexpr int kControlPort = 49000;

// Keeps the location answers for the test to inspect. They arrive on the client thread while the
// test thread polls, so each access takes the lock; the other callbacks are ignored.
class AnswerRecorder : public ZelSvrInfoCallBack {
  public:
    void callBackZelInfo(tagLbsMsgResp answer) override {
        std::lock_guard<std::mutex> hold(lock_);
        answers_.push_back(answer);
    }
    void callBackNewCloud4Resp(tagNewCloud4Resp) override {}
    void callBackDevVersion(const char*, const char*) override {}
    void sendToOtherLbs(const char*, LBS_TYPE) override {}
    void callBackLbsOldOrNew(const char*, bool) override {}
    void callDevLbsTime(const char*, int) override {}

    size_t countFor(const std::string& id) {
        std::lock_guard<std::mutex> hold(lock_);
        return std::count_if(answers_.begin(), answers_.end(),
                             [&](const tagLbsMsgResp& a) { return a.devIdText() == id; });
    }
    size_t count() {
        std::lock_guard<std::mutex> hold(lock_);
        return answers_.size();
    }
    // Returns a copy, so a test can walk through the answers while more come in.
    std::vector<tagLbsMsgResp> all() {
        std::lock_guard<std::mutex> hold(lock_);
        return answers_;
    }

  private:
    std::mutex lock_;
    std::vector<tagLbsMsgResp> answers_;
};

class LbsClientTest : public SimClientTest<LbsSvrConn> {
  protected:
    // Needs at least one address, because the first one is also passed to sim_.start along with
    // the control port.
    bool startSim(std::vector<std::string> addresses, std::vector<std::string> extra = {}) {
        std::vector<std::string> args;
        for (auto& a : addresses) {
            args.push_back("--address");
            args.push_back(a);
        }
        args.push_back("--control");
        args.push_back(std::to_string(kControlPort));
        args.insert(args.end(), extra.begin(), extra.end());
        return sim_.start("lbs.py", args, addresses[0], kControlPort);
    }
    // The client is made after the settings are in place.
    void startClient() {
        client_ = std::make_unique<LbsSvrConn>();
        client_->setZelSvrCallBack(&recorder_);
        // Comes before the start; a thread that found an empty table would first wait 2 s before
        // looking again.
        client_->init(LBS_TYPE_DEFAULT);
        client_->startLbsConn();
    }
    // The first word of the reply is the count; an empty reply is taken as 0.
    size_t queries(const std::string& id) {
        auto w = sim_.words("queries " + id);
        return w.empty() ? 0 : std::stoul(w[0]);
    }
    void stopClient(LbsSvrConn& client) override { client.stopLbsConn(); }

    ScopedEnv address_{"BREVALT_LBS_ADDRESS", "127.0.0.2"};
    AnswerRecorder recorder_;
};

TEST_F(LbsClientTest, FindsTheServerOfACamera) {
    ASSERT_TRUE(startSim({"127.0.0.2"}, {"--device", "cam1=127.0.0.5:47000"}));
    startClient();
    client_->addDevId("cam1");
    client_->addDevId("cam1");  // one node for both
    ASSERT_TRUE(waitUntil([&] { return recorder_.count() >= 1; }, 10000ms));
    tagLbsMsgResp answer = recorder_.all()[0];
    EXPECT_EQ(answer.devIdText(), "cam1");
    EXPECT_EQ(answer.zelSvrText(), "127.0.0.5");
    EXPECT_EQ(answer.zelSvrPort, 47000);
    EXPECT_TRUE(client_->getLbsState());
    // A second camera's query follows any second query for the first.
    client_->addDevId("cam2");
    ASSERT_TRUE(waitUntil([&] { return queries("cam2") >= 1; }, 10000ms));
    // A duplicate node would be due at once and show up as a second query. The two waits above
    // last at most 20 s together, less than the 26 s after which cam1 is properly asked again.
    EXPECT_EQ(queries("cam1"), 1u);
    EXPECT_EQ(recorder_.countFor("cam1"), 1u);
}

TEST_F(LbsClientTest, WithoutAnAddressItHasNoServerUntilOneIsResolved) {
    // Overrides the fixture's address. It works because the client reads its settings only when
    // startClient constructs it.
    ScopedEnv none("BREVALT_LBS_ADDRESS", nullptr);
    ASSERT_TRUE(startSim({"127.0.0.3"}, {"--device", "cam1=127.0.0.5:47000"}));
    startClient();
    client_->addDevId("cam1");
    // Without a server the client only waits; nothing marks a wait that
    // connects nowhere, so a few of them pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(client_->getLbsState());
    EXPECT_EQ(sim_.words("connections")[0], "0");
    client_->setLbsIp("");  // refused, nothing changes
    client_->setLbsIp(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // as above
    EXPECT_EQ(sim_.words("connections")[0], "0");
    // init has still set up two entries, both empty, so there is a slot to fill. The client looks
    // for a server every 2 s, well within the wait below.
    client_->setLbsIp("127.0.0.3");
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam1") >= 1; }, 10000ms));
    EXPECT_TRUE(client_->getLbsState());
}

TEST_F(LbsClientTest, ResolvedSlotJoinsTheRotation) {
    useScaledClock(5);
    ASSERT_TRUE(startSim({"127.0.0.2", "127.0.0.3"}));
    // Dropped connections force the client to connect again and again, which is what moves it
    // through the server table.
    ASSERT_EQ(sim_.command("hangup on"), "ok");
    startClient();
    // Needed for the hang-ups to be noticed: with an empty device list the client does not read
    // its socket.
    client_->addDevId("cam1");
    ASSERT_TRUE(waitUntil([&] { return std::stoul(sim_.words("connections")[0]) >= 3; }, 15000ms));
    auto before = sim_.words("connections");
    // Word 0 is the number of connections and the rest are host:port. Until the slot is filled,
    // its turn goes to the default server, so no other host may appear.
    for (size_t n = 1; n < before.size(); ++n) EXPECT_EQ(before[n].rfind("127.0.0.2:", 0), 0u);
    client_->setLbsIp("127.0.0.3");
    size_t seen = before.size() - 1;
    ASSERT_TRUE(
        waitUntil([&] { return std::stoul(sim_.words("connections")[0]) >= seen + 6; }, 20000ms));
    auto after = sim_.words("connections");
    // Past the attempt that may have been under way, servers alternate.
    std::vector<std::string> hosts;
    // Entry seen + 1 may have been picked before setLbsIp took effect, so it is skipped. With 3
    // connections seen, the wait is for 9, and entries 5 to 9 leave five hosts to compare.
    for (size_t n = seen + 2; n < after.size(); ++n)
        hosts.push_back(after[n].substr(0, after[n].find(':')));
    ASSERT_GE(hosts.size(), 4u);
    // Two filled entries are used in strict turn, so neighbours must differ.
    for (size_t n = 1; n < hosts.size(); ++n) EXPECT_NE(hosts[n], hosts[n - 1]) << n;
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.3"), hosts.end());
    // Every port lies in the default range.
    for (size_t n = 1; n < after.size(); ++n) {
        int port = std::stoi(after[n].substr(after[n].find(':') + 1));
        EXPECT_GE(port, 48500);
        EXPECT_LE(port, 48503);
    }
}

TEST_F(LbsClientTest, QueryPeriodsAndNewDevicesFirst) {
    useScaledClock(10);  // 26 s pass in 2.6 s
    // A silent server shows that the repeat comes from the timer and not from an answer.
    ASSERT_TRUE(startSim({"127.0.0.2"}, {"--mode", "silent"}));
    startClient();
    client_->addDevId("cam1");
    ASSERT_TRUE(waitUntil([&] { return queries("cam1") >= 2; }, 15000ms));
    auto first = sim_.times("queries cam1");
    double period = first[1] - first[0];
    // The client counts in whole seconds, so a difference of 26 can be little more than 25 s of
    // real time, or 2.5 s at this scale. The upper limit leaves room for the waits between checks.
    EXPECT_GE(period, 2.4);
    EXPECT_LE(period, 3.6);
    // The state is read at each check, so the longer period already applies to the interval now
    // running.
    client_->updateDevState("cam1", 1);

    // Taken from the simulator, so that it can be compared with the query times it reports.
    double added = std::stod(sim_.command("now"));
    client_->addDevId("cam2");
    ASSERT_TRUE(waitUntil([&] { return queries("cam2") >= 1; }, 5000ms));
    // cam2 is due at once, and its delay is whatever remains of the wait the client is in.
    EXPECT_LE(sim_.times("queries cam2")[0] - added, 0.8);

    ASSERT_TRUE(waitUntil([&] { return queries("cam1") >= 3; }, 15000ms));
    auto later = sim_.times("queries cam1");
    double online = later[2] - later[1];
    // The online limit must be exceeded, so 41 whole seconds have to be counted, which takes more
    // than 40 s, or 4.0 s at this scale.
    EXPECT_GT(online, 4.0);  // more than 40 s once online
    EXPECT_LE(online, 5.4);
}

TEST_F(LbsClientTest, SplitJoinedAndGarbageAnswers) {
    useScaledClock(10);
    ASSERT_TRUE(
        startSim({"127.0.0.2"}, {"--device", "cam1=127.0.0.5:1", "--device", "cam2=127.0.0.5:2",
                                 "--device", "cam3=127.0.0.5:3", "--device", "cam4=127.0.0.5:4"}));
    startClient();
    // Each mode is switched on before its camera is added, so that the camera's first answer
    // already comes in that form.
    ASSERT_EQ(sim_.command("split on"), "ok");
    client_->addDevId("cam1");
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam1") >= 1; }, 10000ms));
    ASSERT_EQ(sim_.command("split off"), "ok");
    ASSERT_EQ(sim_.command("prefix on"), "ok");
    client_->addDevId("cam2");
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam2") >= 1; }, 10000ms));
    ASSERT_EQ(sim_.command("prefix off"), "ok");
    ASSERT_EQ(sim_.command("double on"), "ok");
    client_->addDevId("cam3");
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam3") >= 2; }, 10000ms));
    ASSERT_EQ(sim_.command("double off"), "ok");
    for (const char* mode : {"garbage", "badlen"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(sim_.command(std::string("mode ") + mode), "ok");
        size_t asked = queries("cam4");
        // Only the first round adds cam4; in the second it is already listed and its timed repeats
        // supply the queries.
        if (asked == 0) client_->addDevId("cam4");
        // The query after the one answered badly is sent only once that
        // answer has been read.
        ASSERT_TRUE(waitUntil([&] { return queries("cam4") > asked + 1; }, 10000ms));
        EXPECT_EQ(recorder_.countFor("cam4"), 0u);
    }
    ASSERT_EQ(sim_.command("mode answer"), "ok");
    // Shows that the bad data left nothing behind that keeps good answers from being read.
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam4") >= 1; }, 10000ms));
    // Each camera was given its own digit as port, so cam3 must come with port 3. Fields mixed up
    // between two records would show here.
    for (const auto& a : recorder_.all())
        EXPECT_EQ(a.zelSvrPort, std::stoi(a.devIdText().substr(3))) << a.devIdText();
}

TEST_F(LbsClientTest, RefusedConnectIsNotCountedAsConnected) {
    // The simulator is not running yet, so nothing accepts the connects.
    startClient();
    client_->addDevId("cam1");
    // Refused connects report nothing; the checks span the first retries.
    for (int n = 0; n < 30; ++n) {
        // Thirty checks 50 ms apart cover about 1.5 s. The client may store the socket only once
        // the connect has succeeded, so a pending or refused one must not show as connected.
        ASSERT_FALSE(client_->getLbsState());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(startSim({"127.0.0.2"}, {"--device", "cam1=127.0.0.5:47000"}));
    // The limit allows for a back-off that has grown to its 8 s maximum.
    ASSERT_TRUE(waitUntil([&] { return recorder_.countFor("cam1") >= 1; }, 15000ms));
}

TEST_F(LbsClientTest, LostConnectionsAreRetriedAfterABackOff) {
    ASSERT_TRUE(startSim({"127.0.0.2"}));
    ASSERT_EQ(sim_.command("hangup on"), "ok");
    startClient();
    // Without a device the client would not read the socket and would miss the hang-up.
    client_->addDevId("cam1");
    ASSERT_TRUE(waitUntil([&] { return sim_.times("conntimes").size() >= 3; }, 15000ms));
    auto times = sim_.times("conntimes");
    // The shortest back-off is 1 s; the margin allows for small differences in timing.
    for (size_t n = 1; n < times.size(); ++n) EXPECT_GE(times[n] - times[n - 1], 0.95) << n;
}

TEST_F(LbsClientTest, CallersMayCallInWhileTheClientStopsAndStartsAgain) {
    ASSERT_TRUE(startSim({"127.0.0.2"}, {"--device", "cam9=127.0.0.5:47000"}));
    startClient();
    callWhileStoppingAndStarting(
        [&](int i) {
            // Only cam0 to cam3 are used here, so cam9 stays unknown until the final check and its
            // answer must come from the restarted client.
            const std::string id = "cam" + std::to_string(i % 4);
            client_->addDevId(id.c_str());
            client_->updateDevState(id.c_str(), i % 3);
            client_->getLbsState();
            // The same address as the default, so either table entry leads to the simulator.
            if (i % 50 == 0) client_->setLbsIp("127.0.0.2");
        },
        [&] { client_->stopLbsConn(); }, [&] { client_->startLbsConn(); });
    // Still a working client after all that (stop lets go of the receiver).
    client_->setZelSvrCallBack(&recorder_);
    // Stopping empties the device list, and addDevId ignores calls while the client is not
    // running, so this also needs the client to have been left started.
    client_->addDevId("cam9");
    EXPECT_TRUE(waitUntil([&] { return recorder_.countFor("cam9") >= 1; }, 15000ms));
}

TEST_F(LbsClientTest, StopIsPromptWhileTheServerFloods) {
    ASSERT_TRUE(startSim({"127.0.0.2"}, {"--device", "cam1=127.0.0.5:47000"}));
    startClient();
    client_->addDevId("cam1");
    ASSERT_TRUE(waitUntil([&] { return client_->getLbsState(); }, 10000ms));
    ASSERT_EQ(sim_.command("flood on"), "ok");
    // One camera is asked only every 26 s, so 50 answers within 10 s prove that the flood has
    // begun.
    ASSERT_TRUE(waitUntil([&] { return recorder_.count() >= 50; }, 10000ms));
    double before = steadySeconds();
    client_->stopLbsConn();
    // Less than the 2 s idle wait, so a stop that merely let waits run out could fail here.
    EXPECT_LT(steadySeconds() - before, 1.0);
    EXPECT_FALSE(client_->getLbsState());
    // Read after the stop has returned, since answers may still arrive up to then.
    size_t seen = recorder_.count();
    // The stopped client has no event left to give; a flood still under
    // way would be counted in this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(recorder_.count(), seen);
}

}  // namespace
}  // namespace mirado
