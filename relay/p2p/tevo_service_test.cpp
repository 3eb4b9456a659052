// The service's state mapping and notify kinds, driven through its real
// entry points: addGID, the callbacks the two server clients call, and a
// real LAN search that hears a responder on loopback. No server is
// configured, so the clients idle. The relay's clock runs 20 times faster,
// so the LAN search's 31 s age-out passes in about 1.5 s.
#include "relay/p2p/tevo_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/p2p/test_support/lan_responder.h"
#include "relay/p2p/test_support/recording_listener.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::ScopedEnv;

// Builds a location answer for the tests to hand to callBackZelInfo. Each text is cut to its field
// and copied without a terminator, so a text that fills its field exactly arrives unterminated.
// The default push arguments leave that server empty with port 0.
tagLbsMsgResp answerFor(const std::string& id, const std::string& server, uint16_t port,
                        const std::string& push = "", uint16_t pushPort = 0) {
    tagLbsMsgResp a;
    // The zeroes left behind shorter texts are what terminates them, since the copies below bring
    // none.
    memset(&a, 0, sizeof a);
    memcpy(a.devId, id.data(), std::min(id.size(), sizeof a.devId));
    memcpy(a.zelSvrAddr, server.data(), std::min(server.size(), sizeof a.zelSvrAddr));
    a.zelSvrPort = port;
    memcpy(a.pushSvrAddr, push.data(), std::min(push.size(), sizeof a.pushSvrAddr));
    a.pushSvrPort = pushPort;
    return a;
}

// Gives every test a created but not yet started service, with a listener that records its
// notifications and a responder on loopback for the LAN search. Tests call startService()
// themselves, because some of them check what holds before a start or make the start fail.
class ServiceTest : public testing::Test {
  protected:
    void SetUp() override {
        // The port goes into the search's environment below, so a responder that has none ends the
        // set-up here.
        ASSERT_NE(lan_.port(), 0);
        // Read when the service and its components are made.
        ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1");
        ScopedEnv port("BREVALT_LAN_SEARCH_PORT", std::to_string(lan_.port()).c_str());
        ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
        ScopedEnv lbsHost("BREVALT_LBS_HOST", nullptr);
        ScopedEnv dns("BREVALT_DNS_SERVERS", nullptr);
        listener_ = new RecordingListener;
        // The ScopedEnv locals last until SetUp returns, so the service has to be created before
        // then to read their values.
        service_ = TevoService::Create(listener_);
        ASSERT_NE(service_, nullptr);
        // The listener gets the service only now because Create needs the listener first. It uses
        // the service to read a device's state from inside a notification.
        listener_->attach(service_.get());
    }
    // Runs even when an assertion in SetUp failed, so service_ may still be null. A test that has
    // already stopped the service is fine too, as a second stop() returns 0.
    void TearDown() override {
        if (service_ != nullptr) service_->stop();
        service_ = nullptr;
    }

    void startService() { ASSERT_EQ(service_->start(), 0); }

    // Waits until everything queued so far has reached the listener:
    // notifications are delivered in order, so a marker sent now arrives last.
    void settle() {
        // The counter gives each call its own marker. A second settle() in one test would
        // otherwise be satisfied at once by the marker of the first.
        const std::string marker = "marker" + std::to_string(++markers_);
        service_->addGID(marker.c_str());
        service_->callBackDevVersion(marker.c_str(), "m");
        ASSERT_TRUE(waitUntil([&] { return !listener_->about(marker).empty(); }, 5s));
    }

    // A device the LAN search has found (state 1).
    void addInLan(const std::string& id) {
        // The responder learns the device before the service does, so the next search can already
        // find it. The service must be running, since the state comes from that search.
        lan_.add(id);
        ASSERT_EQ(service_->addGID(id.c_str()), 0);
        // The report comes once the device has its LAN record.
        ASSERT_TRUE(waitUntil([&] { return !listener_->states(id).empty(); }, 5s)) << id;
        // The wait ends on the first report of any state, so this makes sure that the report was
        // the LAN one.
        ASSERT_EQ(service_->getDevState(id.c_str()), 1);
    }

    // Reads the device's flow. The -100 stands for a device the service does not know and differs
    // from the flows 0, 5 and 6 that the tests expect.
    int flowOf(const std::string& id) {
        sp<TevoDevice> device = service_->findDevice(id.c_str());
        return device != nullptr ? device->getCurrentFlow() : -100;
    }

