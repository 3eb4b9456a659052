// The resolver against real peers inside the test's own network namespace:
// dnsmasq on 127.0.0.2 for the normal path, and sim/dns_peer.py on 127.0.0.3
// (with a second source address, 127.0.0.4) for replies that must not be
// taken. Periods run 20 times faster on a scaled clock where a test waits
// for resends and fall-backs.
#include "relay/net/dns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/child_program.h"
#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "relay/foundation/clock.h"
#include "relay/net/net_environment.h"
#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using brevalt::ChildProgram;
using brevalt::readFile;
using namespace std::chrono_literals;

const std::string kDnsmasqLog =
    "/tmp/brevalt-dns-test-" + std::to_string(getpid()) + "-dnsmasq.log";
const std::string kPeerLog = "/tmp/brevalt-dns-test-" + std::to_string(getpid()) + "-peer.log";

int countLines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(prefix) != std::string::npos) ++n;
    }
    return n;
}

// The completions, as the requester sees them on the network thread.
struct Completion {
    int result;
    std::string address;
    std::thread::id thread;
};
std::mutex gMutex;
std::condition_variable gDone;
std::multimap<std::string, Completion> gCompletions;

void onResolved(int result, const sp<DomainTask>& task) {
    std::lock_guard<std::mutex> lock(gMutex);
    gCompletions.emplace(task->getHost(),
                         Completion{result, task->getAddress(), std::this_thread::get_id()});
    gDone.notify_all();
}

bool waitCompletion(const std::string& host, Completion* out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(gMutex);
    bool found = gDone.wait_for(lock, limit, [&] { return gCompletions.count(host) != 0; });
    if (found && out != nullptr) *out = gCompletions.find(host)->second;
    return found;
}

size_t completionCount(const std::string& host) {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCompletions.count(host);
}

// The platform look-up stand-in: "silent.test" hangs until released, every
// other name but "none.test" is 10.0.0.99.
std::mutex gLookupMutex;
std::condition_variable gLookupRelease;
bool gLookupReleased = false;
std::atomic<int> gLookups{0};

bool fakeLookup(const char* host, in_addr* address) {
    ++gLookups;
    if (std::string(host) == "silent.test") {
        std::unique_lock<std::mutex> lock(gLookupMutex);
        gLookupRelease.wait_for(lock, 10s, [] { return gLookupReleased; });
        return false;
    }
    if (std::string(host) == "none.test") return false;
    return inet_pton(AF_INET, "10.0.0.99", address) == 1;
}

class DnsResolverTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        unlink(kDnsmasqLog.c_str());
        unlink(kPeerLog.c_str());
        dnsmasq_.start({"dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                        "--listen-address=127.0.0.2", "--bind-interfaces", "--port=53",
                        "--address=/cam.example/10.1.2.3", "--local-ttl=60",
                        "--pid-file=", "--log-queries", "--log-facility=" + kDnsmasqLog});
        peer_.start(
            {"python3", BREVALT_SOURCE_DIR "/sim/dns_peer.py", "127.0.0.3", "127.0.0.4", kPeerLog});
        waitUntil(
            [] {
                return readFile(kPeerLog).find("ready") != std::string::npos &&
                       readFile(kDnsmasqLog).find("started") != std::string::npos;
            },
            5s);
    }
    static void TearDownTestSuite() {
        dnsmasq_.stop(SIGTERM, 10s);
        peer_.stop(SIGTERM, 10s);
        unlink(kDnsmasqLog.c_str());
        unlink(kPeerLog.c_str());
    }
    void SetUp() override {
        ASSERT_TRUE(dnsmasq_.running());
        ASSERT_TRUE(peer_.running());
        std::lock_guard<std::mutex> lock(gMutex);
        gCompletions.clear();
        gLookupReleased = false;
        peerLogStart_ = readFile(kPeerLog).size();
    }
    void TearDown() override {
        releaseLookups();
        if (resolver_ != nullptr) onLoop([this] { resolver_->stop(); });
        resolver_ = nullptr;
        stopLoop();
    }

    static void releaseLookups() {
        {
            std::lock_guard<std::mutex> lock(gLookupMutex);
            gLookupReleased = true;
        }
        gLookupRelease.notify_all();
    }
    std::string peerLogSinceStart() const { return readFile(kPeerLog).substr(peerLogStart_); }

    void startLoop(const std::vector<std::string>& servers, int64_t clockFactor = 1) {
        if (clockFactor > 1) {
            clock_ = std::make_unique<ScaledClock>(clockFactor);
            scopedClock_ = std::make_unique<ScopedClock>(clock_.get());
        }
        startLoopOnTheInstalledClock(servers);
    }
    // The test moves time itself (call before startLoop).
    ManualClock& useManualClock() {
        manualClock_ = std::make_unique<ManualClock>();
        scopedClock_ = std::make_unique<ScopedClock>(manualClock_.get());
        return *manualClock_;
    }
    void startLoopOnTheInstalledClock(const std::vector<std::string>& servers) {
        env_ = MyUsageEnvironment::Create();
        loop_ = std::make_unique<TestLoop>(env_);
        resolver_ = new DNSResolver(env_, 42, servers, fakeLookup);
    }
    void stopLoop() {
        if (loop_ != nullptr) loop_->join();
        loop_.reset();
        if (env_ != nullptr) env_->stop();
        env_ = nullptr;
        scopedClock_.reset();
        clock_.reset();
        manualClock_.reset();
    }

    void onLoop(std::function<void()> fn) { loop_->run(std::move(fn)); }

    // Once this returns, every check due on the clock as it stands has run
    // and the peer has logged every query sent until then: a fresh name goes
    // out on the same socket after them and comes back answered.
    void settleWithThePeer() {
        loop_->finishPass();
        const std::string marker = "marker" + std::to_string(++markers_) + ".test";
        ASSERT_EQ(resolve(marker), 0);
        EXPECT_EQ(expectResolved(marker).address, "10.9.8.9");
    }

    int resolve(const std::string& host) {
        int result = 0;
        onLoop([&] {
            sp<DomainTask> task = new DomainTask(0, host.c_str());
            task->setCallback(onResolved);
            result = resolver_->doDNS(task, 0);
        });
        return result;
    }

    Completion expectResolved(const std::string& host, std::chrono::milliseconds limit = 5s) {
        Completion c{99, "", {}};
        EXPECT_TRUE(waitCompletion(host, &c, limit)) << host;
        return c;
    }

    static ChildProgram dnsmasq_;
    static ChildProgram peer_;
    std::unique_ptr<ScaledClock> clock_;
    std::unique_ptr<ManualClock> manualClock_;
    std::unique_ptr<ScopedClock> scopedClock_;
    sp<MyUsageEnvironment> env_;
    std::unique_ptr<TestLoop> loop_;
    sp<DNSResolver> resolver_;
    size_t peerLogStart_ = 0;
    int markers_ = 0;
};

ChildProgram DnsResolverTest::dnsmasq_;
ChildProgram DnsResolverTest::peer_;

TEST_F(DnsResolverTest, ResolvesThroughDnsmasqAndAnswersAgainFromTheCache) {
    startLoop({"127.0.0.2"});
    ASSERT_EQ(resolve("cam.example"), 0);
    Completion c = expectResolved("cam.example");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.1.2.3");
    EXPECT_EQ(c.thread, loop_->id());

    ASSERT_EQ(resolve("CAM.Example."), 0);  // the same name
    c = expectResolved("CAM.Example.");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.1.2.3");

    // dnsmasq refuses names it has no address for: a reply without answers.
    ASSERT_EQ(resolve("other.example"), 0);
    EXPECT_EQ(expectResolved("other.example").result, -1);
    EXPECT_EQ(resolver_->pendingCount(), 0u);
    // Logged after any second query for the cached name would have been.
    ASSERT_TRUE(
        waitUntil([] { return countLines(readFile(kDnsmasqLog), "query[A] other.example") == 1; }));
    EXPECT_EQ(countLines(readFile(kDnsmasqLog), "query[A] cam.example"), 1);
}

