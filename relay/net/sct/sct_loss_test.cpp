// Transfers through the lossy relay: with datagrams lost, reordered,
// duplicated and delayed in both directions, every message still arrives
// whole, once and in order, also when the numbers wrap during the transfer.
#include <gtest/gtest.h>

#include <thread>

#include "relay/net/sct/sct.h"
#include "relay/net/sct/sct_test_hooks.h"
#include "relay/net/sct/test_support/lossy_udp_proxy.h"
#include "relay/net/sct/test_support/sct_pair.h"

namespace {

struct LossCase {
    // Becomes part of the test's name, so it must be unique and made of characters GoogleTest
    // accepts there, such as letters and digits.
    const char* name;
    sct_test::ImpairOptions impair;
    int32_t isn;  // 0: random
};

// Starts and cleans up the library around every case, so no socket or pending test ISN is meant to
// outlive its case.
class SctLossTest : public ::testing::TestWithParam<LossCase> {
  protected:
    void SetUp() override { startup(); }
    void TearDown() override { cleanup(); }
};

TEST_P(SctLossTest, EveryMessageArrivesWholeAndInOrder) {
    const LossCase& c = GetParam();
    sct_test::SctEnd listener = sct_test::OpenListener();
    ASSERT_GT(listener.id, 0);
    sct_test::LossyUdpProxy proxy;
    ASSERT_TRUE(proxy.Start(listener.port, c.impair));
    // Has to come before the connect, which uses the number once and clears it. The accepted
    // socket takes over the same ISN, so both directions wrap.
    if (c.isn != 0) SCTTestSetNextIsn(c.isn);
    sct_test::SctEnd client = sct_test::OpenClient();
    ASSERT_EQ(SCTConnectTimeOut(client.id, "127.0.0.1", proxy.port(), 20000), 1);
    int accepted = SCTAcceptTimeOut(listener.id, nullptr, nullptr, 10000);
    ASSERT_GT(accepted, 0);

    // With an MSS of 1386 a packet holds 1386 - 44 = 1342 bytes: 1342 fills one, 1343 spills into
    // a second and 2684 fills two exactly.
    const std::vector<size_t> cycle = {1, 1342, 1343, 9000, 200, 30000, 2684};
    const size_t count = 140;
    // Sending runs on its own thread because a full send buffer blocks until the main thread has
    // read enough at the other end.
    std::thread sender([&] {
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> m = sct_test::Pattern(i, cycle[i % cycle.size()]);
            ASSERT_EQ(SCTSendTimeOut(client.id, m.data(), static_cast<int>(m.size()), 60000),
                      static_cast<int>(m.size()));
        }
    });
    std::thread replier([&] {
        for (size_t i = 0; i < 20; ++i) {
            // Numbering from 1000 keeps the replies' patterns apart from those of the forward
            // messages.
            std::vector<uint8_t> m = sct_test::Pattern(1000 + i, 4000);
            ASSERT_EQ(SCTSendTimeOut(accepted, m.data(), 4000, 60000), 4000);
        }
    });
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> got = sct_test::RecvMessage(accepted, 60000);
        // Comparing with the pattern for this index catches a lost, repeated, reordered or cut
        // message alike.
        ASSERT_EQ(got, sct_test::Pattern(i, cycle[i % cycle.size()])) << "message " << i;
    }
    for (size_t i = 0; i < 20; ++i) {
        ASSERT_EQ(sct_test::RecvMessage(client.id, 60000), sct_test::Pattern(1000 + i, 4000));
    }
    sender.join();
    replier.join();
    SCTCounters counters;
    ASSERT_EQ(SCTTestGetCounters(client.id, &counters), 1);
    if (c.impair.drop > 0) {
        EXPECT_GT(counters.dataPacketsResent, 0u);
    }
    // Confirms that the proxy really did harm; otherwise a case could pass over a clean path.
    sct_test::ProxyCounts pc = proxy.counts();
    if (c.impair.drop > 0) {
        EXPECT_GT(pc.dropped, 0u);
    }
    if (c.impair.reorder > 0) {
        EXPECT_GT(pc.reordered, 0u);
    }
    SCTClose(&accepted);
    sct_test::CloseEnd(client);
    sct_test::CloseEnd(listener);
    // Stopped after the sockets are closed, so their last packets still have a path.
    proxy.Stop();
}

// Drop, reorder and duplicate are fractions of 1, so 0.05 is five in a hundred.
sct_test::ImpairOptions Impair(double drop, double reorder, double duplicate, int delayUs,
                               uint64_t seed) {
    sct_test::ImpairOptions o;
    o.drop = drop;
    o.reorder = reorder;
    o.duplicate = duplicate;
    o.delayUs = delayUs;
    o.seed = seed;
    return o;
}

// The two late ISNs wrap early: from 0x7FFFFFF0 the seventeenth packet is number 0, and from
// 0x7FFFFFFF - 40 the forty-second is.
INSTANTIATE_TEST_SUITE_P(
    Impairments, SctLossTest,
    ::testing::Values(LossCase{"Loss1", Impair(0.01, 0, 0, 0, 11), 0},
                      LossCase{"Loss5", Impair(0.05, 0, 0, 0, 12), 0},
                      LossCase{"Loss10", Impair(0.10, 0, 0, 0, 13), 0},
                      LossCase{"Reorder1", Impair(0, 0.01, 0, 0, 14), 0},
                      LossCase{"Loss5AcrossTheWrap", Impair(0.05, 0.01, 0, 0, 15), 0x7FFFFFFF - 40},
                      LossCase{"DuplicatesAndDelay", Impair(0.02, 0.02, 0.05, 2000, 16),
                               0x7FFFFFF0}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

}  // namespace
