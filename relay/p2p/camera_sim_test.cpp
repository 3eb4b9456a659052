// The camera simulator against the device login and the stream parser, over
// TCP and over the reliable UDP transport: each login mode's result, the
// login fields the camera checks, and a stream whose frames arrive in order,
// I-frames first and whole (also when split into fragments), with audio.
#include "relay/p2p/test_support/camera_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "relay/foundation/base64.h"
#include "relay/foundation/rc4.h"
#include "relay/net/connection0.h"
#include "relay/net/sct/sct.h"
#include "relay/net/test_support/test_loop.h"
#include "relay/net/udt_connection.h"
#include "relay/p2p/data_channel_io_ctrl.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/tevo_login_helper.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;

// Keeps the last disconnect report, so a test can poll closed and then check code.
class NoOwner : public StreamOwner {
  public:
    void SetDevDisconn(bool closed, int code) override {
        this->closed = closed;
        this->code = code;
    }
    void clearAppSequences() override {}
    bool closed = false;
    int code = 0;
};

// The password as the relay derives it for a user id: RC4 keyed with the
// device id over the user id, in Base64.
std::string relayPassword(const std::string& uid, const std::string& id) {
    rc4_state state;
    // Sized for user ids of up to 64 bytes: RC4 output is as long as its input, and 64 bytes
    // become 88 Base64 characters, which fit in text with a terminator.
    uint8_t out[64];
    char text[128];
    rc4_init(&state, id.data(), static_cast<int>(id.size()));
    rc4_crypt(&state, reinterpret_cast<const uint8_t*>(uid.data()), out,
              static_cast<int>(uid.size()));
    // The RC4 output is binary and may contain zero bytes, so its length is passed on instead of
    // being searched for. The uid "4711" gives 4 bytes and so 8 characters.
    base64_enc(reinterpret_cast<const char*>(out), text, static_cast<int>(uid.size()));
    return text;
}

enum class Path { kTcp, kUdt };

class CameraSimTest : public testing::TestWithParam<Path> {
  protected:
    static void SetUpTestSuite() { startup(); }

    sp<Connection> connect() {
        sp<Connection> c;
        if (GetParam() == Path::kTcp)
            c = new Connection0(env_, "127.0.0.1", camera_.tcpPort(), 1);
        else
            c = new UdtConnection(env_, "127.0.0.1", camera_.udpPort(), 1);
        if (c->openConnection(0) < 0) return nullptr;
        // waitConnected gives 0 once connected and -1 on failure; other results mean asking again,
        // up to 100 times. Callers get null for failure and for running out of tries alike.
        for (int i = 0; i < 100; ++i) {
            int r = c->waitConnected(100);
            if (r == 0) return c;
            if (r == -1) return nullptr;
        }
        return nullptr;
    }

    // Logs in and polls as a flow does; the result or 0 after maxPolls.
    int login(const sp<Connection>& c, const char* user, const char* password, int maxPolls = 100) {
        // A fresh helper for each login, so no answer from an earlier one is left to be read. It
        // stays in login_ because the stream test asks it for the format afterwards.
        login_ = new TevoLoginHelper(1);
        // -100 sets a request that could not be made apart from the results the camera modes are
        // expected to give.
        if (!login_->requestLogin(c, user, password, 0, 0, 2)) return -100;
        for (int i = 0; i < maxPolls; ++i) {
            int r = login_->haveResponse();
            if (r != 0) return r;
        }
        return 0;
    }

    // Reads the stream into the parser until pred holds or timeout.
    bool readUntil(const sp<Connection>& c, DataChannelIOCtrl* io,
                   const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        // pred is tested before the deadline, so a condition that already holds succeeds without
        // touching the connection.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            if (c->waitData(200) <= 0) continue;
            // Makes room before reading; with a full buffer the read below would be asked for 0
            // bytes and the loop could not advance.
            if (io->freeBytes() == 0) io->resetDataBuffer();
            int n = c->readData(io->writePointer(), io->freeBytes(), 200);
            // A failed read ends the loop early, but counts as success if pred holds by then.
            if (n < 0) return pred();
            // Hands the n bytes just written at writePointer() to the parser; this is what brings
            // the listener and owner callbacks that pred waits for.
            if (n > 0) io->handleDataBytes(n);
        }
        return true;
    }

    sp<MyUsageEnvironment> env_ = MyUsageEnvironment::Create();
    // Built from env_, so it has to be declared after it; members are destroyed in reverse, which
    // ends the loop before env_ is released.
    TestLoop loop_{env_};
    CameraSim camera_;
    sp<TevoLoginHelper> login_;
};

