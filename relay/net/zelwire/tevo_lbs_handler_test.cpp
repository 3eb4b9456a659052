// TevoLBSHandler on a running network loop with the DNS resolver, whose
// platform look-up is replaced by a table (no name server, no network), and
// the whole road from the built-in host name to a location answer: handler,
// resolver, location client and the location-server simulator on 127.0.0.3.
#include "relay/net/zelwire/tevo_lbs_handler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "relay/net/test_support/test_loop.h"
#include "relay/net/zelwire/lbs_svr_conn.h"
#include "relay/net/zelwire/test_support/client_test_util.h"
#include "relay/net/zelwire/test_support/sim_process.h"

// The callback interface only declares this record but takes it by value, so overriding that
// method here needs a complete type; an empty one is enough.
struct tagNewCloud4Resp {};

namespace mirado {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gLookups{0};

// Counts before it compares, so names that are not found are counted too. "marker.test" takes that
// path: its look-up fails, yet its task still completes.
bool tableLookup(const char* host, in_addr* address) {
    ++gLookups;
    if (std::string(host) != "lbs.test") return false;
    return inet_pton(AF_INET, "127.0.0.3", address) == 1;
}

class SinkRecorder : public LbsAddressSink {
  public:
    void setLbsIp(const char* address, int spare) override {
        std::lock_guard<std::mutex> hold(lock_);
        seen_.push_back(std::string(address) + "/" + std::to_string(spare));
        if (client != nullptr) client->setLbsIp(address);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> hold(lock_);
        return seen_;
    }
    LbsSvrConn* client = nullptr;

  private:
    std::mutex lock_;
    std::vector<std::string> seen_;
};

std::atomic<int> gMarkersDone{0};

// The members are built in declaration order: env has to come first because both the loop and the
// resolver are constructed from it.
struct Network {
    Network()
        : env(MyUsageEnvironment::Create()),
          loop(env),
          resolver(new DNSResolver(env, 9, std::vector<std::string>{}, &tableLookup)) {}
    ~Network() {
        // The resolver is stopped on the loop, so this has to happen before join() ends the loop.
        loop.run([&] { resolver->stop(); });
        loop.join();
    }
    // Returns once a fresh name, handed to the platform's look-up after
    // everything asked before it, has been looked up and completed: any
    // earlier look-up and its completion have run by then.
    void lookUpAfterTheRest() {
        // Read before the marker is queued; read afterwards, it could already include this marker
        // and the wait would run into its 5 s limit. The counter is shared by all tests, hence the
        // comparison with an earlier value instead of with 1.
        const int before = gMarkersDone.load();
        loop.run([&] {
            sp<DomainTask> task = new DomainTask(0, "marker.test");
            task->setCallback([](int, const sp<DomainTask>&) { ++gMarkersDone; });
            EXPECT_EQ(resolver->doDNS(task, 0), 0);
        });
        ASSERT_TRUE(waitUntil([&] { return gMarkersDone.load() > before; }, 5000ms));
    }
    sp<MyUsageEnvironment> env;
    TestLoop loop;
    sp<DNSResolver> resolver;
};

TEST(TevoLBSHandler, ResolvesTheBuiltInNameOncePerStart) {
    struct Case {
        const char* host;
        std::vector<std::string> expected;
        uint32_t resolved;
    } cases[] = {
        {"lbs.test", {"127.0.0.3/-1"}, 1},
        {"other.test", {}, 0},  // not found: the default stays, no retry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        ScopedEnv host("BREVALT_LBS_HOST", c.host);
        Network net;
        SinkRecorder sink;
        sp<TevoLBSHandler> handler;
        // The counter is global, so each case clears it before its handler can cause a look-up.
        gLookups = 0;
        net.loop.run([&] {
            handler = new TevoLBSHandler(&sink, net.resolver.get(), 7);
            EXPECT_EQ(handler->start(), 0);
            EXPECT_EQ(handler->start(), 0);  // started already: no second look-up
        });
        ASSERT_TRUE(waitUntil([&] { return gLookups.load() >= 1; }, 5000ms));
        net.lookUpAfterTheRest();
        EXPECT_EQ(gLookups.load(), 2);  // the built-in name's and the marker's
        EXPECT_EQ(sink.seen(), c.expected);
        // The handler belongs to the network thread, so its table is read, and the test's
        // reference dropped, on the loop.
        net.loop.run([&] {
            ASSERT_EQ(handler->domains().size(), 1u);
            EXPECT_EQ(handler->domains().begin()->second.resolved, c.resolved);
            handler->stop();
            handler->setLbsIp("127.0.0.9");  // stopped: ignored
            handler.clear();
        });
        EXPECT_EQ(sink.seen(), c.expected);
    }
}

TEST(TevoLBSHandler, NoBuiltInNameMeansNothingToResolve) {
    ScopedEnv host("BREVALT_LBS_HOST", nullptr);
    Network net;
    SinkRecorder sink;
    gLookups = 0;
    net.loop.run([&] {
        sp<TevoLBSHandler> handler = new TevoLBSHandler(&sink, net.resolver.get(), 1);
        EXPECT_TRUE(handler->domains().empty());
        handler->start();
    });
    net.lookUpAfterTheRest();
    EXPECT_EQ(gLookups.load(), 1);  // the marker's only
    EXPECT_TRUE(sink.seen().empty());
}

// Counts only answers that carry the id and port the simulator was started with, so an empty or
// foreign answer cannot satisfy the test.
class AnswerCounter : public ZelSvrInfoCallBack {
  public:
    void callBackZelInfo(tagLbsMsgResp answer) override {
        if (answer.devIdText() == "cam1" && answer.zelSvrPort == 47000) ++answers;
    }
    void callBackNewCloud4Resp(tagNewCloud4Resp) override {}
    void callBackDevVersion(const char*, const char*) override {}
    void sendToOtherLbs(const char*, LBS_TYPE) override {}
    void callBackLbsOldOrNew(const char*, bool) override {}
    void callDevLbsTime(const char*, int) override {}
    std::atomic<int> answers{0};
};

// The address travels from tableLookup through the handler and the sink into the client, which
// then asks the simulator about cam1; the receiver counts the reply.
TEST(TevoLBSHandler, ResolvedServerAnswersTheLocationClient) {
    ScopedEnv host("BREVALT_LBS_HOST", "lbs.test");
    ScopedEnv none("BREVALT_LBS_ADDRESS", nullptr);
    SimProcess sim;
    ASSERT_TRUE(sim.start(
        "lbs.py",
        {"--address", "127.0.0.3", "--control", "49100", "--device", "cam1=127.0.0.5:47000"},
        "127.0.0.3", 49100));
    // Declared before the client so that it outlives it, as the client calls it from its own
    // thread.
    AnswerCounter receiver;
    LbsSvrConn client;
    client.setZelSvrCallBack(&receiver);
    client.init(LBS_TYPE_DEFAULT);
    client.startLbsConn();
    client.addDevId("cam1");
    {
        // The inner scope ends the loop and the resolver while the client still exists, since the
        // sink hands addresses to that client.
        Network net;
        SinkRecorder sink;
        sink.client = &client;
        net.loop.run([&] {
            sp<TevoLBSHandler> handler = new TevoLBSHandler(&sink, net.resolver.get(), 3);
            // The local reference goes when this function returns, possibly before the look-up is
            // done; the completion then reaches the handler through the owner set in doDns().
            handler->start();
        });
        EXPECT_TRUE(waitUntil([&] { return receiver.answers.load() >= 1; }, 15000ms));
    }
    client.stopLbsConn();
}

}  // namespace
}  // namespace mirado