    // Members are made in this order and destroyed in reverse. The scaled clock is therefore in
    // place before the service exists and is taken away only after the service, the listener and
    // the responder are gone.
    ScaledClock clock_{20};
    ScopedClock scopedClock_{&clock_};
    LanResponder lan_;
    sp<RecordingListener> listener_;
    sp<TevoService> service_;
    int markers_ = 0;
};

// One server status and what it must lead to. For a device in the LAN, the reported list begins
// with the 1 from addInLan, which comes before the status is given.
struct StatusRow {
    const char* name;
    bool inLan;
    int status;
    int state;                  // after the status
    int flow;                   // after the status
    std::vector<int> reported;  // every state notified for the device, in order
};

// Gives each row its own device, applies one status and checks state and flow at once, since
// callBackDevState changes them before it returns. The notifications come later, so they are
// compared in a second loop after one settle() for all rows.
TEST_F(ServiceTest, EveryServerStatusGivesTheStateOfTheTable) {
    startService();
    // Example: "online-in-lan" starts at state 1, and status 1 takes it to 3, so the reports are 1
    // and 3. "offline-in-lan" also starts at 1 but status 2 leaves it there, so only the flow
    // drops to 5 and nothing more is reported. Status 7 changes neither state nor flow: a new
    // device stays at 0 and 0, one in the LAN at 1 and 6.
    const std::vector<StatusRow> rows = {
        {"online", false, 1, 2, 6, {2}},
        {"online-in-lan", true, 1, 3, 6, {1, 3}},
        {"offline", false, 2, -1, 5, {-1}},
        {"status-3", false, 3, -5299, 5, {-5299}},
        {"status-4", false, 4, -2, 5, {-2}},
        {"status-255", false, 255, -2, 5, {-2}},
        {"status-minus-2", false, -2, -2, 5, {-2}},
        {"outside-table", false, 7, 0, 0, {}},
        {"offline-in-lan", true, 2, 1, 5, {1}},
        {"lost-in-lan", true, 4, 1, 5, {1}},
        {"outside-table-in-lan", true, 7, 1, 6, {1}},
    };
    for (const StatusRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = std::string("st-") + row.name;
        if (row.inLan)
            addInLan(id);
        else
            ASSERT_EQ(service_->addGID(id.c_str()), 0);
        service_->callBackDevState(id.c_str(), row.status, false);
        EXPECT_EQ(service_->getDevState(id.c_str()), row.state);
        EXPECT_EQ(flowOf(id), row.flow);
    }
    settle();
    for (const StatusRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = std::string("st-") + row.name;
        EXPECT_EQ(listener_->states(id), row.reported);
    }
    // The listener could read the service from inside notify, and the
    // service already held the state it reported.
    for (const Notification& n : listener_->all()) {
        // The prefix picks out this test's devices.
        if (n.what == TEVO_NOTIFY_DEV_STATE && n.text.rfind("st-", 0) == 0) {
            EXPECT_EQ(n.stateInside, n.value1) << n.text;
        }
    }
}

// The second status 1 finds the device already in state 2, so there is no change to report.
TEST_F(ServiceTest, ARepeatedStatusNotifiesOnceAndUnknownDevicesAreIgnored) {
    startService();
    ASSERT_EQ(service_->addGID("twice"), 0);
    service_->callBackDevState("twice", 1, false);
    service_->callBackDevState("twice", 1, false);
    // A status does not create the device it names. Neither the unknown name nor the null one may
    // leave a trace.
    service_->callBackDevState("never-added", 1, false);
    service_->callBackDevState(nullptr, 1, false);
    settle();
    EXPECT_EQ(listener_->states("twice"), std::vector<int>{2});
    EXPECT_TRUE(listener_->about("never-added").empty());
    // An unknown device reads as 0, the same as one just added, so getDevState alone cannot tell
    // the two apart.
    EXPECT_EQ(service_->getDevState("never-added"), 0);
    EXPECT_EQ(service_->getDevState(nullptr), 0);
}

// For the device "0" the flow still follows the server's status, 6 after status 1 and 5 after
// status 2, while the state stays 0 throughout.
TEST_F(ServiceTest, ADirectAddressDeviceKeepsItsStateAndIsNeverReported) {
    startService();
    ASSERT_EQ(service_->addGID("0"), 0);
    service_->callBackDevState("0", 1, false);
    EXPECT_EQ(flowOf("0"), 6);
    service_->callBackDevState("0", 2, false);
    // For an ordinary device outside the LAN this answer gives state -2, as the location table
    // below shows. Here it must change nothing.
    service_->callBackZelInfo(answerFor("0", "127.0.0.1", 9000));
    EXPECT_EQ(service_->getDevState("0"), 0);
    EXPECT_EQ(flowOf("0"), 5);
    settle();
    EXPECT_TRUE(listener_->states("0").empty());
}