TEST_P(CameraSimTest, LoginModesGiveTheirResults) {
    ASSERT_TRUE(camera_.start({"--id", "ab12345678", "--expect-user", "admin", "--expect-uid",
                               "4711", "--expect-channel", "0", "--expect-data", "2"}));
    const std::string password = relayPassword("4711", "ab12345678");
    // A refusal's own code comes through as the result (7), and a wrong password gives 2 although
    // the mode accepts. Two malformed answers are detected as -3, whereas "walk" and "silent"
    // yield no result, so login() runs out of polls and returns 0.
    struct Case {
        const char* mode;
        const char* password;
        int result;
    } cases[] = {
        {"login accept 9", password.c_str(), 1},
        {"login refuse 7", password.c_str(), 7},
        {"login encrypt", password.c_str(), kLoginWantsEncryption},
        {"login malformed zero", password.c_str(), -3},
        {"login malformed big", password.c_str(), -3},
        {"login malformed walk", password.c_str(), 0},
        {"login silent", password.c_str(), 0},
        {"login accept", "wrong", 2},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(camera_.command(c.mode), "ok");
        sp<Connection> connection = connect();
        ASSERT_NE(connection, nullptr) << c.mode;
        // 20 polls instead of the default 100, because two of the cases use up every poll.
        EXPECT_EQ(login(connection, "admin", c.password, 20), c.result) << c.mode;
        connection->disconnect();
    }
    // Checks the camera's side as well: the 0, 0 and 2 passed to requestLogin must arrive as
    // channel, stream and data.
    EXPECT_GE(camera_.count("login 1 user=admin password=ok channel=0 stream=0 data=2"), 1u);
}

TEST_P(CameraSimTest, StreamsFramesInOrderWithAudio) {
    ASSERT_TRUE(camera_.start({"--max-packet", "1500", "--session-start-frame", "3"}));
    sp<Connection> c = connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(login(c, "admin", "pw"), 1);
    _TLV_V_StreamDataFormat format;
    EXPECT_TRUE(login_->haveStreamFormat(&format));

    ChannelRecorder listener;
    NoOwner owner;
    sp<DataChannelIOCtrl> io = new DataChannelIOCtrl(&listener, 1, &owner);
    io->setDataBuffer(1 << 20);
    io->setStreamInfo("ab12345678", 2);
    // At least 60 and not exactly 60, since one read can carry several frames.
    ASSERT_TRUE(readUntil(c, io.get(), [&] { return listener.count("video") >= 60; }));
    auto video = listener.named("video");
    // The session starts inside a group of pictures: its P-frames are held
    // back until the next I-frame, which carries SPS and PPS.
    ASSERT_EQ(video[0].ints[3], 1);
    EXPECT_EQ(video[0].ints[1], 23);  // frames 1..22 come before the second IDR
    const uint8_t spsStart[] = {0, 0, 0, 1, 0x67};
    // Stops the test on a short frame, as the memcmp below reads 5 bytes.
    ASSERT_GE(video[0].bytes.size(), 5u);
    EXPECT_EQ(memcmp(video[0].bytes.data(), spsStart, 5), 0);
    EXPECT_GT(video[0].bytes.size(), 1500u);  // it came in fragments
    for (size_t i = 1; i < video.size(); ++i) {
        // Steps of exactly 1 and 40 between neighbours mean that a lost, repeated or swapped frame
        // fails here.
        EXPECT_EQ(video[i].ints[1], video[i - 1].ints[1] + 1);
        EXPECT_EQ(video[i].ints[2] - video[i - 1].ints[2], 40);
    }
    EXPECT_GT(listener.count("audio"), 10u);
    c->disconnect();
}

TEST_P(CameraSimTest, AnswersKeepAlivesAndSendsWhatItIsTold) {
    ASSERT_TRUE(camera_.start({"--realtime"}));
    sp<Connection> c = connect();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(login(c, "admin", "pw"), 1);
    ChannelRecorder listener;
    NoOwner owner;
    sp<DataChannelIOCtrl> io = new DataChannelIOCtrl(&listener, 1, &owner);
    io->setDataBuffer(1 << 20);
    sp<ABuffer> alive;
    const uint8_t body[4] = {0, 0, 0, 0};
    packetOWSP(&alive, 0, 49, body, 4);
    // A short write would leave the camera with part of a packet, so the full size is required.
    ASSERT_EQ(c->writeData(alive->data(), static_cast<uint32_t>(alive->size()), 100),
              static_cast<int>(alive->size()));
    EXPECT_TRUE(readUntil(c, io.get(), [&] { return listener.count("keepalive") >= 1; }));
    EXPECT_TRUE(camera_.waitFor("keepalive 1"));

    ASSERT_EQ(camera_.command("bug"), "ok");
    // Searches all ioctrl events so far, as the one wanted need not be the first or last.
    EXPECT_TRUE(readUntil(c, io.get(), [&] {
        for (const auto& e : listener.named("ioctrl"))
            if (e.ints[0] == 49) return true;
        return false;
    }));
    ASSERT_EQ(camera_.command("garbage 37"), "ok");
    // Frames are delivered only inside readUntil, so the count can't move between the command and
    // this line. At least 6 more frames must follow, which shows the parser finds its way back to
    // packet boundaries after the stray bytes.
    const size_t before = listener.count("video");
    EXPECT_TRUE(readUntil(c, io.get(), [&] { return listener.count("video") > before + 5; }));

    ASSERT_EQ(camera_.command("close 1228"), "ok");
    // The close is noticed by parsing what the camera sends, so reading has to go on until the
    // owner is told.
    EXPECT_TRUE(readUntil(c, io.get(), [&] { return owner.closed; }));
    EXPECT_EQ(owner.code, 1228);
    c->disconnect();
}

// Runs each test above once per transport. The lambda names the variants, and gtest accepts just
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Paths, CameraSimTest, testing::Values(Path::kTcp, Path::kUdt),
                         [](const auto& info) {
                             return info.param == Path::kTcp ? "Tcp" : "ReliableUdp";
                         });

}  // namespace
}  // namespace mirado