TEST_F(DnsResolverTest, TheNameServerComesFromTheStoreWhoseDefaultIsTheSetting) {
    {
        brevalt::ScopedEnv servers("BREVALT_DNS_SERVERS", "not-an-address, 127.0.0.2");
        startLoop({});
        resolver_ = new DNSResolver(env_, 43);
        ASSERT_EQ(resolve("cam.example"), 0);
        Completion c = expectResolved("cam.example");
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.address, "10.1.2.3");
    }
    // An address stored in place of the default is asked from the next query on.
    NetEnvironment::setNameserver("127.0.0.3");
    ASSERT_EQ(resolve("stored.test"), 0);
    ASSERT_TRUE(waitUntil([&] { return countLines(peerLogSinceStart(), "stored.test ") == 1; }));
    NetEnvironment::resetNameserver();
    // The second attempt asks the setting's second address.
    {
        brevalt::ScopedEnv servers("BREVALT_DNS_SERVERS", "127.0.0.3,127.0.0.2");
        int result = 0;
        onLoop([&] {
            sp<DomainTask> task = new DomainTask(0, "second.cam.example");
            task->setCallback(onResolved);
            result = resolver_->doDNS(task, 1);
        });
        ASSERT_EQ(result, 0);
        EXPECT_TRUE(waitUntil(
            [] { return countLines(readFile(kDnsmasqLog), "query[A] second.cam.example") == 1; }));
        EXPECT_EQ(countLines(peerLogSinceStart(), "second.cam.example "), 0);
    }
}

TEST_F(DnsResolverTest, HostLengthsAtTheFieldLimit) {
    startLoop({"127.0.0.2"});
    const std::string host63 = std::string(30, 'a') + ".example." + std::string(24, 'b');
    ASSERT_EQ(host63.size(), 63u);
    const std::string host64 = host63 + "c";
    EXPECT_EQ(resolve(host64), -1);                // refused, not cut and resolved
    EXPECT_EQ(expectResolved(host63).result, -1);  // the task keeps the first 63
    EXPECT_EQ(resolve(""), -1);
    EXPECT_EQ(expectResolved("").result, -1);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCompletions.clear();
    }
    ASSERT_EQ(resolve(host63), 0);
    EXPECT_EQ(expectResolved(host63).result, -1);  // sent whole; dnsmasq refuses it
    EXPECT_NE(readFile(kDnsmasqLog).find("query[A] " + host63 + " from"), std::string::npos);
    // That query is the only one of these names dnsmasq ever saw: the
    // refused ones, had they gone out, would have been logged before it.
    EXPECT_EQ(countLines(readFile(kDnsmasqLog), "query[A] " + std::string(30, 'a')), 1);
    EXPECT_EQ(gLookups.load(), 0);
}

TEST_F(DnsResolverTest, TwoPendingQueriesShareTheSocketAndBothAreAnswered) {
    startLoop({"127.0.0.3"});
    ASSERT_EQ(resolve("delayed.test"), 0);  // answered 500 ms late
    ASSERT_TRUE(waitUntil([&] { return countLines(peerLogSinceStart(), "delayed.test ") == 1; }));
    ASSERT_EQ(resolve("good.test"), 0);
    Completion good = expectResolved("good.test", 3s);
    Completion delayed = expectResolved("delayed.test", 3s);  // before any resend
    EXPECT_EQ(good.address, "10.9.8.7");
    EXPECT_EQ(delayed.result, 0);
    EXPECT_EQ(delayed.address, "10.9.8.6");
    EXPECT_EQ(countLines(peerLogSinceStart(), "delayed.test "), 1);
}

TEST_F(DnsResolverTest, EmptyDatagramLeavesTheSocketWorkingAndNoAnswerCompletesWithMinusOne) {
    startLoop({"127.0.0.3"});
    ASSERT_EQ(resolve("empty.test"), 0);
    Completion c = expectResolved("empty.test", 3s);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.9.8.5");
    ASSERT_EQ(resolve("noanswer.test"), 0);
    EXPECT_EQ(expectResolved("noanswer.test", 3s).result, -1);
}

TEST_F(DnsResolverTest, RepliesThatDoNotMatchTheirQueryAreNeverTaken) {
    startLoop({"127.0.0.3"}, 20);
    const std::vector<std::string> hosts = {"wrongid.test", "wrongquestion.test", "truncated.test",
                                            "badlabel.test", "wrongsource.test"};
    for (const std::string& h : hosts) ASSERT_EQ(resolve(h), 0);
    // Each is asked again while unanswered, then handed to the platform's
    // resolver, whose address (not the peer's) completes it.
    for (const std::string& h : hosts) {
        Completion c = expectResolved(h, 10s);
        EXPECT_EQ(c.result, 0) << h;
        EXPECT_EQ(c.address, "10.0.0.99") << h;
        EXPECT_GE(countLines(peerLogSinceStart(), h + " "), 3) << h;
    }
    EXPECT_TRUE(resolver_->systemMode());
}

