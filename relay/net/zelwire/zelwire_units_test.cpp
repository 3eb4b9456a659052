// The clients' rules that need no server: settings, query due times, and
// the server-table and forward-table operations. No client thread is
// started here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/net/zelwire/client_socket.h"
#include "relay/net/zelwire/client_thread.h"
#include "relay/net/zelwire/client_wait.h"
#include "relay/net/zelwire/lbs_svr_conn.h"
#include "relay/net/zelwire/test_support/client_test_util.h"
#include "relay/net/zelwire/test_support/lbs_answer.h"
#include "relay/net/zelwire/zel_svr_conn.h"
#include "relay/net/zelwire/zelwire_settings.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

// The expected numbers are written out instead of taken from the kDefault constants, so changing a
// default makes this test fail.
TEST(ZelwireSettings, DefaultsNameNoServer) {
    ScopedEnv a("BREVALT_LBS_ADDRESS", nullptr), h("BREVALT_LBS_HOST", nullptr),
        b("BREVALT_LBS_PORT_BASE", nullptr), c("BREVALT_LBS_PORT_COUNT", nullptr),
        u("BREVALT_ZEL_UDP_PORT", nullptr);
    LbsSettings s = readLbsSettings();
    EXPECT_EQ(s.defaultAddress, "");
    EXPECT_EQ(s.hostName, "");
    EXPECT_EQ(s.portBase, 48500);
    EXPECT_EQ(s.portCount, 4);
    EXPECT_EQ(zelSvrUdpPort(), 28678);
}

TEST(ZelwireSettings, OverridesAndBadValues) {
    // In the second row each number is refused on its own: x is no number, 0 and -5 lie below 1.
    // In the third, base and count are each in range but span up to 65538, and 70000 is above the
    // port limit.
    struct Case {
        const char* base;
        const char* count;
        const char* udp;
        int expectBase, expectCount, expectUdp;
    } cases[] = {
        {"40000", "2", "30000", 40000, 2, 30000},
        {"x", "0", "-5", 48500, 4, 28678},
        {"65535", "4", "70000", 48500, 4, 28678},  // range past 65535 falls back
    };
    for (const auto& c : cases) {
        ScopedEnv a("BREVALT_LBS_ADDRESS", "127.0.0.2"), h("BREVALT_LBS_HOST", "lbs.test"),
            b("BREVALT_LBS_PORT_BASE", c.base), n("BREVALT_LBS_PORT_COUNT", c.count),
            u("BREVALT_ZEL_UDP_PORT", c.udp);
        LbsSettings s = readLbsSettings();
        EXPECT_EQ(s.defaultAddress, "127.0.0.2");
        EXPECT_EQ(s.hostName, "lbs.test");
        EXPECT_EQ(s.portBase, c.expectBase) << c.base;
        EXPECT_EQ(s.portCount, c.expectCount) << c.count;
        EXPECT_EQ(zelSvrUdpPort(), c.expectUdp) << c.udp;
    }
}

