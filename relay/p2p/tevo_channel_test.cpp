// The channel object as an application uses it: a client with a real
// service, a channel to the simulated camera at its address (TCP), and the
// requests' bytes as the camera receives them. The expected bytes are
// written out from the request layouts, not built by the code under test.
#include "relay/p2p/tevo_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "common/test_support/scoped_env.h"
#include "common/test_support/wait_until.h"
#include "relay/p2p/data_channel_requests.h"
#include "relay/p2p/test_support/camera_sim.h"

using brevalt::ScopedEnv;

namespace {

class Source : public DataSourceListener {
  public:
    void onConnected(int, const char*, unsigned short) override { connected = true; }
    void onDisconnected(int) override {}
    void onAuthorized(int loginRs, int) override { login = loginRs; }
    void onVideoData(const void*, unsigned, unsigned, unsigned, int) override { ++videoFrames; }
    std::atomic<bool> connected{false};
    std::atomic<int> login{0};
    std::atomic<int> videoFrames{0};
};

class ChannelTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(camera_.start({}));
        client_ = TevoClientMgr::getInstance()->getTevoClient();
        ASSERT_EQ(client_->start(), 0);
        channel_ = TevoChannel::Create(client_, &source_);
        ASSERT_NE(channel_, nullptr);
        ASSERT_EQ(
            channel_->setMetaData2("127.0.0.1", camera_.tcpPort(), "admin", 0, "pass", 0, 0, 0, 2),
            0);
        ASSERT_EQ(channel_->start(), 0);
        ASSERT_TRUE(
            brevalt::waitUntil([&] { return source_.login == 1 && source_.videoFrames > 0; }));
    }
    void TearDown() override {
        if (channel_ != nullptr) channel_->stop();
        delete channel_;
        TevoClientMgr::release();
    }

    // The value of the `n`-th (from 1) TLV of `type` the camera received.
    std::string received(int type, size_t n = 1) {
        const std::string prefix = "tlv=" + std::to_string(type) + " ";
        std::string value;
        brevalt::waitUntil([&] {
            size_t seen = 0;
            for (const std::string& line : camera_.lines()) {
                if (line.rfind("received ", 0) != 0 || line.find(prefix) == std::string::npos)
                    continue;
                if (++seen == n) {
                    value = line.substr(line.find("value=") + 6);
                    return true;
                }
            }
            return false;
        });
        return value;
    }

    ScopedEnv addresses_{"BREVALT_LAN_SEARCH_ADDRS", "127.0.0.1"};
    ScopedEnv lbs_{"BREVALT_LBS_ADDRESS", nullptr};
    ScopedEnv lbsHost_{"BREVALT_LBS_HOST", nullptr};
    mirado::CameraSim camera_;
    Source source_;
    TevoClient* client_ = nullptr;
    TevoChannel* channel_ = nullptr;
};

std::string zeros(size_t bytes) {
    return std::string(2 * bytes, '0');
}

}  // namespace