// One location answer and the state, flow and reports it must lead to. As with StatusRow, a device
// in the LAN has its first report before the answer comes.
struct AnswerRow {
    const char* name;
    bool inLan;
    std::string server;
    uint16_t port;
    int state;
    int flow;
    std::vector<int> reported;
};

// Works like the status table, but with answers from the location server. State and flow are
// checked directly after each answer, the reports once all rows are through.
TEST_F(ServiceTest, EveryLocationAnswerGivesTheStateOfTheTable) {
    startService();
    const std::vector<AnswerRow> rows = {
        {"loopback-server", false, "127.0.0.1", 9000, -2, 5, {-2}},
        {"no-server", false, "", 0, -1, 5, {-1}},
        {"server-without-port", false, "127.0.0.9", 0, -1, 5, {-1}},
        {"loopback-server-in-lan", true, "127.0.0.1", 9000, 1, 6, {1}},
        {"no-server-in-lan", true, "", 0, 1, 6, {1}},
        {"server", false, "127.0.0.9", 9000, 0, 0, {}},
    };
    for (const AnswerRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = std::string("la-") + row.name;
        if (row.inLan)
            addInLan(id);
        else
            ASSERT_EQ(service_->addGID(id.c_str()), 0);
        service_->callBackZelInfo(answerFor(id, row.server, row.port));
        EXPECT_EQ(service_->getDevState(id.c_str()), row.state);
        EXPECT_EQ(flowOf(id), row.flow);
    }
    settle();
    for (const AnswerRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(listener_->states(std::string("la-") + row.name), row.reported);
    }
    // An answer with a server goes to the P2P-server client.
    char address[128] = {};
    int port = 0;
    // ZelSvrHandler finds its server through this same call, so it has to return the address and
    // port exactly as the answer gave them.
    ASSERT_TRUE(service_->getZelInfoByDevId("la-server", address, port));
    EXPECT_STREQ(address, "127.0.0.9");
    EXPECT_EQ(port, 9000);
}

// Reading past a full field would run into the next one, so the exact text of the notification
// shows that each read stopped at its field's end.
TEST_F(ServiceTest, AnAnswerWithAPushServerNotifiesItAndUnterminatedFieldsStayBounded) {
    startService();
    // An identifier of 32 characters fills its field without a terminator,
    // and so does a push-server address of 34.
    const std::string id(32, 'p');
    const std::string push(34, '7');
    ASSERT_EQ(service_->addGID(id.c_str()), 0);
    service_->callBackZelInfo(answerFor(id, "127.0.0.9", 9100, push, 7100));
    // This answer names no push server, so it must not lead to a push notification.
    service_->callBackZelInfo(answerFor("pushless", "127.0.0.9", 9100));
    // A full-width identifier that was never added, together with an empty server: the lookup by
    // name has to stay inside the field as well.
    service_->callBackZelInfo(answerFor(std::string(32, 'q'), "", 0));
    settle();
    const std::vector<Notification> seen = listener_->about(id);
    ASSERT_EQ(seen.size(), 1u);
    // Kind 2 carries device, address and port joined by colons, here 32 + 1 + 34 + 1 + 4 = 72
    // characters, so neither full field was cut or overrun.
    EXPECT_EQ(seen[0], (Notification{2, 0, 0, id + ":" + push + ":7100", "", 0}));
    EXPECT_TRUE(listener_->about("pushless").empty());
    // The server is usable, so the state remains 0. That is also why the push notification is the
    // only one for this device.
    EXPECT_EQ(service_->getDevState(id.c_str()), 0);
    char address[128] = {};
    int port = 0;
    ASSERT_TRUE(service_->getZelInfoByDevId(id.c_str(), address, port));
    EXPECT_EQ(port, 9100);
}