TEST(LbsSvrConnRules, QueryDueTimes) {
    // A last time of -1 means no query yet and is due in any state tried here. Otherwise states 0
    // and 2 become due once more than 25 has passed (125 - 100 is not enough, 126 - 100 is), and
    // state 1 once more than 40 has passed.
    struct Case {
        int state;
        int64_t last, now;
        bool due;
    } cases[] = {
        {0, -1, 100, true},   {0, 100, 125, false}, {0, 100, 126, true}, {1, 100, 126, false},
        {1, 100, 140, false}, {1, 100, 141, true},  {2, 100, 126, true}, {1, -1, 100, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LbsSvrConn::isQueryDue(c.state, c.last, c.now), c.due)
            << c.state << " " << c.last << " " << c.now;
}

TEST(LbsSvrConnRules, ResolveAndConnectArguments) {
    char address[64];
    int family = 0;
    // The family comes back twice, as the return value and through the last argument; an empty or
    // null name gives -1.
    EXPECT_EQ(LbsSvrConn::resolveIP("127.0.0.2", address, sizeof address, &family), AF_INET);
    EXPECT_STREQ(address, "127.0.0.2");
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(LbsSvrConn::resolveIP("::1", address, sizeof address, &family), AF_INET6);
    EXPECT_STREQ(address, "::1");
    EXPECT_EQ(LbsSvrConn::resolveIP("", address, sizeof address, &family), -1);
    EXPECT_EQ(LbsSvrConn::resolveIP(nullptr, address, sizeof address, &family), -1);
    // Starts as a plausible descriptor, so that the -1 checked below shows the refused call reset
    // it. A caller can then not go on to use or close a stale number.
    int fd = 5;
    EXPECT_EQ(LbsSvrConn::connToSvr("", 48500, &fd, false), -1);
    EXPECT_EQ(fd, -1);
    // Ports outside 1 to 65535 are turned down as arguments, so these calls need no server to be
    // listening.
    EXPECT_EQ(LbsSvrConn::connToSvr("127.0.0.2", 0, &fd, false), -1);
    EXPECT_EQ(LbsSvrConn::connToSvr("127.0.0.2", 70000, &fd, false), -1);
}

// A client that was never started has to accept these calls in any order. Apart from the state
// query there is no result to compare; the test passes by getting through them.
TEST(LbsSvrConnRules, StopWithoutStartAndSetLbsIpWithoutTable) {
    LbsSvrConn client;
    client.stopLbsConn();          // nothing to stop
    client.setLbsIp("127.0.0.3");  // no table yet: ignored
    client.setLbsIp("");
    EXPECT_FALSE(client.getLbsState());
    client.addDevId("cam1");  // not running: ignored
    client.updateDevState("cam1", 1);
    client.updateDevState(nullptr, 1);
}

TEST(ClientSocket, AMessageTheSocketCannotTakeWholeIsReportedUnsent) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    const uint8_t message[36] = {0x13, 0xA0, 32, 0};
    EXPECT_TRUE(sendWholeMessage(pair[0], message, sizeof message));
    // Fill the socket until it takes nothing more, then less than a message.
    std::vector<uint8_t> block(4096, 0);
    // Both ends are non-blocking, so a full socket makes send return -1 and ends the loop instead
    // of hanging the test.
    while (send(pair[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    // The large blocks can be refused while a few bytes still fit, so single bytes use up the
    // rest.
    while (send(pair[0], block.data(), 1, MSG_DONTWAIT) > 0) {
    }
    EXPECT_FALSE(sendWholeMessage(pair[0], message, sizeof message));
    EXPECT_FALSE(sendWholeMessage(-1, message, sizeof message));
    close(pair[1]);  // a closed peer: no SIGPIPE, just false
    // By default SIGPIPE would end the whole test process, so reaching the next line is part of
    // the check.
    EXPECT_FALSE(sendWholeMessage(pair[0], message, sizeof message));
    // closeSocket writes -1 back into the variable it is given, which is what makes the second
    // call harmless.
    int fd = pair[0];
    closeSocket(fd);
    EXPECT_EQ(fd, -1);
    closeSocket(fd);  // closing twice does nothing
}

TEST(WakeSignal, EndsALongWaitAtOnce) {
    WakeSignal wake;
    std::thread notifier([&] {
        // Nothing marks a wait under way: it is given the time to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wake.notify();
    });
    double before = steadySeconds();
    // With descriptor -1 there is no socket to become ready, leaving the wake or the timeout to
    // end the wait. The 2 second bound below is far above the notifier's 50 ms, for slow machines,
    // and far below the 10 seconds of the timeout.
    EXPECT_EQ(waitForSocket(-1, 0, 10000, wake), WaitResult::kWoken);
    EXPECT_LT(steadySeconds() - before, 2.0);
    notifier.join();
    wake.drain();
    // The drain has used up the earlier signal; if it were still pending, this wait would report
    // kWoken again.
    EXPECT_EQ(waitForSocket(-1, 0, 30, wake), WaitResult::kTimeout);
}

TEST(ClientThread, StopWakesTheThreadAndRunsItsStepsInOrder) {
    ClientThread thread("test");
    std::vector<std::string> steps;
    std::mutex lock;
    // Steps are added from the client thread as well as from this one, hence the lock.
    auto step = [&](const std::string& name) {
        std::lock_guard<std::mutex> hold(lock);
        steps.push_back(name);
    };
    // With no thread started, neither callback is called, so callers can't rely on them for
    // cleanup that must happen in any case.
    thread.stop([&] { step("stopping"); }, [&](bool) { step("stopped"); });
    EXPECT_TRUE(steps.empty()) << "nothing runs without a thread";

    std::atomic<bool> waiting{false};
    thread.start([&] {
        while (thread.running()) {
            waiting = true;
            // The timeout is a minute, so a prompt end of the test depends on stop() waking the
            // wait.
            waitForSocket(-1, 0, 60'000, thread.wake());
        }
        step("thread ends");
    });
    // Stopping earlier could let the body find running() already false and skip the wait that this
    // test is about.
    ASSERT_TRUE(waitUntil([&] { return waiting.load(); }, 10s));
    thread.stop([&] { step("stopping"); },
                [&](bool joined) {
                    EXPECT_TRUE(joined);
                    step("stopped");
                });
    // The order is the contract: the first callback runs while the thread is still alive, the
    // second after it has been joined. A callback that frees what the thread uses therefore
    // belongs in the second place.
    EXPECT_EQ(steps, (std::vector<std::string>{"stopping", "thread ends", "stopped"}));
}

TEST(ClientThread, AThreadThatEndedByItselfIsJoinedByTheNextStart) {
    ClientThread thread("test");
    std::atomic<int> runs{0};
    auto body = [&] {
        runs.fetch_add(1);
        // Makes running() false although nobody called stop(), which is the state the second start
        // has to deal with.
        thread.ended();
    };
    thread.start(body);
    ASSERT_TRUE(waitUntil([&] { return !thread.running(); }, 10s));
    thread.start(body);
    ASSERT_TRUE(waitUntil([&] { return runs.load() == 2; }, 10s));
    thread.stop();
}

TEST(ClientThread, StopFromTheClientThreadDetachesIt) {
    ClientThread thread("test");
    // Begins at -1 so that 0 proves the callback ran and was given false, rather than not having
    // run at all.
    std::atomic<int> joined{-1};
    std::atomic<bool> done{false};
    thread.start([&] {
        // A thread can't join itself, so here the second callback is told false. The empty first
        // callback shows that it may be left out.
        thread.stop({}, [&](bool j) { joined = j ? 1 : 0; });
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }, 10s));
    EXPECT_EQ(joined.load(), 0);
    EXPECT_FALSE(thread.running());
}

// Delays double from 1000 and stay at 8000: the fourth failure reaches the cap, and the fifth and
// sixth repeat it. One success puts the next failure back at 1000.
TEST(RetryBackoff, DoublesUpToEightSecondsAndResets) {
    RetryBackoff backoff;
    std::vector<int64_t> delays;
    for (int n = 0; n < 6; ++n) delays.push_back(backoff.failed());
    EXPECT_EQ(delays, (std::vector<int64_t>{1000, 2000, 4000, 8000, 8000, 8000}));
    backoff.succeeded();
    EXPECT_EQ(backoff.failed(), 1000);
}

// Turns each state callback into one string, so a single comparison covers id, status and flag:
// cam1 with status 1 gives "cam1:1", or "cam1:1!" when report is true.
class StateRecorder : public CallBackServiceInfo {
  public:
    void callBackDevState(const char* id, int status, bool report) override {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::string(id) + ":" + std::to_string(status) + (report ? "!" : ""));
    }
    void callBackUpnpInfo(const char*, const char*, int) override {}
    void callBackDevFunInfo(const char*, const char*) override {}
    void callBackDevEncType(const char*, int) override {}
    std::mutex lock;
    std::vector<std::string> seen;
};

TEST(ZelSvrConnTables, AnswersReplaceTheNodeOfTheirKind) {
    ZelSvrConn client;
    StateRecorder recorder;
    client.setCallBack(&recorder);
    client.addZelInfo(lbsAnswer("cam1", "127.0.0.5", 7000), DEV_CONTINENT_DEFAULT);
    // Repeating an identical answer must leave the entry usable and, as checked below, report no
    // state.
    client.addZelInfo(lbsAnswer("cam1", "127.0.0.5", 7000), DEV_CONTINENT_DEFAULT);
    char address[128];
    int port = 0;
    ASSERT_TRUE(client.getDevZelInfo("cam1", address, &port));
    EXPECT_STREQ(address, "127.0.0.5");
    EXPECT_EQ(port, 7000);
    // Same device and same continent with another server: the lookups must now give the new
    // address and port, not the first ones.
    client.addZelInfo(lbsAnswer("cam1", "127.0.0.6", 7001), DEV_CONTINENT_DEFAULT);
    ASSERT_TRUE(client.getDevZelInfo("cam1", address, &port));
    EXPECT_STREQ(address, "127.0.0.6");
    EXPECT_EQ(port, 7001);
    ASSERT_TRUE(client.getZelserverIp("cam1", address));
    EXPECT_STREQ(address, "127.0.0.6");
    EXPECT_FALSE(client.getDevZelsvrState("cam1"));  // not connected
    EXPECT_FALSE(client.getDevZelsvrState("none"));
    EXPECT_TRUE(recorder.seen.empty());

    // An answer without a server reports status 2.
    client.addZelInfo(lbsAnswer("cam2", "", 0), DEV_CONTINENT_DEFAULT);
    // The missing "!" also pins the report flag to false.
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"cam2:2"}));

    // A 32-character identifier keeps all its characters.
    std::string longId(32, 'L');
    client.addZelInfo(lbsAnswer(longId, "127.0.0.5", 7000), DEV_CONTINENT_DEFAULT);
    // Looks the entry up by all 32 characters, which would miss one stored cut to 31.
    EXPECT_TRUE(client.getDevZelInfo(longId.c_str(), address, &port));
}

