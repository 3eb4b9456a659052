// The public LAN search through the client interface, against two camera
// simulators (sim/camera.py) on a LAN of the test's own (VethLan): one
// answers from 192.168.99.2, the other from 192.168.99.3. The relay's clock
// runs five times faster.
#include "relay/p2p/lan_search_indep.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/net/test_support/veth_lan.h"

namespace {

using brevalt::readFile;
using brevalt::ScopedEnv;
using brevalt::waitUntil;
using mirado::GetClock;
using mirado::VethLan;
using namespace std::chrono_literals;

// Turns the callbacks into a list of strings, so that one comparison checks content, order and
// count. The search's thread writes while the test's thread reads, hence the mutex and the atomic.
class Recorder : public OnLanSearchListener {
  public:
    void onSearched(const char* gid, const char* ip) override {
        add(std::string(gid) + " " + ip);
        // Runs after add() has let go of the mutex, so the hook may call events() without a
        // deadlock.
        if (onFound) onFound();
    }
    void onSearchFinish() override {
        finishedAtUs = GetClock().nowUs();
        add("finish");
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Set it before start(): the search's thread reads it without a lock.
    std::function<void()> onFound;
    std::atomic<int64_t> finishedAtUs{0};

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class LanSearchIndepOnVethTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lan_.ok());
        // The second camera replies from this address, so it has to exist before that camera
        // starts.
        ASSERT_TRUE(lan_.addCameraAddress("192.168.99.3"));
        startCamera("LANCAM01", {});
        startCamera("LANCAM02", {"--reply-address", "192.168.99.3"});
        // A camera that is not up yet could miss the search, so the tests begin only when every
        // log says it is ready.
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const std::string& log : logs_)
                    if (readFile(log).find("ready") == std::string::npos) return false;
                return true;
            },
            10s));
    }
    void TearDown() override {
        for (pid_t& pid : cameras_) lan_.stop(pid);
        for (const std::string& log : logs_) unlink(log.c_str());
    }

    void startCamera(const std::string& id, const std::vector<std::string>& extra) {
        const std::string log = "/tmp/brevalt-lanindep-" + std::to_string(getpid()) + "-" + id;
        // A leftover log could already contain "ready" and end the wait in SetUp too early.
        unlink(log.c_str());
        std::vector<std::string> argv = {"python3", BREVALT_SOURCE_DIR "/sim/camera.py", "--id",
                                         id,        "--log",                               log};
        argv.insert(argv.end(), extra.begin(), extra.end());
        cameras_.push_back(lan_.startInCamera(argv));
        ASSERT_GT(cameras_.back(), 0);
        logs_.push_back(log);
    }

    // The search, sending only to the veth LAN's broadcast address.
    LanSearchIndep* create(OnLanSearchListener* listener) {
        // Lives until Create has returned, so the address is in force while the handler is made
        // and no longer.
        ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", VethLan::kBroadcast);
        return LanSearchIndep::Create(listener);
    }

    VethLan lan_;  // first: this thread moves into the searching side
    // Declared before scoped_, which points to it, and so destroyed after it. At five times the
    // speed a 3 s search takes about 0.6 s of real time.
    mirado::ScaledClock clock_{5};
    mirado::ScopedClock scoped_{&clock_};
    std::vector<pid_t> cameras_;
    std::vector<std::string> logs_;
};

TEST_F(LanSearchIndepOnVethTest, TwoCamerasAreReportedOnceEachThenTheFinish) {
    Recorder recorder;
    LanSearchIndep* search = create(&recorder);
    const int64_t startUs = GetClock().nowUs();
    ASSERT_EQ(search->start(), 0);
    EXPECT_EQ(search->start(), 1);
    ASSERT_TRUE(waitUntil([&] { return recorder.finishedAtUs != 0; }, 10s));
    const int64_t lastedUs = recorder.finishedAtUs - startUs;
    // Both limits are in the relay's scaled time: the 1.7 s above the search's 3 s leave about
    // 0.34 real seconds for thread delays.
    EXPECT_GE(lastedUs, 3'000'000);
    EXPECT_LT(lastedUs, 4'700'000);
    // The finish time is set before "finish" is added to the list. Releasing first waits for that
    // callback to end, so the list is complete when it is compared.
    search->release();
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"LANCAM01 192.168.99.2",
                                                           "LANCAM02 192.168.99.3", "finish"}));
    // Each pass reached both cameras.
    for (const std::string& log : logs_) EXPECT_NE(readFile(log).find("answered"), std::string::npos);
    delete search;
}

TEST_F(LanSearchIndepOnVethTest, ListenerStopsTheSearchFromItsCallback) {
    Recorder recorder;
    LanSearchIndep* search = create(&recorder);
    // 99 is neither of stop()'s results, 0 and -1, and so means that the hook has not run yet.
    std::atomic<int> stopResult{99};
    recorder.onFound = [&] { stopResult = search->stop(); };
    // Lasts 1 ms, so the table is reported almost at once; stop() is then called from within the
    // first report, on the search's own thread.
    ASSERT_EQ(search->start(1, 0), 0);
    ASSERT_TRUE(waitUntil([&] { return stopResult != 99; }, 10s));
    EXPECT_EQ(stopResult, 0);
    // The rest of the table and the finish belong to the stopped search.
    const int64_t until = GetClock().nowUs() + 3'000'000;
    while (GetClock().nowUs() < until) std::this_thread::sleep_for(5ms);
    // One entry shows that the stop took effect between two reports of the same table: LANCAM02
    // was still to come.
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"LANCAM01 192.168.99.2"});
    EXPECT_EQ(recorder.finishedAtUs, 0);
    delete search;  // releases
}

TEST_F(LanSearchIndepOnVethTest, NothingStartsAfterRelease) {
    Recorder recorder;
    LanSearchIndep* search = create(&recorder);
    // The second call finds no handler and does nothing, and so does the one made by the
    // destructor below.
    search->release();
    search->release();
    EXPECT_EQ(search->start(), -1);
    EXPECT_EQ(search->start(5000, 0), -1);
    EXPECT_EQ(search->stop(), -1);
    delete search;
    EXPECT_TRUE(recorder.events().empty());
}

}  // namespace
