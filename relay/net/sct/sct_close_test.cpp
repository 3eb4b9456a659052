// A graceful close: messages handed over just before SCTClose still arrive
// whole through loss, because the closing socket goes on taking ACKs and NAKs
// and resending until everything is acknowledged. A closing socket whose peer
// has vanished gives up after the silence period and says what it gave up.
// The last tests run the transport on a scaled clock and on a hand-driven
// one: its periods follow the relay's installed clock. A socket that owes
// nothing sends its shutdown from the close itself, with no timer step.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "common/test_support/wait_until.h"
#include "relay/foundation/clock.h"
#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/lossy_udp_proxy.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

struct CloseCase {
    const char* name;
    double drop;
    bool onlyDataToListener;  // else both directions
    std::vector<size_t> sizes;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<size_t> kOneMessage = {300000};
const std::vector<size_t> kSeveral = {300000, 1, 1342, 65536, 20000, 1343};

class SctCloseUnderLossTest : public ::testing::TestWithParam<CloseCase> {
  protected:
    void SetUp() override { startup(); }
    void TearDown() override { cleanup(); }
};

TEST_P(SctCloseUnderLossTest, MessagesQueuedBeforeCloseArriveWhole) {
    const CloseCase& c = GetParam();
    sct_test::SctEnd listener = sct_test::OpenListener();
    ASSERT_GT(listener.id, 0);
    sct_test::ImpairOptions impair;
    impair.drop = c.drop;
    impair.dropOnlyDataToServer = c.onlyDataToListener;
    impair.seed = static_cast<uint64_t>(c.drop * 1000) + c.sizes.size();
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(listener.port, impair));
    // Room for every message at once, so all of them are queued when the close comes.
    sct_test::SctEnd client = sct_test::OpenClient(c.sizes.size() > 1 ? 1342 * 1000 : 0);
    ASSERT_GT(client.id, 0);
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 10000), 1);
    int accepted = SCTAcceptTimeOut(listener.id, nullptr, nullptr, 10000);
    ASSERT_GT(accepted, 0);

    for (size_t i = 0; i < c.sizes.size(); ++i) {
        std::vector<uint8_t> m = sct_test::Pattern(i, c.sizes[i]);
        ASSERT_EQ(SCTSend(client.id, m.data(), static_cast<int>(m.size())),
                  static_cast<int>(m.size()));
    }
    int closing = client.id;
    ASSERT_TRUE(SCTClose(&client.id));

    for (size_t i = 0; i < c.sizes.size(); ++i) {
        ASSERT_EQ(sct_test::RecvMessage(accepted, 30000), sct_test::Pattern(i, c.sizes[i]))
            << "message " << i;
    }
    // The shutdown comes only after the last ACK: then the stream ends.
    std::vector<uint8_t> buf(16);
    int r = -1;
    for (int i = 0; i < 100 && r == -1; ++i) r = SCTRecvTimeOut(accepted, buf.data(), 16, 170);
    EXPECT_EQ(r, 0);
    int state = 0;
    EXPECT_EQ(SCTGetOption(accepted, SCT_OPT_STATE, &state), 1);
    EXPECT_GE(state, SCT_STATE_CLOSING);
    if (c.drop > 0) {
        EXPECT_GT(proxy.counts().dropped, 0u);
    }
    // The closed socket goes away once its shutdown is out.
    EXPECT_TRUE(
        brevalt::waitUntil([&] { return SCTGetOption(closing, SCT_OPT_STATE, &state) == 0; },
                           std::chrono::seconds(5)));
    SCTClose(&accepted);
    sct_test::CloseEnd(client);
    sct_test::CloseEnd(listener);
    proxy.Stop();
}

INSTANTIATE_TEST_SUITE_P(Losses, SctCloseUnderLossTest,
                         ::testing::Values(CloseCase{"Data1", 0.01, true, kOneMessage},
                                           CloseCase{"Data5", 0.05, true, kOneMessage},
                                           CloseCase{"Data10", 0.10, true, kOneMessage},
                                           CloseCase{"Both1", 0.01, false, kOneMessage},
                                           CloseCase{"Both5", 0.05, false, kOneMessage},
                                           CloseCase{"Both10", 0.10, false, kOneMessage},
                                           CloseCase{"SeveralData5", 0.05, true, kSeveral},
                                           CloseCase{"SeveralData10", 0.10, true, kSeveral},
                                           CloseCase{"SeveralBoth10", 0.10, false, kSeveral}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return std::string(info.param.name);
                         });

// The transport, started and stopped on a clock of the test's kind.
template <class TestClock>
class SctOnClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_.emplace(&clock_);
        startup();
    }
    void TearDown() override {
        cleanup();
        use_.reset();
    }
    int64_t ClockMs() { return clock_.nowUs() / 1000; }

    TestClock clock_;
    std::optional<mirado::ScopedClock> use_;
};

// 100 times faster than real time.
struct HundredfoldClock : mirado::ScaledClock {
    HundredfoldClock() : mirado::ScaledClock(100) {}
};
using SctScaledClockTest = SctOnClockTest<HundredfoldClock>;

