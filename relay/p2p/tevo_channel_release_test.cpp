// Releasing a channel object while its data channel's looper is kept busy in
// a callback past the stop's wait: the looper goes on calling the adapter
// after release() has returned, so the adapter must still be there (under
// AddressSanitizer a freed one is reported). The relay's clock runs ten
// times faster, so the 10-second wait passes in about a second.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"
#include "relay/p2p/test_support/camera_sim.h"
#include "relay/p2p/test_support/fast_clock.h"
#include "relay/p2p/tevo_channel.h"

using brevalt::ScopedEnv;

namespace {

// Holds the looper inside the first onIOCtrl of type 111 until let go.
class BusySource : public DataSourceListener {
  public:
    void onConnected(int, const char*, unsigned short) override {}
    void onDisconnected(int) override {}
    void onAuthorized(int loginRs, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        login_ = loginRs;
    }
    void onIOCtrl(unsigned short type, const void* data, unsigned short len) override {
        if (type != 111 || len == 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        values_.push_back(*static_cast<const unsigned char*>(data));
        if (values_.size() != 1) return;
        inside_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return letGo_; });
    }

    bool loggedIn() {
        std::lock_guard<std::mutex> lock(mutex_);
        return login_ == 1;
    }
    bool inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        letGo_ = true;
        changed_.notify_all();
    }
    std::vector<int> values() {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int login_ = 0;
    bool inside_ = false;
    bool letGo_ = false;
    std::vector<int> values_;
};

}  // namespace

TEST(ChannelRelease, TheAdapterOutlivesALooperBusyPastTheStopWait) {
    mirado::fastClock();
    ScopedEnv addresses{"BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1"};
    ScopedEnv lbs{"BREVALT_LBS_ADDRESS", nullptr};
    ScopedEnv lbsHost{"BREVALT_LBS_HOST", nullptr};
    mirado::CameraSim camera;
    ASSERT_TRUE(camera.start({}));
    TevoClient* client = TevoClientMgr::getInstance()->getTevoClient();
    ASSERT_EQ(client->start(), 0);
    BusySource source;
    TevoChannel* channel = TevoChannel::Create(client, &source);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(channel->setMetaData2("127.0.0.1", camera.tcpPort(), "admin", 0, "pass", 0, 0, 0, 2),
              0);
    ASSERT_EQ(channel->start(), 0);
    ASSERT_TRUE(brevalt::waitUntil([&] { return source.loggedIn(); }));

    // One packet, two callbacks: the looper is held in the first, and the
    // walk calls the adapter again for the second once it is let go.
    ASSERT_EQ(camera.command("tlvs 111 01 111 02"), "ok");
    ASSERT_TRUE(brevalt::waitUntil([&] { return source.inside(); }));
    channel->release();  // gives up waiting for the busy looper
    source.letGo();
    ASSERT_TRUE(brevalt::waitUntil([&] { return source.values().size() == 2; }));
    EXPECT_EQ(source.values(), (std::vector<int>{1, 2}));

    delete channel;
    TevoClientMgr::release();
    camera.stop();
}