// Follows three devices through the search: one found before it is added, one found afterwards,
// and one that is online as well. The last two are then taken off the network to see what a loss
// does in each state.
TEST_F(ServiceTest, TheLanSearchPutsDevicesInTheLanAndTakesThemOut) {
    startService();
    // Found in the LAN before it is added: addGID gives it state 1.
    lan_.add("lan-first");
    // Waiting on the search itself, before addGID, makes sure that addGID meets an existing LAN
    // record and does not depend on a later callback.
    ASSERT_TRUE(
        waitUntil([&] { return service_->getSearchHandler()->inLan("lan-first", nullptr); }, 5s));
    EXPECT_EQ(service_->addGID("lan-first"), 0);
    EXPECT_EQ(service_->getDevState("lan-first"), 1);
    // addGID sets the state but leaves the flow at 0. A device that gets its state from the
    // search's callback has flow 6, as "lan-later" shows below.
    EXPECT_EQ(flowOf("lan-first"), 0);
    // Added first, found later: the search's callback gives it state 1.
    addInLan("lan-later");
    EXPECT_EQ(flowOf("lan-later"), 6);
    sp<TevoDevice> later = service_->findDevice("lan-later");
    char address[64] = {};
    uint16_t port = 0;
    ASSERT_EQ(later->getLanDeviceAddr(CONNECT_MODE_LAN_UDT, address, sizeof address, port), 0);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, 32108);
    // Online and in the LAN: a LAN loss leaves state 3 alone.
    addInLan("lan-online");
    service_->callBackDevState("lan-online", 1, false);
    EXPECT_EQ(service_->getDevState("lan-online"), 3);

    // A LAN loss of a device in state 1 clears its pre-connect mode and
    // loses it.
    {
        // The pre-connect mode is set under the service's lock. The braces let go of it before the
        // waits that follow.
        Mutex::Autolock hold(service_->lock());
        later->setTCPPreConnectRs(CONNECT_MODE_TCP, "127.0.0.5", 80);
    }
    lan_.remove("lan-later");
    lan_.remove("lan-online");
    ASSERT_TRUE(waitUntil([&] { return service_->getDevState("lan-later") == -2; }, 10s));
    // This device's state stays 3 through the loss, so there is no state change to wait for and
    // the search's own record is polled instead.
    ASSERT_TRUE(waitUntil(
        [&] { return !service_->getSearchHandler()->inLan("lan-online", nullptr); }, 10s));
    // The mode set above is gone, so a later connect cannot start from an address that belonged to
    // the lost LAN record.
    EXPECT_EQ(later->getPreConnectMode(), CONNECT_MODE_NONE);
    EXPECT_EQ(service_->getDevState("lan-online"), 3);
    settle();
    EXPECT_EQ(listener_->states("lan-first"), std::vector<int>{1});
    EXPECT_EQ(listener_->states("lan-later"), (std::vector<int>{1, -2}));
    EXPECT_EQ(listener_->states("lan-online"), (std::vector<int>{1, 3}));
}

// addGID returns 0 for a new device and 1 for a known one. For a known device it also reports
// again what the service holds, so that a caller who adds it twice still learns its state.
TEST_F(ServiceTest, AddingAKnownDeviceReportsItsStateAndPushServer) {
    startService();
    EXPECT_EQ(service_->addGID("known"), 0);
    EXPECT_EQ(service_->addGID("known"), 1);
    settle();
    EXPECT_TRUE(listener_->about("known").empty());  // state 0 is not reported

    service_->callBackDevState("known", 2, false);
    tagPushSvrInfo push;
    strcpy(push.address, "127.0.0.12");
    push.port = 7200;
    // Filing the push server directly in the device sends no notification, so the one expected
    // below has to come from addGID.
    service_->findDevice("known")->addPushServerInfo(push);
    EXPECT_EQ(service_->addGID("known"), 1);
    settle();
    // The first entry comes from status 2, which gave state -1. The other two come from the last
    // addGID, which repeats the state and then the push server.
    EXPECT_EQ(listener_->about("known"),
              (std::vector<Notification>{{1, -1, 0, "known", "", 0},
                                         {1, -1, 0, "known", "", 0},
                                         {2, 0, 0, "known:127.0.0.12:7200", "", 0}}));
}

// Runs without a start, which shows that identifiers are checked and devices added before the
// service is running.
TEST_F(ServiceTest, IdentifiersOutsideOneTo32CharactersAreRefused) {
    const std::string longest(32, 'x');
    const std::string tooLong(33, 'x');
    EXPECT_EQ(service_->addGID(tooLong.c_str()), -1);
    EXPECT_EQ(service_->findDevice(tooLong.c_str()), nullptr);
    // The first 32 characters of the refused name are exactly this one. Not finding it shows that
    // the long name was refused and not shortened and stored.
    EXPECT_EQ(service_->findDevice(longest.c_str()), nullptr);
    EXPECT_EQ(service_->addGID(""), -1);
    EXPECT_EQ(service_->addGID(nullptr), -1);
    sp<TevoDevice> device;
    // A refused connect2 must leave the caller's pointer null as well as return -1.
    EXPECT_EQ(service_->connect2(&device, tooLong.c_str(), 0, 0), -1);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(service_->addGID(longest.c_str()), 0);
    // The device is known by now, and connect2 hands it out through the pointer although the
    // service was never started.
    EXPECT_EQ(service_->connect2(&device, longest.c_str(), 0, 0), 1);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->getGid(), longest);
}