TEST_F(DnsResolverTest, SilenceFallsBackToTheSystemResolverThenTimesOut) {
    startLoop({"127.0.0.3"}, 20);
    const int64_t start = GetClock().nowUs();
    ASSERT_EQ(resolve("silent.test"), 0);
    Completion c = expectResolved("silent.test", 10s);
    const int64_t elapsedUs = GetClock().nowUs() - start;
    EXPECT_EQ(c.result, -4);
    // First check after 4 s, then every 2 s: the check at 14 s sees a little
    // over 14 s and hands over, the one at 28 s gives up.
    EXPECT_GE(elapsedUs, 28000000);
    // Sent at 0 and again at 4, 6, 8, 10 and 12 s (one less if the checks
    // drifted late on a loaded machine).
    const int sends = countLines(peerLogSinceStart(), "silent.test ");
    EXPECT_GE(sends, 5);
    EXPECT_LE(sends, 6);
    EXPECT_TRUE(resolver_->systemMode());

    // From now on every query goes to the system resolver at once (once its
    // worker is free of the hung look-up).
    releaseLookups();
    ASSERT_EQ(resolve("good.test"), 0);
    c = expectResolved("good.test", 5s);
    EXPECT_EQ(c.address, "10.0.0.99");
    EXPECT_EQ(countLines(peerLogSinceStart(), "good.test "), 0);
}

TEST_F(DnsResolverTest, ResendScheduleOnAHandDrivenClock) {
    ManualClock& clock = useManualClock();
    startLoop({"127.0.0.3"});
    const int64_t start = clock.nowUs();
    auto advanceTo = [&](int64_t seconds) {
        clock.advanceUs(start + seconds * 1000000 - clock.nowUs());
    };
    auto sends = [&] { return countLines(peerLogSinceStart(), "silent.test "); };
    auto inSystemMode = [&] {
        bool on = false;
        onLoop([&] { on = resolver_->systemMode(); });
        return on;
    };
    ASSERT_EQ(resolve("silent.test"), 0);
    ASSERT_TRUE(waitUntil([&] { return sends() == 1; }));
    advanceTo(3);  // no check is due before 4 s
    settleWithThePeer();
    EXPECT_EQ(sends(), 1);
    // Checks at 4, 6, 8, 10 and 12 s each ask again.
    for (int64_t at = 4, expected = 2; at <= 12; at += 2, ++expected) {
        advanceTo(at);
        ASSERT_TRUE(waitUntil([&] { return sends() == expected; })) << at << " s";
    }
    // The check at exactly 14 s neither asks again nor hands over.
    advanceTo(14);
    settleWithThePeer();
    EXPECT_EQ(sends(), 6);
    EXPECT_FALSE(inSystemMode());
    // The one at 16 s sees more than 14 s: the platform's resolver takes it
    // (and hangs on this name), and its 14 s start again from there.
    advanceTo(16);
    ASSERT_TRUE(waitUntil([&] { return inSystemMode(); }));
    EXPECT_EQ(sends(), 6);
    advanceTo(30);  // exactly 14 s with the platform's resolver
    loop_->finishPass();
    loop_->finishPass();  // a completion posted by the check has run too
    EXPECT_EQ(completionCount("silent.test"), 0u);
    advanceTo(32);
    Completion c = expectResolved("silent.test");
    EXPECT_EQ(c.result, -4);
}

TEST_F(DnsResolverTest, StopDropsPendingQueriesWithoutCompletion) {
    ManualClock& clock = useManualClock();
    startLoop({"127.0.0.3"});
    ASSERT_EQ(resolve("silent.test"), 0);
    ASSERT_TRUE(waitUntil([&] { return countLines(peerLogSinceStart(), "silent.test ") == 1; }));
    onLoop([this] { resolver_->stop(); });
    EXPECT_EQ(resolver_->pendingCount(), 0u);
    // 40 s in the steps of the checks: a check left armed would hand the
    // query over at 16 s and give up on it at 30 s.
    for (int step = 0; step < 20; ++step) {
        clock.advanceUs(2'000'000);
        loop_->finishPass();
    }
    loop_->finishPass();
    EXPECT_EQ(completionCount("silent.test"), 0u);
}

