// The LAN search on a LAN of its own (VethLan): the camera simulator
// (sim/camera.py) runs on the camera's side, the search on the other,
// broadcasting only to the veth subnet. The relay's clock runs 10 times
// faster.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/temp_folder.h"
#include "relay/foundation/clock.h"
#include "relay/net/lan_search.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/test_support/veth_lan.h"

namespace mirado {
namespace {

using brevalt::readFile;
using brevalt::ScopedEnv;
using namespace std::chrono_literals;

const std::string kCameraLog = "/tmp/brevalt-lan-test-" + std::to_string(getpid()) + "-camera.log";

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
        ASSERT_TRUE(lan_.ok());
        unlink(kCameraLog.c_str());
        camera_ = lan_.startInCamera({"python3", BREVALT_SOURCE_DIR "/sim/camera.py", "--id",
                                      "LANCAM01", "--udp-port", "32108", "--tcp-port", "34567",
                                      "--empty-first", "--log", kCameraLog});
        ASSERT_GT(camera_, 0);
        ASSERT_TRUE(
            waitUntil([] { return readFile(kCameraLog).find("ready") != std::string::npos; }, 10s));

        // The loop thread starts inside the search's LAN, like this thread.
        ScopedEnv addresses("BREVALT_LAN_SEARCH_ADDRS", VethLan::kBroadcast);
        env_ = MyUsageEnvironment::Create();
        owner_ = std::make_unique<Owner>(env_);
        loop_ = std::make_unique<TestLoop>(env_);
        search_ = new SearchHandler(owner_.get());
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
        unlink(kCameraLog.c_str());
    }

    void stopCamera() { lan_.stop(camera_); }

    sp<LanDevice> entry(const char* id) {
        sp<LanDevice> d;
        search_->inLan(id, &d);
        return d;
    }

    VethLan lan_;  // first: this thread moves into the search's side of it
    ScaledClock clock_{10};
    ScopedClock scoped_{&clock_};
    pid_t camera_ = -1;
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