// Sends each remaining kind once with a good value and, where there is one, with a value that must
// be dropped: the empty version and the time of -1 give no notification.
TEST_F(ServiceTest, TheOtherNotifyKindsCarryTheirTexts) {
    startService();
    ASSERT_EQ(service_->addGID("kinds"), 0);
    // Function texts are passed on even for devices never added and even when they do not parse,
    // which is why "kinds-broken" has one notification. Only a text with SDKVersion as a string at
    // its top level counts for chkDevHasFunList, so the number, the broken and the nested form are
    // all false.
    service_->callBackDevFunInfo("kinds", "{\"SDKVersion\":\"2.1\"}");
    service_->callBackDevFunInfo("kinds-number", "{\"SDKVersion\":3}");
    service_->callBackDevFunInfo("kinds-broken", "{\"SDKVersion\":");
    service_->callBackDevFunInfo("kinds-nested", "{\"a\":{\"SDKVersion\":\"1\"}}");
    service_->callBackLbsOldOrNew("kinds", true);
    service_->callBackLbsOldOrNew("kinds-unknown", true);
    service_->callBackDevVersion("kinds", "v2");
    service_->callBackDevVersion("kinds", "");
    service_->callDevLbsTime("kinds", 5);
    service_->callDevLbsTime("kinds", -1);
    tagNewCloud4Resp cloud;
    cloud.value = 7;
    strcpy(cloud.text, "token");
    service_->callBackNewCloud4Resp(cloud);
    memset(cloud.text, 'c', sizeof cloud.text);  // no terminator
    service_->callBackNewCloud4Resp(cloud);
    settle();
    EXPECT_EQ(listener_->about("kinds"),
              (std::vector<Notification>{{5, 0, 0, "kinds", "{\"SDKVersion\":\"2.1\"}", 0},
                                         {7, 1, 0, "kinds", "", 0},
                                         {8, 0, 0, "kinds---v2", "", 0},
                                         {9, 0, 0, "kinds---5", "", 0}}));
    EXPECT_EQ(listener_->about("kinds-broken").size(), 1u);
    EXPECT_TRUE(listener_->about("kinds-unknown").empty());
    EXPECT_TRUE(service_->chkDevHasFunList("kinds"));
    EXPECT_FALSE(service_->chkDevHasFunList("kinds-number"));
    EXPECT_FALSE(service_->chkDevHasFunList("kinds-broken"));
    EXPECT_FALSE(service_->chkDevHasFunList("kinds-nested"));
    EXPECT_GE(service_->getDevLbsTime("kinds"), 5);
    // -2 marks a device for which no time is known.
    EXPECT_EQ(service_->getDevLbsTime("kinds-unknown"), -2);
    std::vector<Notification> clouds;
    for (const Notification& n : listener_->all())
        if (n.what == TEVO_NOTIFY_CLOUD) clouds.push_back(n);
    ASSERT_EQ(clouds.size(), 2u);
    // The cloud value 7 is carried in both number fields of the notification.
    EXPECT_EQ(clouds[0], (Notification{10, 7, 7, "token", "", 0}));
    // The text fills its field without a terminator, so it must come out with exactly the field's
    // length.
    EXPECT_EQ(clouds[1].text, std::string(sizeof cloud.text, 'c'));
}

// The callback adds a device and changes its state from inside a notification. This would hang if
// the service held a lock across notify that those calls also need.
TEST_F(ServiceTest, AListenerMayCallBackIntoTheService) {
    startService();
    listener_->onNotify([this](const Notification& n) {
        // Only the report for "outer" is acted on. The report for "inner" comes through the same
        // callback and must not start another round.
        if (n.what == TEVO_NOTIFY_DEV_STATE && n.text == "outer") {
            service_->addGID("inner");
            service_->callBackDevState("inner", 1, false);
        }
    });
    ASSERT_EQ(service_->addGID("outer"), 0);
    service_->callBackDevState("outer", 2, false);
    settle();
    std::vector<std::string> order;
    for (const Notification& n : listener_->all())
        if (n.what == TEVO_NOTIFY_DEV_STATE) order.push_back(n.text);
    // The nested report comes after the one that caused it.
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
    EXPECT_EQ(service_->getDevState("inner"), 2);
}