TEST_F(SctScaledClockTest, KeepAlivesHoldAQuietPairOpenPastTheSilencePeriod) {
    sct_test::SctPair pair = sct_test::ConnectPair();
    ASSERT_GT(pair.accepted, 0);
    int64_t start = ClockMs();
    // 45 s on the transport's clock: keep-alives every 3 s, silence limit 30 s.
    ASSERT_TRUE(brevalt::waitUntil([&] { return ClockMs() - start >= 45000; }));
    for (int id : {pair.client.id, pair.accepted}) {
        int state = 0;
        ASSERT_EQ(SCTGetOption(id, SCT_OPT_STATE, &state), 1);
        EXPECT_EQ(state, SCT_STATE_CONNECTED);
        SCTCounters c;
        ASSERT_EQ(SCTTestGetCounters(id, &c), 1);
        EXPECT_GE(c.keepAlivesSent, 10u);
    }
    sct_test::ClosePair(pair);
}

TEST_F(SctScaledClockTest, AClosingSocketWhosePeerVanishedGivesUpAfterTheSilencePeriod) {
    sct_test::SctEnd listener = sct_test::OpenListener();
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(listener.port, {}));
    sct_test::SctEnd client = sct_test::OpenClient();
    int64_t connectingAt = ClockMs();  // the peer cannot have been heard before this
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 10000), 1);
    ASSERT_GT(SCTAcceptTimeOut(listener.id, nullptr, nullptr, 10000), 0);
    int64_t goneAt = ClockMs();
    proxy.Stop();  // from here nothing reaches either side

    std::vector<uint8_t> m = sct_test::Pattern(3, 300000);
    ASSERT_EQ(SCTSend(client.id, m.data(), 300000), 300000);
    testing::internal::CaptureStdout();
    int closing = client.id;
    ASSERT_TRUE(SCTClose(&client.id));
    // Closed, or already gone: a socket the application closed is freed with its shutdown.
    int state = 0;
    auto gone = [&] {
        return SCTGetOption(closing, SCT_OPT_STATE, &state) == 0 || state == SCT_STATE_CLOSED;
    };
    brevalt::waitUntil([&] { return gone() || ClockMs() - goneAt >= 120000; });
    const bool ended = gone();
    int64_t endedAt = ClockMs();
    std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    // The 30 s silence period on the transport's clock, well under a second of real time.
    EXPECT_GE(endedAt - connectingAt, 30000);
    EXPECT_LT(endedAt - goneAt, 36000);
    EXPECT_NE(lines.find("closed with 224 packets (300000 bytes) unacknowledged: the peer fell "
                         "silent"),
              std::string::npos)
        << lines;
    sct_test::CloseEnd(listener);
}

// On a clock that moves only when the test moves it, a timer step runs only
// when the test lets the clock pass 100 ms.
class SctManualClockTest : public SctOnClockTest<mirado::ManualClock> {
  protected:
    static int State(int id) {
        int state = 0;
        SCTGetOption(id, SCT_OPT_STATE, &state);
        return state;
    }
};

TEST_F(SctManualClockTest, ASocketThatOwesNothingTellsThePeerOfItsCloseAtOnce) {
    sct_test::SctEnd listener = sct_test::OpenListener();
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_GT(listener.id, 0);
    ASSERT_GT(client.id, 0);
    SCTConnectNoBlock(client.id, "127.0.0.1", listener.port);
    // The handshake requests go out on timer steps.
    int accepted = -1;
    for (int step = 0; step < 50 && (accepted <= 0 || State(client.id) != SCT_STATE_CONNECTED);
         ++step) {
        clock_.advanceUs(100'000);
        brevalt::waitUntil(
            [&] {
                if (accepted <= 0) accepted = SCTAccept(listener.id, nullptr, nullptr);
                return accepted > 0 && State(client.id) == SCT_STATE_CONNECTED;
            },
            std::chrono::milliseconds(200));
    }
    ASSERT_GT(accepted, 0);
    ASSERT_EQ(State(client.id), SCT_STATE_CONNECTED);

    // The client receives, as the relay mostly does, and has sent nothing.
    // One packet: pacing would hold a second one until the clock moves.
    std::vector<uint8_t> m = sct_test::Pattern(7, 1000);
    ASSERT_EQ(SCTSend(accepted, m.data(), 1000), 1000);
    std::vector<uint8_t> got(2000);
    int n = -1;
    EXPECT_TRUE(brevalt::waitUntil([&] { return (n = SCTRecv(client.id, got.data(), 2000)) != -1; },
                                   std::chrono::seconds(3)));
    ASSERT_EQ(n, 1000);
    got.resize(1000);
    ASSERT_EQ(got, m);

    // From here the clock stands still: no timer step runs on either side.
    int closing = client.id;
    ASSERT_TRUE(SCTClose(&client.id));
    EXPECT_EQ(State(closing), SCT_STATE_CLOSED);
    EXPECT_TRUE(brevalt::waitUntil([&] { return State(accepted) >= SCT_STATE_CLOSING; },
                                   std::chrono::seconds(3)));
    std::vector<uint8_t> buf(16);
    EXPECT_EQ(SCTRecv(accepted, buf.data(), 16), 0);  // the end of the stream

    SCTClose(&accepted);
    sct_test::CloseEnd(client);
    sct_test::CloseEnd(listener);
}

}  // namespace
