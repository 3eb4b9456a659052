// The data channel's write side on a scripted connection that a peer flow
// has logged in, on a hand-moved clock: a partial write and its rest, a
// talk-back packet that is cut and finished before anything else, the
// keep-alive period and keep-alive off, the refusals of the device
// requests, and the parser's read buffer. The expected bytes are built
// from the wire layout by the test's own packet builder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/p2p/data_channel.h"
#include "relay/p2p/data_channel_requests.h"
#include "relay/p2p/test_support/channel_recorder.h"
#include "relay/p2p/test_support/local_service.h"
#include "relay/p2p/test_support/owsp_builder.h"
#include "relay/p2p/test_support/script_connection.h"

namespace mirado {
namespace {

using namespace std::chrono_literals;
using brevalt::waitUntil;
using owsp_test::Bytes;
using owsp_test::le32;
using owsp_test::packet;
using owsp_test::tlv;
using owsp_test::operator+;

constexpr int64_t kMs = 1000;

const Bytes kKeepAlive = packet(tlv(49, {0, 0, 0, 0}));

// The loopers and the network thread outlive a test's service by a little
// and read the clock: it is installed for the whole program.
ManualClock& manualClock() {
    static ManualClock* clock = [] {
        auto* c = new ManualClock;
        SetClock(c);
        return c;
    }();
    return *clock;
}

class ChannelWriteTest : public testing::Test {
  protected:
    void TearDown() override { stopLocalService(service_, channel_); }

    struct Options {
        int aliveSeconds = 0;
        // Stream type 2 and data type 1: neither silence nor missing video
        // ends the read.
        int streamType = 2;
        int dataType = 1;
        ConnType flow = CONN_TYPE_PEER;
        // Off: a lost read is reported, and the path choice leaves a
        // logged-in channel alone once the device's search has finished.
        bool reconnectable = true;
    };

    // A started channel for id whose flow has connected and logged in on
    // the scripted connection (on the channel's looper, as a flow does).
    void start(const char* id, int aliveSeconds) {
        Options options;
        options.aliveSeconds = aliveSeconds;
        start(id, options);
    }
    void start(const char* id, const Options& options) {
        options_ = options;
        service_ = startLocalService();
        ASSERT_NE(service_, nullptr);
        channel_ = DataChannel::Create(service_, service_->getId());
        channel_->setDataChannelListener(&recorder_);
        ASSERT_EQ(channel_->setMetaData(id, static_cast<int>(strlen(id)), "admin", 5, "pw", 2, 0,
                                        options.streamType, options.dataType),
                  0);
        ASSERT_EQ(channel_->setAliveInterval(options.aliveSeconds), 0);
        ASSERT_EQ(channel_->setReconnectable(options.reconnectable), 0);
        ASSERT_EQ(channel_->setModeChangeable(options.reconnectable), 0);
        ASSERT_EQ(channel_->start(), 0);
        // The restart that start posts has run (it tells onIOCtrl 1230), so
        // it cannot undo the login that follows.
        ASSERT_TRUE(recorder_.waitFor(
            [](const std::vector<ListenerEvent>& events) {
                for (const ListenerEvent& e : events)
                    if (e.name == "ioctrl" && e.ints[0] == 1230) return true;
                return false;
            },
            5000));
        sp<AMessage> msg = channel_->newMessage(DataChannel::kWhatRunFunction);
        msg->setPointer("pfun", reinterpret_cast<void*>(&ChannelWriteTest::logIn));
        msg->setPointer("pobj", this);
        msg->post();
        ASSERT_TRUE(waitUntil([&] { return loggedIn_.load(); }, 5s));
        ASSERT_TRUE(recorder_.waitForCount("connected", 1, 5000));
    }
    static void logIn(void* self, int) {
        auto* test = static_cast<ChannelWriteTest*>(self);
        const int64_t now = test->clock_.nowUs();
        const ConnType flow = test->options_.flow;
        const ConnectMode mode = flow == CONN_TYPE_PEER ? CONNECT_MODE_TCP : CONNECT_MODE_FWD_TCP;
        EXPECT_EQ(test->channel_->onConnected(flow, mode, "127.0.0.1", 1, now), 0);
        EXPECT_EQ(test->channel_->onAuth(flow, 1, test->connection_, now), 0);
        test->loggedIn_ = true;
    }