// Four threads make 1200 calls that move one device between states 2 and -1. How many of them
// change anything depends on the timing, so the test checks rules that hold for every interleaving
// and not a fixed list.
TEST_F(ServiceTest, ChangesFromManyThreadsReachTheListenerInTheirOrder) {
    startService();
    ASSERT_EQ(service_->addGID("busy"), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Adding t makes odd threads begin with status 1 and even ones with status 2, so they
            // keep working against each other.
            for (int i = 0; i < 300; ++i)
                service_->callBackDevState("busy", (i + t) % 2 ? 1 : 2, false);
        });
    }
    for (std::thread& thread : threads) thread.join();
    settle();
    const std::vector<int> states = listener_->states("busy");
    ASSERT_FALSE(states.empty());
    // Each report is a change from the one before, and the last is the state.
    for (size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
    EXPECT_EQ(states.back(), service_->getDevState("busy"));
}

// A service goes from initialised to started to stopped and does not come back. The global pointer
// is set only while it is started. A second start returns 1, a start after stop returns -1, and
// stop may be repeated.
TEST_F(ServiceTest, StartAndStopFollowTheServiceStates) {
    EXPECT_EQ(service_->state(), TevoService::kStateInitialised);
    EXPECT_FALSE(service_->started());
    EXPECT_EQ(TevoService::getTevoService(), nullptr);
    // The resolver, the location handler and the cloud handler took 1 to 3.
    EXPECT_EQ(service_->getId(), 4u);
    EXPECT_EQ(service_->start(), 0);
    EXPECT_TRUE(service_->started());
    EXPECT_EQ(TevoService::getTevoService(), service_);
    EXPECT_EQ(service_->start(), 1);
    // start() returns before the search is running, so this has to be waited for.
    ASSERT_TRUE(waitUntil([&] { return service_->getSearchHandler()->isStarted(); }, 5s));
    EXPECT_EQ(service_->stop(), 0);
    EXPECT_EQ(service_->state(), TevoService::kStateStopped);
    EXPECT_EQ(TevoService::getTevoService(), nullptr);
    EXPECT_FALSE(service_->getCloudSvrHandler()->started());
    EXPECT_EQ(service_->getHoleKeeper()->state(), 0);
    EXPECT_EQ(service_->start(), -1);
    EXPECT_EQ(service_->stop(), 0);
}

// None of these settings needs a started service. Values outside a setting's range are replaced
// and not refused, and the setters return 0 or the value now in force.
TEST_F(ServiceTest, SettingsKeepTheirRules) {
    // An interval of 1000 is raised to 60000, while 90000 further down is kept as given.
    EXPECT_EQ(service_->setStatusAutoUpdate(true, 1000), 0);
    EXPECT_EQ(service_->getStatusAutoUpdateInterval(), 60000);
    service_->setStatusAutoUpdate(true, 90000);
    EXPECT_EQ(service_->getStatusAutoUpdateInterval(), 90000);
    EXPECT_EQ(service_->getLanConnType(), 2);
    // 7 is not taken over: the type becomes 4, and the call returns that 4.
    EXPECT_EQ(service_->setLanConnType(7), 4);
    EXPECT_EQ(service_->getLanConnType(), 4);
    EXPECT_EQ(service_->setLanConnType(2), 2);
    EXPECT_EQ(service_->getDevFwdType("any"), -1);
    EXPECT_EQ(service_->getDevFwdType(nullptr), -1);
    // The forward type is kept by name, so a device that was never added can have one.
    service_->setDevFwdType("fwd", 512);
    EXPECT_EQ(service_->getDevFwdType("fwd"), 512);
    EXPECT_FALSE(service_->chkReportOnlineDev("fwd"));
    char address[32];
    // No P2P server is known here, so there is none to hand out.
    EXPECT_EQ(service_->getOneOfZel(address, sizeof address), -1);
    EXPECT_STREQ(TevoService::CurrentVersion(), "common@4.1.55 #r2");
}

// stateChanged() files the channel's error code as the state and as the device's error. A device
// in the LAN keeps state 1 and error 0, and the device "0" keeps its state 0.
TEST_F(ServiceTest, AChannelsVerdictSetsTheStateUnlessTheDeviceIsInTheLan) {
    startService();
    addInLan("verdict-lan");
    ASSERT_EQ(service_->addGID("verdict"), 0);
    ASSERT_EQ(service_->addGID("0"), 0);
    service_->stateChanged(service_->findDevice("verdict"), CONN_ERR_REFUSED);
    service_->stateChanged(service_->findDevice("verdict-lan"), CONN_ERR_REFUSED);
    service_->stateChanged(service_->findDevice("0"), CONN_ERR_REFUSED);
    EXPECT_EQ(service_->getDevState("verdict"), CONN_ERR_REFUSED);
    EXPECT_EQ(service_->findDevice("verdict")->getErrCode(), CONN_ERR_REFUSED);
    EXPECT_EQ(service_->getDevState("verdict-lan"), 1);
    EXPECT_EQ(service_->findDevice("verdict-lan")->getErrCode(), 0);
    EXPECT_EQ(service_->getDevState("0"), 0);
    // onStateChanged() sets the state it is given without looking at the LAN, so the same device
    // now goes from 1 to 2.
    service_->onStateChanged(service_->findDevice("verdict-lan"), 2, false);
    EXPECT_EQ(service_->getDevState("verdict-lan"), 2);
    settle();
    EXPECT_EQ(listener_->states("verdict"), std::vector<int>{CONN_ERR_REFUSED});
    EXPECT_EQ(listener_->states("verdict-lan"), (std::vector<int>{1, 2}));
}