TEST(ZelSvrConnTables, ForwardRequestIds) {
    ZelSvrConn client;
    // Identifiers count up from 1 over all devices and types. A refused request gives -1 and uses
    // none up, so the next valid one gets 2, and cam1 asking for another type gets an identifier
    // of its own.
    EXPECT_EQ(client.reqFwdInfo("cam1", FWD_TYPE_TCP), 1);
    EXPECT_EQ(client.reqFwdInfo("", FWD_TYPE_TCP), -1);
    EXPECT_EQ(client.reqFwdInfo(nullptr, FWD_TYPE_TCP), -1);
    EXPECT_EQ(client.reqFwdInfo("cam1", FWD_TYPE_UDT), 2);
    EXPECT_EQ(client.reqFwdInfo("cam2", FWD_TYPE_TCP), 3);
    tagFwdRespInfo out;
    EXPECT_FALSE(client.popDevFwdResp(1, &out));  // not answered
    EXPECT_FALSE(client.popDevFwdResp(99, &out));
    // Cancelling accepts an open request and an identifier that was never handed out alike.
    client.cancelReqFwdInfo(2, "cam1");
    client.cancelReqFwdInfo(-1, "cam1");
    EXPECT_FALSE(client.popDevFwdResp(2, &out));
    client.sendtoWakeUpDev("cam1");
    client.sendtoWakeUpDev(nullptr);
    client.stopZelSvrTask();  // never started: nothing
}

}  // namespace
}  // namespace mirado