TEST_F(DnsResolverTest, QueryIdsAreUnpredictable) {
    // Ids a spoofer could guess (a counter, whatever its start or step)
    // would let a forged answer through the id check.
    startLoop({"127.0.0.3"});
    constexpr int kQueries = 8;
    for (int i = 0; i < kQueries; ++i) ASSERT_EQ(resolve("id" + std::to_string(i) + ".test"), 0);
    std::vector<long> ids(kQueries, -1);
    const bool all = waitUntil(
        [&] {
            std::istringstream in(peerLogSinceStart());
            for (std::string name; in >> name;) {
                long id = -1;
                in >> id;
                for (int i = 0; i < kQueries; ++i) {
                    if (name == "id" + std::to_string(i) + ".test" && ids[i] < 0) ids[i] = id;
                }
            }
            return std::count(ids.begin(), ids.end(), -1) == 0;
        },
        5s);
    onLoop([this] { resolver_->stop(); });
    ASSERT_TRUE(all) << peerLogSinceStart();
    std::set<long> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kQueries));
    bool sameStep = true;
    for (int i = 2; i < kQueries; ++i) sameStep &= ids[i] - ids[i - 1] == ids[1] - ids[0];
    EXPECT_FALSE(sameStep) << "ids follow a fixed step from " << ids[0];
}

TEST_F(DnsResolverTest, AQuerySentUnderAChosenKeyCarriesItAndKeysInUseAreRefused) {
    startLoop({"127.0.0.2"});
    uint16_t key = 0;
    std::vector<int> results;
    onLoop([&] {
        key = resolver_->obtainKey();
        sp<DomainTask> task = new DomainTask(0, "cam.example");
        task->setCallback(onResolved);
        results.push_back(resolver_->dnsResolve(task, key, 0));
        EXPECT_EQ(task->getKey(), key);
        // While it is pending, its key is not handed out or taken again.
        for (int i = 0; i < 2000; ++i) EXPECT_NE(resolver_->obtainKey(), key);
        sp<DomainTask> other = new DomainTask(0, "other.example");
        other->setCallback(onResolved);
        results.push_back(resolver_->dnsResolve(other, key, 0));
        results.push_back(resolver_->dnsResolve(other, 0, 0));
        sp<DomainTask> invalid = new DomainTask(0, (std::string(64, 'a') + ".example").c_str());
        results.push_back(resolver_->dnsResolve(invalid, resolver_->obtainKey(), 0));
    });
    EXPECT_NE(key, 0);
    EXPECT_EQ(results, (std::vector<int>{0, -1, -1, -1}));
    Completion c = expectResolved("cam.example");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.1.2.3");
    // A refused task's completion would have been posted before the answer
    // came in, and so run before this one.
    loop_->finishPass();
    EXPECT_EQ(completionCount("other.example"), 0u);
    EXPECT_EQ(resolver_->pendingCount(), 0u);
}

TEST_F(DnsResolverTest, ALateSystemAnswerNeverCompletesANewQueryThatDrewItsKey) {
    ManualClock& clock = useManualClock();
    startLoop({});  // every query goes to the platform's resolver
    constexpr uint16_t kKey = 7;
    auto resolveUnder = [&](const char* host) {
        int result = 0;
        onLoop([&] {
            sp<DomainTask> task = new DomainTask(0, host);
            task->setCallback(onResolved);
            result = resolver_->dnsResolve(task, kKey, 0);
        });
        return result;
    };
    ASSERT_EQ(resolveUnder("silent.test"), 0);  // its look-up hangs
    ASSERT_TRUE(waitUntil([] { return gLookups.load() >= 1; }));
    clock.advanceUs(16'000'000);  // the check at 16 s gives up on it
    EXPECT_EQ(expectResolved("silent.test").result, -4);
    // The key is free again and a query for another host draws it; its job
    // waits behind the hung look-up, whose answer (nothing found) comes first.
    ASSERT_EQ(resolveUnder("quick.test"), 0);
    releaseLookups();
    Completion c = expectResolved("quick.test");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.0.0.99");
}

TEST_F(DnsResolverTest, ResolverDroppedWithAQueryPendingStillCompletesIt) {
    startLoop({"127.0.0.3"}, 20);
    ASSERT_EQ(resolve("wrongid.test"), 0);
    // The owner lets go before the first check is due; the armed check must
    // not run on a freed resolver, and the query still gets its answer.
    onLoop([this] { resolver_ = nullptr; });
    Completion c = expectResolved("wrongid.test", 10s);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.0.0.99");
    EXPECT_GE(countLines(peerLogSinceStart(), "wrongid.test "), 2);  // resent after 4 s
}