// Checks that values filed per device can be read back, and which ways of filing them notify the
// listener.
TEST_F(ServiceTest, PushServersAndEncryptionTypesAreKeptPerDevice) {
    startService();
    char text[64];
    // The size goes in as the buffer's capacity and comes back as the text's length, or 0 when
    // there is nothing. It therefore has to be set again before each call.
    int size = sizeof text;
    service_->getPushServerInfo(text, size, "push");
    EXPECT_EQ(size, 0);  // no devices at all
    ASSERT_EQ(service_->addGID("push"), 0);
    tagPushSvrInfo push;
    strcpy(push.address, "127.0.0.12");
    push.port = 7300;
    service_->findDevice("push")->addPushServerInfo(push);
    size = sizeof text;
    service_->getPushServerInfo(text, size, "push");
    EXPECT_STREQ(text, "push:127.0.0.12:7300");
    EXPECT_EQ(size, static_cast<int>(strlen("push:127.0.0.12:7300")));
    size = 8;
    service_->getPushServerInfo(text, size, "push");
    EXPECT_STREQ(text, "push:12");
    size = sizeof text;
    service_->getPushServerInfo(text, size, "unknown");
    EXPECT_EQ(size, 0);
    service_->callBackPushserverInfo("push", "127.0.0.13", 7400);
    service_->callBackDevEncType("push", 2);
    EXPECT_EQ(service_->getDevEncType("push"), 2);
    EXPECT_EQ(service_->getDevEncType("unknown"), 0);
    service_->setDevEncType("push", 1);
    // No function text was ever given for this device; having an encryption type is enough.
    EXPECT_TRUE(service_->chkDevHasFunList("push"));
    service_->callBackUpnpInfo("push", "127.0.0.14", 81);
    char upnp[128];
    int upnpPort = 0;
    ASSERT_TRUE(service_->findDevice("push")->getUpnpInfo(upnp, upnpPort));
    EXPECT_EQ(upnpPort, 81);
    settle();
    // Only callBackPushserverInfo leads to a notification. Filing the first push server, the
    // encryption types and the UPnP address did not.
    EXPECT_EQ(listener_->about("push"),
              (std::vector<Notification>{{2, 0, 0, "push:127.0.0.13:7400", "", 0}}));
}

// callBackDevState_l only queues the status, so unlike callBackDevState its effect has to be
// waited for. With true as the last argument, status 1 marks the device as reported online and
// status 2 takes the mark away.
TEST_F(ServiceTest, APostedStatusRunsOnTheNetworkThreadAndMarksReportedDevices) {
    startService();
    ASSERT_EQ(service_->addGID("posted"), 0);
    service_->callBackDevState_l("posted", 1, true);
    ASSERT_TRUE(waitUntil([&] { return service_->getDevState("posted") == 2; }, 5s));
    EXPECT_TRUE(service_->chkReportOnlineDev("posted"));
    service_->callBackDevState_l("posted", 2, true);
    ASSERT_TRUE(waitUntil([&] { return service_->getDevState("posted") == -1; }, 5s));
    EXPECT_FALSE(service_->chkReportOnlineDev("posted"));

    // With the loop stopped nothing posted runs, until it runs again.
    // The loop ends at its next pass and gives no sign of it; work that must
    // not run while it is stopped has none either.
    service_->stopLoop();
    std::this_thread::sleep_for(100ms);
    service_->callBackDevState_l("posted", 4, false);
    std::this_thread::sleep_for(100ms);
    // Status 4 would have given -2. The state is still -1, so the posted work has not run.
    EXPECT_EQ(service_->getDevState("posted"), -1);
    service_->startLoop();
    service_->startLoop();  // never a second loop
    // The status posted while the loop was stopped was kept and not dropped, and it takes effect
    // once the loop runs.
    ASSERT_TRUE(waitUntil([&] { return service_->getDevState("posted") == -2; }, 5s));
}