    // Moves the clock and waits until the connection holds `bytes` bytes.
    bool advanceUntilWritten(int64_t us, size_t bytes) {
        clock_.advanceUs(us);
        return waitUntil([&] { return connection_->written().size() >= bytes; }, 5s);
    }

    // The device's search has ended with no pre-connect result; the path
    // choice, seeing the channel logged in, then waits no longer.
    void endSearch() {
        sp<TevoDevice> device = service_->findDevice(channel_->getDeviceId());
        ASSERT_NE(device, nullptr);
        {
            Mutex::Autolock hold(service_->lock());
            device->setNextFlow(SEARCH_FLOW_PRECONNECTED);
        }
        clock_.advanceUs(100 * kMs);
    }

    Options options_;
    ManualClock& clock_ = manualClock();
    sp<ScriptConnection> connection_ = new ScriptConnection;
    ChannelRecorder recorder_;
    sp<TevoService> service_;
    sp<DataChannel> channel_;
    std::atomic<bool> loggedIn_{false};
};

TEST_F(ChannelWriteTest, APartialWriteIsFinishedInTwentyMillisecondStepsAndHoldsBackTheRest) {
    start("ab12345678", 0);
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    connection_->queueWriteResult(60);
    connection_->queueWriteResult(0);  // the first retry gets nothing out
    EXPECT_EQ(channel_->sendData(data.data(), 100), 0);
    EXPECT_EQ(connection_->written().size(), 60u);
    // While the rest waits, every other write is refused.
    const uint8_t other[4] = {9, 9, 9, 9};
    EXPECT_EQ(channel_->sendData(other, 4), -1);
    EXPECT_EQ(channel_->sendAliveReq(), -1);
    EXPECT_EQ(channel_->sendData3(14929, other, 4), 0);
    const int writes = connection_->writes();
    clock_.advanceUs(20 * kMs);
    ASSERT_TRUE(waitUntil([&] { return connection_->writes() == writes + 1; }, 5s));
    EXPECT_EQ(channel_->sendData(other, 4), -1) << "still nothing of the rest went out";
    ASSERT_TRUE(advanceUntilWritten(20 * kMs, 100));
    EXPECT_EQ(connection_->written(), data);
    EXPECT_EQ(channel_->sendData(other, 4), 0);
    EXPECT_EQ(connection_->written(), data + Bytes(other, other + 4));
}

TEST_F(ChannelWriteTest, ATalkBackPacketOnceBegunGoesOutWholeBeforeAnythingElse) {
    start("ab12345678", 0);
    const Bytes frame(100, 0x42);
    channel_->sendVideoToBuff(7, true, 1234, frame.data(), frame.size());
    const Bytes expected = packet(tlv(14930, le32(1234) + le32(7) + frame));
    connection_->queueWriteResult(10);
    connection_->queueWriteResult(0);  // its first retry gets nothing out
    // The app-stream sender runs 500 ms after start and cuts the packet.
    ASSERT_TRUE(advanceUntilWritten(500 * kMs, 10));
    // A keep-alive or a request now would land inside the packet.
    EXPECT_EQ(channel_->sendAliveReq(), -1);
    EXPECT_EQ(DataChannelRequests::sendPTZCmd(channel_, 3, 5), -1);
    const uint8_t other[4] = {9, 9, 9, 9};
    EXPECT_EQ(channel_->sendData(other, 4), -1);
    EXPECT_EQ(channel_->sendData3(14929, other, 4), 0);
    // The sender goes on 10 ms later (nothing out: again 500 ms later).
    const int writes = connection_->writes();
    clock_.advanceUs(10 * kMs);
    ASSERT_TRUE(waitUntil([&] { return connection_->writes() == writes + 1; }, 5s));
    EXPECT_EQ(channel_->sendAliveReq(), -1);
    ASSERT_TRUE(advanceUntilWritten(500 * kMs, expected.size()));
    EXPECT_EQ(connection_->written(), expected);
    EXPECT_EQ(channel_->sendAliveReq(), 0);
    EXPECT_EQ(connection_->written(), expected + kKeepAlive);
}

TEST_F(ChannelWriteTest, KeepAlivesGoOutEveryIntervalAndNeverWhenSwitchedOff) {
    start("ab12345678", 2);
    // More than 2 s after the connect: one keep-alive, then none for the
    // next second, another once 2 s have passed again.
    ASSERT_TRUE(advanceUntilWritten(2100 * kMs, kKeepAlive.size()));
    EXPECT_EQ(connection_->written(), kKeepAlive);
    clock_.advanceUs(1000 * kMs);
    ASSERT_TRUE(advanceUntilWritten(1100 * kMs, 2 * kKeepAlive.size()));
    EXPECT_EQ(connection_->written(), kKeepAlive + kKeepAlive);
    TearDown();

    loggedIn_ = false;
    connection_ = new ScriptConnection;
    start("ab12345678", 0);
    for (int i = 0; i < 5; ++i) clock_.advanceUs(2100 * kMs);
    // Ten seconds of the clock, each step taken by the reading loop: a
    // keep-alive not sent has no event, so the looper is given the real
    // time to send one.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(connection_->written().empty());
}

TEST_F(ChannelWriteTest, DeviceRequestsAreRefusedByTheirRules) {
    start("cg12345678", 0);
    sp<TevoDevice> device = service_->findDevice("cg12345678");
    ASSERT_NE(device, nullptr);
    const uint8_t body[4] = {};
    const char big[2049] = {};
    struct Row {
        const char* name;
        int encType;
        bool writePending;
        std::function<int()> call;
        int expected;
    } rows[] = {
        {"private request, plain device", 0, false,
         [&] { return DataChannelRequests::privateProtocolReq(channel_, big, 16); }, -200},
        {"plain device, request", 0, false,
         [&] { return DataChannelRequests::sendPTZCmd(channel_, 3, 5); }, 0},
        {"encrypted cg device, 425", 1, false, [&] { return channel_->sendData2(425, body, 4); },
         -100},
        {"encrypted cg device, 449", 1, false, [&] { return channel_->sendData2(449, body, 4); },
         -100},
        {"encrypted cg device, 477", 1, false, [&] { return channel_->sendData2(477, body, 4); },
         -100},
        {"encrypted device, other request", 1, false,
         [&] { return DataChannelRequests::sendPTZCmd(channel_, 3, 5); }, -1},
        {"encrypted device, keep-alive goes plain", 1, false,
         [&] { return channel_->sendAliveReq(); }, 0},
        {"encrypted device, 433 goes plain", 1, false,
         [&] { return channel_->sendData2(433, body, 4); }, 0},
        {"private request above 2048 bytes", 1, false,
         [&] { return DataChannelRequests::privateProtocolReq(channel_, big, 2049); }, -300},
        {"private request, no wrapper", 1, false,
         [&] { return DataChannelRequests::privateProtocolReq(channel_, big, 16); }, -1},
        {"a write pending", 0, true,
         [&] { return DataChannelRequests::sendPTZCmd(channel_, 3, 5); }, -1},
        {"a write pending, plain command", 1, true, [&] { return channel_->sendAliveReq(); }, -1},
    };
    bool pending = false;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        device->setDevEncType(row.encType);
        if (row.writePending && !pending) {
            // One byte of five goes out; the rest waits (the clock stands).
            const uint8_t five[5] = {};
            connection_->queueWriteResult(1);
            ASSERT_EQ(channel_->sendData(five, 5), 0);
            pending = true;
        }
        const size_t before = connection_->written().size();
        EXPECT_EQ(row.call(), row.expected);
        if (row.expected != 0) {
            EXPECT_EQ(connection_->written().size(), before) << "a refusal writes nothing";
        }
    }
}

TEST_F(ChannelWriteTest, MissingVideoEndsALoggedInPathAfterItsLimitAndFlipsThePreference) {
    struct Row {
        const char* id;
        ConnType flow;
        int streamType;
        int dataType;
        bool iFrame;      // an I-frame arrives after the login
        int64_t seconds;  // the path lasts this long; 0: for good
        bool prefersForwardAfter;
    } rows[] = {
        {"ab12345678", CONN_TYPE_PEER, 0, 2, false, 15, true},
        {"ts12345678", CONN_TYPE_PEER, 0, 2, false, 15, true},
        {"ts12345678", CONN_TYPE_PEER, 2, 2, false, 60, true},
        {"wh12345678", CONN_TYPE_PEER, 2, 0, false, 60, true},
        {"ab12345678", CONN_TYPE_PEER, 2, 2, false, 15, true},
        {"bv12345678", CONN_TYPE_PEER, 2, 0, false, 86'400, true},
        {"ab12345678", CONN_TYPE_PEER, 2, 2, true, 0, false},
        {"ab12345678", CONN_TYPE_FWD, 2, 2, false, 30, false},
        {"bc12345678", CONN_TYPE_FWD, 2, 2, false, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.id) + (row.flow == CONN_TYPE_PEER ? " peer" : " forward") +
                     " stream " + std::to_string(row.streamType));
        recorder_.clear();
        loggedIn_ = false;
        connection_ = new ScriptConnection;
        if (row.iFrame) connection_->addChunk(owsp_test::videoPacket(1, 0, true, Bytes(64, 1)));
        Options options;
        options.streamType = row.streamType;
        options.dataType = row.dataType;
        options.flow = row.flow;
        options.reconnectable = false;
        start(row.id, options);
        endSearch();
        sp<TevoDevice> device = service_->findDevice(row.id);
        // The opposite of what a closed path leaves.
        device->setSelFwdConnType(!row.prefersForwardAfter);
        const int64_t lasts = row.seconds != 0 ? row.seconds : 100'000;
        clock_.advanceUs((lasts - 1) * 1'000'000);
        // A close not made has no event: the reading loop, which runs all
        // the time, is given real time to make one.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder_.count("disconnected"), 0u) << "closed before its limit";
        clock_.advanceUs(2'000'000);
        if (row.seconds == 0) {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(recorder_.count("disconnected"), 0u);
            EXPECT_EQ(device->getSelFwdConnType(), !row.prefersForwardAfter);
        } else {
            ASSERT_TRUE(recorder_.waitForCount("disconnected", 1, 5000));
            EXPECT_EQ(recorder_.named("disconnected")[0].ints[0], DC_ERR_READ_TIMEOUT);
            EXPECT_EQ(device->getSelFwdConnType(), row.prefersForwardAfter);
        }
        TearDown();
    }
}

TEST_F(ChannelWriteTest, TheReadBufferIsTheParsersFreeRoom) {
    start("ab12345678", 0);
    char* where = nullptr;
    uint32_t room = 0;
    channel_->getReadBuffer(&where, room);
    ASSERT_NE(where, nullptr);
    EXPECT_EQ(room, 0x100000u);
    // The head of a packet that has not all arrived stays in the buffer.
    const Bytes whole = packet(tlv(99, Bytes(40)));
    const Bytes head(whole.begin(), whole.begin() + 20);
    channel_->onDSData(head.data(), head.size());
    char* after = nullptr;
    channel_->getReadBuffer(&after, room);
    EXPECT_EQ(after, where + head.size());
    EXPECT_EQ(room, 0x100000u - head.size());
}

}  // namespace
}  // namespace mirado