TEST_F(DnsResolverTest, WithoutServersTheSystemResolverAnswersAtOnce) {
    startLoop({});
    ASSERT_EQ(resolve("anything.test"), 0);
    Completion c = expectResolved("anything.test", 3s);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.0.0.99");
    ASSERT_EQ(resolve("none.test"), 0);
    EXPECT_EQ(expectResolved("none.test", 3s).result, -1);
}

// Records the order of its look-ups; the first waits for the test (see fakeLookup).
std::mutex gOrderMutex;
std::vector<std::string> gOrder;

bool orderedLookup(const char* host, in_addr* address) {
    {
        std::lock_guard<std::mutex> lock(gOrderMutex);
        gOrder.push_back(host);
    }
    if (std::string(host) == "first.test") {
        std::unique_lock<std::mutex> lock(gLookupMutex);
        gLookupRelease.wait_for(lock, 10s, [] { return gLookupReleased; });
    }
    return inet_pton(AF_INET, "10.0.0.7", address) == 1;
}

TEST(DomainHandler, JobsAreTakenLowestKeyFirstAndAKeyFiledAgainReplacesItsJob) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gCompletions.clear();
    }
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        gLookupReleased = false;
    }
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    TestLoop loop(env);
    sp<DomainHandler> handler = new DomainHandler(env, orderedLookup);
    auto job = [](uint16_t key, const char* host) {
        sp<DomainTask> task = new DomainTask(0, host);
        task->setKey(key);
        task->setCallback(onResolved);
        return task;
    };
    EXPECT_EQ(handler->doDNS(job(1, "early.test")), -1) << "not started";
    ASSERT_EQ(handler->start(), 0);
    ASSERT_EQ(handler->doDNS(job(7, "first.test")), 0);
    ASSERT_TRUE(brevalt::waitUntil([] {
        std::lock_guard<std::mutex> lock(gOrderMutex);
        return gOrder.size() == 1;
    }));
    // Filed while the first look-up holds the looper.
    for (const auto& [key, host] : std::vector<std::pair<uint16_t, const char*>>{
             {9, "nine.test"}, {3, "three.test"}, {5, "five.test"}, {3, "three-again.test"}}) {
        ASSERT_EQ(handler->doDNS(job(key, host)), 0);
    }
    handler->cancelDoDns(job(9, "any"));
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        gLookupReleased = true;
    }
    gLookupRelease.notify_all();
    EXPECT_TRUE(waitCompletion("five.test", nullptr, 5s));
    Completion c{99, "", {}};
    ASSERT_TRUE(waitCompletion("three-again.test", &c, 5s));
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.address, "10.0.0.7");
    EXPECT_EQ(c.thread, loop.id());
    {
        std::lock_guard<std::mutex> lock(gOrderMutex);
        EXPECT_EQ(gOrder,
                  (std::vector<std::string>{"first.test", "three-again.test", "five.test"}));
    }
    handler->stop();
    EXPECT_EQ(handler->doDNS(job(2, "late.test")), -1);
    loop.join();
    handler = nullptr;
}

TEST(DnsResolverCache, EntriesExpireWithTheirTtl) {
    ManualClock clock;
    ScopedClock scoped(&clock);
    sp<MyUsageEnvironment> env = MyUsageEnvironment::Create();
    sp<DNSResolver> resolver = new DNSResolver(env, 1, {}, fakeLookup);
    char address[16];
    resolver->add1("cam.example", "10.1.2.3", 60);
    resolver->add1("zero.example", "10.1.2.4", 0);  // a TTL of 0 is not cached
    EXPECT_EQ(resolver->localDNS("Cam.Example", address, sizeof address), 0);
    EXPECT_STREQ(address, "10.1.2.3");
    EXPECT_EQ(resolver->localDNS("zero.example", address, sizeof address), -1);
    clock.advanceUs(59000000);
    EXPECT_EQ(resolver->localDNS("cam.example", address, sizeof address), 0);
    clock.advanceUs(2000000);
    EXPECT_EQ(resolver->localDNS("cam.example", address, sizeof address), -1);
    resolver->add1("long.example", "10.1.2.5", 10 * 24 * 3600);  // capped at a day
    clock.advanceUs(24LL * 3600 * 1000000 + 1000000);
    EXPECT_EQ(resolver->localDNS("long.example", address, sizeof address), -1);
}

}  // namespace
}  // namespace mirado