TEST_F(ChannelTest, RequestsReachTheCameraWithTheirLayouts) {
    ASSERT_EQ(channel_->sendPTZCmd(10, 5), 0);
    EXPECT_EQ(received(51), zeros(4) + "010a1000" + zeros(8) + "05000000" + zeros(4));
    ASSERT_EQ(channel_->sendPTZCmd(3, 5), 0);
    EXPECT_EQ(received(51, 2), zeros(4) + "01031000" + "05000000" + zeros(12));
    ASSERT_EQ(channel_->sendPTZCmd(20, 1, 2, 3, 4), 0);
    EXPECT_EQ(received(51, 3), zeros(4) + "01141000" + "01000000020000000300000004000000");

    ASSERT_EQ(channel_->startTalking(), 0);
    EXPECT_EQ(received(331), zeros(4) + "01" + zeros(3));
    ASSERT_EQ(channel_->stopTalking(), 0);
    EXPECT_EQ(received(331, 2), zeros(4) + "02" + zeros(3));

    ASSERT_EQ(channel_->switchStream(0x0102, 3), 0);
    EXPECT_EQ(received(431), zeros(4) + "0201" + zeros(2) + "03000000");

    ASSERT_EQ(channel_->operatorChangeStreamMode(1, 2), 0);
    EXPECT_EQ(received(1071), "0100000002000000");

    // The short search: seconds 0 and 0, then 59 and 59.
    ASSERT_EQ(channel_->searchRemoteFile(0x0000000100000002ULL, 2, 3, 4, 5, 6, 9, 10, 11, 12), 0);
    EXPECT_EQ(received(333), zeros(4) + "02000000" + zeros(4) + "03000000" + "04000000" +
                                 "05000000" + "06000000" + zeros(8) + "e7030000" + "09000000" +
                                 "0a000000" + "0b000000" + "0c000000" + "3b000000" + "3b000000" +
                                 "02000000" + zeros(4) + "ff000000" + "01000000");

    const std::string name(300, 'n');
    ASSERT_EQ(channel_->remoteFileRequest(name.c_str()), 0);
    const std::string request = received(336);
    ASSERT_EQ(request.size(), 2u * 296);
    std::string cutName;
    for (int i = 0; i < 260; ++i) cutName += "6e";  // 'n', cut to its field
    EXPECT_EQ(request.substr(8, 2 * 260), cutName);
    EXPECT_EQ(request.substr(2 * 264), zeros(28) + "000101" + "00");
}

TEST_F(ChannelTest, TalkAudioCarriesItsTwoTlvs) {
    const signed char audio[] = {1, 2, 3};
    ASSERT_EQ(channel_->sendAudioData(0x01020304, audio, sizeof audio), 0);
    EXPECT_EQ(received(97),
              "01000000"
              "04030201");
    EXPECT_EQ(received(98), "010203");
}

TEST_F(ChannelTest, ReleasedChannelRefusesRequests) {
    EXPECT_EQ(channel_->stop(), 0);
    channel_->release();
    EXPECT_EQ(channel_->sendPTZCmd(1, 1), -1);
    EXPECT_EQ(channel_->start(), -1);
    EXPECT_EQ(channel_->stop(), 0);
}

// An application may drop a running channel and then the manager without
// stopping it first: both must end promptly, and the reading loop, which
// holds the data channel while it delivers frames, must not call the
// adapter after it went (caught here as a crash, or by the address
// sanitizer). The release runs on its own thread so that a hang fails the
// test instead of stalling the run.
TEST_F(ChannelTest, ReleasingAStartedChannelThenTheManagerEnds) {
    TevoChannel* channel = std::exchange(channel_, nullptr);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        delete channel;
        TevoClientMgr::release();
        released = true;
    });
    if (!brevalt::waitUntil([&] { return released.load(); }, std::chrono::seconds(15))) {
        std::fprintf(stderr, "releasing a started channel and the manager hung\n");
        std::abort();
    }
    releaser.join();
}

TEST(ChannelCreate, NeedsAClientWithAService) {
    TevoClient client(nullptr);
    client.release();
    Source source;
    EXPECT_EQ(TevoChannel::Create(&client, &source), nullptr);
    EXPECT_EQ(TevoChannel::Create(nullptr, &source), nullptr);
}

TEST(BinaryDump, ALineEndsWhereTheCountWithinSixteenReachesPerLine) {
    uint8_t bytes[40];
    for (int i = 0; i < 40; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    auto hex = [&](int from, int to) {
        std::string text;
        char group[4];
        for (int i = from; i < to; ++i) {
            snprintf(group, sizeof group, "%02X ", bytes[i]);
            text += group;
        }
        return text;
    };
    struct Case {
        int length;
        int perLine;
        std::vector<std::string> lines;
    } cases[] = {
        {40, 16, {hex(0, 16), hex(16, 32), hex(32, 40)}},
        {20, 8, {hex(0, 8), hex(8, 20)}},
        {40, 8, {hex(0, 8), hex(8, 24), hex(24, 40)}},
        {5, 16, {hex(0, 5)}},
        {0, 16, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " by " + std::to_string(c.perLine));
        EXPECT_EQ(mirado::DataChannelRequests::binaryLines(bytes, c.length, c.perLine), c.lines);
    }
    EXPECT_TRUE(mirado::DataChannelRequests::binaryLines(nullptr, 4, 16).empty());
}
