// The device record's rules: creation, state and flow counting, the
// pre-connect result, the LAN address, the encryption configuration, the
// location time on the relay's clock, and the socket-error mapping.
#include "relay/p2p/tevo_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/test_support/stderr_capture.h"
#include "relay/foundation/clock.h"
#include "relay/net/usage_environment.h"

namespace mirado {
namespace {

TEST(TevoDevice, CreationNeedsAnIdentifierAndKeepsUpTo32Characters) {
    EXPECT_EQ(TevoDevice::Create(nullptr), nullptr);
    EXPECT_EQ(TevoDevice::Create(""), nullptr);
    // Thirty-two characters is the longest identifier kept whole. The next case adds "bc" to it
    // and still reads back the same 32 letters, so two long identifiers that differ only after
    // that point give equal gids.
    const std::string longest(32, 'a');
    EXPECT_EQ(TevoDevice::Create(longest.c_str())->getGid(), longest);
    EXPECT_EQ(TevoDevice::Create((longest + "bc").c_str())->getGid(), longest);
    // Only the exact text "0" selects IP mode. "00" begins with the same character and is an
    // ordinary identifier, so comparing the first character alone would fail here.
    EXPECT_TRUE(TevoDevice::Create("0")->isIPMode());
    EXPECT_FALSE(TevoDevice::Create("00")->isIPMode());
    sp<TevoDevice> d = TevoDevice::Create("fresh");
    EXPECT_EQ(d->getDevState(), 0);
    EXPECT_EQ(d->getCurrentFlow(), 0);
    EXPECT_EQ(d->getErrCode(), 0);
    EXPECT_EQ(d->getClientCount(), 0);
    EXPECT_EQ(d->getLastConnectedTime(), 0);
    EXPECT_EQ(d->getPreConnectMode(), 0);
}

TEST(TevoDevice, NegativeStatesAreCountedUntilAPositiveOne) {
    sp<TevoDevice> d = TevoDevice::Create("count");
    d->setDevState(-2);
    d->setDevState(-2);
    // The answer is true at counts 2 and 3 and false at 4, so it holds for a window of failures
    // and not for every count above a threshold.
    EXPECT_TRUE(d->reconnLBS());  // a count of 2
    d->setDevState(-2);
    EXPECT_EQ(d->getNegativeStateCount(), 3);
    EXPECT_TRUE(d->reconnLBS());
    d->setDevState(-2);
    EXPECT_FALSE(d->reconnLBS());  // 4
    // Zero is neither negative nor positive: it adds nothing to the count and does not clear it,
    // so the 4 stays until the positive state below resets it.
    d->setDevState(0);
    EXPECT_EQ(d->getNegativeStateCount(), 4);
    d->setDevState(1);
    EXPECT_EQ(d->getNegativeStateCount(), 0);
    EXPECT_FALSE(d->reconnLBS());
}

TEST(TevoDevice, TheNextFlowPushesTheCurrentOneBack) {
    sp<TevoDevice> d = TevoDevice::Create("flow");
    // A device that has been given no flow yet already reports a difference.
    EXPECT_TRUE(d->diffFlow());
    d->setNextFlow(SEARCH_FLOW_READY);
    d->setNextFlow(SEARCH_FLOW_PRECONNECTED);
    // The two flows are checked by number: the second call made 7 current and moved the 6 of the
    // first call to previous.
    EXPECT_EQ(d->getCurrentFlow(), 7);
    EXPECT_EQ(d->getPreviousFlow(), 6);
    EXPECT_FALSE(d->diffFlow());
    // No flow was set on this device either, yet the answer is the opposite of the fresh "flow"
    // device above: the IP-mode identifier "0" decides it.
    EXPECT_FALSE(TevoDevice::Create("0")->diffFlow());
}

// Each test gets a new device, a socket and a set of output variables with known starting values,
// so a getter that fails without writing can be told from one that wrote.
class PreConnectResult : public testing::Test {
  protected:
    void SetUp() override { socket_ = new Connection1(env_, 7); }
    sp<MyUsageEnvironment> env_ = MyUsageEnvironment::Create();
    sp<Connection1> socket_;
    sp<TevoDevice> d_ = TevoDevice::Create("pre");
    sp<Connection1> out_;
    ConnectMode mode_ = CONNECT_MODE_NONE;
    char address_[8] = {};
    uint16_t port_ = 0;
};

TEST_F(PreConnectResult, AUdpResultNeedsItsModeAndItsSocket) {
    // Mode, address and port are all usable here, so the null socket alone makes the result count
    // as absent. The port output keeps its initial 0.
    d_->setUDPPreConnectRs(nullptr, CONNECT_MODE_UDP_PRIVATE, "10.1.2.3", 4000);
    EXPECT_FALSE(d_->haveUDPPreConnectRs(&out_, mode_, address_, sizeof address_, port_));
    EXPECT_EQ(port_, 0);

    d_->setUDPPreConnectRs(socket_, CONNECT_MODE_PUNCH_1, "10.1.2.3", 4000);
    ASSERT_TRUE(d_->haveUDPPreConnectRs(&out_, mode_, address_, sizeof address_, port_));
    EXPECT_EQ(out_, socket_);
    EXPECT_EQ(mode_, CONNECT_MODE_PUNCH_1);
    EXPECT_EQ(port_, 4000);
    EXPECT_STREQ(address_, "10.1.2.");  // cut to the destination, terminated

    // Resetting removes the result but keeps the socket: the result query turns false while the
    // connection query still hands the socket out.
    d_->resetUDPConn();
    EXPECT_FALSE(d_->haveUDPPreConnectRs2());
    // The output still holds the socket from the earlier call. Emptying it makes the comparison
    // below prove that this call filled it.
    out_ = nullptr;
    EXPECT_TRUE(d_->haveUDPPreConnection(&out_));
    EXPECT_EQ(out_, socket_);
    // Unlike the reset above, this also lets go of the socket, so no UDP connection is left.
    d_->clearPreConnection();
    EXPECT_FALSE(d_->haveUDPConnection());
}

TEST_F(PreConnectResult, ATcpResultNeedsAPortAndDropsTheSocket) {
    // A UDP result is stored first so that the TCP calls have a socket to drop.
    d_->setUDPPreConnectRs(socket_, CONNECT_MODE_PUNCH_2, "10.1.2.3", 4000);
    // Port 0 gives no TCP result, but the call still discards the UDP socket, as the two checks
    // below show.
    d_->setTCPPreConnectRs(CONNECT_MODE_TCP, "10.9.9.9", 0);
    EXPECT_FALSE(d_->haveTCPPreConnectRs(mode_, address_, sizeof address_, port_));
    EXPECT_FALSE(d_->haveUDPConnection());
    d_->setTCPPreConnectRs(CONNECT_MODE_TCP, "10.9.9.9", 80);
    ASSERT_TRUE(d_->haveTCPPreConnectRs(mode_, address_, sizeof address_, port_));
    EXPECT_EQ(mode_, CONNECT_MODE_TCP);
    EXPECT_EQ(port_, 80);
    EXPECT_FALSE(d_->haveUDPPreConnectRs2());
}

TEST(TevoDevice, TheLanAddressGivesThePortOfTheMode) {
    sp<TevoDevice> d = TevoDevice::Create("lan");
    char address[64];
    uint16_t port = 0;
    // Without a LAN record the lookup fails with -1, and it does so again after the reset at the
    // end.
    EXPECT_EQ(d->getLanDeviceAddr(CONNECT_MODE_LAN_UDT, address, sizeof address, port), -1);
    sp<LanDevice> record = new LanDevice;
    // The two ports differ so that a mix-up of the modes would show: 32108 belongs to the UDT mode
    // and 34567 to the TCP mode.
    record->setParams("192.168.99.2", 32108, 34567);
    d->setLanDevice(true, record);
    ASSERT_EQ(d->getLanDeviceAddr(CONNECT_MODE_LAN_UDT, address, sizeof address, port), 0);
    EXPECT_STREQ(address, "192.168.99.2");
    EXPECT_EQ(port, 32108);
    ASSERT_EQ(d->getLanDeviceAddr(CONNECT_MODE_LAN_TCP, address, sizeof address, port), 0);
    EXPECT_EQ(port, 34567);
    d->resetLanDevice();
    EXPECT_EQ(d->getLanDeviceAddr(CONNECT_MODE_LAN_TCP, address, sizeof address, port), -1);
}

TEST(TevoDevice, EncryptionValuesOutsideTheirRangesAreRefused) {
    sp<TevoDevice> d = TevoDevice::Create("enc");
    struct Row {
        int i1, i2, value, type;
        bool stored;
    };
    // Each refused row has one value out of range: 15 or -1 for an index, 7 or 2 for the value, 4
    // for the type. The accepted rows sit on the edges, 14, 14, 6, 3 at the top and 0, 0, 3 at the
    // bottom of the first three.
    const Row rows[] = {{15, 0, 3, 1, false}, {0, 15, 3, 1, false}, {0, 0, 7, 1, false},
                        {0, 0, 2, 1, false},  {0, 0, 3, 4, false},  {-1, 0, 3, 1, false},
                        {14, 14, 6, 3, true}, {0, 0, 3, 1, true}};
    for (const Row& r : rows) {
        d->setEncCfg(14, 14, 6, 3);
        // This differs from every row, so an unchanged configuration after a call means refusal
        // and not an equal value.
        d->setEncCfg(0, 1, 4, 2);  // a known starting point
        // The capture starts after the known values are set, so its text comes from the row's own
        // call.
        brevalt::StderrCapture log;
        d->setEncCfg(r.i1, r.i2, r.value, r.type);
        // Refusal and message go together: a stored row must be silent and a refused one must log
        // something.
        EXPECT_EQ(log.text().empty(), r.stored) << log.text();
        int a, b, c, e;
        d->getEncCfg(a, b, c, e);
        if (r.stored)
            EXPECT_EQ((std::vector<int>{a, b, c, e}),
                      (std::vector<int>{r.i1, r.i2, r.value, r.type}));
        else
            EXPECT_EQ((std::vector<int>{a, b, c, e}), (std::vector<int>{0, 1, 4, 2}));
    }
    {
        brevalt::StderrCapture log;
        d->setEncCfg(15, 0, 3, 1);
        EXPECT_EQ(log.text(), "[TevoDevice] enc cgf is err,index1 = 15\n");
    }
    {
        brevalt::StderrCapture log;
        d->setEncCfg(0, 0, 7, 1);
        EXPECT_EQ(log.text(), "[TevoDevice] enc cgf is err,value = 7\n");
    }
    // 2 is accepted; 3 and -1 are both ignored and leave it in place.
    d->setDevEncType(2);
    d->setDevEncType(3);
    d->setDevEncType(-1);
    EXPECT_EQ(d->getDevEncType(), 2);
}

TEST(TevoDevice, TheLocationTimeAdvancesWithTheRelayClock) {
    // The clock is declared before the object that installs it and is therefore destroyed after
    // it, so the installed pointer does not outlive its target.
    ManualClock clock;
    ScopedClock scoped(&clock);
    sp<TevoDevice> d = TevoDevice::Create("time");
    EXPECT_EQ(d->getDevLbsTime(), -1);
    d->setDevLbsTime(5);
    EXPECT_EQ(d->getDevLbsTime(), 5);
    // Three million microseconds are 3 seconds, so the stored 5 reads as 8 without a new set call.
    clock.advanceUs(3'000'000);
    EXPECT_EQ(d->getDevLbsTime(), 8);
}

TEST(TevoDevice, UpnpAndFunctionListIgnoreBadArguments) {
    sp<TevoDevice> d = TevoDevice::Create("upnp");
    char address[128];
    int port = 0;
    EXPECT_FALSE(d->getUpnpInfo(address, port));
    // A negative port and a null address are each ignored, so the query below still finds nothing.
    d->setUpnpInfo("10.0.0.1", -1);
    d->setUpnpInfo(nullptr, 80);
    EXPECT_FALSE(d->getUpnpInfo(address, port));
    d->setUpnpInfo("10.0.0.1", 80);
    EXPECT_FALSE(d->getUpnpInfo(nullptr, port));
    ASSERT_TRUE(d->getUpnpInfo(address, port));
    EXPECT_STREQ(address, "10.0.0.1");
    // The getter takes no size, so the buffer has to come from the class's own constant.
    char list[TevoDevice::kFunListSize];
    EXPECT_FALSE(d->getDevFunList(list));
    d->setDevFunList("{}");
    EXPECT_TRUE(d->getDevFunList(list));
    EXPECT_FALSE(d->getDevFunList(nullptr));
}

TEST(TevoDevice, TheForwardServerListHandsOutItsRecordsInOrder) {
    sp<TevoDevice> d = TevoDevice::Create("fwd");
    // Starting from true makes the false below prove that the call wrote the flag.
    bool have = true;
    sp<DevConnInfo> out;
    d->getFwdSvrInfoWithList(&have, &out);
    EXPECT_FALSE(have);
    sp<DevConnInfo> first = new DevConnInfo, second = new DevConnInfo;
    d->setFwdSvrInfoWithList(true, first);
    d->setFwdSvrInfoWithList(true, second);
    d->getFwdSvrInfoWithList(&have, &out);
    EXPECT_TRUE(have);
    // The comparison is between pointers: the list hands out the record that was added, not a
    // copy, and oldest first.
    EXPECT_EQ(out, first);
    d->getFwdSvrInfoWithList(&have, &out);
    EXPECT_EQ(out, second);
    tagFwdUdtInfo info;
    info.port = 9;
    EXPECT_FALSE(d->getFwdUdtInfo(3, &info));
    d->setFwdUdtInfo(3, info);
    tagFwdUdtInfo copy;
    ASSERT_TRUE(d->getFwdUdtInfo(3, &copy));
    EXPECT_EQ(copy.port, 9);
    EXPECT_FALSE(d->getFwdUdtInfo(3, nullptr));
}

TEST(TevoDevice, ClientCountAndLastContactTakeWritesFromManyThreads) {
    sp<TevoDevice> d = TevoDevice::Create("shared");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The device is captured by value, so every thread holds its own reference while it runs.
        threads.emplace_back([d, t] {
            for (int i = 0; i < 1000; ++i) {
                // Each round adds one, takes it away and adds it again, a net of 1. Four threads
                // of 1000 rounds leave 4000, and a lost update would change that.
                d->incClient();
                d->setLastConnectedTime(t * 1000 + i);
                d->decClient();
                d->incClient();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(d->getClientCount(), 4000);
    // The last write may come from any thread, but each thread ends on t * 1000 + 999, and the
    // smallest of these is 999.
    EXPECT_GE(d->getLastConnectedTime(), 999);
}

TEST(TevoDevice, SocketErrorsMapByTheirNames) {
    // The codes cannot be computed from the error number: a reset connection shares -4000 with 0
    // and -1, while four named errors have codes of their own.
    const std::pair<int, int> rows[] = {{ENETUNREACH, -4101},
                                        {ETIMEDOUT, -4110},
                                        {ECONNREFUSED, -4111},
                                        {EHOSTUNREACH, -4113},
                                        {ECONNRESET, -4000},
                                        {0, -4000},
                                        {-1, -4000}};
    for (auto [error, code] : rows) EXPECT_EQ(tevo_get_errcode(error), code) << error;
}

}  // namespace
}  // namespace mirado