// The devices in state 1 and state 2 both go to -2, while the one that was already offline keeps
// its -1.
TEST_F(ServiceTest, ANetworkChangeWithoutALocationServerLosesTheReachableDevices) {
    startService();
    addInLan("change-lan");
    ASSERT_EQ(service_->addGID("change-online"), 0);
    service_->callBackDevState("change-online", 1, false);
    ASSERT_EQ(service_->addGID("change-offline"), 0);
    service_->callBackDevState("change-offline", 2, false);
    service_->networkChange();
    EXPECT_EQ(service_->getDevState("change-lan"), -2);
    EXPECT_EQ(service_->getDevState("change-online"), -2);
    EXPECT_EQ(service_->getDevState("change-offline"), -1);
    // Starts as true so that the false checked below can only have come from the call.
    bool inLan = true;
    service_->findDevice("change-lan")->getLanDevice(&inLan, nullptr);
    EXPECT_FALSE(inLan);
    // The LAN search starts afresh and finds the device again.
    ASSERT_TRUE(waitUntil([&] { return service_->getDevState("change-lan") == 1; }, 5s));
    settle();
    EXPECT_EQ(listener_->states("change-lan"), (std::vector<int>{1, -2, 1}));
}

// With the environment stopped, start() cannot hand its work over. It must then leave the service
// initialised and the global pointer unset, so nobody picks up a service that is not running.
TEST_F(ServiceTest, AStartThatCannotReachTheNetworkThreadIsRefused) {
    service_->envir()->stop();
    EXPECT_EQ(service_->start(), -1);
    EXPECT_EQ(service_->state(), TevoService::kStateInitialised);
    EXPECT_EQ(TevoService::getTevoService(), nullptr);
}

// The reader keeps taking and dropping references to the global service while this thread sets and
// clears it. A reference taken just before the clearing has to stay valid until the reader lets
// go.
TEST_F(ServiceTest, TheGlobalServiceIsReadSafelyWhileItStartsAndStops) {
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (!done) {
            if (TevoService::getTevoService() != nullptr) ++seen;
        }
    });
    ASSERT_EQ(service_->start(), 0);
    // Without this wait, stop() could come before the reader had ever seen the service, and the
    // two would not overlap.
    ASSERT_TRUE(waitUntil([&] { return seen.load() > 0; }, 5s));
    EXPECT_EQ(service_->stop(), 0);
    // Set only after stop(), so the reader is still reading while the pointer is cleared.
    done = true;
    reader.join();
    EXPECT_EQ(TevoService::getTevoService(), nullptr);
}

// Compares the handlers and flags of five signals before and after Create.
TEST(ServiceCreation, InstallsNoCrashHandlers) {
    brevalt::ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
    // The handlers in place before (the default, or a sanitizer's) stay.
    const int signals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS};
    struct sigaction before[5] = {};
    // With a null new action, sigaction only reads the current one, so the test itself changes
    // nothing.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(sigaction(signals[i], nullptr, &before[i]), 0);
    sp<TevoService> service = TevoService::Create(new RecordingListener);
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < 5; ++i) {
        struct sigaction after {};
        ASSERT_EQ(sigaction(signals[i], nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, before[i].sa_handler) << signals[i];
        EXPECT_EQ(after.sa_flags, before[i].sa_flags) << signals[i];
    }
    service->stop();
}

// Create has to return null when its event loop cannot be made, and not a service without a loop.
TEST(ServiceCreation, FailsWhenTheEventLoopCannotStart) {
    brevalt::ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // No descriptor to spare: the loop's wake-up socket pair cannot be made.
    rlimit none = old;
    // Only the soft limit is lowered. Descriptors already open keep working, and with the hard
    // limit untouched the old value can be set again without privileges.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    sp<TevoService> service = TevoService::Create(new RecordingListener);
    // The limit is put back before the result is checked, so that a failure report can open files
    // again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(service, nullptr);
}

// Dropping the last reference must end the service cleanly without a stop() before it.
TEST(ServiceRelease, AServiceReleasedWithoutStopEndsItsThreads) {
    ScopedEnv lbs("BREVALT_LBS_ADDRESS", nullptr);
    // The test keeps its own reference, so the listener outlives the service and its threads.
    sp<RecordingListener> listener = new RecordingListener;
    sp<TevoService> service = TevoService::Create(listener);
    ASSERT_NE(service, nullptr);
    service->addGID("released");
    service = nullptr;  // joins its threads; ASan and TSan see the rest
}

}  // namespace
}  // namespace mirado
