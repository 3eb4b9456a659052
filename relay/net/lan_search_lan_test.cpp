// The LAN search on a LAN of its own: two network namespaces joined by a
// veth pair on 192.168.99.0/24. The camera simulator (sim/camera.py) runs in
// one, the search in the other (this process, moved into it), broadcasting
// only to the veth subnet. The relay's clock runs 10 times faster.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support/child_program.h"
#include "common/test_support/temp_folder.h"
#include "relay/foundation/clock.h"
#include "relay/net/lan_search.h"
#include "relay/net/test_support/test_loop.h"

namespace mirado {
namespace {

using brevalt::ChildProgram;
using brevalt::readFile;
using brevalt::runShell;
using namespace std::chrono_literals;

const std::string kSuffix = std::to_string(getpid());
const std::string kSearchNs = "brvlanA" + kSuffix;
const std::string kCameraNs = "brvlanB" + kSuffix;
const std::string kSearchIf = "bla" + kSuffix;
const std::string kCameraIf = "blb" + kSuffix;
const std::string kCameraLog = "/tmp/brevalt-lan-test-" + kSuffix + "-camera.log";

// A shell command line's exit code.
int sh(const std::string& command) {
    int code = -1;
    runShell(command, &code);
    return code;
}

int countOf(const std::string& text, const std::string& word) {
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

class Owner : public LanSearchOwner {
  public:
    explicit Owner(const sp<MyUsageEnvironment>& env) : env_(env) {}
    sp<MyUsageEnvironment> getEnv() override { return env_; }
    uint32_t newId() override { return 1; }
    void inLanDevState(const char* id) override { add("in " + std::string(id)); }
    void removeLanDevState(const char* id) override { add("out " + std::string(id)); }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

  private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    sp<MyUsageEnvironment> env_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class LanSearchOnVethTest : public testing::Test {
  protected:
    void SetUp() override {
        originalNs_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(originalNs_, 0);
        namespacesMade_ = true;  // removed in TearDown, whatever was made
        ASSERT_EQ(
            sh("ip netns add " + kSearchNs + " && ip netns add " + kCameraNs + " && ip link add " +
               kSearchIf + " type veth peer name " + kCameraIf + " && ip link set " + kSearchIf +
               " netns " + kSearchNs + " && ip link set " + kCameraIf + " netns " + kCameraNs +
               " && ip -n " + kSearchNs + " addr add 192.168.99.1/24 brd + dev " + kSearchIf +
               " && ip -n " + kCameraNs + " addr add 192.168.99.2/24 brd + dev " + kCameraIf +
               " && ip -n " + kSearchNs + " link set " + kSearchIf + " up" + " && ip -n " +
               kCameraNs + " link set " + kCameraIf + " up" + " && ip -n " + kSearchNs +
               " link set lo up && ip -n " + kCameraNs + " link set lo up"),
            0);
        unlink(kCameraLog.c_str());
        const std::vector<std::string> args = {"ip",
                                               "netns",
                                               "exec",
                                               kCameraNs,
                                               "python3",
                                               BREVALT_SOURCE_DIR "/sim/camera.py",
                                               "--id",
                                               "LANCAM01",
                                               "--udp-port",
                                               "32108",
                                               "--tcp-port",
                                               "34567",
                                               "--empty-first",
                                               "--log",
                                               kCameraLog};
        ASSERT_TRUE(camera_.start(args));
        ASSERT_TRUE(
            waitUntil([] { return readFile(kCameraLog).find("ready") != std::string::npos; }, 10s));

        // This thread, and the loop thread it starts, join the search's LAN.
        int searchNs = open(("/run/netns/" + kSearchNs).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(searchNs, 0);
        ASSERT_EQ(setns(searchNs, CLONE_NEWNET), 0);
        close(searchNs);
        setenv("BREVALT_LAN_SEARCH_ADDRS", "192.168.99.255", 1);
        env_ = MyUsageEnvironment::Create();
        owner_ = std::make_unique<Owner>(env_);
        loop_ = std::make_unique<TestLoop>(env_);
        search_ = new SearchHandler(owner_.get());
        unsetenv("BREVALT_LAN_SEARCH_ADDRS");
        loop_->run([this] { EXPECT_EQ(search_->start(), 0); });
    }

    void TearDown() override {
        if (loop_ != nullptr) {
            loop_->run([this] { search_->stop(); });
            loop_->join();
        }
        search_ = nullptr;
        if (env_ != nullptr) env_->stop();
        stopCamera();
        if (originalNs_ >= 0) {
            setns(originalNs_, CLONE_NEWNET);
            close(originalNs_);
        }
        if (namespacesMade_) {
            sh("ip netns del " + kSearchNs + " 2>/dev/null; ip netns del " + kCameraNs +
               " 2>/dev/null");
        }
        unlink(kCameraLog.c_str());
    }

    void stopCamera() { camera_.stop(SIGTERM, 10s); }

    sp<LanDevice> entry(const char* id) {
        sp<LanDevice> d;
        search_->inLan(id, &d);
        return d;
    }

    ScaledClock clock_{10};
    ScopedClock scoped_{&clock_};
    int originalNs_ = -1;
    bool namespacesMade_ = false;
    ChildProgram camera_;
    sp<MyUsageEnvironment> env_;
    std::unique_ptr<Owner> owner_;
    std::unique_ptr<TestLoop> loop_;
    sp<SearchHandler> search_;
};

TEST_F(LanSearchOnVethTest, CameraAnswersStaysWhileAnsweringAndAgesOutWhenGone) {
    ASSERT_TRUE(waitUntil([&] { return entry("LANCAM01") != nullptr; }, 5s));
    sp<LanDevice> camera = entry("LANCAM01");
    EXPECT_STREQ(camera->address, "192.168.99.2");
    EXPECT_EQ(camera->udpPort, 32108);
    EXPECT_EQ(camera->tcpPort, 34567);

    // Each answer follows an empty datagram; the search keeps hearing it.
    const int answered = countOf(readFile(kCameraLog), "answered");
    std::this_thread::sleep_for(1500ms);  // 15 s of the relay's clock
    EXPECT_GE(countOf(readFile(kCameraLog), "answered"), answered + 4);
    EXPECT_NE(entry("LANCAM01"), nullptr);
    EXPECT_EQ(owner_->events(), (std::vector<std::string>{"in LANCAM01"}));

    stopCamera();
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return entry("LANCAM01") == nullptr; }, 10s));
    // 31 s of silence (3.1 s here), less the time since its last answer.
    EXPECT_GE(std::chrono::steady_clock::now() - gone, 2500ms);
    EXPECT_EQ(owner_->events(), (std::vector<std::string>{"in LANCAM01", "out LANCAM01"}));
}

}  // namespace
}  // namespace mirado
